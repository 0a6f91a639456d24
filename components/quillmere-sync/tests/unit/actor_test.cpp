/*
 * Runs a spawned sync actor against a scripted provider, a real store and a clock that the tests
 * move by hand, and checks the states it publishes, how long it waits and when its next cycle
 * starts. Most behaviour is written as tables: run_case queues the cycle scripts, spawns the
 * actor, and for each step waits until status and clock wait match before it causes the next
 * event. The actor runs concurrently with the test, so conditions are polled with eventually, and
 * an event is sent only after the actor is seen waiting. The remaining tests cover the transfer
 * rate and the life of the handle.
 */
#include <fmt/format.h>

#include <thread>

#include "actor_fixture.hpp"
#include "quillmere/runtime/timeout.hpp"
#include "quillmere/store/outbox_queue.hpp"
#include "quillmere/store/sql.hpp"

namespace quillmere::sync::testing {
namespace {

using namespace std::chrono_literals;
using contracts::provider::ProviderError;
using runtime::Duration;
using runtime::TimePoint;

// Polls in real time, not on the test clock, because the actor needs real time to react. After 5 s
// it gives up and returns false, so a missing event fails the assertion instead of hanging the
// test.
bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(200us);
    }
    return true;
}

// In the tables below this is the failure worth retrying: it gives the state "backoff" with waits
// of 5 s, 15 s and 60 s.
SyncError network() {
    return SyncError(ProviderError::network("Connection reset"));
}
// Stands for failures that a retry does not cure: the tables expect the state "error" for it,
// never "backoff".
SyncError protocol() {
    return SyncError(ProviderError::protocol("Unexpected answer"));
}
constexpr std::string_view kRejected =
    "The server rejected permanent deletion. Local messages were retained; other mail "
    "synchronization can continue.";

// A subscription whose notices the test sends.
class ScriptedPush final : public cp::PushSubscription {
  public:
    // The Notify is shared, so the test keeps its own pointer and can signal after the
    // subscription has been handed to the actor.
    explicit ScriptedPush(std::shared_ptr<runtime::Notify> notices)
        : notices_(std::move(notices)) {}
    // Suspends until the test notifies, then returns an empty notice: what counts here is that one
    // arrives, not what it holds.
    cp::ProviderTask<cp::PushNotice> next() override {
        co_await notices_->notified();
        co_return cp::PushNotice{};
    }

  private:
    std::shared_ptr<runtime::Notify> notices_;
};

enum class Then {
    Advance,            // the clock reaches the end of the wait
    Wake,               // the holder asks for a cycle
    Push,               // the server reports a change
    WakeDuringTheWait,  // a wake-up first, which must not end the wait, then Advance
    Stay,               // the case ends during the wait, so no further cycle can start
};

// One cycle and what follows it. With at_once set, run_case moves on before it looks at state,
// detail, wait, then or notes, so those may stay at their defaults.
struct Step {
    CycleScript cycle;
    // Published after the cycle, before the wait; unchecked when the next cycle follows at once.
    std::string state{};
    // Compared exactly: nullopt requires a status without any detail.
    std::optional<std::string> detail{};
    // The clock wait that follows, from the time the cycle ran; none: only a wake-up ends it.
    std::optional<Duration> wait{};
    Then then = Then::Advance;
    bool at_once = false;  // the next cycle starts without any event
    bool pause = false;    // ... after the 1 ms pause of left-over work
    // nullopt means "not compared"; it does not assert that the notes are absent.
    std::optional<std::vector<std::string>> notes = std::nullopt;
};

// The steps form one continuous run of a single actor, so each step inherits the attempt count,
// warnings and clock position left by the steps before it.
struct LoopCase {
    std::string name;
    std::vector<Step> steps;
    // A pending send due this many seconds after the actor's Unix time.
    std::optional<std::int64_t> send_ahead = std::nullopt;
    bool push = false;
};

class ActorLoop : public ActorFixture {
  protected:
    // The sampler waits on the same clock, on its 1-second grid from the start.
    std::size_t expected_waiters(TimePoint now, TimePoint deadline) const {
        // Number of the first sampler tick after now. In the busy case the fourth wait starts 750
        // ms after start_ and ends at 1000 ms: ticks is 0 + 1, the deadline equals start_ + 1 s,
        // and two waiters are expected there. For the third, 500 ms to 750 ms, the sampler waits
        // elsewhere and the answer is 1.
        const auto ticks = (now - start_) / Duration(1s) + 1;
        return deadline == start_ + ticks * Duration(1s) ? 2 : 1;
    }

