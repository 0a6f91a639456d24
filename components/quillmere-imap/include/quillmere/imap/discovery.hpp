#pragma once

// Account discovery pieces of this library: the mail autoconfiguration document, the
// candidate hosts and server URLs of a domain, and settings built from endpoints that answered.
// All pure computation.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/contracts/model/account_kind.hpp"
#include "quillmere/contracts/support/account_settings.hpp"

namespace quillmere::imap::discovery {

struct DiscoveredSettings {
    contracts::support::AccountSettings settings;
    std::string suggested_username;

    friend bool operator==(const DiscoveredSettings&, const DiscoveredSettings&) = default;
};

// One incomingServer or outgoingServer element as read.
struct Server {
    std::string type;  // attribute; empty when absent
    std::string hostname;
    std::uint16_t port = 0;
    std::string socket_type;
    std::string username;
};

inline constexpr std::size_t kAutoconfigDocumentLimit = 1'048'576;

// The domain of a plausible address (a view into `address`), or nothing.
std::optional<std::string_view> split_email_address(std::string_view address);

// Settings for one incoming and one outgoing server, or nothing when the document is unusable.
// `wanted`: Imap takes only "imap" servers, none takes both, any other kind only "pop3".
std::optional<DiscoveredSettings> parse_autoconfig_xml(
    std::string_view address, std::string_view document,
    std::optional<contracts::model::AccountKind> wanted);

// "imaps://host:993" for an encrypted server with a usable host and port, else nothing.
std::optional<std::string> autoconfig_server_url(std::string_view protocol, const Server& server);

// The three addresses the document is fetched from, in order.
std::array<std::string, 3> autoconfig_urls(std::string_view domain);

struct MxRecord {
    std::uint16_t preference = 0;
    std::string exchange;  // as the resolver prints it, usually with a trailing dot
};

bool is_valid_host_name(std::string_view name);

// Up to two MX hosts, then "mail.", "imap.", "smtp." and the domain itself: at most six.
std::vector<std::string> candidate_hosts(std::string_view domain, std::vector<MxRecord> mx);

// Seven groups: imaps 993, imap+starttls 143, pop3s 995, pop3+starttls 110, smtps 465, smtps
// 465, smtp+starttls 587 then 25.
struct EndpointCandidates {
    std::array<std::vector<std::string>, 7> groups;
};

EndpointCandidates candidate_urls(const std::vector<std::string>& hosts);

}  // namespace quillmere::imap::discovery

namespace quillmere::imap::discovery_dns {

// `groups` in the order of EndpointCandidates, at least four of them.
std::optional<discovery::DiscoveredSettings> settings_from_endpoints(
    std::string_view address, const std::vector<std::vector<std::string>>& groups,
    std::optional<contracts::model::AccountKind> wanted);

}  // namespace quillmere::imap::discovery_dns
