/*
 * Drives the account scheduler through request, connect, retry, actor hand-over and removal, using
 * scripted connects, fake actors and a manually advanced clock. A request creates the account's
 * slot and task or signals the existing one; the task opens the account, connects, records the
 * connection and then mirrors the actor's statuses. All of that runs beside the test thread, so a
 * state is polled for in real time before it is checked. Delays are measured in a fixed order: see
 * the task waiting on the clock, advance to 1 ms short, pause to show that nothing ran, then add
 * the last millisecond.
 */
#include <gtest/gtest.h>

#include <thread>

#include "quillmere/core/scheduler/account_task.hpp"
#include "quillmere/core/scheduler/sync_scheduler.hpp"
#include "support/manual_clock.hpp"
#include "support/scheduler_fakes.hpp"

namespace quillmere::core::testing {
namespace {

using namespace std::chrono_literals;
using contracts::model::AccountStatus;
using contracts::provider::ProviderError;
using scheduler::SyncScheduler;

// Polls in real time, not on the manual clock, so a stuck task fails the test after 10 s instead
// of hanging it. The condition runs many times on the calling thread and may have effects of its
// own, as when published() drains the receiver.
bool eventually(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(200us);
    }
    return true;
}

// Answers "database is locked" on the first `busy` recordings (every one when negative), then
// records for real. The store waits out a locked database itself, so only this shows the task's
// own retries.
struct BusyRecorder {
    // With 6, calls 0 to 5 are refused and call 6, the seventh, reaches the store.
    int busy = 0;
    // Counts refused and real recordings alike. It is atomic because the tests read it while a
    // task may be raising it.
    std::atomic<int> calls{0};

    // A static coroutine that takes `self` and the store by value: they live in its frame, so
    // neither can go away while it is suspended. The pool is only referenced and has to outlive
    // the coroutine.
    static runtime::Task<lib::BlockingStoreResult<void>> record(std::shared_ptr<BusyRecorder> self,
                                                                runtime::BlockingPool& pool,
                                                                store::Store store,
                                                                LocalId account_id,
                                                                ConnectionInfo connection) {
        // fetch_add returns the count before this call, which makes `call` a zero-based index to
        // compare with `busy`.
        const int call = self->calls.fetch_add(1);
        if (self->busy < 0 || call < self->busy) {
            store::StoreResult<void> locked = std::unexpected(
                store::StoreError::sql(store::sqlite::Error::from_code(5, "database is locked")));
            co_return lib::BlockingStoreResult<void>(std::move(locked));
        }
        co_return co_await lib::record_connection(pool, std::move(store), account_id,
                                                  std::move(connection));
    }
    // The returned function captures the shared pointer, so the recorder lives as long as a
    // scheduler holds the function, even after the test has let go of its own pointer. That is why
    // the object is passed in besides being called on.
    scheduler::RecordConnection recorder(std::shared_ptr<BusyRecorder> self) {
        return [self](runtime::BlockingPool& pool, store::Store store, LocalId account_id,
                      ConnectionInfo connection) {
            return record(self, pool, std::move(store), account_id, std::move(connection));
        };
    }
};

// Each test starts with one stored IMAP account, a scheduler that spawns fake actors, and a
// receiver for the broadcast statuses. The scripted opener is handed over with each request, so a
// test can still change its gate and outcomes after SetUp.
class AccountSchedulerTest : public CoreFixture {
  protected:
    void SetUp() override {
        CoreFixture::SetUp();
        open_store();
        AccountSettings settings;
        settings.kind = AccountKind::Imap;
        settings.email = "alice@example.org";
        auto account = store::accounts::create_account(*store_, settings, std::nullopt);
        ASSERT_TRUE(account) << account.error().debug_text();
        account_ = account->id;
        scheduler_ = scheduler::new_sync_scheduler(
            factory_, {.runtime = &runtime_, .spawn_actor = actors_.spawner(), .clock = clock_});
        // Subscribed before any request is made, so the first status of the first task can be
        // heard too.
        events_.emplace(scheduler_->events().subscribe());
    }
    // Aborts whatever tasks the test left running before the scheduler and the base fixture are
    // taken down.
    void TearDown() override {
        if (scheduler_) {
            // A test that broke this lock gets no slots here and skips the aborts. The guard ends
            // with the enclosing block, so the lock is free again before scheduler_ is reset.
            auto slots = scheduler_->slots().lock();
            if (slots)
                for (auto& [id, slot] : **slots)
                    slot.task.abort();
        }
        events_.reset();
        scheduler_.reset();
        CoreFixture::TearDown();
    }

