/*
 * Checks account settings and credentials and turns them into the forms the other account code
 * works with. validate_settings is the strict check: apart from the unencrypted allowance, each
 * endpoint has to be a URL with a host and a TLS scheme, or a plain mail scheme under that
 * allowance. validate_host_endpoints also accepts hostnames, by swapping them for URLs in a copy
 * and running the strict check on it, while exchange_host_to_url rewrites a typed Exchange
 * hostname in the settings it returns. read_credentials turns a username and password into a
 * secret, and require_password_credentials is built on it.
 */
#include "quillmere/core/account_setup/validation.hpp"

#include <string.h>

#include <array>
#include <string>

#include "quillmere/contracts/credentials/password_record.hpp"
#include "quillmere/core/text_rules.hpp"
#include "quillmere/net/url.hpp"

namespace quillmere::core::account_setup {

namespace {

namespace endpoint = contracts::support::endpoint;
using contracts::model::AccountKind;

constexpr std::string_view kTlsOnly =
    "Server URLs must use TLS and contain no credentials or query secrets";
constexpr std::string_view kNeedPassword = "Enter a username and password";

// The bare std::unexpected converts to whichever std::expected the caller returns, so one helper
// serves functions with different value types.
std::unexpected<CoreError> fail(std::string_view message) {
    return std::unexpected(protocol_error(message));
}

// The STARTTLS schemes count as TLS too, so they need no unencrypted allowance.
bool tls_scheme(std::string_view scheme) {
    static constexpr std::array<std::string_view, 7> kSchemes = {
        "https", "imaps", "smtps", "pop3s", "imap+starttls", "smtp+starttls", "pop3+starttls"};
    for (std::string_view s : kSchemes) {
        if (s == scheme)
            return true;
    }
    return false;
}

// Each mail key may carry one plain scheme, and only for a fitting account kind. A key outside
// these three gets false, so its URL needs TLS even when the allowance is set.
bool plain_scheme_allowed(std::string_view key, std::string_view scheme, AccountKind kind) {
    if (key == endpoint::kImapUrl)
        return scheme == "imap" && kind == AccountKind::Imap;
    if (key == endpoint::kPop3Url)
        return scheme == "pop3" && kind == AccountKind::Pop3;
    if (key == endpoint::kSmtpUrl)
        return scheme == "smtp" && (kind == AccountKind::Imap || kind == AccountKind::Pop3);
    return false;
}

// True when the authority of the written URL holds an "@". The parser drops an empty user
// information ("https://@host", "https://:@host"), so the parsed URL alone cannot show it.
bool written_user_information(std::string_view text) {
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        return false;
    std::size_t at = colon + 1;
    while (at < text.size() && (text[at] == '/' || text[at] == '\\'))
        ++at;
    const std::size_t end = text.find_first_of("/\\?#", at);
    return text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at)
               .find('@') != std::string_view::npos;
}

// explicit_bzero is used because a plain memset on a string about to die may be optimised away.
// The string keeps its length and then holds zero bytes.
void wipe(std::string& text) {
    if (!text.empty())
        explicit_bzero(text.data(), text.size());
}

}  // namespace

std::expected<void, CoreError> validate_settings(const AccountSettings& settings) {
    if (settings.kind == AccountKind::Local)
        return fail("Local Folders already exists");
    if (settings.email.find('@') == std::string::npos || has_control(settings.email))
        return fail("Enter a valid email address");

    const auto allowance_entry = settings.endpoints.find(std::string(endpoint::kAllowUnencrypted));
    // The allowance counts only with the exact value "true" on an IMAP or POP3 account. An entry
    // with "false", or one on an Exchange account, leaves this false, and the loop then rejects
    // the settings instead of ignoring the entry.
    const bool allowance =
        allowance_entry != settings.endpoints.end() && allowance_entry->second == "true" &&
        (settings.kind == AccountKind::Imap || settings.kind == AccountKind::Pop3);

    for (const auto& [key, value] : settings.endpoints) {
        if (key == endpoint::kAllowUnencrypted) {
            if (!allowance)
                return fail("Invalid unencrypted connection allowance");
            // The allowance is a flag, not a URL, so it must not reach the parser below.
            continue;
        }
        auto url = net::Url::parse(value);
        if (!url)
            return fail("Invalid server URL");
        const std::string_view scheme = url->scheme();
        // Plain text needs both the allowance and a scheme that fits key and kind: on a POP3
        // account with the allowance, smtp passes under the SMTP key, but imap under the IMAP key
        // is refused.
        if (!tls_scheme(scheme) && !(allowance && plain_scheme_allowed(key, scheme, settings.kind)))
            return fail(kTlsOnly);
        const bool has_host = url->host_kind() != net::HostKind::None &&
                              url->host_kind() != net::HostKind::Empty && !url->host().empty();
        if (!url->username().empty() || !url->password().empty() ||
            written_user_information(value) || url->query().has_value() ||
            url->fragment().has_value() || !has_host) {
            return fail(kTlsOnly);
        }
    }
    return {};
}

