#pragma once

// Pure checks on what the user typed, run before anything is stored, written to the keychain or
// sent to a server. Every message is a fixed text that carries none of the input.

#include <expected>
#include <optional>

#include "quillmere/contracts/support/account_settings.hpp"
#include "quillmere/contracts/support/credentials.hpp"
#include "quillmere/core/core_error.hpp"
#include "quillmere/os/secret.hpp"

namespace quillmere::core::account_setup {

using contracts::support::AccountSettings;
using contracts::support::Credentials;

// Kind, e-mail address and every endpoint in key order; the first failure is reported.
// Server URLs must use a TLS scheme (plain imap, pop3 and smtp only with the allowance of an
// Imap or Pop3 account) and carry no user information, query or fragment.
std::expected<void, CoreError> validate_settings(const AccountSettings& settings);

// For settings that carry bare host names (imap_host, pop3_host, smtp_host): checks that the
// kind allows each, then validates a copy with placeholder URLs in their place. The caller's
// settings are untouched.
std::expected<void, CoreError> validate_host_endpoints(const AccountSettings& settings);

// The keychain text of a password sign-in (a compact password record), or none for
// Credentials::None. OAuth tokens are refused.
std::expected<std::optional<os::Secret>, CoreError> read_credentials(Credentials credentials);

// As read_credentials, but a sign-in without password fails too; the secret is dropped.
std::expected<void, CoreError> require_password_credentials(const Credentials& credentials);

// Replaces the typed Exchange host (ews_host) by the service URL ews_url. Settings without
// ews_host come back unchanged.
std::expected<AccountSettings, CoreError> exchange_host_to_url(AccountSettings settings);

// The example host named by the Exchange host message.
inline constexpr std::string_view kExampleExchangeHost = "mail.example.com";
// Stands in for a bare host name during validation; never resolved, never contacted.
inline constexpr std::string_view kPlaceholderHost = "host-placeholder.invalid";

}  // namespace quillmere::core::account_setup
