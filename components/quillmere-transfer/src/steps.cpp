/*
 * Carries out the store side of a transfer: reading and advancing the item journal, guarding the
 * accounts, settling jobs, and wording failures for the user. Most functions pack their store work
 * into a lambda that owns its ids and values and hand it to run_step, which runs it on the
 * blocking pool and reports successful writes to the probe. The state shared between them is the
 * job and its items in the store, read anew on each call, so a change made elsewhere shows at the
 * next check. finish_transfer opens a run and settles what needs no provider; load_job is the
 * check between later steps and falls back on finish_transfer when it meets a cancelled job.
 */
#include "steps.hpp"

#include "quillmere/runtime/timeout.hpp"
#include "quillmere/store/outbox_queue.hpp"

namespace quillmere::transfer {

namespace {

using PE = ProviderError::Kind;

// Steady time does not jump when the system clock is set, so a retry deadline keeps its length.
// Tests put a hand-driven clock in its place.
class SteadyClock final : public TransferClock {
  public:
    std::chrono::steady_clock::time_point now() const override {
        return std::chrono::steady_clock::now();
    }
    runtime::Task<void> sleep(std::chrono::milliseconds duration) override {
        co_await runtime::sleep(duration);
    }
};

}  // namespace

std::shared_ptr<TransferClock> steady_clock() {
    return std::make_shared<SteadyClock>();
}

// Each result is a view of a string literal, so it stays valid after the error is gone. A
// provider's own text is compared but not returned, which keeps server wording out of the stored
// failure.
std::string_view failure_text(const TransferError& error) {
    constexpr std::string_view unverified =
        "The transfer could not be verified. No unverified source was removed.";
    constexpr std::string_view changed =
        "The message or destination changed during transfer. The original was retained; "
        "refresh and retry.";
    // Among store errors only a conflict has its own wording; the rest get the general text.
    if (const auto* store = error.store())
        return store->kind() == store::StoreErrorKind::Conflict ? changed : unverified;
    const auto* provider = error.provider();
    if (provider == nullptr)
        return unverified;
    switch (provider->kind()) {
        case PE::Auth:
            return "Account authentication or permission is required. Transfer progress is "
                   "retained.";
        case PE::Network:
        case PE::Throttled:
            return "The account is temporarily unavailable. Verified copies and transfer "
                   "progress are retained.";
        case PE::NotFound:
            return "A source or destination item could not be found. No unverified source was "
                   "removed.";
        case PE::Conflict:
            return changed;
        case PE::TooLarge:
            return "Message exceeds the destination size limit. Source mail was retained.";
        // One kind covers many faults, so the text tells them apart. The comparison is exact:
        // rewording either message where it is raised would silently turn it into the general
        // text. The pointer needs no check because the kind is already known to be Protocol.
        case PE::Protocol: {
            const auto& text = provider->get_if<ProviderError::Protocol>()->text;
            if (text == "Destination size mismatch")
                return "The destination returned incomplete message data. The original was "
                       "retained; retry the transfer.";
            if (text == "Destination fingerprint mismatch")
                return "The destination copy differs from the original message. The original "
                       "was retained.";
            return unverified;
        }
        // Named one by one instead of under a default label, so a compiler that checks switches
        // can point out a newly added kind.
        case PE::Tls:
        case PE::UnencryptedConnection:
        case PE::Unsupported:
            break;
    }
    return unverified;
}

}  // namespace quillmere::transfer

