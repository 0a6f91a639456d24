#pragma once

// Finding the Exchange Web Services endpoint of an address: SRV records of the autodiscover
// service and the conventional autodiscover host, each asked once without credentials whether
// it takes a password sign-in.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/net/dns_resolver.hpp"
#include "quillmere/net/url.hpp"
#include "quillmere/runtime/task.hpp"

namespace quillmere::ews::discovery {

using Clock = std::chrono::steady_clock;

// The domain of a usable address (unchanged, not lower-cased), or none.
std::optional<std::string_view> split_address(std::string_view address);

// At most 253 bytes of "."-separated labels of 1 to 63 ASCII letters, digits and "-", none
// beginning or ending with "-"; no final dot. A dotted IPv4 address passes.
bool is_dns_name(std::string_view host);

// https://host:port/EWS/Exchange.asmx, parsed (its text has no ":443"), or none.
std::optional<net::Url> endpoint_url(std::string_view host, std::uint16_t port);

// Whether a 401 answer offers Negotiate, Basic or NTLM among the joined challenges.
bool offered_auth_schemes(long status, std::string_view challenges);

// The WWW-Authenticate values that are visible ASCII (or tabs), joined with ",".
std::string join_challenges(const std::vector<std::string_view>& values);

// The endpoint URLs of an SRV answer, best first; none for more than 64 records.
std::vector<std::string> srv_endpoint_urls(std::vector<net::SrvRecord> records);

// Whether a password may go to `url` only once the user has confirmed its server: its host
// lies outside the address's domain (a DNS SRV answer can name any host).
bool needs_server_confirmation(std::string_view url, std::string_view domain);

struct DiscoveredEndpoint {
    std::string url;
    bool needs_server_confirmation = false;
};

// The first candidate that answers 401 with a password scheme, or none. Candidates are asked
// one at a time, each within 5 seconds (and by `deadline`), never with a credential.
runtime::Task<std::optional<DiscoveredEndpoint>> discover_ews_url(std::string address,
                                                                  net::ResolverOptions resolver,
                                                                  Clock::time_point deadline);

}  // namespace quillmere::ews::discovery