    // The doubled braces are format escapes; the stored payload reads {"not_before":N} with N in
    // Unix seconds.
    void add_pending_send(std::int64_t not_before) {
        auto done = store::write_transaction(*store_, [&](store::sqlite::Connection& c) {
            return store::outbox::insert_local_op(
                c, account_.value(), store::outbox::LocalChangeKind::Send,
                fmt::format(R"({{"not_before":{}}})", not_before));
        });
        ASSERT_TRUE(done) << done.error().debug_text();
    }

    // Plays one case from spawn to the last step. An ASSERT in here returns from this method only,
    // so a caller that loops over cases must check HasFatalFailure itself.
    void run_case(const LoopCase& c) {
        SCOPED_TRACE(c.name);
        // All scripts are queued before the spawn, since the first cycle starts without waiting
        // for the test.
        for (const auto& step : c.steps)
            script(step.cycle);
        if (c.send_ahead) {
            // The store compares with its own clock: the actor's is set to the real time here.
            const auto real = std::chrono::duration_cast<std::chrono::seconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
            unix_now_ = real;
            add_pending_send(real + *c.send_ahead);
        }
        auto pushes = std::make_shared<runtime::Notify>();
        if (c.push) {
            provider_->caps.mail_push = true;
            provider_->watcher = [pushes] {
                return cp::ProviderResult<std::unique_ptr<cp::PushSubscription>>(
                    std::make_unique<ScriptedPush>(pushes));
            };
        }
        // Read before the spawn: expected_waiters counts the sampler's 1-second grid from this
        // moment.
        start_ = clock_->now();
        auto handle = actor::spawn(env(), *store_, provider_, account_);
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            SCOPED_TRACE(fmt::format("step {}", i));
            // cycles_ counts from 1, so after step i it must stand at i + 1.
            const int cycle = static_cast<int>(i) + 1;
            // The clock stands still until the test advances it, so this is also the time at which
            // the cycle of this step ran, and the deadlines below can be computed from it.
            const TimePoint now = clock_->now();
            if (step.at_once) {
                if (step.pause) {
                    // The 1 ms wait has to be in place before the clock moves. Advancing earlier
                    // would let the actor compute its deadline from the later time and wait for a
                    // moment that never comes.
                    ASSERT_TRUE(eventually([&] {
                        return clock_->waiting_until(now + 1ms) == expected_waiters(now, now + 1ms);
                    }));
                    // Shows that the next cycle really held off until the pause was over.
                    ASSERT_EQ(cycles_, cycle);
                    clock_->advance(1ms);
                }
                // A larger count is enough here; the exact count is checked by the next step that
                // is not at_once.
                ASSERT_TRUE(eventually([&] { return cycles_ > cycle; }));
                continue;
            }
            auto shown = [&] {
                const auto status = handle.status.borrow();
                // Count and status are tested together. The count alone may be reached before the
                // status is published, and the status alone may be left from the previous cycle,
                // as with several "backoff" steps in a row.
                if (cycles_ != cycle || status.status != step.state || status.detail != step.detail)
                    return false;
                if (!step.wait)
                    return true;
                const TimePoint deadline = now + *step.wait;
                // Matching the number of waiters at the exact deadline proves both the length of
                // the wait and that the actor has reached it, so that an advance or a wake-up
                // afterwards hits the wait and not the end of the cycle.
                return clock_->waiting_until(deadline) == expected_waiters(now, deadline);
            };
            ASSERT_TRUE(eventually(shown))
                << "status " << handle.status.borrow().status << " / "
                << handle.status.borrow().detail.value_or("-") << ", cycles " << cycles_;
            if (step.notes) {
                EXPECT_EQ(handle.status.borrow().notes, step.notes);
            }
            if (!step.wait) {
                // However long it takes, no cycle starts by itself.
                clock_->advance(1h);
                // Real time for a wrongly started cycle to show up in cycles_; without it the
                // check could pass merely by being early.
                std::this_thread::sleep_for(30ms);
                ASSERT_EQ(cycles_, cycle);
            }
            switch (step.then) {
                case Then::Advance:
                    // Guards the dereference below against a table entry that asks for Advance but
                    // names no wait.
                    ASSERT_TRUE(step.wait);
                    clock_->advance(*step.wait);
                    break;
                case Then::Wake:
                    handle.run_now->notify_one();
                    break;
                case Then::Push:
                    pushes->notify_one();
                    break;
                // The wake-up must neither start a cycle nor shorten the wait: after 30 ms the
                // count is unchanged and the clock wait is still there. The notification is not
                // lost, though; it ends the wait after the following cycle, which the table states
                // as an at_once step.
                case Then::WakeDuringTheWait:
                    handle.run_now->notify_one();
                    std::this_thread::sleep_for(30ms);
                    ASSERT_EQ(cycles_, cycle);
                    ASSERT_TRUE(clock_->waits_until(now + *step.wait));
                    clock_->advance(*step.wait);
                    break;
                // The handle is local and is dropped on return. Tests that count mail_calls_
                // afterwards end on this, because an Advance could start one more cycle before the
                // drop.
                case Then::Stay:
                    break;
            }
        }
    }

    TimePoint start_{};
};

