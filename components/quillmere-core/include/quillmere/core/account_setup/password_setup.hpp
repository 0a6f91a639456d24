#pragma once

// Adding an account that signs in with a user name and password, or giving a stored one a new
// password, as one cancellable set-up attempt. Until the attempt is committed (right before the
// first write) a cancel ends it with cancelled_error and nothing is stored; after that the write
// goes through whatever the front-end asks.

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/contracts/model/account.hpp"
#include "quillmere/contracts/support/account_settings.hpp"
#include "quillmere/contracts/support/credentials.hpp"
#include "quillmere/core/accounts/connection_check.hpp"
#include "quillmere/core/core_error.hpp"
#include "quillmere/core/lib/core.hpp"
#include "quillmere/runtime/task.hpp"

namespace quillmere::core::account_setup {

inline constexpr std::string_view kProvideAccountSettings = "Provide account settings";
inline constexpr std::string_view kUseSupportedSignInRoute =
    "Use the supported account sign-in route";

struct PasswordSetupOptions {
    // Bound of the server check; tests shorten it.
    std::chrono::steady_clock::duration connection_deadline = scheduler::kConnectionCheckDeadline;
};

// With `existing` the account's stored settings are checked with the new credentials and only
// its password is replaced; otherwise `settings` are checked and stored as a new account, unless
// the server's answer matches a stored account (same kind, address equal but for ASCII case,
// same endpoints), which then gets the new password instead. Only Tarvexo, ExchangeEws, Imap,
// CalDav and Pop3 pass. The attempt identifier is registered here and finished on every way
// out, also when the calling task is abandoned.
runtime::Task<std::expected<contracts::model::Account, CoreError>> add_password_account(
    lib::Core core, std::optional<contracts::identity::LocalId> existing, std::string attempt_id,
    std::optional<contracts::support::AccountSettings> settings,
    contracts::support::Credentials credentials, PasswordSetupOptions options = {});

}  // namespace quillmere::core::account_setup
