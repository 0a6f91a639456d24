// The stored forms of an account row: kind and status texts, the settings and capability
// texts, and the row mapper. Pure functions; they run on the connection of their caller.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quillmere/contracts/model/account.hpp"
#include "quillmere/contracts/provider/capability_set.hpp"
#include "quillmere/contracts/support/account_settings.hpp"
#include "quillmere/store/sqlite.hpp"
#include "quillmere/store/store_error.hpp"

namespace quillmere::store::accounts {

using contracts::model::Account;
using contracts::model::AccountKind;
using contracts::model::AccountStatus;
using contracts::model::Identity;
using contracts::provider::CapabilitySet;
using contracts::support::AccountSettings;

// The one ordering of accounts, appended after "ORDER BY": server accounts, then Local
// Folders; each by sort_order, then id.
inline constexpr std::string_view kAccountOrder =
    "accounts.kind='local',accounts.sort_order,accounts.id";
// Leaves out accounts whose removal receipt exists.
inline constexpr std::string_view kNotBeingRemoved =
    "NOT EXISTS(SELECT 1 FROM settings WHERE key='internal.account_removal.'||accounts.id)";

// 'tarvexo', 'ews', 'graph', 'imap', 'caldav', 'pop3', 'gmail', 'local'.
std::string_view stored_kind(AccountKind kind);
// Exact match of a stored kind text; anything else is no kind.
std::optional<AccountKind> kind_from_stored(std::string_view text);

// The two columns of a status: 'connected', 'offline', 'auth_required' or 'error' with its text.
struct StoredStatus {
    std::string_view status;
    std::optional<std::string> detail;
};
StoredStatus stored_status(const AccountStatus& status);

// The settings text: the six members in order, compact, sync_window "All" or {"Days":n}, then
// "username" (the user name of the account's password sign-in) when there is one.
std::string settings_to_json(const AccountSettings& settings,
                             const std::optional<std::string>& username = std::nullopt);
// The strict reader of a whole settings text; failure is Json. The user name is not part of
// the settings and is read past.
StoreResult<AccountSettings> settings_from_json(std::string_view text);
// The user name a settings text keeps; none in texts written before it was kept there.
StoreResult<std::optional<std::string>> username_from_json(std::string_view text);

// The 24 members in order, the two limits as numbers or null.
std::string capabilities_to_json(const CapabilitySet& caps);
// A whole capability text (lenient about unknown members); failure is the conversion
// condition of column `column` carrying the reader's message.
sqlite::Result<CapabilitySet> capabilities_from_json(std::string_view text, int column = 0);

// Maps the current row of a statement that selects every column of `accounts`. Columns are
// found by name. A kind or status text outside the stored forms fails the row with the
// invalid-query condition instead of reading as some other kind. `identities` stays empty.
sqlite::Result<Account> account_from_row(const sqlite::Statement& row);

// Maps the current row of "SELECT * FROM identities ..." and its account id (> 0).
sqlite::Result<std::pair<std::int64_t, Identity>> identity_from_row(const sqlite::Statement& row);

}  // namespace quillmere::store::accounts