namespace quillmere::transfer::lib {

using detail::run_step;
using detail::Writes;

// Replaces the JSON error with one fixed protocol error; the parser's detail is dropped.
TransferResult<TransferPlan> invalid_plan_error(
    std::expected<TransferPlan, contracts::json::Error> plan) {
    if (!plan)
        return std::unexpected(ProviderError::protocol("Invalid transfer plan"));
    return std::move(*plan);
}

// All or nothing. With accounts 3 and 7, if 3 is locked and 7 is busy, the error return destroys
// the list and gives up 3 as well. The caller then waits with no lock in hand, so two jobs cannot
// each hold one account while waiting for the other.
TransferTask<Locks> lock_accounts(const TransferContext& ctx, AccountSet accounts) {
    auto step = [store = ctx.store, accounts = std::move(accounts)]() -> store::StoreResult<Locks> {
        Locks locks;
        for (auto id : accounts) {
            auto lock = store::outbox::lock_outbound(store, id);
            if (!lock)
                return std::unexpected(std::move(lock.error()));  // drops what was taken
            locks.push_back(std::move(*lock));
        }
        return locks;
    };
    co_return co_await run_step(ctx, std::move(step), Writes::No);
}

TransferTask<bool> any_pending_outbound(const TransferContext& ctx, AccountSet accounts) {
    auto step = [store = ctx.store, accounts = std::move(accounts)]() -> store::StoreResult<bool> {
        for (auto id : accounts) {
            auto pending = store::outbox::has_pending_outbound(store, id);
            // One return serves two cases: a failed read passes on its error, and a pending entry
            // answers true without asking about the remaining accounts. An account that could not
            // be read is thus not taken for a quiet one.
            if (!pending || *pending)
                return pending;
        }
        return false;
    };
    co_return co_await run_step(ctx, std::move(step), Writes::No);
}

TransferTask<store::transfers::JobState> read_job_state(const TransferContext& ctx,
                                                        std::int64_t job_id) {
    auto step = [store = ctx.store, job_id]() -> store::StoreResult<store::transfers::JobState> {
        auto job = store::transfers::get_job(store, job_id);
        if (!job)
            return std::unexpected(std::move(job.error()));
        return job->state;
    };
    co_return co_await run_step(ctx, std::move(step), Writes::No);
}

// Items are matched by their seq value, not by their place in the list, so the order of the rows
// does not matter. A seq without a row is a not-found error, which ends the run.
TransferTask<JobItem> find_journal_item(const TransferContext& ctx, std::int64_t job_id,
                                        std::uint32_t seq) {
    auto step = [store = ctx.store, job_id, seq]() -> store::StoreResult<JobItem> {
        auto items = store::transfers::read_job_items(store, job_id);
        if (!items)
            return std::unexpected(std::move(items.error()));
        for (auto& item : *items)
            if (item.seq == seq)
                return std::move(item);
        return std::unexpected(StoreError::not_found());
    };
    co_return co_await run_step(ctx, std::move(step), Writes::No);
}

TransferTask<JobItem> load_journal(const TransferContext& ctx, std::int64_t job_id,
                                   std::uint32_t seq) {
    co_return co_await find_journal_item(ctx, job_id, seq);
}

// The wording equals the TooLarge text in failure_text, so both ways of finding a message too big
// read the same; change them together. The last argument is true here and false for an ordinary
// failure in the run.
TransferTask<void> skip_oversized_item(const TransferContext& ctx, std::int64_t job_id,
                                       std::uint32_t seq, JobItemStep checkpoint) {
    auto step = [store = ctx.store, job_id, seq, checkpoint] {
        return store::transfers::settle_item_failure(
            store, job_id, seq, checkpoint,
            "Message exceeds the destination size limit. Source mail was retained.", true);
    };
    co_return co_await run_step(ctx, std::move(step), Writes::Yes);
}

// Both ends of the move are passed, so the store learns which step the caller believes the item is
// at. The receipt is nullopt when a step has no remote reference to record.
TransferTask<void> advance_checkpoint(const TransferContext& ctx, std::int64_t job_id,
                                      std::uint32_t seq, JobItemStep from, JobItemStep to,
                                      std::optional<contracts::identity::RemoteRef> receipt,
                                      store::transfers::CountAttempt count) {
    auto step = [store = ctx.store, job_id, seq, from, to, receipt = std::move(receipt), count] {
        return store::transfers::record_item_checkpoint(store, job_id, seq, from, to, receipt,
                                                        count);
    };
    co_return co_await run_step(ctx, std::move(step), Writes::Yes);
}

// Parsing runs on the blocking pool, so a large message does not hold up a coroutine worker. The
// job owns the content, metadata and folder it reads. It bypasses run_step, which expects a store
// result.
TransferTask<mime::MessageSummary> parse_staged_message(const TransferContext& ctx, Content content,
                                                        contracts::model::MessageMeta meta,
                                                        contracts::identity::RemoteRef folder) {
    // Exactly kMaxMessageBytes is accepted. The content pointer must not be null, as it is read
    // here at once.
    if (content->size() > store::transfers::kMaxMessageBytes)
        co_return std::unexpected(ProviderError::too_large(store::transfers::kMaxMessageBytes));
    auto job = [content = std::move(content), meta = std::move(meta), folder = std::move(folder)] {
        return mime::parse_message(*content, folder, meta);
    };
    auto parsed = co_await runtime::spawn_blocking(*ctx.pool, std::move(job));
    // Two layers can fail: the outer one when the worker delivered nothing, the inner one when the
    // message did not parse.
    if (!parsed)
        co_return std::unexpected(TransferError::worker_stopped());
    if (!*parsed)
        co_return std::unexpected(TransferError(std::move(parsed->error())));
    co_return std::move(**parsed);
}

// Answers true when there is nothing to run now and false when a queued or running job still has
// items that need a provider. It touches the store alone, so it can work while both accounts are
// offline.
TransferTask<bool> finish_transfer(const TransferContext& ctx, std::int64_t job_id) {
    auto read = [store = ctx.store, job_id] {
        return store::transfers::read_job_items(store, job_id);
    };
    auto items = co_await run_step(ctx, std::move(read), Writes::No);
    if (!items)
        co_return std::unexpected(std::move(items.error()));
    bool unsettled = false;
    for (const auto& item : *items) {
        if (item.failed || item.skipped || item.step == JobItemStep::Done)
            continue;
        // The loop goes on past such an item so that later ones still get their cleanup. With seq
        // 0 Pending and seq 1 SourceDeleted, 0 sets the flag and 1 is cleaned up and becomes Done.
        if (item.step != JobItemStep::SourceDeleted) {
            unsettled = true;
            continue;
        }
        // The cleanup comes before the Done checkpoint. A stop between the two leaves the item at
        // SourceDeleted and the next run repeats the cleanup; in the opposite order the item would
        // count as done and its cleanup would be lost.
        auto cleanup = [store = ctx.store, job_id, seq = item.seq] {
            return store::transfers::apply_source_cleanup(store, job_id, seq);
        };
        if (auto r = co_await run_step(ctx, std::move(cleanup), Writes::Yes); !r)
            co_return std::unexpected(std::move(r.error()));
        auto done = co_await advance_checkpoint(ctx, job_id, item.seq, JobItemStep::SourceDeleted,
                                                JobItemStep::Done, std::nullopt);
        if (!done)
            co_return std::unexpected(std::move(done.error()));
    }
    auto state = co_await read_job_state(ctx, job_id);
    if (!state)
        co_return std::unexpected(std::move(state.error()));
    using JS = store::transfers::JobState;
    // Looked at after the loop, so even a cancelled job first completes the items whose source is
    // gone. It also comes before the unsettled flag: a paused or cancelled job answers true
    // although items remain.
    switch (*state) {
        case JS::Cancelled: {
            auto settle = [store = ctx.store, job_id] {
                return store::transfers::settle_cancellation(store, job_id);
            };
            if (auto r = co_await run_step(ctx, std::move(settle), Writes::Yes); !r)
                co_return std::unexpected(std::move(r.error()));
            co_return true;
        }
        case JS::Paused:
        case JS::Failed:
        case JS::Done:
            co_return true;
        case JS::Queued:
        case JS::Running:
            break;
    }
    if (unsettled)
        co_return false;
    // Covers a run that stopped after its last item was settled but before the job was closed; no
    // provider is needed for that.
    auto finish = [store = ctx.store, job_id] {
        return store::transfers::finish_job(store, job_id);
    };
    if (auto r = co_await run_step(ctx, std::move(finish), Writes::Yes); !r)
        co_return std::unexpected(std::move(r.error()));
    co_return true;
}

// True means the run may go on. False means it must stop, and a cancelled job has been settled by
// then, so callers just return. finish_transfer reads the state through read_job_state and not
// through here, so the two do not call each other in a circle.
TransferTask<bool> load_job(const TransferContext& ctx, std::int64_t job_id) {
    auto state = co_await read_job_state(ctx, job_id);
    if (!state)
        co_return std::unexpected(std::move(state.error()));
    using JS = store::transfers::JobState;
    if (*state == JS::Queued || *state == JS::Running)
        co_return true;
    if (*state == JS::Cancelled) {
        auto settled = co_await finish_transfer(ctx, job_id);
        if (!settled)
            co_return std::unexpected(std::move(settled.error()));
    }
    co_return false;
}

}  // namespace quillmere::transfer::lib
