/*
 * Turns the server settings of an account into endpoints of host, port and security, and an
 * endpoint back into URL text. A host value expands into a list of candidates to try in order,
 * while a URL value names exactly one endpoint through its scheme. Both paths share one host check
 * and report bad input as protocol errors with fixed texts. An unencrypted URL is refused here
 * unless the account allows it, but a host value keeps its unencrypted candidates and hands the
 * permission on in `allow_unencrypted`, so whoever walks the list must test that flag.
 */
#include "quillmere/imap/endpoint.hpp"

#include <array>
#include <charconv>

#include "quillmere/contracts/support/utf8.hpp"
#include "quillmere/net/url.hpp"
#include "text/text_rules.hpp"

namespace quillmere::imap::connection {

namespace {

namespace endpoint_key = contracts::support::endpoint;

constexpr std::string_view kInvalidAddress = "Invalid mail server address";
constexpr std::string_view kUnsupportedType = "Unsupported mail connection type";
constexpr std::string_view kUnsupportedProtocol = "Unsupported mail protocol";
constexpr std::string_view kNoPathOrSignIn =
    "Enter a server hostname without a path or sign-in details";
constexpr std::string_view kInvalidHostname = "Enter a valid server hostname";
constexpr std::string_view kOnlyHostname =
    "Enter only the server hostname, optionally followed by a port";
constexpr std::string_view kPortRange = "Server port must be between 1 and 65535";
constexpr std::string_view kBothHostnames = "Enter both incoming and outgoing server hostnames";
constexpr std::string_view kOutgoingRefused =
    "The outgoing mail server (SMTP) did not accept the user name and password";

constexpr std::array<MailSecurity, 3> kSecurities = {MailSecurity::Tls, MailSecurity::StartTls,
                                                     MailSecurity::Plain};

bool known_protocol(std::string_view protocol) {
    return protocol == "imap" || protocol == "pop3" || protocol == "smtp";
}

// The one place that spells schemes; parsing and formatting both use it, so they stay in step.
// "imap" gives "imaps", "imap+starttls" or plain "imap".
std::string scheme_for(std::string_view protocol, MailSecurity security) {
    std::string scheme(protocol);
    if (security == MailSecurity::Tls) {
        scheme += 's';
    } else if (security == MailSecurity::StartTls) {
        scheme += "+starttls";
    }
    return scheme;
}

// Whatever is neither "imap" nor "pop3" gets the SMTP ports, so callers check the protocol first
// where it matters.
std::uint16_t default_port(std::string_view protocol, MailSecurity security) {
    if (protocol == "imap") {
        return security == MailSecurity::Tls ? 993 : 143;
    }
    if (protocol == "pop3") {
        return security == MailSecurity::Tls ? 995 : 110;
    }
    switch (security) {
        case MailSecurity::Tls:
            return 465;
        case MailSecurity::StartTls:
            return 587;
        case MailSecurity::Plain:
            return 25;
    }
    return 25;
}

std::string_view server_label(std::string_view protocol) {
    return protocol == "smtp" ? "SMTP" : "incoming mail";
}

// `refuse_port_zero` is false for typed host values, so that port 0 gets the port range message
// there instead of this one. An absent port is not equal to 0 and passes.
Result<std::string> endpoint_host(const net::Url& url, bool refuse_port_zero) {
    const bool path_ok = url.path().empty() || url.path() == "/";
    if (!url.username().empty() || !url.password().empty() || url.query() || url.fragment() ||
        !path_ok || (refuse_port_zero && url.port() == std::uint16_t{0})) {
        return std::unexpected(ProviderError::protocol(kNoPathOrSignIn));
    }
    if (url.host_kind() == net::HostKind::None || url.host_kind() == net::HostKind::Empty) {
        return std::unexpected(invalid_hostname_error());
    }
    std::string host(url.host());
    // Hosts are kept without brackets: "[::1]" is stored as "::1", and format_server_url puts the
    // brackets back.
    if (url.host_kind() == net::HostKind::Ipv6 && host.size() >= 2 && host.front() == '[') {
        host = host.substr(1, host.size() - 2);
    }
    if (host.empty()) {
        return std::unexpected(invalid_hostname_error());
    }
    return host;
}

// Removes leading and trailing White_Space characters (controls were refused before).
std::string_view trim_white_space(std::string_view v) {
    // Gives the byte length of a white space character at the start, or 0 when there is none or
    // the bytes do not decode.
    auto leading = [&](std::string_view s) -> std::size_t {
        auto seq = contracts::support::decode_utf8_at(s, 0);
        return seq && text::is_white_space(seq->code_point) ? seq->length : 0;
    };
    while (!v.empty()) {
        const std::size_t n = leading(v);
        if (n == 0) {
            break;
        }
        v.remove_prefix(n);
    }
    while (!v.empty()) {
        bool trimmed = false;
        // UTF-8 cannot be read backwards directly, so suffixes of 1 to 4 bytes are tried. The
        // decoded length must equal the suffix length, so that the character ends exactly at the
        // end of the text. A no-break space (C2 A0) fails at length 1, because A0 cannot start a
        // character, and is removed at length 2.
        for (std::size_t len = 1; len <= 4 && len <= v.size(); ++len) {
            auto seq = contracts::support::decode_utf8_at(v, v.size() - len);
            if (seq && seq->length == len && text::is_white_space(seq->code_point)) {
                v.remove_suffix(len);
                trimmed = true;
                break;
            }
        }
        if (!trimmed) {
            break;
        }
    }
    return v;
}

// Reads the port from the typed text, so the result does not depend on how the URL parser treats a
// scheme's default port. "host:1143" gives 1143, while "host" and "host:" give nothing and leave
// the defaults in force. The last colon of "[::1]" is followed by "1]", which is not all digits,
// so an address literal is not mistaken for a port.
std::optional<std::uint16_t> explicit_port(std::string_view t) {
    const std::size_t colon = t.rfind(':');
    if (colon == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view digits = t.substr(colon + 1);
    if (digits.empty()) {
        return std::nullopt;
    }
    for (char c : digits) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
    }
    std::uint16_t port = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc() || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    return port;
}

Result<ServerEndpoints> from_host_value(std::string_view v, std::string_view protocol,
                                        bool allow_unencrypted) {
    // Tested before trimming, because trimming would also drop line breaks and tabs at the ends,
    // which are to be refused.
    if (text::has_control(v)) {
        return std::unexpected(invalid_hostname_error());
    }
    const std::string_view t = trim_white_space(v);
    // These characters would make the URL parser see a path, query, fragment or sign-in part where
    // the user should have typed only a host.
    if (t.empty() || text::has_control_or_space(t) ||
        t.find_first_of("/?#@\\") != std::string_view::npos) {
        return std::unexpected(ProviderError::protocol(kOnlyHostname));
    }
    // The scheme serves only to get the host parsed; it has no bearing on the security tried
    // later.
    auto url = net::Url::parse("https://" + std::string(t) + "/");
    if (!url) {
        return std::unexpected(invalid_hostname_error());
    }
    auto host = endpoint_host(*url, false);
    if (!host) {
        return std::unexpected(host.error());
    }
    const std::optional<std::uint16_t> port = explicit_port(t);
    if (port == std::uint16_t{0}) {
        return std::unexpected(ProviderError::protocol(kPortRange));
    }
    if (!known_protocol(protocol)) {
        return std::unexpected(ProviderError::protocol(kUnsupportedProtocol));
    }
    // The order is the order of trying: TLS from the first byte, then STARTTLS, then no
    // encryption. SMTP has two STARTTLS rows because servers offer it on 587 or on 25.
    std::vector<std::pair<std::uint16_t, MailSecurity>> table;
    if (protocol == "imap") {
        table = {
            {993, MailSecurity::Tls}, {143, MailSecurity::StartTls}, {143, MailSecurity::Plain}};
    } else if (protocol == "pop3") {
        table = {
            {995, MailSecurity::Tls}, {110, MailSecurity::StartTls}, {110, MailSecurity::Plain}};
    } else {
        table = {{465, MailSecurity::Tls},
                 {587, MailSecurity::StartTls},
                 {25, MailSecurity::StartTls},
                 {25, MailSecurity::Plain}};
    }
    ServerEndpoints out;
    out.allow_unencrypted = allow_unencrypted;
    for (const auto& [default_port_value, security] : table) {
        // A typed port replaces the default in each row, which can make rows equal. For SMTP with
        // port 587 the two STARTTLS rows become the same, so three candidates remain of four.
        MailEndpoint candidate{*host, port.value_or(default_port_value), security};
        bool repeated = false;
        for (const MailEndpoint& earlier : out.candidates) {
            repeated = repeated || earlier == candidate;
        }
        if (!repeated) {
            out.candidates.push_back(std::move(candidate));
        }
    }
    return out;
}

}  // namespace

ProviderError invalid_hostname_error() {
    return ProviderError::protocol(kInvalidHostname);
}

// Security comes from the scheme alone, and a missing port is filled in from protocol and
// security: "smtp+starttls" without a port means 587. Unlike a host value, a URL is not widened
// into alternatives.
Result<MailEndpoint> parse_server_url(std::string_view text, std::string_view protocol) {
    auto url = net::Url::parse(text);
    if (!url) {
        return std::unexpected(ProviderError::protocol(kInvalidAddress));
    }
    std::optional<MailSecurity> security;
    for (MailSecurity candidate : kSecurities) {
        if (!security && url->scheme() == scheme_for(protocol, candidate)) {
            security = candidate;
        }
    }
    // Tested before the protocol, so an unknown protocol gets its own message only when the scheme
    // fits it.
    if (!security) {
        return std::unexpected(ProviderError::protocol(kUnsupportedType));
    }
    if (!known_protocol(protocol)) {
        return std::unexpected(ProviderError::protocol(kUnsupportedProtocol));
    }
    auto host = endpoint_host(*url, true);
    if (!host) {
        return std::unexpected(host.error());
    }
    return MailEndpoint{std::move(*host), url->port().value_or(default_port(protocol, *security)),
                        *security};
}

Result<ServerEndpoints> server_endpoint_from_settings(
    const contracts::support::AccountSettings& settings, std::string_view protocol) {
    const bool allow_unencrypted = lib::setting_is_true(
        lib::lookup_endpoint(settings.endpoints, endpoint_key::kAllowUnencrypted));
    const std::string host_key = std::string(protocol) + "_host";
    const std::string url_key = std::string(protocol) + "_url";
    // A host entry wins over a URL entry as soon as it exists. A blank one is therefore an error,
    // not a reason to look at the URL.
    if (auto host_value = lib::lookup_endpoint(settings.endpoints, host_key)) {
        return from_host_value(*host_value, protocol, allow_unencrypted);
    }
    auto url_value = lib::lookup_endpoint(settings.endpoints, url_key);
    if (!url_value) {
        return std::unexpected(ProviderError::protocol(kBothHostnames));
    }
    auto endpoint = parse_server_url(*url_value, protocol);
    if (!endpoint) {
        return std::unexpected(endpoint.error());
    }
    // With a single endpoint there is nothing else to try, so a missing permission can be reported
    // at once.
    if (endpoint->security == MailSecurity::Plain && !allow_unencrypted) {
        return std::unexpected(ProviderError::unencrypted_connection(server_label(protocol)));
    }
    return ServerEndpoints{{std::move(*endpoint)}, allow_unencrypted};
}

// Follows the same precedence as server_endpoint_from_settings: a blank host entry means no server
// is named, even if a URL entry is filled in. It does not check that the value can be parsed.
bool names_server(const contracts::support::AccountSettings& settings, std::string_view protocol) {
    if (auto host = lib::lookup_endpoint(settings.endpoints, std::string(protocol) + "_host")) {
        return !trim_white_space(*host).empty();
    }
    auto url = lib::lookup_endpoint(settings.endpoints, std::string(protocol) + "_url");
    return url && !trim_white_space(*url).empty();
}

// Rebuilds network, TLS and protocol errors with the label in front; other kinds pass through
// unlabelled.
ProviderError name_server(ProviderError error, ServerRole role) {
    const std::string_view label =
        role == ServerRole::Incoming ? "Incoming mail server: " : "Outgoing mail server: ";
    auto named = [&](const std::string& text) {
        // Keeps the label from being added twice when an error passes through here more than once.
        return text.starts_with(label) ? text : std::string(label) + text;
    };
    if (const auto* network = error.get_if<ProviderError::Network>()) {
        return ProviderError::network(named(network->text));
    }
    if (const auto* tls = error.get_if<ProviderError::Tls>()) {
        return ProviderError::tls(named(tls->text));
    }
    if (const auto* protocol = error.get_if<ProviderError::Protocol>()) {
        return ProviderError::protocol(named(protocol->text));
    }
    const auto* auth = error.get_if<ProviderError::Auth>();
    // An outgoing sign-in error without text would not tell the user which server refused; one
    // that already has a text keeps it.
    if (auth != nullptr && role == ServerRole::Outgoing && auth->text.empty()) {
        return ProviderError::auth(auth->kind, kOutgoingRefused);
    }
    return error;
}

std::string format_server_url(const MailEndpoint& endpoint, std::string_view protocol) {
    std::string out = scheme_for(protocol, endpoint.security);
    out += "://";
    // Only an IPv6 literal holds a colon. Without brackets its last group could not be told from
    // the port added below.
    if (endpoint.host.find(':') != std::string::npos) {
        out += '[';
        out += endpoint.host;
        out += ']';
    } else {
        out += endpoint.host;
    }
    out += ':';
    out += std::to_string(endpoint.port);
    return out;
}

}  // namespace quillmere::imap::connection

namespace quillmere::imap::lib {

// Returns a copy, and keeps a missing key apart from a key with an empty value; the host and URL
// precedence relies on that difference.
std::optional<std::string> lookup_endpoint(const std::map<std::string, std::string>& endpoints,
                                           std::string_view key) {
    auto it = endpoints.find(std::string(key));
    if (it == endpoints.end()) {
        return std::nullopt;
    }
    return it->second;
}

// Exact match only: a missing value, "True" and "1" all count as false, so permission for
// unencrypted connections must be spelled out.
bool setting_is_true(const std::optional<std::string>& value) {
    return value == "true";
}

}  // namespace quillmere::imap::lib
