/*
 * Builds the discovery options from two environment variables, one naming a service URL and one a
 * DNS server. A value that is unset, empty or malformed is skipped without an error, so the
 * default for that option stays in force.
 */
#include "quillmere/core/views/discovery_settings.hpp"

#include <charconv>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "quillmere/net/url.hpp"

namespace quillmere::core::views {

namespace {

// Takes a bare address, address:port, or a bracketed address with or without a port. Returns
// nullopt for anything else.
std::optional<jmap::discovery::NameServer> read_name_server(std::string_view text) {
    std::string_view address = text;
    std::string_view port_text;
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos)
            return std::nullopt;
        // For "[x]:5353", `close` is 2: the address is the 1 character from index 1, and the port
        // text starts at index 4.
        address = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            if (text[close + 1] != ':')
                return std::nullopt;
            port_text = text.substr(close + 2);
        }
    } else if (const auto colon = text.find(':'); colon != std::string_view::npos) {
        if (text.find(':', colon + 1) != std::string_view::npos) {
            address = text;  // a bare IPv6 address
        } else {
            address = text.substr(0, colon);
            port_text = text.substr(colon + 1);
        }
    }
    jmap::discovery::NameServer server{std::string(address), 53};
    // With no port text, even after a trailing colon, port 53 stays.
    if (!port_text.empty()) {
        unsigned port = 0;
        auto [end, error] =
            std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
        // from_chars stops at the first non-digit, so the end check refuses "53x". The range is
        // tested before the cast, which would otherwise turn 65589 into 53.
        if (error != std::errc() || end != port_text.data() + port_text.size() || port == 0 ||
            port > 65535)
            return std::nullopt;
        server.port = static_cast<std::uint16_t>(port);
    }
    // Only address literals: a name here would need a resolver to find the resolver.
    auto literal =
        net::Url::parse("https://" +
                        (address.find(':') != std::string_view::npos ? "[" + server.address + "]"
                                                                     : server.address) +
                        "/");
    // The URL parser serves as the address check. IPv6 gets its brackets back for the parse only;
    // the returned address has none.
    if (!literal || (literal->host_kind() != net::HostKind::Ipv4 &&
                     literal->host_kind() != net::HostKind::Ipv6))
        return std::nullopt;
    return server;
}

}  // namespace

jmap::discovery::DiscoveryOptions discovery_options_from_environment() {
    jmap::discovery::DiscoveryOptions options;
    if (const char* service = std::getenv(kAutoconfigServiceSetting);
        service != nullptr && *service != '\0') {
        auto url = net::Url::parse(service);
        // Only https with a host is taken, and the text is stored as given, not as parsed.
        if (url && url->scheme() == "https" && !url->host().empty())
            options.service_url = service;
    }
    if (const char* server = std::getenv(kDnsServerSetting); server != nullptr && *server != '\0') {
        if (auto parsed = read_name_server(server))
            options.name_servers.push_back(std::move(*parsed));
    }
    return options;
}

}  // namespace quillmere::core::views