    // A scheduler whose recording of the connection answers busy `busy` times.
    std::shared_ptr<BusyRecorder> busy_store(int busy) {
        auto recorder = std::make_shared<BusyRecorder>();
        recorder->busy = busy;
        scheduler_ = scheduler::new_sync_scheduler(
            factory_, {.runtime = &runtime_,
                       .spawn_actor = actors_.spawner(),
                       .clock = clock_,
                       .record_connection = recorder->recorder(recorder)});
        // The receiver from SetUp listens to the scheduler that was just replaced, so a new one is
        // needed. Call busy_store before the first request, or that request goes to the earlier
        // scheduler.
        events_.emplace(scheduler_->events().subscribe());
        return recorder;
    }

    // The assertion returns from this helper only: a failed request marks the test as failed, but
    // the calling test goes on.
    void request(bool force = false) {
        ASSERT_TRUE(scheduler::request_account_sync(*scheduler_, *store_, opener_->context(opener_),
                                                    account_, force));
    }

    // Null when the slots cannot be locked or the account has no slot, so callers dereference it
    // only after a request. The shared pointer keeps the control readable after the lock is
    // released.
    std::shared_ptr<scheduler::SlotControl> control() {
        auto slots = scheduler_->slots().lock();
        return slots && (*slots)->contains(account_) ? (*slots)->at(account_).control : nullptr;
    }
    // A failed look-up and a missing slot both give an empty string, so waiting for a text also
    // waits for the slot to appear.
    std::string slot_text() {
        auto status = scheduler::slot_status(*scheduler_, account_);
        return status && *status ? (*status)->status : "";
    }

    // Every broadcast message received so far.
    std::vector<AccountSyncStatus>& received() {
        // Takes only what has already arrived and does not wait. An entry that carries no status
        // is skipped and not counted.
        while (auto next = events_->try_recv()) {
            if (*next)
                published_.push_back(**next);
        }
        // Returned by reference, so received().clear() both drains the receiver and forgets what
        // it held.
        return published_;
    }
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (const auto& s : received())
            out.push_back(s.status);
        return out;
    }
    // Waits for `count` broadcast messages in all.
    bool published(std::size_t count) {
        return eventually([&] { return received().size() >= count; });
    }

    // Reads the account's row, whereas slot_text reads the scheduler's own view; the two may
    // differ, because not every published status is stored.
    AccountStatus stored_status() {
        auto accounts = store::accounts::list_accounts(*store_);
        EXPECT_TRUE(accounts);
        for (const auto& a : *accounts)
            if (a.id == account_)
                return a.status;
        // The failure is recorded first, because the offline returned below would otherwise pass
        // for a real stored status.
        ADD_FAILURE() << "account not listed";
        return AccountStatus::offline();
    }
    // Writes the column without going through the scheduler, so a later check can tell whether the
    // scheduler has written to it since.
    void store_raw_status(std::string_view status) {
        auto writer = store_->writer();
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->connection().execute("UPDATE accounts SET status=?1 WHERE id=?2",
                                                 status, account_.value()));
    }

    // Needed before each advance that is meant to end a wait: time moved before the task has begun
    // to wait would not count towards that wait.
    bool clock_waiting() {
        return eventually([&] { return clock_->waiting() >= 1; });
    }

    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    FakeActors actors_{runtime_};
    std::shared_ptr<ScriptedOpener> opener_ = std::make_shared<ScriptedOpener>();
    std::shared_ptr<SyncScheduler> scheduler_;
    std::optional<runtime::BroadcastReceiver<AccountSyncStatus>> events_;
    // Filled by received() and growing until a test clears it, so published(count) counts from the
    // last clearing.
    std::vector<AccountSyncStatus> published_;
    // SetUp replaces this with the id of the account it creates.
    LocalId account_ = LocalId::from_row_id(1).value();
};

