#pragma once

// Mail server endpoints: the server URLs of IMAP, POP3 and SMTP ("imaps://host:993",
// "smtp+starttls://host"), the host values users type ("mail.example.com:587") and the
// candidate endpoints read from an account's settings. Pure computation, no state.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/contracts/provider/provider_error.hpp"
#include "quillmere/contracts/support/account_settings.hpp"

namespace quillmere::imap {

using contracts::provider::ProviderError;

template <class T>
using Result = std::expected<T, ProviderError>;

enum class MailSecurity : std::uint8_t {
    Tls,       // TLS from the first byte
    StartTls,  // plain TCP upgraded before sign-in (STARTTLS, STLS)
    Plain,     // no encryption; only where the account allows it
};

struct MailEndpoint {
    std::string host;  // name or address; an IPv6 address without brackets
    std::uint16_t port = 0;
    MailSecurity security = MailSecurity::Tls;

    friend bool operator==(const MailEndpoint&, const MailEndpoint&) = default;
};

struct ServerEndpoints {
    std::vector<MailEndpoint> candidates;  // in the order to try
    bool allow_unencrypted = false;
};

// What an IMAP or POP3 account is for. A migration source only reads: it is checked, stored
// and signed in to without an outgoing server, and nothing is sent through it. A desktop
// account sends mail, so its outgoing server is checked with it.
enum class AccountUse : std::uint8_t { Desktop, MigrationSource };

// Which server of an account a settings check was about.
enum class ServerRole : std::uint8_t { Incoming, Outgoing };

}  // namespace quillmere::imap

namespace quillmere::imap::connection {

// `protocol` is "imap", "pop3" or "smtp".
Result<MailEndpoint> parse_server_url(std::string_view text, std::string_view protocol);

// The `imap_host`/`pop3_host`/`smtp_host` value when present (even empty), else the URL key.
Result<ServerEndpoints> server_endpoint_from_settings(
    const contracts::support::AccountSettings& settings, std::string_view protocol);

// "imaps://host:993", "[...]" around IPv6 hosts, the port always written.
std::string format_server_url(const MailEndpoint& endpoint, std::string_view protocol);

ProviderError invalid_hostname_error();

// Whether the settings name a server for `protocol`: a host value with more than white space,
// or else a URL with more than white space. An empty field names none.
bool names_server(const contracts::support::AccountSettings& settings, std::string_view protocol);

// `error` of a settings check with its server named ("Incoming mail server: ..."), so that the
// user knows which of the two failed. Refusals that name their server already (an unencrypted
// connection, a missing capability) stay as they are; a refused sign-in at the outgoing server
// says so, since the incoming server took the same password.
ProviderError name_server(ProviderError error, ServerRole role);

}  // namespace quillmere::imap::connection

namespace quillmere::imap::lib {

std::optional<std::string> lookup_endpoint(const std::map<std::string, std::string>& endpoints,
                                           std::string_view key);

// Only the exact text "true" counts.
bool setting_is_true(const std::optional<std::string>& value);

}  // namespace quillmere::imap::lib
