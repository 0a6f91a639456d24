/*
 * Calls run_cycle directly, without the actor loop around it, and checks which phases one cycle
 * runs, what it returns and what it leaves in its context for the next one. The fixture scripts
 * the phase results and logs the phase calls; each test builds a context, blocks on the cycle and
 * compares log, outcome and status. Because flags and warnings live in the context, reusing one
 * context plays successive cycles of the same account. The last test runs five cycles at once to
 * measure the shared limit.
 */
#include <thread>

#include "actor_fixture.hpp"

namespace quillmere::sync::testing {
namespace {

using namespace std::chrono_literals;
using contracts::provider::ProviderError;

class Cycle : public ActorFixture {
  protected:
    // The context points to members of the fixture, so it must not outlive the test. It starts
    // with a full pass due: tests that leave full_pass alone still get contacts, calendars and
    // tasks.
    actor::CycleContext context() {
        actor::CycleContext c{.account = {.store = *store_,
                                          .provider = provider_,
                                          .account_id = account_,
                                          .pool = &rt_.blocking()}};
        c.status = &status_.first;
        c.phases = &phases_;
        c.clock = clock_.get();
        return c;
    }

    // Takes the context by reference because the cycle writes its flags, warnings and push watcher
    // back into it.
    lib::SyncResult<actor::CycleOutcome> run(actor::CycleContext& c) {
        return rt_.block_on(actor::run_cycle(c));
    }