TEST_F(AccountSchedulerTest, TwoRequestsAtOnceStartOneTask) {
    // The gate holds the opening, so the first task cannot get past it before the second request
    // has arrived.
    auto gate = std::make_shared<runtime::Notify>();
    opener_->gate = gate;
    std::thread other([&] { request(); });
    request();
    other.join();
    ASSERT_TRUE(eventually([&] { return opener_->opens.load() == 1; }));
    // The request that creates the slot is not counted, only those that find one. Two requests
    // therefore leave 1, whichever thread came first.
    EXPECT_EQ(control()->requests.load(), 1U) << "the second request reached the first's slot";
    gate->notify_one();
    ASSERT_TRUE(eventually([&] { return slot_text() == "syncing"; }));
    EXPECT_EQ(actors_.count(), 1U);
    EXPECT_EQ(opener_->opens.load(), 1);
}

TEST_F(AccountSchedulerTest, RequestsWhileConnectingAreKeptUntilTheActorRuns) {
    struct Case {
        const char* name;
        std::vector<bool> forces;  // requests made while the account is opened
        bool reconnects;           // else the actor is asked for a cycle
    };
    const Case cases[] = {
        {"plain request", {false}, false},
        {"forced, then plain", {true, false}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The waits below compare `opens` with 1 and 2, so each case has to start from zero.
        opener_->opens = 0;
        auto gate = std::make_shared<runtime::Notify>();
        opener_->gate = gate;
        request();
        ASSERT_TRUE(eventually([&] { return opener_->opens.load() == 1; }));
        for (bool force : c.forces)
            request(force);
        EXPECT_EQ(control()->force.load(), c.reconnects) << "a plain request never clears force";
        // Taken while the gate still holds the opening, so the first actor of this case will have
        // the index `before`.
        const std::size_t before = actors_.count();
        gate->notify_one();
        if (c.reconnects) {
            // A kept force costs a second opening: two actors are started in this case, and the
            // first of them has to end.
            ASSERT_TRUE(eventually([&] { return opener_->opens.load() == 2; }));
            ASSERT_TRUE(eventually([&] { return actors_.count() == before + 2; }));
            EXPECT_TRUE(eventually([&] { return actors_.at(before)->gone(); }));
        } else {
            ASSERT_TRUE(eventually([&] { return actors_.count() == before + 1; }));
            auto actor = actors_.at(before);
            // A kept plain request reaches the actor as a pending run_now, and the account is not
            // opened again.
            ASSERT_TRUE(eventually([&] { return actor->run_now->pending(); }));
            EXPECT_EQ(opener_->opens.load(), 1);
        }
        // Removing the slot discards its request count and force flag, so the next case begins
        // with a new one.
        auto stopped = runtime_.block_on(scheduler::stop_account(scheduler_, account_));
        ASSERT_TRUE(stopped);
    }
}

TEST_F(AccountSchedulerTest, EndedOrRemovedSlotGetsAFreshTask) {
    request();
    ASSERT_TRUE(eventually([&] { return slot_text() == "syncing"; }));
    auto first = actors_.at(0);

    // A task ended (as by a runtime shutdown) stays until the next request replaces it.
    {
        auto slots = scheduler_->slots().lock();
        (*slots)->at(account_).task.abort();
    }
    ASSERT_TRUE(eventually([&] {
        // The lock is taken anew for each poll and released between polls, so the wait does not
        // block others that need the slots.
        auto slots = scheduler_->slots().lock();
        return (*slots)->at(account_).task.is_finished();
    }));
    // The actor goes with the task's state, at its own waiting point.
    EXPECT_TRUE(eventually([&] { return first->gone(); }));
    request();
    EXPECT_EQ(control()->requests.load(), 0U) << "a new slot, not a request to the old one";
    ASSERT_TRUE(eventually([&] { return actors_.count() == 2; }));

    // The account worker's removal: slot gone, task and actor ended; a later request starts anew.
    ASSERT_TRUE(runtime_.block_on(scheduler::stop_account(scheduler_, account_)));
    EXPECT_TRUE(eventually([&] { return actors_.at(1)->gone(); }));
    auto none = scheduler::slot_status(*scheduler_, account_);
    // Looking up a removed account is not an error: the outer result holds a value and the status
    // inside it is empty.
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    // Without this, front() below would be the first status of the very first task instead of the
    // newest one.
    published_.clear();
    received().clear();
    request();
    ASSERT_TRUE(published(1));
    EXPECT_EQ(received().front().status, "connecting");
    ASSERT_TRUE(eventually([&] { return actors_.count() == 3; }));
}

TEST_F(AccountSchedulerTest, PublishingWithoutSubscribersNeitherFailsNorWaits) {
    // Drops the test's only receiver, so the publishing below has no listener of the test's on the
    // broadcast channel.
    events_.reset();
    auto channel = std::make_shared<scheduler::StatusChannel>(
        runtime::watch(sync::actor::plain_status(account_, "connecting")).first);
    scheduler::StatusTarget target{.store = *store_,
                                   .account_id = account_,
                                   .status = channel,
                                   .events = scheduler_->events(),
                                   .pool = &runtime_.blocking(),
                                   .clock = clock_};
    auto record = sync::actor::plain_status(account_, "error", std::string("Broken"));
    runtime_.block_on(scheduler::publish_account_status(record, target));
    // With nobody listening, the record must still reach the slot's channel and, being an error,
    // the stored account.
    EXPECT_EQ(channel->borrow(), record);
    EXPECT_EQ(stored_status(), AccountStatus::error("Broken"));
}

// How the task reacts to connect outcomes: what it publishes and how long it waits before the
// next try.
TEST_F(AccountSchedulerTest, ConnectFailuresPublishAndWaitByRetryClass) {
    struct Case {
        const char* name;
        std::vector<ConnectOutcome> connects;     // then success
        std::vector<CoreError> open_failures;     // before any connect
        std::vector<std::string> statuses;        // published per failure
        std::vector<std::chrono::seconds> waits;  // before each following try
        AccountStatus stored;                     // after the first failure
    };
    const ProviderError net = ProviderError::network("The server could not be reached");
    const ProviderError tls = ProviderError::tls("bad certificate");
    const Case cases[] = {
        {"network backs off by attempt",
         {refused(net), refused(net), refused(net)},
         {},
         {"backoff", "backoff", "backoff"},
         {5s, 15s, 60s},
         AccountStatus::offline()},
        {"throttling waits the server's delay",
         {refused(ProviderError::throttled(90s)), refused(ProviderError::throttled(90s))},
         {},
         {"backoff", "backoff"},
         {90s, 90s},
         AccountStatus::offline()},
        {"no retry class: 60 s, then 300 s",
         {refused(tls), refused(tls)},
         {},
         {"error", "error"},
         {60s, 300s},
         AccountStatus::error(tls.message())},
        {"opening fails",
         {},
         {error_of(ErrorCode::Protocol, "Local storage operation failed", false)},
         {"error"},
         {60s},
         AccountStatus::error("Local storage operation failed")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        *opener_->connects = std::deque<ConnectOutcome>(c.connects.begin(), c.connects.end());
        // The last scripted outcome succeeds, so each case ends in a connected account once its
        // failures are used up.
        opener_->connects->push_back(ConnectionInfo{});
        opener_->open_failures =
            std::deque<CoreError>(c.open_failures.begin(), c.open_failures.end());
        // These counters run on from case to case, so the totals at the end are checked as
        // differences.
        const int connects_before = opener_->connect_calls->load();
        const int opens_before = opener_->opens.load();
        published_.clear();
        received().clear();
        request();
        // In the network case i runs from 0 to 2 with waits of 5 s, 15 s and 60 s, and the fourth
        // try connects. Throttling keeps its 90 s on both rounds, because there the delay comes
        // from the error and not from the attempt number.
        for (std::size_t i = 0; i < c.waits.size(); ++i) {
            ASSERT_TRUE(eventually([&] { return slot_text() == c.statuses[i]; })) << i;
            if (i == 0) {
                EXPECT_EQ(stored_status(), c.stored);
            }
            ASSERT_TRUE(clock_waiting()) << i;
            // Read while the task is waiting, so it is the count just before the next try.
            const int tries = opener_->opens.load();
            // For a 5 s wait this moves the clock by 4,999 ms, which must not be enough.
            clock_->advance(c.waits[i] - 1ms);
            // A real pause gives a task that woke too early time to show up in `opens`; without it
            // the next check could pass by being too quick.
            std::this_thread::sleep_for(20ms);
            EXPECT_EQ(opener_->opens.load(), tries) << "woke early at " << i;
            clock_->advance(1ms);
            ASSERT_TRUE(eventually([&] { return opener_->opens.load() == tries + 1; })) << i;
        }
        ASSERT_TRUE(eventually([&] { return slot_text() == "syncing"; }));
        EXPECT_EQ(stored_status(), AccountStatus::connected());
        // One opening for the first try and one after each wait. The last case counts 2 openings
        // but only 1 connect, because an opening that fails never gets as far as connecting.
        EXPECT_EQ(opener_->opens.load() - opens_before, static_cast<int>(c.waits.size()) + 1);
        EXPECT_EQ(opener_->connect_calls->load() - connects_before,
                  static_cast<int>(c.connects.size()) + 1);
        ASSERT_TRUE(runtime_.block_on(scheduler::stop_account(scheduler_, account_)));
    }
}

TEST_F(AccountSchedulerTest, AttemptsStartAgainAfterASuccessfulConnect) {
    const ProviderError net = ProviderError::network("down");
    *opener_->connects = {refused(net), ConnectionInfo{}, refused(net), ConnectionInfo{}};
    // The script reads refused, connected, refused, connected, so the second failure comes right
    // after a connection that worked.
    request();
    ASSERT_TRUE(eventually([&] { return slot_text() == "backoff"; }));
    ASSERT_TRUE(clock_waiting());
    clock_->advance(5s);
    ASSERT_TRUE(eventually([&] { return actors_.count() == 1; }));
    // The actor ends: the task reconnects at once, fails and waits attempt 0's delay again.
    actors_.at(0)->finish->notify_one();
    // The third call is the second refusal. The clock has not moved since the actor started, which
    // shows that the reconnect did not wait.
    ASSERT_TRUE(eventually([&] { return opener_->connect_calls->load() == 3; }));
    ASSERT_TRUE(eventually([&] { return slot_text() == "backoff"; }));
    ASSERT_TRUE(clock_waiting());
    // Had the attempt number been kept, this wait would be 15 s, and the millisecond added below
    // would not bring the second actor.
    clock_->advance(4999ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(opener_->connect_calls->load(), 3);
    clock_->advance(1ms);
    ASSERT_TRUE(eventually([&] { return actors_.count() == 2; }));
}

TEST_F(AccountSchedulerTest, RequestsEndWaitsByKind) {
    struct Case {
        const char* name;
        ConnectOutcome failure;
        bool plain_ends;   // a request without force ends the wait
        bool forced_ends;  // a forced request ends the wait
        std::string status;
        std::string detail;
    };
    // From the most to the least yielding: a refused sign-in gives way to either request, an error
    // without a retry class only to a forced one, and a throttled wait to neither.
    const Case cases[] = {
        {"sign-in refused",
         refused(ProviderError::auth(contracts::provider::AuthKind::SignInRequired)), true, true,
         "auth_required", "Sign in required"},
        {"no retry class", refused(ProviderError::tls("bad")), false, true, "error",
         ProviderError::tls("bad").message()},
        {"throttled", refused(ProviderError::throttled(90s)), false, false, "backoff", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        *opener_->connects = {c.failure, ConnectionInfo{}};
        // Calls add up over the cases, so this case's first, failing connect is number before + 1.
        const int before = opener_->connect_calls->load();
        request();
        ASSERT_TRUE(eventually([&] { return slot_text() == c.status; }));
        // An empty detail means that the case leaves it unchecked, not that it has to be empty.
        if (!c.detail.empty()) {
            auto status = scheduler::slot_status(*scheduler_, account_);
            EXPECT_EQ((*status)->detail, c.detail);
        }
        // Time alone never ends a wait for a new sign-in.
        if (c.status == "auth_required") {
            clock_->advance(24h);
            std::this_thread::sleep_for(20ms);
            EXPECT_EQ(opener_->connect_calls->load(), before + 1);
        }
        const auto tried_again = [&] { return opener_->connect_calls->load() > before + 1; };
        request(false);
        if (c.plain_ends) {
            EXPECT_TRUE(eventually(tried_again)) << "plain request";
        } else {
            // The plain request leaves the wait running, so the forced one below is tried on that
            // same wait. The pause gives a wrong reconnect time to be counted.
            std::this_thread::sleep_for(20ms);
            EXPECT_FALSE(tried_again()) << "plain request";
            request(true);
            if (c.forced_ends) {
                EXPECT_TRUE(eventually(tried_again)) << "forced request";
            } else {
                std::this_thread::sleep_for(20ms);
                EXPECT_FALSE(tried_again()) << "forced request";
            }
        }
        // The throttled case is still waiting here. Removal ends that wait without the clock being
        // moved, and the next case gets a new slot.
        ASSERT_TRUE(runtime_.block_on(scheduler::stop_account(scheduler_, account_)));
    }
}

TEST_F(AccountSchedulerTest, FollowsTheActorAndLendsItsProviderOnlyWhileConnected) {
    opener_->connects->push_back(ConnectionInfo{});
    // The outer result must hold a value, as having no connection is not an error; only the
    // provider inside it is absent.
    EXPECT_EQ(*scheduler::live_account_session(*scheduler_, account_),
              std::optional<ProviderHandle>{})
        << "no slot";
    request();
    ASSERT_TRUE(eventually([&] { return slot_text() == "syncing"; }));
    auto actor = actors_.at(0);
    auto lent = scheduler::live_account_session(*scheduler_, account_);
    ASSERT_TRUE(lent && *lent);
    // The same object, not merely an equal one: the session lends the provider that the actor
    // itself uses.
    EXPECT_EQ(lent->value(), actor->provider.lock());
    // Given back at once, because a handle kept here would keep the provider alive and the later
    // wait for expired() would run out.
    lent->reset();

    // Idle comes last, so the loop also shows that lending resumes after the three failure states.
    for (const char* text : {"error", "auth_required", "backoff", "idle"}) {
        ASSERT_TRUE(actor->publish(text, std::string("from the actor")));
        ASSERT_TRUE(eventually([&] { return slot_text() == text; })) << text;
        auto session = scheduler::live_account_session(*scheduler_, account_);
        ASSERT_TRUE(session);
        EXPECT_EQ(session->has_value(), std::string_view(text) == "idle") << text;
    }

    // Mirrored progress and connected states never write the stored status.
    store_raw_status("offline");
    ASSERT_TRUE(actor->publish("syncing", std::string("Fetching")));
    ASSERT_TRUE(eventually([&] { return slot_text() == "syncing"; }));
    ASSERT_TRUE(actor->publish("idle"));
    ASSERT_TRUE(eventually([&] { return slot_text() == "idle"; }));
    // Gives a late write time to land, so that the stored status is not read too early.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(stored_status(), AccountStatus::offline());

    // A plain request asks the idle actor for a cycle and keeps the connection.
    request(false);
    ASSERT_TRUE(eventually([&] { return actor->run_now->pending(); }));
    EXPECT_EQ(actors_.count(), 1U);

    // A forced request drops it: nothing is lent until the new actor reports.
    auto gate = std::make_shared<runtime::Notify>();
    // Holds the new opening, so the slot stays at "connecting" while the test checks that nothing
    // is lent.
    opener_->gate = gate;
    request(true);
    ASSERT_TRUE(eventually([&] { return actor->gone(); }));
    ASSERT_TRUE(eventually([&] { return slot_text() == "connecting"; }));
    EXPECT_EQ(*scheduler::live_account_session(*scheduler_, account_),
              std::optional<ProviderHandle>{});
    // The end of the actor is not enough: the provider must have no owner left anywhere, in the
    // slot included.
    EXPECT_TRUE(eventually([&] { return actor->provider.expired(); }));
    gate->notify_one();
    ASSERT_TRUE(eventually([&] { return actors_.count() == 2; }));
    ASSERT_TRUE(eventually([&] { return slot_text() == "syncing"; }));
    auto again = scheduler::live_account_session(*scheduler_, account_);
    ASSERT_TRUE(again && *again);
    // Compared with the second actor's provider, which shows that the slot does not go on lending
    // the earlier connection.
    EXPECT_EQ(again->value(), actors_.at(1)->provider.lock());
}

TEST_F(AccountSchedulerTest, SessionOfAGoneProviderOrABrokenLock) {
    // A slot that still reads "idle" whose provider has gone lends nothing.
    auto control = std::make_shared<scheduler::SlotControl>();
    auto channel = std::make_shared<scheduler::StatusChannel>(
        runtime::watch(sync::actor::plain_status(account_, "idle")).first);
    {
        // This block holds the only owning pointer. The slot's session does not keep the provider
        // alive, so it is gone at the closing brace while the channel still reads "idle".
        auto provider =
            std::make_shared<ScriptedProvider>(opener_->connects, opener_->connect_calls);
        (*control->session.lock())->emplace(provider);
        (*scheduler_->slots().lock())
            ->emplace(account_, scheduler::AccountSyncSlot{control, channel, {}});
        // The lent handle is a temporary that ends with this statement, so it cannot carry the
        // provider past the block.
        EXPECT_TRUE(scheduler::live_account_session(*scheduler_, account_)->has_value());
    }
    EXPECT_FALSE(scheduler::live_account_session(*scheduler_, account_)->has_value());

    // Done while the slots can still be locked, since the session is reached only through them.
    control->session.break_lock();
    auto broken = scheduler::live_account_session(*scheduler_, account_);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), error_of(ErrorCode::Protocol, "Account session unavailable", false));

    // The session's lock is still broken, but the slots are consulted first, so their error is the
    // one reported.
    scheduler_->slots().break_lock();
    for (auto result : {scheduler::live_account_session(*scheduler_, account_).error(),
                        scheduler::request_account_sync(*scheduler_, *store_,
                                                        opener_->context(opener_), account_, false)
                            .error()})
        EXPECT_EQ(result, error_of(ErrorCode::Protocol, "Sync scheduler unavailable", false));
}

TEST_F(AccountSchedulerTest, BusyDatabaseIsRetriedAndSaidAfterTheFourthTry) {
    auto recorder = busy_store(6);
    request();
    // The waits after tries 1 to 6; the seventh records.
    const std::chrono::milliseconds waits[] = {100ms, 250ms, 500ms, 1000ms, 1000ms, 1000ms};
    // Round i looks at the wait after try i + 1. The waits grow from 100 to 250, 500 and 1000 ms
    // and then stay at 1000 ms.
    for (int i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        ASSERT_TRUE(eventually([&] { return recorder->calls.load() == i + 1; }));
        ASSERT_TRUE(clock_waiting());
        // Read only once the task is waiting, so that the status belongs to this try and not to
        // the one before.
        auto status = scheduler::slot_status(*scheduler_, account_);
        EXPECT_EQ((*status)->status, "connecting");
        // i counts from 0, so i = 3 is the wait after the fourth try, the first one to carry the
        // text.
        if (i < 3)
            EXPECT_EQ((*status)->detail, std::nullopt);
        else
            EXPECT_EQ((*status)->detail,
                      "The local database is busy. Quillmere keeps trying to "
                      "record the connection.");
        clock_->advance(waits[i] - 1ms);
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(recorder->calls.load(), i + 1) << "not before the wait is over";
        clock_->advance(1ms);
    }
    ASSERT_TRUE(eventually([&] { return actors_.count() == 1; }));
    // Six refusals and one real recording. The single connect counted below shows that a busy
    // database does not cost the connection.
    EXPECT_EQ(recorder->calls.load(), 7);
    EXPECT_EQ(opener_->connect_calls->load(), 1) << "one connection, recorded once";
    EXPECT_TRUE(eventually([&] { return slot_text() == "syncing"; }));
    EXPECT_EQ(stored_status(), AccountStatus::connected());
}

TEST_F(AccountSchedulerTest, ForcedRequestOrRemovalEndsTheBusyRetries) {
    // A negative count never lets a recording through, so only a forced request or the removal can
    // end the retries.
    auto recorder = busy_store(-1);
    request();
    ASSERT_TRUE(eventually([&] { return recorder->calls.load() == 1; }));
    ASSERT_TRUE(clock_waiting());
    // A request without force leaves the retries alone; a forced one starts the pass again.
    request(false);
    // Nothing has advanced the clock, so a second opening in this pause could come only from the
    // plain request.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(opener_->opens.load(), 1);
    request(true);
    ASSERT_TRUE(eventually([&] { return opener_->opens.load() == 2; }));
    // The second call belongs to the new pass and is not a retry of the first, because the clock
    // has stood still.
    ASSERT_TRUE(eventually([&] { return recorder->calls.load() == 2; }));

    // The slot's removal ends them too: nothing records after it.
    ASSERT_TRUE(runtime_.block_on(scheduler::stop_account(scheduler_, account_)));
    const int after = recorder->calls.load();
    // Well past the longest wait of 1 s, so a retry that had survived the removal would record
    // now.
    clock_->advance(10s);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(recorder->calls.load(), after);
    // An actor is started only after a successful recording, and here there was none.
    EXPECT_EQ(actors_.count(), 0U);
}

}  // namespace
}  // namespace quillmere::core::testing
