// The run of one job: refusals, the walk over the plan in order, retries and settlement.
#include <algorithm>
#include <array>

#include "steps.hpp"

namespace quillmere::transfer::lib {

namespace {

using contracts::model::AccountKind;
using detail::run_step;
using detail::Writes;
using PE = ProviderError::Kind;
using S = JobItemStep;

// Indexed by the attempt number less one in retry_delay. The last entry also serves any later
// attempt.
constexpr std::array<std::chrono::seconds, 4> kNetworkDelays = {
    std::chrono::seconds(5), std::chrono::seconds(15), std::chrono::seconds(60),
    std::chrono::seconds(300)};

// What the run does with a failed item: Transient waits and tries the same item again, Attention
// pauses the whole job, Item settles that one item as failed and the walk goes on.
enum class Class : std::uint8_t { Transient, Attention, Item };

// The attempt count matters for network and throttling failures alone: below kPauseAttempt they
// are retried, from there on they pause the job, so an account that stays down cannot hold the run
// in a retry loop. An error without a provider part, such as a store error, fails the item at
// once.
Class classify(const TransferError& error, std::uint32_t attempt) {
    const auto* provider = error.provider();
    if (provider == nullptr)
        return Class::Item;
    if (provider->kind() == PE::Auth)
        return Class::Attention;
    if (provider->kind() == PE::Network || provider->kind() == PE::Throttled)
        return attempt < kPauseAttempt ? Class::Transient : Class::Attention;
    return Class::Item;
}

// A throttled provider sets its own wait and the attempt number is ignored; other failures take
// theirs from the table.
std::chrono::milliseconds retry_delay(const ProviderError& error, std::uint32_t attempt) {
    if (const auto* throttled = error.get_if<ProviderError::Throttled>())
        return throttled->retry_after;  // already capped at kMaxThrottleDelay
    // The clamp comes before the subtraction, so attempt 0 cannot wrap around. Attempt 2 gives
    // index 1 (15 s); attempt 9 is clamped to 4 and gives index 3 (300 s).
    const auto index = std::clamp<std::uint32_t>(attempt, 1, kNetworkDelays.size()) - 1;
    return kNetworkDelays[index];
}

bool busy(const TransferError& error) {
    return error.store() != nullptr && error.store()->kind() == store::StoreErrorKind::Busy;
}

}  // namespace

// The context and both providers are taken by value, so the coroutine holds them across its
// suspensions. A success result does not mean that all was copied: it is also returned when the
// job was paused or cancelled, and the job's state in the store tells which.
TransferTask<void> run_transfer_plan(TransferContext ctx, std::int64_t job_id,
                                     std::shared_ptr<AccountProvider> source,
                                     std::shared_ptr<AccountProvider> destination) {
    // Comes before the plan and the providers are looked at, so an item whose source is already
    // deleted gets its local cleanup even if a later check refuses the job. True means that
    // nothing is left to run.
    auto settled = co_await finish_transfer(ctx, job_id);
    if (!settled)
        co_return std::unexpected(std::move(settled.error()));
    if (*settled)
        co_return TransferResult<void>{};
    auto read = [store = ctx.store, job_id] { return store::transfers::get_job(store, job_id); };
    auto job = co_await run_step(ctx, std::move(read), Writes::No);
    if (!job)
        co_return std::unexpected(std::move(job.error()));
    using store::transfers::JobKind;
    if (job->kind != JobKind::CopyMessages && job->kind != JobKind::MoveMessages)
        co_return std::unexpected(ProviderError::protocol("Not a message transfer"));
    const contracts::json::Value options = job->options;
    auto plan = invalid_plan_error(TransferPlan::from_value(options));
    if (!plan)
        co_return std::unexpected(std::move(plan.error()));
    // Read again because a pause or cancel may have arrived since finish_transfer looked.
    auto runnable = co_await load_job(ctx, job_id);
    if (!runnable)
        co_return std::unexpected(std::move(runnable.error()));
    if (!*runnable)
        co_return TransferResult<void>{};
    const bool move = job->kind == JobKind::MoveMessages;
    // This refusal and those below come before mark_running, so a refused job is not marked as
    // running.
    if (move && source->kind() == AccountKind::Pop3)
        co_return std::unexpected(ProviderError::unsupported("Read-only sources require Copy"));
    const auto into = co_await destination->capabilities();
    const auto from = co_await source->capabilities();
    if (!from.mail || !into.mail_import)
        co_return std::unexpected(ProviderError::unsupported("Mail import/export"));
    if (source->as_mail() == nullptr || destination->as_mail() == nullptr)
        co_return std::unexpected(ProviderError::unsupported("Mail transfer"));
    // The smaller of the two limits applies. A destination that names no limit, or one above the
    // store's, leaves kMaxMessageBytes in force.
    const std::uint64_t limit =
        into.max_message_size && *into.max_message_size < store::transfers::kMaxMessageBytes
            ? *into.max_message_size
            : store::transfers::kMaxMessageBytes;
    auto running = [store = ctx.store, job_id] {
        return store::transfers::mark_running(store, job_id);
    };
    if (auto r = co_await run_step(ctx, std::move(running), Writes::Yes); !r)
        co_return std::unexpected(std::move(r.error()));

    const AccountSet accounts{job->source.account_id.value(), job->target.account_id.value()};
    const auto count = static_cast<std::uint32_t>(plan->sources.size());
    // The header has no increment: seq moves on only where an item is settled, and a bare continue
    // takes the same item again with fresh state.
    for (std::uint32_t seq = 0; seq < count;) {
        auto go = co_await load_job(ctx, job_id);
        if (!go)
            co_return std::unexpected(std::move(go.error()));
        if (!*go)
            co_return TransferResult<void>{};
        // Read afresh on each pass, since the journal and not this coroutine holds an item's
        // progress. That is how a later run resumes at the step an earlier one reached.
        auto entry = co_await load_journal(ctx, job_id, seq);
        if (!entry)
            co_return std::unexpected(std::move(entry.error()));
        if (entry->failed || entry->skipped || entry->step == S::Done) {
            ++seq;
            continue;
        }
        // A size equal to the limit passes. An item beyond these two steps goes to
        // transfer_message whatever its size, to carry on from its recorded progress.
        if (entry->source.size > limit && (entry->step == S::Pending || entry->step == S::Staged)) {
            if (auto r = co_await skip_oversized_item(ctx, job_id, seq, entry->step); !r)
                co_return std::unexpected(std::move(r.error()));
            ++seq;
            continue;
        }
        // A busy lock is waited for on the same item; any other error ends the run. Each pass
        // begins with load_job, so a pause or cancel also ends this waiting.
        auto locks = co_await lock_accounts(ctx, accounts);
        if (!locks) {
            if (!busy(locks.error()))
                co_return std::unexpected(std::move(locks.error()));
            co_await ctx.clock->sleep(kLockRetry);
            continue;
        }
        auto pending = co_await any_pending_outbound(ctx, accounts);
        if (!pending)
            co_return std::unexpected(std::move(pending.error()));
        if (*pending) {
            // Released before the sleep. Holding the outbound locks here would keep the accounts
            // blocked while waiting for their pending outbound work to clear.
            locks->clear();
            co_await ctx.clock->sleep(kLockRetry);
            continue;
        }
        // Last look at the state before the transfer starts, because time may have passed while
        // the locks were taken.
        auto still = co_await load_job(ctx, job_id);
        if (!still)
            co_return std::unexpected(std::move(still.error()));
        if (!*still)
            co_return TransferResult<void>{};
        auto outcome =
            co_await transfer_message(ctx, *entry, *plan, source, destination, job_id, move);
        // Released before the outcome is handled, so a retry wait, which can last minutes, does
        // not hold the accounts.
        locks->clear();
        auto after = co_await load_job(ctx, job_id);
        if (!after)
            co_return std::unexpected(std::move(after.error()));
        if (!*after)
            co_return TransferResult<void>{};  // a failure that met a pause is dropped
        if (outcome) {
            ++seq;
            continue;
        }
        const auto& failure = outcome.error();
        // The try may have moved the item on, which makes entry stale. Both the attempt count and
        // the step used for settling come from this second read.
        auto reached = co_await load_journal(ctx, job_id, seq);
        if (!reached)
            co_return std::unexpected(std::move(reached.error()));
        // A try counts itself in its first checkpoint; one that failed before it is counted here.
        std::uint32_t attempt = reached->attempts;
        // With entry->attempts at 1, a reread of 2 means the try has counted itself and 2 is used.
        // A reread of 1 means it has not, so the store counts it now. Without this, failures
        // before the first checkpoint would never reach kPauseAttempt.
        if (attempt == entry->attempts) {
            auto counting = [store = ctx.store, job_id, seq] {
                return store::transfers::count_item_attempt(store, job_id, seq);
            };
            auto counted = co_await run_step(ctx, std::move(counting), Writes::Yes);
            if (!counted)
                co_return std::unexpected(std::move(counted.error()));
            attempt = *counted;
        }
        switch (classify(failure, attempt)) {
            case Class::Transient: {
                // The provider pointer is not null here, as classify answers Transient for
                // provider errors alone. The deadline is fixed once and the wait is cut into
                // slices of at most kStateCheck, so a pause or cancel is noticed long before a 300
                // s delay is over.
                const auto deadline = ctx.clock->now() + retry_delay(*failure.provider(), attempt);
                for (;;) {
                    auto waiting = co_await load_job(ctx, job_id);
                    if (!waiting)
                        co_return std::unexpected(std::move(waiting.error()));
                    if (!*waiting)
                        co_return TransferResult<void>{};
                    const auto now = ctx.clock->now();
                    if (now >= deadline)
                        break;
                    const auto left =
                        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
                    co_await ctx.clock->sleep(
                        std::min<std::chrono::milliseconds>(left, kStateCheck));
                }
                continue;  // the same item again
            }
            // The item is left unsettled, so a resumed job takes it up again at the step it
            // reached. The pause counts as a normal end of the run.
            case Class::Attention: {
                auto pause = [store = ctx.store, job_id,
                              text = std::string(failure_text(failure))] {
                    return store::transfers::pause_job(store, job_id, text);
                };
                if (auto r = co_await run_step(ctx, std::move(pause), Writes::Yes); !r)
                    co_return std::unexpected(std::move(r.error()));
                co_return TransferResult<void>{};
            }
            case Class::Item:
                break;
        }
        // Settled at the reread step, not the one seen before the try. One failed item does not
        // stop the items after it.
        auto fail = [store = ctx.store, job_id, seq, step = reached->step,
                     text = std::string(failure_text(failure))] {
            return store::transfers::settle_item_failure(store, job_id, seq, step, text, false);
        };
        if (auto r = co_await run_step(ctx, std::move(fail), Writes::Yes); !r)
            co_return std::unexpected(std::move(r.error()));
        ++seq;
    }
    // Reached once seq has passed the last item; failed and skipped items do not keep the job from
    // being finished.
    auto finish = [store = ctx.store, job_id] {
        return store::transfers::finish_job(store, job_id);
    };
    co_return co_await run_step(ctx, std::move(finish), Writes::Yes);
}

}  // namespace quillmere::transfer::lib