    actor::CyclePhases phases_ = phases();
    std::pair<actor::StatusSender, actor::StatusReader> status_ =
        actor::status_channel(LocalId::from_row_id(1).value());
};

// False for a success and for a failure from elsewhere than the store; the checks run in this
// order so that the store error is looked at only when there is one.
bool has_store_kind(const lib::SyncResult<actor::CycleOutcome>& r, store::StoreErrorKind kind) {
    return !r && r.error().store_error() && r.error().store_error()->is(kind);
}

// A full pass runs when it is asked for or when the replay handled something, and a replay that
// fills its limit of 20 ends the cycle before either is considered.
TEST_F(Cycle, PhasesRunByReplayCountFullPassAndMail) {
    const SyncError net(ProviderError::network("Connection reset"));
    struct Case {
        std::string name;
        CycleScript script;
        bool full_pass;
        bool mail;
        std::vector<std::string> calls;
        std::optional<actor::CycleOutcome> outcome;  // none: the cycle fails with store Busy
    };
    // 20 replayed changes return {0, true} and call no phase at all, although a full pass and a
    // body batch were scripted. 19 stay below the limit, so the pass runs even with full_pass
    // false, and the 7 of the body batch become the first value of the outcome. A network error in
    // contacts is only a warning, but a busy store in calendars ends the cycle before tasks.
    const std::vector<Case> cases = {
        {"a replay of 20 ends the cycle with the backlog flag",
         {.replay = std::uint64_t{20}, .body_batch = 20},
         true,
         true,
         {},
         actor::CycleOutcome{0, true}},
        {"19 go on to a full pass that was not asked for",
         {.replay = std::uint64_t{19}, .body_batch = 7},
         false,
         true,
         {"contacts", "calendars", "tasks", "mail", "download_on_open", "download"},
         actor::CycleOutcome{7, false}},
        {"nothing replayed and no full pass: straight to the download",
         {.body_batch = 20},
         false,
         true,
         {"download_on_open", "download"},
         actor::CycleOutcome{20, false}},
        {"a failing contacts phase warns, a busy calendar phase ends the cycle",
         {.contacts = std::unexpected(net),
          .calendars = std::unexpected(SyncError(store::StoreError::busy()))},
         true,
         true,
         {"contacts", "calendars"},
         std::nullopt},
        {"without mail: no mail phase and no download",
         {},
         true,
         false,
         {"contacts", "calendars", "tasks"},
         actor::CycleOutcome{0, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script(c.script);
        auto ctx = context();
        ctx.full_pass = c.full_pass;
        ctx.mail_flag = c.mail;
        // The log keeps growing over all cases, so only the entries added after this point belong
        // to the current one.
        const auto before = calls().size();
        auto outcome = run(ctx);
        auto all = calls();
        EXPECT_EQ(
            std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
            c.calls);
        if (c.outcome) {
            ASSERT_TRUE(outcome) << outcome.error().message();
            EXPECT_EQ(*outcome, *c.outcome);
        } else {
            EXPECT_TRUE(has_store_kind(outcome, store::StoreErrorKind::Busy));
        }
        // Also holds for the case that fails: its error comes after the replay was done.
        EXPECT_TRUE(ctx.replay_ran);
        // The extra checks are chosen by the start of the case name; renaming a case in the table
        // would silently skip them.
        if (c.name.starts_with("a failing contacts")) {
            EXPECT_EQ(ctx.contacts_warning, "Contacts: " + net.message());
            EXPECT_TRUE(ctx.full_pass) << "the next cycle repeats the full pass";
        }
        if (c.name.starts_with("nothing replayed")) {
            EXPECT_EQ(status_.first.borrow().detail, "Downloading mail for offline use\u2026");
        }
    }
}

// One context goes through three cycles, so the warnings of the earlier ones are there to be
// cleared: two notes, then one, then none.
TEST_F(Cycle, WarningsClearWhenTheirPhaseSucceedsAgain) {
    const SyncError missing(ProviderError::not_found());
    auto ctx = context();
    script({.contacts = std::unexpected(missing), .tasks = std::unexpected(missing)});
    ASSERT_TRUE(run(ctx));
    EXPECT_EQ(status_.first.borrow().notes,
              (std::vector<std::string>{"Contacts: " + missing.message(),
                                        "Tasks: " + missing.message()}));
    // A pass that went through clears the flag. Without setting it again the next cycle would skip
    // contacts and tasks, and their warnings could not change.
    ctx.full_pass = true;
    script({.tasks = std::unexpected(missing)});
    ASSERT_TRUE(run(ctx));
    EXPECT_EQ(status_.first.borrow().notes,
              (std::vector<std::string>{"Tasks: " + missing.message()}));
    EXPECT_FALSE(ctx.contacts_warning);
    ctx.full_pass = true;
    script({});
    ASSERT_TRUE(run(ctx));
    EXPECT_FALSE(status_.first.borrow().notes) << "no warning left: absent, not empty";
}

// Failing to open the watcher is tolerated for a protocol error, so the account simply has no
// push, but throttling means that the server wants no further calls and stops the cycle before the
// download.
TEST_F(Cycle, ThePushWatcherOpensOnAFullPassAndOnlyThrottlingEndsTheCycle) {
    provider_->caps.mail_push = true;
    struct Case {
        std::string name;
        // A plain function pointer suffices because the lambdas capture nothing; each call builds
        // a new result, as one holding a unique_ptr cannot be copied.
        cp::ProviderResult<std::unique_ptr<cp::PushSubscription>> (*answer)();
        bool watcher;
        bool ends;
    };
    const std::vector<Case> cases = {
        {"protocol failure: no watcher, the download still runs",
         [] {
             return cp::ProviderResult<std::unique_ptr<cp::PushSubscription>>(
                 std::unexpected(ProviderError::protocol("No IDLE")));
         },
         false, false},
        {"throttled: the cycle ends",
         [] {
             return cp::ProviderResult<std::unique_ptr<cp::PushSubscription>>(
                 std::unexpected(ProviderError::throttled(2s, std::nullopt)));
         },
         false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        provider_->watcher = c.answer;
        auto ctx = context();
        ctx.mail_flag = true;
        // Downloads logged by earlier cases, subtracted below so that only this cycle counts.
        const auto downloads = std::ranges::count(calls(), std::string("download"));
        auto outcome = run(ctx);
        EXPECT_EQ(outcome.has_value(), !c.ends);
        EXPECT_EQ(ctx.push_watcher != nullptr, c.watcher);
        EXPECT_EQ(std::ranges::count(calls(), std::string("download")) - downloads, c.ends ? 0 : 1);
        EXPECT_FALSE(ctx.full_pass) << "the full pass was done before the watch call";
    }
}

// Cycles are held inside their replay so that they pile up: four get in and the fifth stays queued
// until one of them leaves.
TEST_F(Cycle, FourAccountsAtOnceTheFifthWaits) {
    auto release = std::make_shared<runtime::Notify>();
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    replay_gate = [&, release]() -> runtime::Task<void> {
        const int now = inside.fetch_add(1) + 1;
        // Raises most to now unless it is already as high. A failed exchange loads the current
        // value into seen, so the loop ends when another thread has stored an equal or larger
        // number.
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        co_await release->notified();
        inside.fetch_sub(1);
    };
    // Filled completely before any task starts: the tasks hold references into this vector, and a
    // push_back that reallocates would leave them dangling.
    std::vector<actor::CycleContext> contexts;
    for (int i = 0; i < 5; ++i)
        contexts.push_back(context());
    std::vector<runtime::TaskHandle> tasks;
    for (auto& ctx : contexts)
        tasks.push_back(rt_.spawn_owned([](actor::CycleContext& c) -> runtime::Task<void> {
            auto r = co_await actor::run_cycle(c);
            EXPECT_TRUE(r);
        }(ctx)));
    auto eventually = [](auto done) {
        for (int i = 0; i < 10'000 && !done(); ++i)
            std::this_thread::sleep_for(200us);
        return done();
    };
    ASSERT_TRUE(eventually([&] { return inside == 4; }));
    // Gives a fifth cycle time to enter wrongly; reaching four alone would not rule that out.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(inside, 4) << "a fifth cycle ran";
    EXPECT_EQ(actor::cycle_limiter().queued(), 1u);
    // One notification for each cycle; the surplus one is kept until the fifth cycle enters and
    // waits for it.
    for (int i = 0; i < 5; ++i)
        release->notify_one();
    ASSERT_TRUE(eventually(
        [&] { return std::ranges::all_of(tasks, [](const auto& t) { return t.is_finished(); }); }));
    // The peak is still four after the fifth cycle has run, so it entered only once a place was
    // free.
    EXPECT_EQ(most, 4);
    EXPECT_EQ(cycles_, 5);
}

}  // namespace
}  // namespace quillmere::sync::testing