std::expected<void, CoreError> validate_host_endpoints(const AccountSettings& settings) {
    AccountSettings copy = settings;
    struct HostKey {
        std::string_view key;
        std::string_view scheme;
    };
    static constexpr std::array<HostKey, 3> kHostKeys = {{
        {endpoint::kImapHost, "imap"},
        {endpoint::kPop3Host, "pop3"},
        {endpoint::kSmtpHost, "smtp"},
    }};
    for (const HostKey& host : kHostKeys) {
        auto entry = copy.endpoints.find(std::string(host.key));
        if (entry == copy.endpoints.end())
            continue;
        // A bare hostname left in the copy would fail the strict check as a URL, so the entry goes
        // and a URL takes its place.
        copy.endpoints.erase(entry);
        const bool allowed =
            (copy.kind == AccountKind::Imap && (host.scheme == "imap" || host.scheme == "smtp")) ||
            (copy.kind == AccountKind::Pop3 && (host.scheme == "pop3" || host.scheme == "smtp"));
        if (!allowed)
            return fail("Server hostname does not match the account type");
        copy.endpoints[std::string(host.scheme) + "_url"] =
            std::string(host.scheme) + "s://" + std::string(kPlaceholderHost) + ":443";
    }
    return validate_settings(copy);
}

// An empty optional is a success and means that no credentials were given; callers that need a
// password must test for it separately from the error.
std::expected<std::optional<os::Secret>, CoreError> read_credentials(Credentials credentials) {
    switch (credentials.kind()) {
        case Credentials::Kind::None:
            return std::optional<os::Secret>();
        case Credentials::Kind::Bearer:
            return std::unexpected(
                from_provider(ProviderError::unsupported("OAuth account setup")));
        case Credentials::Kind::Password:
            break;
    }
    // None and Bearer have returned above, so as_password() has a password to point to.
    const Credentials::Password& given = *credentials.as_password();
    // Trimming serves this test alone: the username goes into the record with its outer spaces,
    // and a password of spaces is accepted.
    if (trim(given.username).empty() || has_control(given.username) || given.password.empty())
        return fail(kNeedPassword);
    contracts::credentials::PasswordRecord record{1, given.username, given.password};
    std::string text = record.to_json();
    // The secret has to be built before the wipe, or it would be made from zero bytes.
    os::Secret secret(text);
    wipe(text);
    wipe(record.password);
    return std::optional<os::Secret>(std::move(secret));
}

std::expected<void, CoreError> require_password_credentials(const Credentials& credentials) {
    auto secret = read_credentials(credentials);
    if (!secret)
        return std::unexpected(std::move(secret.error()));
    if (!secret->has_value())
        return fail(kNeedPassword);
    return {};
}

std::expected<AccountSettings, CoreError> exchange_host_to_url(AccountSettings settings) {
    auto entry = settings.endpoints.find(std::string(endpoint::kEwsHost));
    if (entry == settings.endpoints.end())
        return settings;
    // The text is moved out before the erase because erasing destroys the map entry, and host
    // below is a view into this string.
    const std::string typed = std::move(entry->second);
    settings.endpoints.erase(entry);
    const std::string_view host = trim(typed);
    if (settings.kind != AccountKind::ExchangeEws || host.empty() ||
        has_control_or_white_space(host) ||
        host.find_first_of("/?#@\\") != std::string_view::npos) {
        return fail(std::string("Vul alleen de Exchange-hostnaam in, bijvoorbeeld ") +
                    std::string(kExampleExchangeHost));
    }
    auto url = net::Url::parse("https://" + std::string(host) + "/EWS/Exchange.asmx");
    if (!url || url->host().empty() || !url->username().empty() || !url->password().empty())
        return fail("De Exchange-hostnaam is niet geldig");
    settings.endpoints[std::string(endpoint::kEwsUrl)] = url->href();
    return settings;
}

}  // namespace quillmere::core::account_setup