// Each table entry pairs scripted cycle results with the state, detail and wait they must lead to.
// Message texts are taken from the errors themselves, so a reworded message does not break the
// test.
TEST_F(ActorLoop, CycleOutcomesBecomeStatesAndWaits) {
    const std::string net = network().message();
    const std::string proto = protocol().message();
    const std::string auth = SyncError(ProviderError::auth(cp::AuthKind{})).message();
    const SyncError busy(store::StoreError::busy());
    const CycleScript ok{};
    // Where the failure happens matters: an error from the replay leaves the replay unfinished,
    // while mail_fails lets it finish first. For protocol() the former waits for a wake-up without
    // any time limit, the latter tries again after 60 s and then 300 s.
    auto replay_fails = [](SyncError e) { return CycleScript{.replay = std::unexpected(e)}; };
    auto mail_fails = [](SyncError e) { return CycleScript{.mail = e}; };

    // Busy waits 250 ms, stays "syncing" and does not count as an attempt: after five of them the
    // first network failure still waits 5 s. A success resets the count, so 5, 15, 60 is followed
    // by 5 again. With two failing phases the detail shows the first warning and the notes hold
    // both. A pending send only shortens the idle wait: due in 10 s it gives 10 s, due in 70 s the
    // usual 60 s stands.
    const std::vector<LoopCase> cases = {
        {"busy five times keeps the attempt at 0",
         {{replay_fails(busy), "syncing", std::nullopt, 250ms},
          {replay_fails(busy), "syncing", std::nullopt, 250ms},
          {replay_fails(busy), "syncing", std::nullopt, 250ms},
          {replay_fails(busy), "syncing", std::nullopt, 250ms},
          {replay_fails(busy), "syncing", std::nullopt, 250ms},
          {replay_fails(network()), "backoff", net, 5s},
          {ok, "idle", std::nullopt, 60s}}},
        {"network three times, then success resets the attempt",
         {{replay_fails(network()), "backoff", net, 5s},
          {replay_fails(network()), "backoff", net, 15s},
          {replay_fails(network()), "backoff", net, 60s},
          {ok, "idle", std::nullopt, 60s},
          {replay_fails(network()), "backoff", net, 5s}}},
        {"a rejection shows until a wake-up",
         {{.cycle = replay_fails(SyncError::rejected(kRejected)), .at_once = true},
          {ok, "error", std::string(kRejected), 60s},
          {ok, "error", std::string(kRejected), 60s, Then::Wake},
          {ok, "idle", std::nullopt, 60s}}},
        {"calendar and tasks warnings",
         {{.cycle = {.calendars = std::unexpected(network()), .tasks = std::unexpected(network())},
           .state = "error",
           .detail = "Calendar: " + net,
           .wait = 60s,
           .notes = std::vector<std::string>{"Calendar: " + net, "Tasks: " + net}},
          {.cycle = ok, .state = "idle", .wait = 60s, .notes = std::nullopt}}},
        {"sign-in failure waits for a wake-up",
         {{replay_fails(SyncError(ProviderError::auth(cp::AuthKind{}))), "auth_required", auth,
           std::nullopt, Then::Wake},
          {ok, "idle", std::nullopt, 60s}}},
        {"non-retryable failure before the replay finished",
         {{replay_fails(protocol()), "error", proto, std::nullopt, Then::Wake},
          {ok, "idle", std::nullopt, 60s}}},
        {"non-retryable failure after the replay finished",
         {{mail_fails(protocol()), "error", proto, 60s},
          {mail_fails(protocol()), "error", proto, 300s},
          {ok, "idle", std::nullopt, 60s}}},
        {"a send scheduled 10 s ahead", {{ok, "idle", std::nullopt, 10s}}, 10},
        {"a send scheduled 70 s ahead", {{ok, "idle", std::nullopt, 60s}}, 70},
        {"a wake-up during a backoff ends the next wait",
         {{replay_fails(network()), "backoff", net, 5s, Then::WakeDuringTheWait},
          {.cycle = ok, .at_once = true},
          {ok, "idle", std::nullopt, 60s}}},
        {"a full pass every minute without events",
         {{ok, "idle", std::nullopt, 60s}, {ok, "idle", std::nullopt, 60s}}},
    };
    for (const auto& c : cases) {
        // The framework has already run SetUp once, so each case first takes that state down and
        // builds a new one; rows, scripts or a changed Unix time from one case would otherwise
        // reach the next.
        TearDown();
        SetUp();
        // run_case expects the first cycle to bring the count to 1.
        cycles_ = 0;
        run_case(c);
        // A fatal failure inside run_case ends only that call; without this check the loop would
        // go on from a broken state.
        if (HasFatalFailure())
            return;
    }
}

