/*
 * Decides which URLs, etags and collection paths from a DAV server may be used. An href is
 * resolved first and judged afterwards, so relative and absolute forms meet the same tests.
 * Failures are protocol errors, except a weak or malformed etag, which is a conflict.
 */
#include "dav/dav_href.hpp"

#include <array>
#include <string>

namespace quillmere::jmap::dav {

using contracts::provider::ProviderError;

namespace {

std::unexpected<ProviderError> untrusted_href() {
    return std::unexpected(ProviderError::protocol("Untrusted DAV URL"));
}

// Lowercases a copy first, so "/dav/a%2Fb" is caught as well as "%2f". A decoded slash would
// change which collection the path seems to lie in.
bool hides_separator(std::string_view path) {
    std::string lower(path);
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    static constexpr std::array<std::string_view, 5> kRefused = {"%2f", "%5c", "%00", "%0d", "%0a"};
    for (auto escape : kRefused)
        if (lower.find(escape) != std::string::npos)
            return true;
    return false;
}

}  // namespace

ProviderResult<net::Url> check_href(const net::Url& base, std::string_view href) {
    auto resolved = net::Url::parse(href, base);
    if (!resolved)
        return std::unexpected(ProviderError::protocol("Invalid DAV URL"));
    if (hides_separator(resolved->path()))
        return untrusted_href();
    if (!resolved->same_origin(base))
        return untrusted_href();
    // The scheme is tested separately because a base that is itself plain HTTP would pass the
    // same-origin test.
    if (resolved->scheme() != "https" || resolved->fragment() || resolved->query() ||
        !resolved->username().empty() || !resolved->password().empty())
        return untrusted_href();
    return std::move(*resolved);
}

ProviderResult<net::Url> require_dav_target(std::expected<net::Url, net::UrlError> resolved) {
    if (!resolved)
        return std::unexpected(ProviderError::protocol("Invalid DAV target"));
    return std::move(*resolved);
}

// The shortest accepted tag is two quotes with nothing between. W/"a" fails on its first
// character, and spaces, inner quotes and non-ASCII bytes fail in the loop.
bool is_strong_etag(std::string_view tag) {
    if (tag.size() < 2 || tag.front() != '"' || tag.back() != '"')
        return false;
    for (char c : tag.substr(1, tag.size() - 2)) {
        const auto u = static_cast<unsigned char>(c);
        if (!(u == 0x21 || (u >= 0x23 && u <= 0x7E)))
            return false;
    }
    return true;
}

ProviderResult<void> check_etag(std::string_view tag) {
    if (!is_strong_etag(tag))
        return std::unexpected(ProviderError::conflict());
    return {};
}

// A plain prefix test, so the collection must end in a slash: "/dav/a" would also match
// "/dav/ab/x". The collection itself is not inside, as the URL must be longer.
bool is_inside(std::string_view collection, std::string_view url) {
    return url.size() > collection.size() && url.starts_with(collection);
}

ProviderResult<void> check_collection_path(const net::Url& url) {
    const auto path = url.path();
    if (path.empty() || path.back() != '/')
        return std::unexpected(ProviderError::protocol("Invalid DAV collection path"));
    return {};
}

}  // namespace quillmere::jmap::dav
