/*
 * Runs the store side of an outbound replay as steps on the context's pool. lock_account creates
 * the session, next_operation and the read functions pass it through alongside their data, and the
 * settling functions record an outcome on its active replay. Each function takes the session by
 * value and moves it into the closure that does the work. It comes back only on success, so a
 * caller whose step failed has no session to go on with; the two reject functions do not return it
 * at all.
 */
#include "quillmere/contracts/support/utf8.hpp"
#include "quillmere/store/accounts/accounts.hpp"
#include "quillmere/store/blobs.hpp"
#include "quillmere/store/outbox_queue.hpp"
#include "quillmere/sync/outbound/outbound.hpp"

namespace quillmere::sync::outbound {

namespace {

using store::StoreError;
using store::StoreResult;

// Equals 4 * 1024 * 1024 and is the limit given when a collaboration payload is read. Draft
// payloads are read without one.
constexpr std::uint64_t kCollaborationLimit = 4194304;

// Shared frame for steps after which the replay goes on: it runs the operation on the active
// replay and hands the same session back. On failure only the error returns and the session goes
// away with the closure.
template <class F>
runtime::Task<SyncResult<OutboundSession>> session_step(const SyncContext& context,
                                                        OutboundSession session, F operation) {
    auto step = [session = std::move(session),
                 operation = std::move(operation)]() mutable -> SyncResult<OutboundSession> {
        if (auto r = operation(session.replay); !r)
            return std::unexpected(SyncError(std::move(r.error())));
        // The explicit move is required, because session is a captured member of the closure and
        // would otherwise be copied.
        return std::move(session);
    };
    co_return co_await lib::run_store_step(*context.pool, std::move(step));
}

// Counterpart of session_step for outcomes that end the replay: the caller learns only whether the
// store accepted the operation.
template <class F>
runtime::Task<SyncResult<void>> ending_step(const SyncContext& context, OutboundSession session,
                                            F operation) {
    auto step = [session = std::move(session),
                 operation = std::move(operation)]() mutable -> SyncResult<void> {
        // Moving the session into a local ends its life when this closure returns, inside the
        // store step, instead of whenever the closure itself is destroyed.
        auto ended = std::move(session);
        if (auto r = operation(ended.replay); !r)
            return std::unexpected(SyncError(std::move(r.error())));
        return {};
    };
    co_return co_await lib::run_store_step(*context.pool, std::move(step));
}

}  // namespace

// Opens a replay for the account. It returns an empty optional when there is nothing to send, and
// an error when the provider does not belong to the account or the store fails.
runtime::Task<SyncResult<std::optional<OutboundSession>>> lock_account(
    const SyncContext& context, contracts::model::AccountKind provider_kind) {
    // Store, account and kind are captured as the closure's own values, so the work on the pool
    // does not reach back into context.
    auto step = [store = context.store, account = context.account_id.value(),
                 provider_kind]() -> SyncResult<std::optional<OutboundSession>> {
        auto settings = store::accounts::account_settings(store, account);
        if (!settings)
            return std::unexpected(SyncError(std::move(settings.error())));
        const auto kind = settings->kind;
        // A local account has no outbound side, so it is refused even if the provider reports the
        // same kind. The check comes before the queue is looked at, which keeps one account's
        // changes from going to a provider of another kind.
        if (kind == contracts::model::AccountKind::Local || kind != provider_kind)
            return std::unexpected(
                SyncError(ProviderError::unsupported("Outbound provider does not match account")));
        auto pending = store::outbox::has_pending_outbound(store, account);
        if (!pending)
            return std::unexpected(SyncError(std::move(pending.error())));
        // Leaves before locking when the queue is empty. The answer was obtained without the lock,
        // so next_operation must still cope with finding no change afterwards.
        if (!*pending)
            return std::optional<OutboundSession>();
        auto lock = store::outbox::lock_outbound(store, account);
        if (!lock)
            return std::unexpected(SyncError(std::move(lock.error())));
        // The lock travels inside the session, so whoever holds the session also holds the lock.
        return std::optional<OutboundSession>(
            OutboundSession(store::outbox::ActiveReplay(store, account), std::move(*lock)));
    };
    co_return co_await lib::run_store_step(*context.pool, std::move(step));
}

// Fetches the next change to carry out. An empty operation next to a returned session means the
// queue has nothing more, which differs from an error, where no session comes back.
runtime::Task<SyncResult<WithSession<std::optional<ReplayOperation>>>> next_operation(
    const SyncContext& context, OutboundSession session) {
    auto step = [session = std::move(session)]() mutable
        -> SyncResult<WithSession<std::optional<ReplayOperation>>> {
        auto owned = std::move(session);
        auto op = store::outbox::begin_replay(owned.replay);
        if (!op)
            return std::unexpected(SyncError(std::move(op.error())));
        // The session is moved back after begin_replay has worked on its replay, so the caller
        // reads that state, such as attempts, from the returned session.
        return WithSession<std::optional<ReplayOperation>>(std::move(owned), std::move(*op));
    };
    co_return co_await lib::run_store_step(*context.pool, std::move(step));
}

// Records the result of a flag change; an empty failure stands for success.
runtime::Task<SyncResult<OutboundSession>> settle_flags(const SyncContext& context,
                                                        OutboundSession session,
                                                        std::optional<FlagReplayFailure> failure) {
    auto op = [failure](store::outbox::ActiveReplay& a) {
        return store::outbox::finish_flag_replay(a, failure);
    };
    co_return co_await session_step(context, std::move(session), std::move(op));
}

// Passes false for the rejected case; reject_deletion calls the same store function with true.
runtime::Task<SyncResult<OutboundSession>> settle_deletion(const SyncContext& context,
                                                           OutboundSession session) {
    auto op = [](store::outbox::ActiveReplay& a) {
        return store::outbox::finish_deletion_replay(a, false);
    };
    co_return co_await session_step(context, std::move(session), std::move(op));
}

// Records that the provider refused the deletion. It uses ending_step because the caller stops the
// batch right after it.
runtime::Task<SyncResult<void>> reject_deletion(const SyncContext& context,
                                                OutboundSession session) {
    auto op = [](store::outbox::ActiveReplay& a) {
        return store::outbox::finish_deletion_replay(a, true);
    };
    co_return co_await ending_step(context, std::move(session), std::move(op));
}

// Loads a stored payload while keeping the session alive across the read. A blob that cannot be
// read gives an error, and the change is then left unsettled.
runtime::Task<SyncResult<WithSession<SharedBytes>>> read_payload(const SyncContext& context,
                                                                 OutboundSession session,
                                                                 store::blobs::BlobRef blob) {
    auto step = [store = context.store, session = std::move(session),
                 blob]() mutable -> SyncResult<WithSession<SharedBytes>> {
        auto owned = std::move(session);
        auto bytes = store::blobs::read_blob(store, blob);
        if (!bytes)
            return std::unexpected(SyncError(std::move(bytes.error())));
        // The bytes are moved into shared const storage, so the result can be passed on without
        // copying them; a caller that needs to change or give away the bytes makes its own copy.
        auto shared = std::make_shared<const contracts::support::Bytes>(std::move(*bytes));
        return WithSession<SharedBytes>(std::move(owned), std::move(shared));
    };
    co_return co_await lib::run_store_step(*context.pool, std::move(step));
}

// Links the queued draft to the reference the provider returned, so it must be called only after
// the upload has succeeded.
runtime::Task<SyncResult<OutboundSession>> settle_draft(const SyncContext& context,
                                                        OutboundSession session,
                                                        RemoteRef uploaded) {
    auto op = [uploaded = std::move(uploaded)](store::outbox::ActiveReplay& a) {
        return store::outbox::finish_draft_replay(a, uploaded);
    };
    co_return co_await session_step(context, std::move(session), std::move(op));
}

// Reads the folder action that belongs to the active replay. It changes no outcome;
// settle_folder_action does that later with the same session.
runtime::Task<SyncResult<WithSession<store::trash::FolderAction>>> read_folder_action(
    const SyncContext& context, OutboundSession session) {
    auto step = [session = std::move(
                     session)]() mutable -> SyncResult<WithSession<store::trash::FolderAction>> {
        auto owned = std::move(session);
        auto action = store::trash::active_folder_action(owned.replay);
        if (!action)
            return std::unexpected(SyncError(std::move(action.error())));
        return WithSession<store::trash::FolderAction>(std::move(owned), std::move(*action));
    };
    co_return co_await lib::run_store_step(*context.pool, std::move(step));
}

// Finishes a folder action in either direction. Unlike a refused deletion, a refused folder action
// still gives the session back, and the caller decides to stop.
runtime::Task<SyncResult<OutboundSession>> settle_folder_action(
    const SyncContext& context, OutboundSession session,
    std::optional<store::trash::RelocationReceipt> receipt, bool rejected) {
    // The closure is mutable because it gives its receipt away, so it can serve for one call only.
    auto op = [receipt = std::move(receipt), rejected](store::outbox::ActiveReplay& a) mutable {
        return store::trash::finish_folder_action(a, rejected, std::move(receipt));
    };
    co_return co_await session_step(context, std::move(session), std::move(op));
}

// Reads a calendar, task or contact payload as text. Compared with read_payload it adds a size
// limit and an encoding check, since the result is handed to the provider as a string.
runtime::Task<SyncResult<WithSession<std::string>>> read_collaboration_payload(
    const SyncContext& context, OutboundSession session, store::blobs::BlobRef blob) {
    auto step = [store = context.store, session = std::move(session),
                 blob]() mutable -> SyncResult<WithSession<std::string>> {
        auto owned = std::move(session);
        auto bytes = store::blobs::read_blob_limited(store, blob, kCollaborationLimit);
        if (!bytes)
            return std::unexpected(SyncError(std::move(bytes.error())));
        std::string text(bytes->begin(), bytes->end());
        bytes->clear();
        // Text that is not valid UTF-8 is stopped here, before any provider call. The caller gets
        // a store error and no session, so the replay ends without settling the change.
        if (!contracts::support::valid_utf8(text))
            return std::unexpected(
                SyncError(StoreError::invalid("Invalid collaboration encoding")));
        return WithSession<std::string>(std::move(owned), std::move(text));
    };
    co_return co_await lib::run_store_step(*context.pool, std::move(step));
}

// Records a calendar, task or contact change that the provider took. The receipt is the saved
// item's reference and is empty after a removal.
runtime::Task<SyncResult<OutboundSession>> settle_collaboration(const SyncContext& context,
                                                                OutboundSession session,
                                                                std::optional<RemoteRef> receipt) {
    auto op = [receipt = std::move(receipt)](store::outbox::ActiveReplay& a) {
        return store::outbox::finish_collaboration_replay(a, receipt);
    };
    co_return co_await session_step(context, std::move(session), std::move(op));
}

// Records a refused calendar, task or contact change and ends the session with it, as
// reject_deletion does for messages.
runtime::Task<SyncResult<void>> reject_collaboration(const SyncContext& context,
                                                     OutboundSession session) {
    auto op = [](store::outbox::ActiveReplay& a) {
        return store::outbox::fail_collaboration_replay(a);
    };
    co_return co_await ending_step(context, std::move(session), std::move(op));
}

// Settles the active change as failed, whatever its type, and keeps the error text with the call.
// The session returns, so the replay can go on to the next change.
runtime::Task<SyncResult<OutboundSession>> fail_change(const SyncContext& context,
                                                       OutboundSession session, std::string text) {
    auto op = [text = std::move(text)](store::outbox::ActiveReplay& a) {
        return store::outbox::fail_active_replay(a, text);
    };
    co_return co_await session_step(context, std::move(session), std::move(op));
}

}  // namespace quillmere::sync::outbound