// The clock is not advanced in the first step, so only the push can start the second cycle. Two
// mail calls show that this cycle was a full pass and not just a replay and download.
TEST_F(ActorLoop, AServerChangeDuringTheIdleWaitStartsAFullCycle) {
    run_case(
        {"push",
         {{{}, "idle", std::nullopt, 60s, Then::Push}, {{}, "idle", std::nullopt, 60s, Then::Stay}},
         std::nullopt,
         true});
    EXPECT_EQ(mail_calls_, 2);
}

// A replay of 20 and a body batch of 20 each leave work over and bring the next cycle after 1 ms;
// 19 does not. The cycles run at 0, 1 and 2 ms. The full pass falls in the second, so the next one
// is due at 60 s + 1 ms, which seen from 2 ms is a wait of 60 s - 1 ms.
TEST_F(ActorLoop, LeftOverWorkRunsTheNextCycleWithoutAFullPass) {
    run_case({"backlog",
              {{.cycle = {.replay = std::uint64_t{20}}, .at_once = true, .pause = true},
               {.cycle = {.body_batch = 20}, .at_once = true, .pause = true},
               {{.body_batch = 19}, "idle", std::nullopt, 60s - 1ms, Then::Stay}}});
    // The backlog cycle does a full pass after it: the replay handled changes.
    EXPECT_EQ(mail_calls_, 1);
}

// Feeds the sampler directly with counter readings and times, without an actor or a clock.
TEST(TransferSampler, PublishesARateAtMostEveryHalfSecond) {
    const TimePoint t0{std::chrono::hours(1)};
    struct Reading {
        std::optional<std::uint64_t> count;
        Duration at;
        std::optional<actor::TransferRate> rate;
    };
    // The reading at 400 ms gives no rate and does not replace the starting point: at 1100 ms the
    // rate is (650 - 100) / 1.1 s = 500 bytes per second, counted from the first reading. A
    // counter that falls from 500 to 200 gives a rate of 0 instead of an unsigned underflow, with
    // the new count of 200.
    const std::vector<std::pair<std::string, std::vector<Reading>>> cases = {
        {"0.4 s apart, then 1.1 s after the first",
         {{100, 0ms, std::nullopt},
          {300, 400ms, std::nullopt},
          {650, 1100ms, actor::TransferRate{650, 500.0}}}},
        {"no counter, no rate", {{std::nullopt, 0ms, {}}, {std::nullopt, 2s, {}}}},
        {"a counter that went back counts no growth",
         {{500, 0ms, {}}, {200, 1s, actor::TransferRate{200, 0.0}}}},
    };
    for (const auto& [name, readings] : cases) {
        SCOPED_TRACE(name);
        // The sampler remembers earlier readings, so every case needs its own.
        actor::TransferSampler sampler;
        for (const auto& r : readings) {
            const auto rate = sampler.sample(r.count, t0 + r.at);
            // Has to be fatal: the lines below dereference r.rate whenever a rate was returned.
            ASSERT_EQ(rate.has_value(), r.rate.has_value());
            if (rate) {
                EXPECT_EQ(rate->bytes, r.rate->bytes);
                EXPECT_NEAR(rate->bytes_per_second, r.rate->bytes_per_second, 1e-9);
            }
        }
    }
}

