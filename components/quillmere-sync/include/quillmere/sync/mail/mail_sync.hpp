#pragma once

// Mail synchronization of one account: the folder tree, every folder's delta from its stored
// position, the classification of vanished messages as moved or deleted, and the store steps
// that guard and write all of it.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/contracts/provider/account_provider.hpp"
#include "quillmere/contracts/provider/mail_provider.hpp"
#include "quillmere/contracts/support/account_settings.hpp"
#include "quillmere/runtime/blocking_pool.hpp"
#include "quillmere/store/outbound_lock.hpp"
#include "quillmere/store/server_apply.hpp"
#include "quillmere/store/store.hpp"
#include "quillmere/sync/actor/sync_status.hpp"
#include "quillmere/sync/lib/store_step.hpp"

namespace quillmere::sync::mail {

using contracts::identity::LocalId;
using contracts::identity::RemoteRef;
using contracts::provider::MailDelta;
using contracts::provider::MailDeltaPage;
using contracts::provider::MessageHeader;
using lib::SyncResult;

inline constexpr std::size_t kPreviewLimit = 50;
inline constexpr std::size_t kStagingSlice = 200;
inline constexpr std::size_t kAccountReconcileChunk = 50;
inline constexpr std::size_t kFolderReconcileChunk = 200;

// Envelopes and updates together.
inline std::size_t non_destructive(const MailDelta& delta) {
    return delta.envelopes.size() + delta.updates.size();
}

// What a synchronization works with; the store and provider are shared with the actor.
struct SyncContext {
    store::Store store;
    contracts::provider::ProviderHandle provider;
    LocalId account_id;
    runtime::BlockingPool* pool = nullptr;
};

// The account's outbound lock, held by the run and by every writing step still on the pool.
using SharedLock = std::shared_ptr<const store::outbox::OutboundLock>;

struct FolderSyncState {
    store::Folder folder;
    // The folder's token when its delta was asked; absent for a folder never synchronized.
    std::optional<std::string> expected_token;
    MailDelta delta;
    bool committed = false;
};

struct AccountSyncStart {
    SharedLock lock;
    contracts::support::AccountSettings settings;  // with the whole mailbox as its window
};

// ---- store steps ----

runtime::Task<SyncResult<AccountSyncStart>> begin_account_sync(const SyncContext& context);
runtime::Task<SyncResult<std::vector<store::Folder>>> save_folder_tree(
    const SyncContext& context, std::vector<contracts::support::RemoteFolder> folders);
runtime::Task<SyncResult<void>> save_inbox_preview(const SyncContext& context,
                                                   std::int64_t inbox_folder_id,
                                                   std::vector<MessageHeader> envelopes);
runtime::Task<SyncResult<bool>> check_account_empty(const SyncContext& context);
// Pending outbound changes, or an active copy or move job of the account.
runtime::Task<SyncResult<bool>> check_local_work(const SyncContext& context);
// The stored server messages of one folder.
runtime::Task<SyncResult<std::vector<store::messages::ServerMessageRef>>> load_folder_refs(
    const SyncContext& context, std::int64_t folder_id);
// Every folder that holds one of the given remote ids, as stored.
runtime::Task<SyncResult<std::vector<store::messages::ServerMessageRef>>> load_refs_of(
    const SyncContext& context, std::vector<std::string> remote_ids);
// Where a paged folder listing of the account stood when a run ended between two pages.
runtime::Task<SyncResult<std::optional<store::remote::SyncPagePosition>>> load_page_position(
    const SyncContext& context);
// Written after a page is in the store, never before: a run killed in between applies the page
// once more, which changes nothing.
runtime::Task<SyncResult<void>> save_page_position(const SyncContext& context, SharedLock lock,
                                                   store::remote::SyncPagePosition position);
runtime::Task<SyncResult<void>> clear_page_position(const SyncContext& context, SharedLock lock);
// `already_staged`: every envelope and update is in the store; only the checkpoint is left.
runtime::Task<SyncResult<FolderSyncState>> commit_folder_delta(const SyncContext& context,
                                                               SharedLock lock,
                                                               FolderSyncState state,
                                                               bool already_staged);
// At most 200 envelopes and updates, no removals; the folder's token does not move.
runtime::Task<SyncResult<void>> stage_folder_headers(const SyncContext& context, SharedLock lock,
                                                     MailDelta slice,
                                                     std::optional<std::string> expected_token,
                                                     std::int64_t folder_id);
// Writes every uncommitted state, then prunes the folders the server no longer lists. A
// folder whose delta the store refuses as invalid keeps its old token and becomes a warning;
// the others commit. Answers the warnings.
runtime::Task<SyncResult<std::vector<std::string>>> commit_folder_batch(
    const SyncContext& context, SharedLock lock, std::vector<FolderSyncState> states,
    std::set<std::string> server_folder_ids);

// ---- progress ----

struct FindingFolders {};
struct LoadingPreview {
    std::string folder;
};
struct FolderProgress {
    std::optional<std::string> folder;
    std::uint64_t done = 0;
    std::uint64_t total = 0;
};
struct CheckingMoves {};
struct Reconciling {
    std::uint64_t done = 0;
    std::uint64_t total = 0;
};
struct Saving {};
using MailSyncProgress = std::variant<FindingFolders, LoadingPreview, FolderProgress, CheckingMoves,
                                      Reconciling, Saving>;

void progress_text(const actor::StatusSender& status, const MailSyncProgress& progress);

// ---- the run ----

runtime::Task<contracts::provider::ProviderResult<MailDelta>> fetch_folder_delta(
    contracts::provider::MailProvider& provider, RemoteRef folder, std::optional<std::string> token,
    contracts::model::SyncWindow window);
// One page of the folder's delta; no cursor asks for the first.
runtime::Task<contracts::provider::ProviderResult<MailDeltaPage>> fetch_folder_page(
    contracts::provider::MailProvider& provider, RemoteRef folder, std::optional<std::string> token,
    contracts::model::SyncWindow window, std::optional<std::string> cursor);

struct MailSyncOutcome {
    // The handled folders the server still lists, in handling order.
    std::vector<RemoteRef> folders;
    // Per-folder problems that did not stop the run.
    std::vector<std::string> warnings;
};

runtime::Task<SyncResult<MailSyncOutcome>> sync_mail(const SyncContext& context,
                                                     const actor::StatusSender& status);

}  // namespace quillmere::sync::mail
