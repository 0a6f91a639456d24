// The runner of a calendar transfer job: one pass per appointment, everything re-read from the
// store on every pass and released at its end.
#include <array>
#include <map>
#include <set>
#include <vector>

#include "quillmere/core/calendar_transfers/records.hpp"
#include "quillmere/core/calendar_transfers/transfer.hpp"
#include "quillmere/core/lib/blocking.hpp"
#include "quillmere/core/lib/core.hpp"
#include "quillmere/store/event_transfers.hpp"
#include "quillmere/store/outbound_lock.hpp"
#include "quillmere/store/outbox_queue.hpp"

namespace quillmere::core::calendar_transfers {

namespace {

using store::records::EventTransferStep;
using S = EventTransferStep;
using Result = std::expected<void, CoreError>;

// Indexed by the failure count minus one. A count that reaches kPauseAfterTransient pauses the job
// instead, so with four entries that limit may be 5 at most.
constexpr std::array<std::chrono::seconds, 4> kTransientDelays = {
    std::chrono::seconds(5), std::chrono::seconds(15), std::chrono::seconds(60),
    std::chrono::seconds(300)};
// The longest single sleep in wait_while_active, and so roughly how long a pause or cancel can go
// unnoticed there.
constexpr std::chrono::milliseconds kStateCheck{1000};

// The callable runs on a pool worker, so the lambdas passed in capture their values by copy
// instead of referring to the coroutine's locals.
template <class F>
auto store_call(const TransferContext& ctx, F f) {
    return lib::store_call(*ctx.pool, std::move(f), lib::kStorageWorkerStopped);
}

runtime::Task<void> sleep_for(const TransferContext& ctx, std::chrono::milliseconds duration) {
    const auto deadline = oauth::deadline_after(ctx.clock->now(), duration);
    co_await ctx.clock->wait_until(deadline);
}

struct ReadJob {
    store::transfers::Job job;
    EventTransferPlan plan;
};

// Job and plan come from the same read, so the plan's items match the job row they are used with.
runtime::Task<std::expected<ReadJob, CoreError>> read_job(const TransferContext& ctx,
                                                          std::int64_t job_id) {
    auto read = [store = ctx.store, job_id] { return store::transfers::get_job(store, job_id); };
    auto job = co_await store_call(ctx, std::move(read));
    if (!job)
        co_return std::unexpected(std::move(job.error()));
    const contracts::json::Value options = job->options;
    auto plan = plan_from_value(options);
    if (!plan)
        co_return std::unexpected(std::move(plan.error()));
    co_return ReadJob{std::move(*job), std::move(*plan)};
}

// Failures worth another try after a delay. Auth is left out because the run loop pauses the job
// for it at once.
bool transient(const StepFailure& failure) {
    return failure.error.code == ErrorCode::Network || failure.error.code == ErrorCode::Throttled;
}

// What a pass holds, given back in this order when it ends: the locks, the permit, the
// providers (members are destroyed in reverse order).
struct Pass {
    ProviderHandle source;
    ProviderHandle destination;
    runtime::SemaphorePermit permit;
    std::vector<store::outbox::OutboundLock> locks;
};

// Items whose source was removed are done, then the job is finished when nothing is left;
// true when it is.
runtime::Task<std::expected<bool, CoreError>> settle_job(const TransferContext& ctx,
                                                         std::int64_t job_id,
                                                         const EventTransferPlan& plan) {
    for (std::size_t i = 0; i < plan.sources.size(); ++i) {
        const auto& item = plan.sources[i];
        // An item with an error is not marked done, even if its source is already gone.
        if (item.step != S::SourceDeleted || item.error)
            continue;
        auto finish = [store = ctx.store, job_id, i] {
            return store::event_transfers::record_checkpoint(store, job_id, i, S::SourceDeleted,
                                                             S::Done, {});
        };
        if (auto r = co_await store_call(ctx, std::move(finish)); !r)
            co_return std::unexpected(std::move(r.error()));
        if (ctx.probe)
            ctx.probe->wrote();
    }
    auto settle = [store = ctx.store, job_id] {
        return store::event_transfers::finish_job(store, job_id);
    };
    co_return co_await store_call(ctx, std::move(settle));
}

// Waits until `deadline`; the wait ends early when the job is paused or cancelled meanwhile.
runtime::Task<Result> wait_while_active(const TransferContext& ctx, std::int64_t job_id,
                                        std::chrono::steady_clock::time_point deadline) {
    // Sleeps in slices and reloads the job before each one: with 2.5 s left it waits 1 s, 1 s and
    // 0.5 s. An inactive job ends the wait with success, not an error, and the caller's next pass
    // sees the new state.
    for (;;) {
        auto still = co_await load_job(ctx, job_id);
        if (!still)
            co_return std::unexpected(std::move(still.error()));
        const auto now = ctx.clock->now();
        if (!*still || now >= deadline)
            co_return Result{};
        // The type is spelled out because the two durations have different types and std::min
        // could not deduce one.
        const auto left =
            std::min<std::chrono::steady_clock::duration>(deadline - now, kStateCheck);
        co_await ctx.clock->wait_until(now + left);
    }
}

}  // namespace

runtime::Task<Result> run_calendar_transfer(lib::Core core, contracts::identity::LocalId job_id) {
    co_return co_await run_calendar_transfer(context_of(core), job_id.value());
}

// Each pass gathers providers, permit and locks, runs one step for the first open item and lets go
// of everything. Success means that the job has nothing left to do or was paused; an error means
// that the run itself could not go on.
runtime::Task<Result> run_calendar_transfer(TransferContext ctx, std::int64_t job_id) {
    // Network and throttling failures in a row, per item, within this run.
    std::map<std::size_t, std::uint32_t> transient_failures;
    for (;;) {
        auto first = co_await read_job(ctx, job_id);
        if (!first)
            co_return std::unexpected(std::move(first.error()));
        // The normal end of a run is decided here, at the top, which is why the branches below
        // just continue when they find nothing to do.
        auto settled = co_await settle_job(ctx, job_id, first->plan);
        if (!settled)
            co_return std::unexpected(std::move(settled.error()));
        if (*settled)
            co_return Result{};

        const auto source_account = first->job.source.account_id;
        const auto target_account = first->job.target.account_id;
        Pass pass;
        auto source = ctx.session(source_account);
        if (!source)
            co_return std::unexpected(std::move(source.error()));
        auto destination = ctx.session(target_account);
        if (!destination)
            co_return std::unexpected(std::move(destination.error()));
        // With only one provider available, that one is given back before the sleep, so it is not
        // held while the other is missing.
        if (!*source || !*destination) {
            source->reset();
            destination->reset();
            co_await sleep_for(ctx, kNoProviderWait);
            continue;
        }
        pass.source = std::move(**source);
        pass.destination = std::move(**destination);

        // Taken before the outbound locks, so a job that waits for its turn does not block either
        // account's outgoing queue.
        auto permit = co_await ctx.permit->acquire();
        if (!permit)
            co_return std::unexpected(CoreError::protocol("Transfer queue stopped"));
        pass.permit = std::move(*permit);

        // The set sorts and removes duplicates. Accounts 7 and 3 are locked as 3, then 7,
        // whichever is the source, so jobs in opposite directions lock in the same order; a
        // transfer within one account takes a single lock.
        const std::set<std::int64_t> accounts{source_account.value(), target_account.value()};
        auto lock = [store = ctx.store,
                     accounts] -> store::StoreResult<std::vector<store::outbox::OutboundLock>> {
            std::vector<store::outbox::OutboundLock> held;
            for (std::int64_t account : accounts) {
                // If the second lock fails, the first is released as `held` goes out of scope, so
                // a pass never keeps half of them.
                auto taken = store::outbox::lock_outbound(store, account);
                if (!taken)
                    return std::unexpected(std::move(taken.error()));
                held.push_back(std::move(*taken));
            }
            return held;
        };
        // Does not go through store_call, because the store's own error kind is needed below to
        // tell Busy from a real failure.
        auto done = co_await runtime::spawn_blocking(*ctx.pool, std::move(lock));
        if (!done)
            co_return std::unexpected(CoreError::protocol(lib::kStorageWorkerStopped));
        if (!*done) {
            if ((*done).error().kind() != store::StoreErrorKind::Busy)
                co_return std::unexpected(lib::store_error_to_core_error(std::move(done->error())));
            // Providers and permit are given up before the sleep, so other jobs can go on while
            // this one waits for the locks.
            pass = Pass{};
            co_await sleep_for(ctx, kBusyWait);
            continue;
        }
        pass.locks = std::move(**done);

        // Stops at the first account with something pending or with an error. It is asked while
        // the locks are held, and a true answer makes the transfer step back and try again later.
        auto pending = [store = ctx.store, accounts]() -> store::StoreResult<bool> {
            for (std::int64_t account : accounts) {
                auto due = store::outbox::has_pending_outbound(store, account);
                if (!due || *due)
                    return due;
            }
            return false;
        };
        auto waiting = co_await store_call(ctx, std::move(pending));
        if (!waiting)
            co_return std::unexpected(std::move(waiting.error()));
        if (*waiting) {
            pass = Pass{};
            co_await sleep_for(ctx, kBusyWait);
            continue;
        }
        // The waits for the permit and the locks may have been long, so the job is checked again
        // before start_job; it may have been paused or cancelled meanwhile.
        auto active = co_await load_job(ctx, job_id);
        if (!active)
            co_return std::unexpected(std::move(active.error()));
        if (!*active)
            continue;
        auto start = [store = ctx.store, job_id] {
            return store::event_transfers::start_job(store, job_id);
        };
        if (auto r = co_await store_call(ctx, std::move(start)); !r)
            co_return std::unexpected(std::move(r.error()));
        // The plan read at the top may be out of date after those waits, so the item is chosen
        // from a new read.
        auto again = co_await read_job(ctx, job_id);
        if (!again)
            co_return std::unexpected(std::move(again.error()));
        const auto& sources = again->plan.sources;
        std::size_t index = 0;
        // Finds the first open item: for Done, one with an error, Skipped and then an unfinished
        // one, index becomes 3.
        while (index < sources.size() &&
               (sources[index].step == S::Done || sources[index].step == S::Skipped ||
                sources[index].error))
            ++index;
        if (index == sources.size())
            continue;

        auto outcome = co_await transfer_event_step(pass.source, pass.destination, index, ctx,
                                                    std::move(again->job));
        // Must come before the waits below, or a retry delay would keep both accounts locked.
        pass = Pass{};
        if (outcome) {
            // Success breaks the row of failures, so the next failure of this item starts again at
            // the shortest delay.
            transient_failures.erase(index);
            continue;
        }
        const StepFailure& failure = outcome.error();
        const bool auth = failure.error.code == ErrorCode::Auth;
        if (auth || transient(failure)) {
            // An auth failure counts as the limit at once and pauses the job without a retry,
            // since waiting does not renew a sign-in.
            const std::uint32_t count = auth ? kPauseAfterTransient : ++transient_failures[index];
            if (count >= kPauseAfterTransient) {
                auto pause = [store = ctx.store, job_id] {
                    return store::event_transfers::pause_job(store, job_id, kAccountUnavailable);
                };
                if (auto r = co_await store_call(ctx, std::move(pause)); !r)
                    co_return std::unexpected(std::move(r.error()));
                co_return Result{};
            }
            // A delay given with the failure wins over the table. Without one, the first failure
            // waits 5 s (index 0) and the third 60 s (index 2).
            const auto delay = failure.retry_after
                                   ? *failure.retry_after
                                   : std::chrono::milliseconds(kTransientDelays[count - 1]);
            const auto deadline = oauth::deadline_after(ctx.clock->now(), delay);
            if (auto r = co_await wait_while_active(ctx, job_id, deadline); !r)
                co_return r;
            continue;
        }
        // Other failures are stored with their item. The search above passes over items with an
        // error, so one bad appointment does not stop the rest.
        auto record = [store = ctx.store, job_id, index, text = item_error_text(failure)] {
            return store::event_transfers::advance(store, job_id, index, text);
        };
        if (auto r = co_await store_call(ctx, std::move(record)); !r)
            co_return std::unexpected(std::move(r.error()));
        if (ctx.probe)
            ctx.probe->wrote();
        transient_failures.erase(index);
    }
}

}  // namespace quillmere::core::calendar_transfers
