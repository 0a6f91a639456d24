/*
 * Runs the store work of an account sync as steps on the context's pool, so the coroutines await
 * the result instead of calling the store themselves. Each function moves or copies its inputs
 * into a closure and hands that to run_store_step. begin_account_sync comes first in a sync: it
 * takes the outbound lock and returns it with the settings, and the steps that accept a SharedLock
 * hold it inside their closure. Folder changes are applied against an expected token, either one
 * folder at a time, in staged slices, or as a batch that skips folders already committed.
 */
#include <fmt/format.h>

#include "quillmere/store/accounts/accounts.hpp"
#include "quillmere/store/content_cache.hpp"
#include "quillmere/store/outbox_queue.hpp"
#include "quillmere/store/transfers.hpp"
#include "quillmere/sync/mail/mail_sync.hpp"

namespace quillmere::sync::mail {

namespace {

using contracts::provider::ProviderError;
using store::StoreError;

}  // namespace

// Succeeds only for a non-local account with no pending outbound work and no active message jobs.
// The context is held by reference, so it must outlive the task; the step itself captures what it
// needs by value.
runtime::Task<SyncResult<AccountSyncStart>> begin_account_sync(const SyncContext& context) {
    auto step = [store = context.store,
                 account_id = context.account_id]() -> SyncResult<AccountSyncStart> {
        const std::int64_t account = account_id.value();
        // Taken before the checks, so they are made with the lock already held; checking first
        // would leave a gap between the answer and the lock.
        auto lock = store::outbox::lock_outbound(store, account);
        if (!lock)
            return std::unexpected(SyncError(std::move(lock.error())));
        // Every failure below drops the lock before the error travels back.
        auto settings = store::accounts::account_settings(store, account);
        if (!settings)
            return std::unexpected(SyncError(std::move(settings.error())));
        if (settings->kind == contracts::model::AccountKind::Local)
            return std::unexpected(
                SyncError(ProviderError::unsupported("Network sync for Local Folders")));
        auto pending = store::outbox::has_pending_outbound(store, account);
        if (!pending)
            return std::unexpected(SyncError(std::move(pending.error())));
        // Pending outbound work is reported as busy, the same error as for active message jobs
        // below, so the caller cannot tell the two apart by kind.
        if (*pending)
            return std::unexpected(SyncError(StoreError::busy()));
        auto jobs = store::transfers::has_active_message_jobs(store, account);
        if (!jobs)
            return std::unexpected(SyncError(std::move(jobs.error())));
        if (*jobs)
            return std::unexpected(SyncError(StoreError::busy()));
        // Reached only once every check has passed, so a refused start leaves this flag untouched.
        if (auto r = store::content_cache::set_all_headers_flag(store, account_id); !r)
            return std::unexpected(SyncError(std::move(r.error())));
        // Overrides the window in the settings handed back; nothing here writes it to the store.
        settings->sync_window = contracts::model::SyncWindow::all();
        // Shared ownership lets several later steps hold the same lock; it is released when the
        // last holder lets go.
        return AccountSyncStart{
            .lock = std::make_shared<const store::outbox::OutboundLock>(std::move(*lock)),
            .settings = std::move(*settings)};
    };
    co_return co_await lib::run_store_step(*context.pool, std::move(step));
}

runtime::Task<SyncResult<std::vector<store::Folder>>> save_folder_tree(
    const SyncContext& context, std::vector<contracts::support::RemoteFolder> folders) {
    auto step = [store = context.store, account = context.account_id.value(),
                 folders = std::move(folders)]() {
        return store::remote::apply_server_folders(store, account, folders);
    };
    co_return co_await lib::run_store_step(*context.pool, std::move(step));
}

runtime::Task<SyncResult<void>> save_inbox_preview(const SyncContext& context,
                                                   std::int64_t inbox_folder_id,
                                                   std::vector<MessageHeader> envelopes) {
    // The closure must be mutable: in a const one the captured vector would be const, and the
    // std::move below would quietly copy the headers.
    auto step = [store = context.store, inbox_folder_id,
                 envelopes = std::move(envelopes)]() mutable {
        return store::remote::store_inbox_preview(store, inbox_folder_id, std::move(envelopes));
    };
    co_return co_await lib::run_store_step(*context.pool, std::move(step));
}

runtime::Task<SyncResult<bool>> check_account_empty(const SyncContext& context) {
    auto step = [store = context.store, account = context.account_id.value()]() {
        return store::accounts::is_empty_server_account(store, account);
    };
    co_return co_await lib::run_store_step(*context.pool, std::move(step));
}

// Asks the same two questions as begin_account_sync, but takes no lock and answers with a bool
// instead of a busy error. The answer is therefore a snapshot that may be outdated once it
// arrives.
runtime::Task<SyncResult<bool>> check_local_work(const SyncContext& context) {
    auto step = [store = context.store, account = context.account_id.value()]() {
        auto pending = store::outbox::has_pending_outbound(store, account);
        // Returns early on an error or on true; the jobs are looked up only when the outbound
        // answer is a plain false.
        if (!pending || *pending)
            return pending;
        return store::transfers::has_active_message_jobs(store, account);
    };
    co_return co_await lib::run_store_step(*context.pool, std::move(step));
}

runtime::Task<SyncResult<std::vector<store::messages::ServerMessageRef>>> load_folder_refs(
    const SyncContext& context, std::int64_t folder_id) {
    auto step = [store = context.store, account = context.account_id.value(), folder_id]() {
        return store::messages::server_message_refs_in_folder(store, account, folder_id);
    };
    co_return co_await lib::run_store_step(*context.pool, std::move(step));
}

runtime::Task<SyncResult<std::vector<store::messages::ServerMessageRef>>> load_refs_of(
    const SyncContext& context, std::vector<std::string> remote_ids) {
    auto step = [store = context.store, account = context.account_id.value(),
                 remote_ids = std::move(remote_ids)]() {
        return store::messages::server_message_refs_of(store, account, remote_ids);
    };
    co_return co_await lib::run_store_step(*context.pool, std::move(step));
}

// There are three outcomes to tell apart: an error, an empty optional, and a position.
runtime::Task<SyncResult<std::optional<store::remote::SyncPagePosition>>> load_page_position(
    const SyncContext& context) {
    auto step = [store = context.store, account = context.account_id.value()]() {
        return store::remote::sync_page_position(store, account);
    };
    co_return co_await lib::run_store_step(*context.pool, std::move(step));
}

runtime::Task<SyncResult<void>> save_page_position(const SyncContext& context, SharedLock lock,
                                                   store::remote::SyncPagePosition position) {
    // The body never reads lock. Capturing it keeps the lock alive for as long as the closure
    // exists, even if the caller drops its own copy meanwhile.
    auto step = [store = context.store, account = context.account_id.value(),
                 lock = std::move(lock), position = std::move(position)]() {
        return store::remote::save_sync_page_position(store, account, position);
    };
    co_return co_await lib::run_store_step(*context.pool, std::move(step));
}

runtime::Task<SyncResult<void>> clear_page_position(const SyncContext& context, SharedLock lock) {
    // Holds the lock in the closure for the same reason as save_page_position.
    auto step = [store = context.store, account = context.account_id.value(),
                 lock = std::move(lock)]() {
        return store::remote::clear_sync_page_position(store, account);
    };
    co_return co_await lib::run_store_step(*context.pool, std::move(step));
}

// Commits one folder and returns its state brought up to date. The caller should go on with the
// returned state, since the one passed in was moved into the step.
runtime::Task<SyncResult<FolderSyncState>> commit_folder_delta(const SyncContext& context,
                                                               SharedLock lock,
                                                               FolderSyncState state,
                                                               bool already_staged) {
    auto step = [store = context.store, account = context.account_id.value(),
                 lock = std::move(lock), state = std::move(state),
                 already_staged]() mutable -> SyncResult<FolderSyncState> {
        // Used when the headers were stored earlier by stage_folder_headers: only the checkpoint
        // is set, so they are not applied a second time.
        const MailDelta checkpoint_only{.checkpoint = state.delta.checkpoint};
        const MailDelta& chosen = already_staged ? checkpoint_only : state.delta;
        // Carries the token the folder is expected to have before the change. With expected token
        // A and checkpoint B, A goes into this item and B becomes the expected token further down.
        const store::remote::FolderDeltaItem item{chosen, state.folder.id.value(),
                                                  state.expected_token};
        auto r = store::remote::apply_server_delta(store, account, std::span(&item, 1), true,
                                                   std::nullopt, false);
        if (!r)
            return std::unexpected(SyncError(std::move(r.error())));
        // Done only after the store accepted the delta. Both tokens now match the new checkpoint,
        // and the committed mark makes commit_folder_batch skip this folder.
        state.expected_token = state.delta.checkpoint;
        state.folder.sync_token = state.delta.checkpoint;
        state.committed = true;
        // A captured variable is not moved implicitly on return, so without std::move the whole
        // state would be copied.
        return std::move(state);
    };
    co_return co_await lib::run_store_step(*context.pool, std::move(step));
}

runtime::Task<SyncResult<void>> stage_folder_headers(const SyncContext& context, SharedLock lock,
                                                     MailDelta slice,
                                                     std::optional<std::string> expected_token,
                                                     std::int64_t folder_id) {
    // Checked before anything is queued on the pool. A slice of exactly kStagingSlice passes, one
    // more is refused, and a single removal is enough to refuse it.
    if (!slice.removals.empty() || non_destructive(slice) > kStagingSlice)
        co_return std::unexpected(SyncError(
            StoreError::invalid("Header staging requires at most 200 non-destructive envelopes")));
    auto step = [store = context.store, account = context.account_id.value(),
                 lock = std::move(lock), slice = std::move(slice),
                 expected_token = std::move(expected_token), folder_id]() {
        const store::remote::FolderDeltaItem item{slice, folder_id, expected_token};
        // Passes false and true where commit_folder_delta passes true and false; the two calls
        // must not be made alike, as this one only stages headers.
        return store::remote::apply_server_delta(store, account, std::span(&item, 1), false,
                                                 std::nullopt, true);
    };
    co_return co_await lib::run_store_step(*context.pool, std::move(step));
}

// Applies the folders not yet committed, then prunes the folder list against server_folder_ids.
// The result holds one warning for each refused folder and is empty when none was refused.
runtime::Task<SyncResult<std::vector<std::string>>> commit_folder_batch(
    const SyncContext& context, SharedLock lock, std::vector<FolderSyncState> states,
    std::set<std::string> server_folder_ids) {
    auto step = [store = context.store, account = context.account_id.value(),
                 lock = std::move(lock), states = std::move(states),
                 server_folder_ids =
                     std::move(server_folder_ids)]() -> SyncResult<std::vector<std::string>> {
        std::vector<store::remote::FolderDeltaItem> items;
        // Runs parallel to items, because skipped states shift the indexes. If the second of three
        // states is committed, items[1] belongs to states[2], and owners[1] points there. The
        // pointers stay valid because states is not changed in this step.
        std::vector<const FolderSyncState*> owners;
        for (const auto& s : states) {
            if (s.committed)
                continue;
            items.push_back({s.delta, s.folder.id.value(), s.expected_token});
            owners.push_back(&s);
        }
        // One server item the store refuses must not hold back the account's other folders:
        // such a folder keeps its token and is reported. The rest stays one transaction, so a
        // message moved between two of them keeps its row.
        auto refused = store::remote::refused_delta_items(store, account, items);
        if (!refused)
            return std::unexpected(SyncError(std::move(refused.error())));
        std::vector<std::string> warnings;
        std::vector<store::remote::FolderDeltaItem> accepted;
        // The refusals are read by the same index as items, so both lists must keep their order
        // until this loop is done.
        for (std::size_t i = 0; i < items.size(); ++i) {
            if ((*refused)[i])
                warnings.push_back(fmt::format("{}: {}", owners[i]->folder.name,
                                               SyncError(*(*refused)[i]).message()));
            else
                accepted.push_back(items[i]);
        }
        // Also called when accepted is empty, for example when every state was already committed,
        // so that pruning still follows.
        if (auto r = store::remote::apply_server_delta(store, account, accepted, true, std::nullopt,
                                                       false);
            !r)
            return std::unexpected(SyncError(std::move(r.error())));
        // Pruning comes last, so a failed check or delta returns before any folder is pruned. The
        // set yields the ids sorted and without duplicates.
        const std::vector<std::string> present(server_folder_ids.begin(), server_folder_ids.end());
        if (auto r = store::remote::prune_server_folders(store, account, present); !r)
            return std::unexpected(SyncError(std::move(r.error())));
        return warnings;
    };
    co_return co_await lib::run_store_step(*context.pool, std::move(step));
}

}  // namespace quillmere::sync::mail
