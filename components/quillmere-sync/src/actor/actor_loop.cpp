/*
 * Drives one account's synchronization for as long as its task lives: a loop runs a cycle, turns
 * the result into a published status and a wait, and starts over, while a second coroutine adds
 * transfer rates to the same status. After a success, after_success sets when the next cycle is
 * due and idle_wait usually waits for a wake, a push notice or that time. After a failure,
 * after_failure does the waiting itself and the loop goes straight to the next cycle. Both
 * coroutines work on one ActorState, whose internal pointers run has to set before either starts.
 */
#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <limits>

#include "quillmere/runtime/interval.hpp"
#include "quillmere/runtime/select.hpp"
#include "quillmere/store/outbox_queue.hpp"
#include "quillmere/sync/actor/actor.hpp"

namespace quillmere::sync::actor {

namespace {

using namespace std::chrono_literals;
using contracts::provider::ProviderError;

constexpr runtime::Duration kFirstErrorWait = 60s;
constexpr runtime::Duration kLaterErrorWait = 300s;
// Short enough to continue a backlog at once, yet the loop still passes through idle_wait, where a
// wake or push notice can be taken between batches.
constexpr runtime::Duration kMoreWorkPause = 1ms;
constexpr runtime::Duration kSampleEvery = 1s;

// Stops at the maximum instead of wrapping to 0, which would make a long row of failures look like
// the first one.
std::uint64_t saturating_increment(std::uint64_t value) {
    return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

std::int64_t system_unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The clock pointer and several pointers inside cycle refer to members of `in`, so the state must
// stay where it is once run has set them.
struct ActorState {
    ActorInputs in;
    runtime::MonotonicClock* clock;
    CycleContext cycle;
    bool more_work = false;
    // Failures since the last successful cycle; it selects the retry delay. Busy stores and
    // rejected changes do not count.
    std::uint64_t attempt = 0;
    // Text of the last rejected change. It outlives successful cycles, so the end state keeps
    // showing it until a wake clears it.
    std::optional<std::string> notice{};
    runtime::TimePoint next_due{};
};

void publish(const ActorState& s, std::string_view state, std::optional<std::string> detail) {
    publish_status(s.in.status, state, std::move(detail));
}

runtime::Task<void> sleep(ActorState& s, runtime::Duration d) {
    co_await runtime::sleep_on(*s.clock, d);
}

runtime::Task<void> wait_wake(ActorState& s, std::optional<runtime::Duration> timeout) {
    co_await wait_for_wake(timeout, *s.in.wake, *s.clock);
}

enum class IdleEvent { Woken, Changed, StreamFailed, Due };

// The failure is filled only for StreamFailed.
struct IdleResult {
    IdleEvent event;
    std::optional<ProviderError> failure;
};

runtime::Task<IdleResult> woken(const runtime::Notify& wake) {
    co_await wake.notified();
    co_return IdleResult{IdleEvent::Woken, std::nullopt};
}

runtime::Task<IdleResult> due(runtime::MonotonicClock& clock, runtime::TimePoint at) {
    co_await clock.wait_until(at);
    co_return IdleResult{IdleEvent::Due, std::nullopt};
}

runtime::Task<IdleResult> pushed(contracts::provider::PushSubscription& watcher) {
    auto next = watcher.next();
    auto notice = co_await std::move(next);
    if (notice)
        co_return IdleResult{IdleEvent::Changed, std::nullopt};
    co_return IdleResult{IdleEvent::StreamFailed, std::move(notice.error())};
}

// Expects next_due to be set by after_success. Whatever ends the wait, the next step is a cycle;
// the event only decides whether that cycle must be a full pass and whether the notice is dropped.
runtime::Task<void> idle_wait(ActorState& s) {
    IdleResult result;
    if (s.cycle.push_watcher) {
        auto a = woken(*s.in.wake);
        auto b = pushed(*s.cycle.push_watcher);
        auto c = due(*s.clock, s.next_due);
        result = co_await runtime::first_of(std::move(a), std::move(b), std::move(c));
    } else {
        auto a = woken(*s.in.wake);
        auto c = due(*s.clock, s.next_due);
        result = co_await runtime::first_of(std::move(a), std::move(c));
    }
    switch (result.event) {
        case IdleEvent::Woken:
            s.cycle.full_pass = true;
            s.notice.reset();
            break;
        case IdleEvent::Changed:
            s.cycle.full_pass = true;
            break;
        case IdleEvent::StreamFailed: {
            // A failed subscription is dropped before any further waiting; while there is no
            // watcher, later calls wait only for a wake or the due time.
            s.cycle.push_watcher.reset();
            if (result.failure && result.failure->kind() == ProviderError::Kind::Throttled) {
                const SyncError error(std::move(*result.failure));
                s.in.throttled->store(true, std::memory_order_release);
                publish(s, "backoff", error.message());
                // This sleep is not cut short by a wake. The delay is asked for attempt 0 because
                // stream failures are not counted in s.attempt.
                co_await sleep(s, error.retry_delay(0).value_or(1s));
            } else if (!s.more_work) {
                auto a = woken(*s.in.wake);
                auto c = due(*s.clock, s.next_due);
                const IdleResult again = co_await runtime::first_of(std::move(a), std::move(c));
                if (again.event == IdleEvent::Woken)
                    s.notice.reset();
            }
            s.cycle.full_pass = true;
            break;
        }
        case IdleEvent::Due:
            break;
    }
    // A due time can come early, for a scheduled send or a backlog, so reaching it does not by
    // itself call for a full pass; the age of the last one decides.
    if (s.clock->now() - s.cycle.last_full_pass >= kFullPassEvery)
        s.cycle.full_pass = true;
}

// The end state of a successful cycle: the rejection notice or a phase warning makes it
// "error" with the first of them as detail.
void publish_end_state(const ActorState& s) {
    // Points at the first text present, in the order notice, calendars, contacts, tasks; later
    // ones stay hidden while an earlier one is set.
    const std::optional<std::string>* shown = nullptr;
    for (const auto* text : {&s.notice, &s.cycle.calendars_warning, &s.cycle.contacts_warning,
                             &s.cycle.tasks_warning}) {
        if (*text) {
            shown = text;
            break;
        }
    }
    if (shown) {
        publish(s, "error", **shown);
    } else {
        publish(s, "idle", std::nullopt);
    }
}

enum class Next { IdleWait, Cycle };

runtime::Task<Next> after_success(ActorState& s, const CycleOutcome& outcome) {
    s.attempt = 0;
    // A body batch that came back full means more bodies may be waiting; a smaller one ends the
    // backlog.
    s.more_work = outcome.outbound_backlog || outcome.body_batch == kBodyBatch;
    if (s.more_work) {
        s.next_due = runtime::saturating_add(s.clock->now(), kMoreWorkPause);
        co_return Next::IdleWait;
    }
    publish_end_state(s);
    // Counted from the last full pass, not from now, so partial cycles in between do not push the
    // next full pass back.
    s.next_due = runtime::saturating_add(s.cycle.last_full_pass, kFullPassEvery);
    auto next = co_await load_next_scheduled_send(s.cycle.account);
    if (next) {
        if (*next) {
            // Turns wall-clock seconds into a distance on the monotonic clock. A send due at 1000
            // with the time at 970 gives 30 seconds; an overdue one gives 0 and makes the next
            // cycle due at once.
            const std::int64_t ahead =
                std::clamp<std::int64_t>(**next - s.in.env.unix_now(), 0, kFullPassEvery.count());
            s.next_due = std::min(
                s.next_due, runtime::saturating_add(s.clock->now(), std::chrono::seconds(ahead)));
        }
        co_return Next::IdleWait;
    }
    const SyncError& error = next.error();
    const auto delay = error.retry_delay(s.attempt);
    if (error.store_error() && delay) {
        publish(s, "syncing", std::string(kWaitingForDatabase));
        co_await sleep(s, *delay);
        s.attempt = saturating_increment(s.attempt);
        s.cycle.full_pass = true;
        co_return Next::Cycle;
    }
    publish(s, "error", error.message());
    co_await wait_wake(s, s.attempt == 0 ? kFirstErrorWait : kLaterErrorWait);
    s.attempt = saturating_increment(s.attempt);
    co_return Next::Cycle;
}

// Every failure forces a full pass and drops the push watcher. The checks run from specific to
// general: busy store, rejected change, retryable error, refused sign-in, then everything else.
runtime::Task<void> after_failure(ActorState& s, SyncError error) {
    s.cycle.full_pass = true;
    s.cycle.push_watcher.reset();
    if (const auto* store = error.store_error(); store && store->is(store::StoreErrorKind::Busy)) {
        publish(s, "syncing", std::nullopt);
        co_await sleep(s, kBusyPause);
        co_return;
    }
    // Returns without waiting or publishing, so the next cycle starts immediately; the text
    // appears when a later cycle ends successfully without a backlog.
    if (const auto* rejected = std::get_if<SyncError::Rejected>(&error.value())) {
        s.notice = std::string(rejected->text);
        co_return;
    }
    const auto delay = error.retry_delay(s.attempt);
    if (delay) {
        const bool database = error.database_busy();
        const auto* provider = error.provider_error();
        const bool throttled =
            !database && provider && provider->kind() == ProviderError::Kind::Throttled;
        // Stays set during the sleep below, since the loop clears it only when the next cycle
        // starts. A busy database never counts as throttling.
        s.in.throttled->store(throttled, std::memory_order_release);
        if (database) {
            publish(s, "syncing", std::string(kWaitingForDatabase));
        } else {
            publish(s, "backoff", error.message());
        }
        s.attempt = saturating_increment(s.attempt);
        co_await sleep(s, *delay);
        co_return;
    }
    const auto* provider = error.provider_error();
    if (provider && provider->kind() == ProviderError::Kind::Auth) {
        publish(s, "auth_required", error.message());
        // Without a timeout only a wake ends this wait; time alone does not bring a new sign-in
        // attempt.
        co_await wait_wake(s, std::nullopt);
    } else {
        publish(s, "error", error.message());
        std::optional<runtime::Duration> timeout;
        // Only a cycle that reached the replay is tried again by itself: after 60 seconds when
        // attempt is 0, after 300 seconds from then on. Otherwise the actor waits for a wake.
        if (s.cycle.replay_ran)
            timeout = s.attempt == 0 ? kFirstErrorWait : kLaterErrorWait;
        co_await wait_wake(s, timeout);
    }
    s.attempt = saturating_increment(s.attempt);
}

runtime::Task<void> loop(ActorState& s) {
    auto caps = co_await s.in.provider->capabilities();
    s.cycle.mail_flag = caps.mail;
    s.cycle.last_full_pass = s.clock->now();
    s.cycle.full_pass = true;
    for (;;) {
        s.in.throttled->store(false, std::memory_order_release);
        publish(s, "syncing", std::string(kCheckingPendingChanges));
        // Cleared before each cycle so that after_failure judges this cycle and not an earlier
        // one.
        s.cycle.replay_ran = false;
        auto outcome = co_await run_cycle(s.cycle);
        if (!outcome) {
            co_await after_failure(s, std::move(outcome.error()));
            continue;
        }
        if (co_await after_success(s, *outcome) == Next::Cycle)
            continue;
        co_await idle_wait(s);
    }
}

runtime::Task<void> sample_transfers(ActorState& s) {
    TransferSampler sampler;
    // Sets the baseline, so the first tick can already yield a rate if the provider has a counter.
    sampler.sample(s.in.provider->transfer_counter(), s.clock->now());
    runtime::Interval interval(*s.clock, kSampleEvery);
    for (;;) {
        co_await interval.tick();
        auto rate = sampler.sample(s.in.provider->transfer_counter(), s.clock->now());
        if (!rate)
            continue;
        // Starts from the current status and replaces only the transfer part, which keeps the
        // state and detail published by the loop.
        SyncStatus next = s.in.status.borrow();
        next.transfer = *rate;
        s.in.status.send(std::move(next));
    }
}

}  // namespace

// Answers the rate since the last accepted sample, together with the counter's total. From 1000
// bytes to 5000 bytes in 2 seconds gives bytes 5000 and 2000 bytes per second.
std::optional<TransferRate> TransferSampler::sample(std::optional<std::uint64_t> count,
                                                    runtime::TimePoint now) {
    if (!count)
        return std::nullopt;
    if (!last_) {
        last_.emplace(*count, now);
        return std::nullopt;
    }
    const double elapsed =
        now > last_->second ? std::chrono::duration<double>(now - last_->second).count() : 0.0;
    // Too short an interval leaves the baseline alone, so its bytes count in the next sample; it
    // also keeps the division below away from zero.
    if (elapsed < 0.5)
        return std::nullopt;
    // A counter that went backwards yields a rate of 0 and becomes the new baseline, instead of
    // wrapping to a huge unsigned difference.
    const std::uint64_t grown = *count > last_->first ? *count - last_->first : 0;
    last_.emplace(*count, now);
    return TransferRate{.bytes = *count, .bytes_per_second = static_cast<double>(grown) / elapsed};
}

// Returns on a wake or at the deadline without telling which; no timeout means waiting for the
// wake alone.
runtime::Task<void> wait_for_wake(std::optional<runtime::Duration> timeout,
                                  const runtime::Notify& wake, runtime::MonotonicClock& clock) {
    if (!timeout) {
        co_await wake.notified();
        co_return;
    }
    const runtime::TimePoint deadline = runtime::saturating_add(clock.now(), *timeout);
    // Both lambdas take what they need as parameters, which live in the coroutine frame; captures
    // would live in the closure object instead.
    auto woken = [](const runtime::Notify& w) -> runtime::Task<bool> {
        co_await w.notified();
        co_return true;
    };
    auto elapsed = [](runtime::MonotonicClock& c, runtime::TimePoint at) -> runtime::Task<bool> {
        co_await c.wait_until(at);
        co_return false;
    };
    auto a = woken(wake);
    auto b = elapsed(clock, deadline);
    co_await runtime::first_of(std::move(a), std::move(b));
}

runtime::Task<SyncResult<std::optional<std::int64_t>>> load_next_scheduled_send(
    const SyncContext& context) {
    // The step owns copies of the store handle and account id, so it does not refer back to the
    // context while on the pool.
    auto step = [store = context.store, account = context.account_id.value()] {
        return store::outbox::next_scheduled_send(store, account);
    };
    co_return co_await lib::run_store_step(*context.pool, std::move(step));
}

runtime::Task<void> run(ActorInputs inputs) {
    if (!inputs.env.clock)
        inputs.env.clock = runtime::steady_clock();
    if (!inputs.env.unix_now)
        inputs.env.unix_now = system_unix_now;
    // Built before `inputs` is moved into the state below, because it reads from it.
    SyncContext account{.store = inputs.store,
                        .provider = inputs.provider,
                        .account_id = inputs.account_id,
                        .pool = &inputs.env.runtime->blocking()};
    ActorState s{.in = std::move(inputs),
                 .clock = nullptr,
                 .cycle = CycleContext{.account = std::move(account)}};
    // These pointers are taken from s.in after the move, so they refer to the members that live as
    // long as both coroutines.
    s.clock = s.in.env.clock.get();
    s.cycle.status = &s.in.status;
    s.cycle.phases = &s.in.env.phases;
    s.cycle.clock = s.clock;
    s.cycle.limiter = s.in.env.limiter;
    using namespace boost::asio::experimental::awaitable_operators;
    // Neither side ends by itself: the task ends when it is cancelled.
    co_await (loop(s) || sample_transfers(s));
}

}  // namespace quillmere::sync::actor
