// Accounts in the store: listing, creation, status, credential references, statistics and
// removal. Operations taking the Store are blocking calls for the blocking pool and check out
// their own connection; those taking a connection run inside the caller's transaction and
// neither commit nor roll back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/contracts/provider/account_provider.hpp"
#include "quillmere/store/accounts/account_rows.hpp"
#include "quillmere/store/blobs.hpp"
#include "quillmere/store/configuration.hpp"
#include "quillmere/store/sqlite.hpp"
#include "quillmere/store/store.hpp"
#include "quillmere/store/store_error.hpp"

namespace quillmere::store::accounts {

using contracts::provider::ConnectionInfo;
using sqlite::Connection;

inline constexpr std::string_view kAccountSequenceKey = "internal.account_sequence";
inline constexpr std::string_view kRemovalPrefix = "internal.account_removal.";
inline constexpr std::string_view kLocalFoldersName = "Local Folders";
inline constexpr std::string_view kLocalColour = "#185b94";

// ---- listing and lookups ----

// Accounts in the account order, each with its identities; accounts being removed are left out.
StoreResult<std::vector<Account>> list_accounts(const Store& store);
// NotFound for a missing account or one being removed.
StoreResult<AccountSettings> account_settings(const Store& store, std::int64_t account_id);

StoreResult<std::string> kind_of(Connection& c, std::int64_t account_id);
StoreResult<bool> is_ews(Connection& c, std::int64_t account_id);
StoreResult<bool> is_mail_empty(Connection& c, std::int64_t account_id);

// ---- creation ----

// The next account id from the larger of the largest id and the stored sequence; the new
// value is written back. Inside the caller's write transaction.
StoreResult<std::int64_t> next_account_id(Connection& c);
StoreResult<void> insert_account_row(Connection& c, const AccountSettings& settings,
                                     const std::optional<std::string>& credential_ref,
                                     std::int64_t account_id);
StoreResult<std::int64_t> insert_new_account(Connection& c, const AccountSettings& settings,
                                             const std::optional<std::string>& credential_ref);

// Once committed, the account is answered even when the listing afterwards fails or no longer
// shows it: a failure here always means nothing was created.
StoreResult<Account> create_account(const Store& store, const AccountSettings& settings,
                                    const std::optional<std::string>& credential_ref);
// Local Folders with its six folders, calendar and address book, created at most once.
StoreResult<std::int64_t> ensure_local_account(const Store& store, const CapabilitySet& caps);
// Brings Local Folders' recorded capability set to `caps`; a row that matches is not written.
StoreResult<void> record_local_capabilities(const Store& store, std::int64_t account_id,
                                            const CapabilitySet& caps);

// The two-step creation of account set-up: the id is committed at once and never reused.
StoreResult<std::int64_t> reserve_account_id(const Store& store);
// `username` is the user name of the account's password sign-in, kept in its row (see
// write_username) here and in the credential reference writers below.
StoreResult<Account> add_account(const Store& store, std::int64_t account_id,
                                 const AccountSettings& settings,
                                 const std::optional<std::string>& credential_ref,
                                 const configuration::ProfileChoice& profiles,
                                 const std::optional<std::string>& username = std::nullopt);
// New credentials of an existing server account not being removed; NotFound otherwise.
StoreResult<void> set_credential_ref(const Store& store, std::int64_t account_id,
                                     std::string_view credential_ref,
                                     const configuration::ProfileChoice& profiles,
                                     const std::optional<std::string>& username = std::nullopt);

// The committed account row with its identities, read on the given connection.
StoreResult<std::optional<Account>> read_account(Connection& c, std::int64_t account_id);

// ---- status, capabilities, identities, credential references ----

StoreResult<void> set_status(const Store& store, std::int64_t account_id,
                             const AccountStatus& status);
// Capabilities, 'connected' and the identities (keeping stored signatures per address).
// NotFound for a missing account and for Local Folders.
StoreResult<void> mark_connected(const Store& store, std::int64_t account_id,
                                 const ConnectionInfo& info);
StoreResult<void> replace_credential_ref(const Store& store, std::int64_t account_id,
                                         std::string_view credential_ref,
                                         const std::optional<std::string>& username = std::nullopt);
// Keeps the user name of the account's password sign-in in its settings text, beside (not
// only in) the keychain entry, so that an entry that is lost does not take it along. Inside
// the caller's write transaction; NotFound for a missing account.
StoreResult<void> write_username(Connection& c, std::int64_t account_id, std::string_view username);

struct AccountSyncState {
    std::string uuid;
    AccountSettings settings;
    std::int32_t credential_sync_pending = 0;
};

StoreResult<void> apply_synced_credential_ref(const Store& store, std::int64_t account_id,
                                              std::string_view credential_ref,
                                              std::int64_t generation);
StoreResult<std::optional<AccountSyncState>> account_sync_state(const Store& store,
                                                                std::int64_t account_id);

// ---- statistics ----

struct AccountStatistics {
    std::int64_t message_count = 0;
    std::int64_t unseen_count = 0;
    std::int64_t cached_count = 0;
    std::int64_t total_size = 0;
    std::int64_t cached_size = 0;
    std::int64_t folder_count = 0;
    std::int64_t synced_folder_count = 0;
    std::optional<std::int64_t> oldest_sync_at;
    friend bool operator==(const AccountStatistics&, const AccountStatistics&) = default;
};

// NotFound when no account row has the id (an account being removed still answers).
StoreResult<AccountStatistics> account_statistics(const Store& store, std::int64_t account_id);
// The statement behind the mail figures of account_statistics, for plan checks.
std::string_view mail_statistics_statement();
// No message row at all and no folder with a sync token; true for an unknown id.
StoreResult<bool> is_empty_server_account(const Store& store, std::int64_t account_id);

// ---- removal ----

std::string removal_key(std::int64_t account_id);

// The final removal transaction: every row of the account, its blob references released, the
// receipt written (for a Microsoft account its value is {"microsoft":{"user_id","client_id"}},
// the identity that names the account's grant; `true` otherwise). Repeating it after success
// succeeds without writing.
StoreResult<void> delete_account_rows(const Store& store, std::int64_t account_id,
                                      std::optional<std::int64_t> shared_generation = std::nullopt);
// One step: a batch of up to 128 messages (false), or the final transaction (true). Local
// Folders is refused before anything is deleted.
StoreResult<bool> remove_account(const Store& store, std::int64_t account_id);
// Ids of the receipts, in the order the query returns them.
StoreResult<std::vector<std::int64_t>> pending_account_removals(const Store& store);
// Collects unreferenced blobs, then deletes the receipt.
StoreResult<void> finish_account_removal(const Store& store, std::int64_t account_id);

// Refuses while a job naming the account is not done or cancelled.
StoreResult<void> ensure_no_account_transfers(Connection& c, std::int64_t account_id);
// Gives back what finished jobs naming the account still hold (item fingerprints and the
// in-flight marks of their messages), so their deletion leaks no blob reference.
StoreResult<void> release_finished_account_jobs(Connection& c, std::int64_t account_id);
// Conflict "Account cache reference is missing" unless exactly one reference was given back.
StoreResult<void> release_account_blob_ref(Connection& c, const blobs::BlobRef& digest);
StoreResult<std::optional<blobs::BlobRef>> message_blob_hash(Connection& c,
                                                             std::int64_t message_id);

}  // namespace quillmere::store::accounts
