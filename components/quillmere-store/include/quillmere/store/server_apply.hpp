// Applying a server account's state to the store: its folder tree, the message deltas of its
// folders and the Inbox preview of a new account, plus the reads the synchronization needs to
// tell moved messages from deleted ones. Each write is one writer transaction, published after
// the commit; the Local account is never touched.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quillmere/contracts/identity/remote_ref.hpp"
#include "quillmere/contracts/model/timestamp.hpp"
#include "quillmere/contracts/provider/mail_records.hpp"
#include "quillmere/contracts/support/remote_folder.hpp"
#include "quillmere/store/content_cache.hpp"
#include "quillmere/store/folders.hpp"
#include "quillmere/store/records/message_records.hpp"
#include "quillmere/store/store.hpp"

namespace quillmere::store::remote {

inline constexpr std::size_t kMaxServerFolders = 50'000;
// A folder and its ancestors.
inline constexpr std::size_t kMaxFolderChain = 256;
inline constexpr std::size_t kMaxDeltaItems = 50'000;
inline constexpr std::size_t kMaxCheckpointBytes = 65'536;
inline constexpr std::size_t kMaxImapCheckpointBytes = 8'388'608;
inline constexpr std::size_t kMaxInboxPreview = 50;

// Upserts the whole tree by remote id and relinks every parent; answers the account's
// non-virtual folders as stored. The batch is checked as a whole before the writer is taken.
StoreResult<std::vector<Folder>> apply_server_folders(
    const Store& store, std::int64_t account_id,
    std::span<const contracts::support::RemoteFolder> folders);

// Deletes the account's empty, childless server folders whose remote id is not in `present`,
// bottom-up; does nothing while a job of the account is unfinished or local work is pending.
StoreResult<void> prune_server_folders(const Store& store, std::int64_t account_id,
                                       std::span<const std::string> present);

// One folder of a delta batch: the changes, the folder and the token they were computed from.
struct FolderDeltaItem {
    std::reference_wrapper<const contracts::provider::MailDelta> delta;
    std::int64_t folder_id = 0;
    std::optional<std::string> expected_token;
};

// Modes: commit (checkpoint stored, notification floors, recount), staging (headers ahead of
// a commit; counts owed through the staging marker), or neither (Inbox preview of an empty
// account). The whole batch is one transaction; any refusal leaves the store untouched.
StoreResult<void> apply_server_delta(const Store& store, std::int64_t account_id,
                                     std::span<const FolderDeltaItem> items, bool commit_checkpoint,
                                     const std::optional<content_cache::MobilePlan>& plan,
                                     bool staging);

// The Invalid refusal each item would meet on its own (the checks that depend only on the
// item and its folder), read without writing; no value for an acceptable item.
StoreResult<std::vector<std::optional<StoreError>>> refused_delta_items(
    const Store& store, std::int64_t account_id, std::span<const FolderDeltaItem> items);

// At most 50 envelopes into the non-virtual inbox of a still empty account.
StoreResult<void> store_inbox_preview(const Store& store, std::int64_t inbox_folder_id,
                                      std::vector<contracts::provider::MessageHeader> envelopes);

// Where a paged listing of one of the account's folders stands between two of its pages. It is
// written after a page was applied and read by a later synchronization to go on from there; one
// per account, since an account's folders are synchronized one at a time.
struct SyncPagePosition {
    std::int64_t folder_id = 0;
    // The folder's sync token the listing continues from. Committing the folder moves its
    // token, so a position whose token the folder no longer holds is stale.
    std::optional<std::string> expected_token{};
    // The token the listing was asked with: the expected one, or none for a full listing.
    std::optional<std::string> listed_from{};
    // The provider's cursor for the next page.
    std::string cursor{};
    // The folder held no server message when its full listing began.
    bool fresh = false;

    friend bool operator==(const SyncPagePosition&, const SyncPagePosition&) = default;
};

StoreResult<std::optional<SyncPagePosition>> sync_page_position(const Store& store,
                                                                std::int64_t account_id);
// Replaces the account's position, in one transaction. Refused like a delta of the folder: a
// folder of another account, and a folder whose token is no longer the expected one.
StoreResult<void> save_sync_page_position(const Store& store, std::int64_t account_id,
                                          const SyncPagePosition& position);
StoreResult<void> clear_sync_page_position(const Store& store, std::int64_t account_id);

// The search document a message was indexed with; Conflict when its sidecar kept none.
StoreResult<records::SearchDocument> reconcile_search_terms(const Store& store,
                                                            std::int64_t message_id);

}  // namespace quillmere::store::remote

namespace quillmere::store::messages {

// A stored server message in one of its non-virtual folders.
struct ServerMessageRef {
    contracts::identity::RemoteRef remote;
    std::int64_t folder_id = 0;
    contracts::model::Timestamp received_at{};

    friend bool operator==(const ServerMessageRef&, const ServerMessageRef&) = default;
};

// The statements behind the three lookups below: ?1 the account, then ?2 the folder or the
// remote ids as a JSON array.
enum class RefsFilter : std::uint8_t { Account, Folder, RemoteIds };
const std::string& refs_statement(RefsFilter filter);

// One row per message and folder (home folder and memberships), in no particular order.
StoreResult<std::vector<ServerMessageRef>> server_message_refs(const Store& store,
                                                               std::int64_t account_id);
// The same, of one folder.
StoreResult<std::vector<ServerMessageRef>> server_message_refs_in_folder(const Store& store,
                                                                         std::int64_t account_id,
                                                                         std::int64_t folder_id);
// The same, of the given remote ids, wherever they are.
StoreResult<std::vector<ServerMessageRef>> server_message_refs_of(
    const Store& store, std::int64_t account_id, std::span<const std::string> remote_ids);

}  // namespace quillmere::store::messages
