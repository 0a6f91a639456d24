#pragma once

// Storing a checked account with its password, and giving a stored account a new one. The
// keychain holds the secret, the account row only the entry's name; a store step that fails
// after the keychain was written undoes that write first, and a failed undo is what the caller
// is told.

#include <expected>

#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/contracts/model/account.hpp"
#include "quillmere/contracts/support/account_settings.hpp"
#include "quillmere/contracts/support/credentials.hpp"
#include "quillmere/core/core_error.hpp"
#include "quillmere/core/lib/core.hpp"
#include "quillmere/runtime/task.hpp"

namespace quillmere::core::accounts {

using contracts::model::Account;

// Validates the settings and the credentials, then creates the account and (for a password)
// its keychain entry under the new account's credential lock. On a failure after the row was
// created the entry and the row go again. None credentials store an account without a secret.
runtime::Task<std::expected<Account, CoreError>> validate_and_store_account(
    contracts::support::AccountSettings settings, contracts::support::Credentials credentials,
    lib::Core core);

// Writes the new password of a stored account under its entry name, holding the account's
// credential lock, and points the account at the entry. The caller has checked the password
// against the server already. None credentials are refused before anything is touched.
runtime::Task<std::expected<Account, CoreError>> replace_account_password(
    contracts::support::Credentials credentials, lib::Core core, LocalId account_id);

// A new password for a stored account, proven against its server with the stored settings
// before it replaces the old one; the stored settings never change. An account deleted on
// another device is refused before anything else.
runtime::Task<std::expected<Account, CoreError>> reconnect_account(
    contracts::support::Credentials credentials, lib::Core core, LocalId account_id);

}  // namespace quillmere::core::accounts