// 1000 bytes grow to 3000 within one second of test clock, so the published rate is 2000 bytes per
// second.
TEST_F(ActorLoop, TheSamplerPublishesTheProviderRate) {
    // Atomic because the counter is read by the actor's side while the test writes it.
    std::atomic<std::uint64_t> bytes{1000};
    provider_->counter = [&] { return std::optional<std::uint64_t>(bytes.load()); };
    auto handle = actor::spawn(env(), *store_, provider_, account_);
    ASSERT_TRUE(eventually([&] { return handle.status.borrow().status == "idle"; }));
    // Raised before the clock moves, so that the sample at the 1-second tick already sees the
    // growth.
    bytes = 3000;
    clock_->advance(1s);
    ASSERT_TRUE(eventually([&] { return handle.status.borrow().transfer.has_value(); }));
    EXPECT_EQ(handle.status.borrow().transfer, (actor::TransferRate{3000, 2000.0}));
    // Publishing a rate must leave the rest of the status as it was.
    EXPECT_EQ(handle.status.borrow().status, "idle");
}

// Wake-ups do not add up: however many arrive during a cycle, they shorten one wait, giving two
// cycles and not four.
TEST_F(ActorLoop, ThreeWakeUpsDuringACycleEndOneLaterWait) {
    auto release = std::make_shared<runtime::Notify>();
    std::atomic<bool> held{true};
    replay_gate = [&, release]() -> runtime::Task<void> {
        // exchange returns true for the first caller only, so the first cycle is held and later
        // ones pass straight through.
        if (held.exchange(false))
            co_await release->notified();
    };
    auto handle = actor::spawn(env(), *store_, provider_, account_);
    // Nobody has notified release yet, so the first cycle cannot have finished and all three
    // wake-ups fall inside it.
    ASSERT_TRUE(eventually([&] { return cycles_ == 1; }));
    for (int i = 0; i < 3; ++i)
        handle.run_now->notify_one();
    release->notify_one();
    ASSERT_TRUE(eventually([&] { return cycles_ == 2; }));
    const TimePoint now = clock_->now();
    // A full 60 s wait after the second cycle shows that no stored wake-up was left to end it.
    ASSERT_TRUE(eventually(
        [&] { return handle.status.borrow().status == "idle" && clock_->waits_until(now + 60s); }));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(cycles_, 2);
}

// Stops the actor at two chosen points: before its first cycle, to look at the untouched initial
// status, and while it opens the push watcher, to drop the handle in the middle of a call.
TEST_F(ActorLoop, TheHandleStartsAtSyncingAndItsDropStopsTheActorSilently) {
    auto entered = std::make_shared<std::atomic<int>>(0);
    auto start = std::make_shared<runtime::Notify>();
    auto never = std::make_shared<runtime::Notify>();
    // The first call opens the loop; the second, for the push watcher, never answers.
    provider_->capabilities_gate = [entered, start, never]() -> runtime::Task<void> {
        const int n = entered->fetch_add(1);
        if (n == 0) {
            co_await start->notified();
        } else if (n == 1) {
            co_await never->notified();
        }
    };
    // Optional so that reset can drop the handle at a chosen moment while the rest of the test
    // goes on.
    std::optional<actor::SyncActorHandle> handle;
    handle.emplace(actor::spawn(env(), *store_, provider_, account_));
    // A reader of its own, which stays usable after the handle is gone.
    actor::StatusReader reader = handle->status;
    ASSERT_TRUE(eventually([&] { return entered->load() == 1; }));
    EXPECT_EQ(reader.borrow(), actor::plain_status(account_, "syncing"));
    // No value means the 5 ms ran out: the starting status is readable but does not count as a
    // change.
    EXPECT_FALSE(rt_.block_on(runtime::with_timeout(reader.changed(), 5ms)).has_value());
    EXPECT_FALSE(handle->throttled->load());

    start->notify_one();
    ASSERT_TRUE(eventually([&] { return entered->load() == 2; }));
    // Marks everything published so far as seen; otherwise changed() at the end would report an
    // old publication.
    reader.borrow_and_update();
    // Copied before the reset, since the end of the task is observed after the handle no longer
    // exists.
    runtime::TaskHandle task = handle->task;
    handle.reset();
    // The actor is suspended on a Notify that is never signalled, so it can only finish because
    // the drop cancels it.
    ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
    // false means the sender went away without a new value; true would be a status published on
    // the way out.
    EXPECT_FALSE(rt_.block_on(reader.changed())) << "published after the drop";
}

}  // namespace
}  // namespace quillmere::sync::testing
