/*
 * Tests whether a host equals a domain or lies beneath it, ignoring ASCII case and one trailing
 * root dot on either name; an empty name matches nothing.
 */
#include "quillmere/net/domain_scope.hpp"

#include "quillmere/contracts/support/ascii.hpp"

namespace quillmere::net {

namespace {

bool same_ascii(std::string_view a, std::string_view b) {
    return contracts::support::ascii_iequals(a, b);
}

std::string_view without_root(std::string_view name) {
    if (!name.empty() && name.back() == '.')
        name.remove_suffix(1);
    return name;
}

}  // namespace

bool host_within_domain(std::string_view host, std::string_view domain) {
    host = without_root(host);
    domain = without_root(domain);
    if (domain.empty() || host.empty())
        return false;
    if (host.size() == domain.size())
        return same_ascii(host, domain);
    // A label boundary is needed: "evil-example.test" is not inside "example.test".
    return host.size() > domain.size() && host[host.size() - domain.size() - 1] == '.' &&
           same_ascii(host.substr(host.size() - domain.size()), domain);
}

}  // namespace quillmere::net
