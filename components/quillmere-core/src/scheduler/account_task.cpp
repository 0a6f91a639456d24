/*
 * Keeps one account connected for as long as its task runs. Each pass opens the account's inputs,
 * connects the provider, records the connection in the store, and then hands the provider to a
 * sync actor whose status it mirrors. A failure publishes a status and waits for a timer or a
 * request before the next pass. Requests come in through the shared slot control: a counter, a
 * force flag and a wake signal, where the signal only prompts a fresh look at the other two.
 * Status records go through one publishing step, which updates the store when needed and then the
 * slot and the broadcast.
 */
#include "quillmere/core/scheduler/account_task.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <limits>
#include <random>

#include "quillmere/core/lib/blocking_tasks.hpp"
#include "quillmere/core/lib/store_errors.hpp"
#include "quillmere/sync/lib/sync_error.hpp"

namespace quillmere::core::scheduler {

namespace {

using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using contracts::model::AccountStatus;
using contracts::provider::ProviderError;
using std::chrono::milliseconds;

// The store steps' waits while the database is busy, by attempt.
milliseconds store_retry_delay(std::uint64_t attempt) {
    // Attempts 0, 1 and 2 wait 100, 250 and 500 ms; every later one waits a second.
    constexpr milliseconds kDelays[] = {100ms, 250ms, 500ms, 1000ms};
    return kDelays[attempt < 3 ? attempt : 3];
}

bool database_busy(const store::StoreError& error) {
    if (error.is(store::StoreErrorKind::PoolTimeout))
        return true;
    // The low byte of an SQLite extended code is its primary code, so variants of "busy" match as
    // well: 261 is 0x105, and its low byte is 5.
    return error.is(store::StoreErrorKind::Sql) &&
           error.sql_error().condition == store::sqlite::Condition::Sqlite &&
           (error.sql_error().extended_code & 0xFF) == 5;
}

// Narrows the live status to what is stored. Texts without a branch here, "connecting" and
// "backoff" among them, are stored as offline.
AccountStatus stored_status(const AccountSyncStatus& record) {
    if (record.status == "idle" || record.status == "syncing")
        return AccountStatus::connected();
    if (record.status == "error")
        return AccountStatus::error(record.detail.value_or(""));
    if (record.status == "auth_required")
        return AccountStatus::auth_required();
    return AccountStatus::offline();
}

bool connected_text(const std::string& status) {
    return status == "idle" || status == "syncing";
}

// Tells whether the stored status needs writing. Moving between "idle" and "syncing" does not,
// since both are stored as connected, while "connecting" is written each time. A new detail counts
// only for "error", the one status stored with its detail.
bool status_changed(const AccountSyncStatus& now, const AccountSyncStatus& next) {
    if (next.status == "connecting")
        return true;
    if (connected_text(next.status) && connected_text(now.status))
        return false;
    if (next.status != now.status)
        return true;
    return next.status == "error" && next.detail != now.detail;
}

// Stops at the maximum, because wrapping to 0 would restart the retry waits from the shortest one.
std::uint64_t saturating_add(std::uint64_t value) {
    return value == std::numeric_limits<std::uint64_t>::max() ? value : value + 1;
}

milliseconds failure_wait(std::uint64_t failures) {
    return failures == 0 ? milliseconds(kFirstFailureWait) : milliseconds(kLaterFailureWait);
}

// Empties the live session; a broken session lock leaves it as it is.
void clear_session(SlotControl& control) {
    if (auto session = control.session.lock())
        (*session)->reset();
}

void lend_session(SlotControl& control, const ProviderHandle& provider) {
    if (auto session = control.session.lock())
        (*session)->emplace(provider);
}

// One generator per thread, so no lock is needed. The low bit is enough for a fair choice between
// two orders.
bool coin() {
    thread_local std::minstd_rand bits{std::random_device{}()};
    return (bits() & 1U) != 0;
}

// Which of the two events of the following step came first.
enum class Event { StatusChanged, ActorGone, Woken };

runtime::Task<Event> next_event(runtime::WatchReceiver<AccountSyncStatus>& status,
                                const runtime::Notify& wake) {
    // Either may be ready at once; the order they are looked at is drawn each time.
    if (coin()) {
        auto first = co_await (status.changed() || wake.notified());
        if (first.index() == 1)
            co_return Event::Woken;
        // changed() yields false once the sending side is gone, which here means the actor has
        // ended.
        co_return std::get<0>(first) ? Event::StatusChanged : Event::ActorGone;
    }
    auto first = co_await (wake.notified() || status.changed());
    if (first.index() == 0)
        co_return Event::Woken;
    co_return std::get<1>(first) ? Event::StatusChanged : Event::ActorGone;
}

// Mirrors the actor until a forced request (while the actor is not throttled), a request while
// it reports "error" or "auth_required", or its end.
runtime::Task<void> follow_actor(sync::actor::SyncActorHandle& actor, SlotControl& control,
                                 const StatusTarget& target) {
    for (;;) {
        // Marks the status as seen, so that changed() below reports only later ones.
        AccountSyncStatus last = actor.status.borrow_and_update();
        // Looked at before publishing: a forced request left over from earlier ends the mirroring
        // at once. While the actor is throttled the flag stays set and is looked at again after
        // the next status change.
        if (control.force.load(std::memory_order_acquire) &&
            !actor.throttled->load(std::memory_order_acquire))
            co_return;
        co_await publish_account_status(std::move(last), target);
        for (;;) {
            const Event event = co_await next_event(actor.status, control.wake);
            if (event == Event::StatusChanged) {
                // Seen by changed(); read again at the top.
                break;
            }
            if (event == Event::ActorGone)
                co_return;
            // Reconnecting would not lift the provider's limit, so even a forced request only
            // nudges the actor.
            if (actor.throttled->load(std::memory_order_acquire)) {
                actor.run_now->notify_one();
                continue;
            }
            // An actor in one of these two states gets a fresh connection on any request. In other
            // states an unforced request just asks the running actor for a sync.
            const std::string text = actor.status.borrow().status;
            if (text == "error" || text == "auth_required")
                co_return;
            if (control.force.load(std::memory_order_acquire))
                co_return;
            actor.run_now->notify_one();
        }
    }
}

enum class Recorded { Done, Failed, Forced };

// Records the connection, retrying without end while the database is busy; a forced request
// ends the retries (the pass starts again), and so does the slot's removal (by cancellation).
runtime::Task<std::pair<Recorded, std::optional<CoreError>>> record_with_retries(
    const AccountTaskInputs& in, const StatusTarget& target,
    contracts::provider::ConnectionInfo info) {
    runtime::BlockingPool& pool = in.env.runtime->blocking();
    for (std::uint64_t attempt = 0;; attempt = saturating_add(attempt)) {
        // The same info is passed on every attempt, so it must not be moved into the call.
        auto recording = in.env.record_connection(pool, in.store, in.account_id, info);
        auto done = co_await std::move(recording);
        if (!done)
            co_return std::pair{Recorded::Failed,
                                std::optional(protocol_error(kAccountStorageWorkerStopped))};
        if (*done)
            co_return std::pair{Recorded::Done, std::optional<CoreError>{}};
        if (!database_busy(done->error()))
            co_return std::pair{Recorded::Failed,
                                std::optional(lib::store_error_to_core_error(done->error()))};
        // Reached once per call, after waits of 100, 250 and 500 ms, so a database busy for less
        // than about a second causes no extra status.
        if (attempt == 3) {
            auto waiting = sync::actor::plain_status(in.account_id, "connecting",
                                                     std::string(kDatabaseBusyDetail));
            co_await publish_account_status(std::move(waiting), target);
        }
        co_await wait_retry_or_wake(store_retry_delay(attempt), *in.control, false, *in.env.clock);
        // An ordinary wake does not shorten the wait above; only the force flag does, and it is
        // checked here to tell that case from a wait that ran out.
        if (in.control->force.load(std::memory_order_acquire))
            co_return std::pair{Recorded::Forced, std::optional<CoreError>{}};
    }
}

}  // namespace

runtime::Semaphore& account_connect_permits() {
    // Created on first use and never closed or destroyed.
    static runtime::Semaphore* permits = new runtime::Semaphore(kAccountConnectPermits);
    return *permits;
}

// Compares a counter instead of trusting the signal: a request that came after seen was read but
// before this call returns at once, and a leftover signal without a new request goes back to
// waiting.
runtime::Task<void> wait_for_wake(SlotControl& control, std::uint64_t seen) {
    while (control.requests.load(std::memory_order_acquire) == seen)
        co_await control.wake.notified();
}

// The deadline is fixed once, so repeated wakes cannot push it back. A forced request ends the
// wait early unless throttled is set, in which case the whole delay is served.
runtime::Task<void> wait_retry_or_wake(milliseconds delay, SlotControl& control, bool throttled,
                                       oauth::MonotonicClock& clock) {
    const oauth::TimePoint deadline = oauth::deadline_after(clock.now(), delay);
    for (;;) {
        if (!throttled && control.force.load(std::memory_order_acquire))
            co_return;
        auto outcome = co_await (clock.wait_until(deadline) || control.wake.notified());
        if (outcome.index() == 0)
            co_return;
    }
}

// Returns after the store step has succeeded or failed for good. A busy database is retried
// without limit, and a forced request does not cut that short, so the slot and the broadcast see
// the record only afterwards.
runtime::Task<void> publish_account_status(AccountSyncStatus record, const StatusTarget& target) {
    const AccountSyncStatus current = target.status->borrow();
    // A write that failed earlier is still owed, so the next record is written even if its status
    // looks unchanged.
    const bool write =
        status_changed(current, record) || target.write_pending->load(std::memory_order_acquire);
    if (write) {
        const AccountStatus stored = stored_status(record);
        bool failed = false;
        for (std::uint64_t attempt = 0;; attempt = saturating_add(attempt)) {
            auto done = co_await lib::store_account_status(*target.pool, target.store,
                                                           target.account_id, stored);
            // Three cases: written, busy and worth another try, or failed. A worker that gave no
            // result at all counts as failed.
            if (done && *done)
                break;
            if (done && database_busy(done->error())) {
                co_await target.clock->wait_until(
                    oauth::deadline_after(target.clock->now(), store_retry_delay(attempt)));
                continue;
            }
            failed = true;
            break;
        }
        // Success clears the debt and failure records it for the next call.
        target.write_pending->store(failed, std::memory_order_release);
        if (failed) {
            // The real status still reaches the slot and the broadcast; the failure rides along.
            if (!record.notes)
                record.notes.emplace();
            record.notes->emplace_back(kPersistFailedNote);
        }
    }
    target.status->send(record);
    target.events.send(std::move(record));
}

// The loop has no exit of its own; the task ends by cancellation from outside. The failure count
// picks the next wait and goes back to 0 after each successful connect.
runtime::Task<void> run_account(AccountTaskInputs in) {
    const StatusTarget target{.store = in.store,
                              .account_id = in.account_id,
                              .status = in.status,
                              .events = in.events,
                              .pool = &in.env.runtime->blocking(),
                              .clock = in.env.clock};
    SlotControl& control = *in.control;
    oauth::MonotonicClock& clock = *in.env.clock;
    std::uint64_t failures = 0;

    for (;;) {
        // Read before anything else in the pass, so a request that arrives while opening or
        // connecting makes the counter differ and wait_for_wake returns immediately.
        const std::uint64_t seen = control.requests.load(std::memory_order_acquire);
        // Cleared at the start only. A forced request that comes later in the pass stays set and
        // ends the next wait that honours it.
        control.force.store(false, std::memory_order_release);
        clear_session(control);
        auto connecting = sync::actor::plain_status(in.account_id, "connecting");
        co_await publish_account_status(std::move(connecting), target);

        auto opened = co_await in.context.open(in.factory, in.account_id, target);
        if (!opened) {
            const CoreError& error = opened.error();
            const bool auth =
                error.code == ErrorCode::AuthRequired || error.code == ErrorCode::Auth;
            auto failed = sync::actor::plain_status(in.account_id, auth ? "auth_required" : "error",
                                                    error.message);
            co_await publish_account_status(std::move(failed), target);
            // Time does not cure a missing sign-in, so this waits for a request with no timer.
            if (auth) {
                co_await wait_for_wake(control, seen);
            } else {
                co_await wait_retry_or_wake(failure_wait(failures), control, false, clock);
                failures = saturating_add(failures);
            }
            continue;
        }

        ProviderHandle provider = std::move(opened->provider);
        std::optional<contracts::provider::ProviderResult<contracts::provider::ConnectionInfo>>
            connected;
        {
            // Bounds how many accounts connect at the same time. The permit is given back at the
            // end of this block, so neither the backoff waits nor the actor's whole run hold one.
            auto permit = co_await account_connect_permits().acquire();
            // The permits are never closed; a closed one would only mean connecting unlimited.
            auto attempt = provider->connect(std::move(opened->credentials), opened->settings);
            connected.emplace(co_await std::move(attempt));
        }

        if (!*connected) {
            const ProviderError& provider_error = connected->error();
            const bool auth = provider_error.kind() == ProviderError::Kind::Auth;
            const bool throttled = provider_error.kind() == ProviderError::Kind::Throttled;
            const sync::SyncError error(provider_error);
            const auto delay = error.retry_delay(failures);
            // For the published text an auth error wins over a delay. The wait below looks at the
            // delay first, so an auth error that carries a delay would still be retried on the
            // timer.
            const char* text = auth ? "auth_required" : delay ? "backoff" : "error";
            auto failed = sync::actor::plain_status(in.account_id, text, error.message());
            co_await publish_account_status(std::move(failed), target);
            // Let go before the wait, so a failed provider does not keep its resources through the
            // backoff.
            provider.reset();
            if (delay) {
                failures = saturating_add(failures);
                // A provider that asked for less traffic gets its full delay, even against a
                // forced request.
                co_await wait_retry_or_wake(*delay, control, throttled, clock);
            } else if (auth) {
                co_await wait_for_wake(control, seen);
            } else {
                co_await wait_retry_or_wake(failure_wait(failures), control, false, clock);
                failures = saturating_add(failures);
            }
            continue;
        }

        // Reset before recording, so a failure to record waits as a first failure however many
        // connects failed before it.
        failures = 0;
        auto [recorded, record_error] =
            co_await record_with_retries(in, target, std::move(**connected));
        if (recorded == Recorded::Forced)
            continue;
        if (recorded == Recorded::Failed) {
            auto failed = sync::actor::plain_status(in.account_id, "error", record_error->message);
            co_await publish_account_status(std::move(failed), target);
            provider.reset();
            co_await wait_retry_or_wake(failure_wait(failures), control, false, clock);
            failures = saturating_add(failures);
            continue;
        }

        // Must come before the handle is moved into the actor below. From here until clear_session
        // other code can use the live provider through the slot.
        lend_session(control, provider);
        {
            // The inner block ends the actor's life before the next pass begins, so an account
            // does not have an old actor and a new connection side by side.
            sync::actor::SyncActorHandle actor =
                in.env.spawn_actor(in.store, std::move(provider), in.account_id);
            co_await follow_actor(actor, control, target);
            // Nothing is lent from here until the next actor reports.
            clear_session(control);
        }
        // The actor (and with it the provider) is gone; reconnect at once.
    }
}

}  // namespace quillmere::core::scheduler
