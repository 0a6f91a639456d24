#include <condition_variable>

#include "quillmere/app/commands/commands.hpp"
#include "service_fixture.hpp"

namespace quillmere::app::testing {
namespace {

using contracts::migration::Activity;
using contracts::migration::ActivityKind;
using contracts::provider::ProviderError;

class RunTaskTest : public ServiceTest {
  protected:
    void SetUp() override {
        start();
        source_ = add_account(AccountKind::Imap, "old@example.test");
        destination_ = add_account(AccountKind::Tarvexo, "new@example.test");
        source_->add_folder("inbox", "Inbox");
    }

    std::string new_run() {
        auto run = await(service_->journal().create_run(
            inbox_plan(source_->account(), destination_->account())));
        EXPECT_TRUE(run.has_value()) << (run ? "" : run.error().fmt());
        return run.value_or("");
    }
    migration::model::RunView view(const std::string& run) {
        auto read = await(service_->journal().run_view(run));
        if (!read)
            throw std::runtime_error("run view: " + read.error().fmt());
        return std::move(*read);
    }
    void cancel(const std::string& run) {
        auto done = await(service_->journal().control(run, "cancel"));
        ASSERT_TRUE(done.has_value()) << done.error().fmt();
        ASSERT_TRUE(wait_until([&] { return registry().empty(); }));
    }

    migration::model::RunView status(const std::string& run) {
        auto read = await(migration_status(service_, run));
        if (!read)
            throw std::runtime_error("status: " + read.error().message);
        return std::move(*read);
    }
    std::optional<Activity> listed_activity(const std::string& run) {
        auto runs = await(migration_runs(service_));
        if (!runs)
            throw std::runtime_error("runs: " + runs.error().message);
        for (const auto& listed : *runs) {
            if (listed.id == run)
                return listed.activity;
        }
        throw std::runtime_error("run not listed");
    }

    std::shared_ptr<FakeAccount> source_;
    std::shared_ptr<FakeAccount> destination_;
};

// Stops a run's attempt in its first inventory listing until let go.
class ListingGate {
  public:
    void stop_in(FakeAccount& account) {
        account.set_inventory_hook([this](const std::string&, std::size_t) {
            std::unique_lock lock(mutex_);
            reached_ = true;
            changed_.notify_all();
            changed_.wait(lock, [this] { return open_; });
        });
    }
    bool reached() {
        std::lock_guard lock(mutex_);
        return reached_;
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    ~ListingGate() { open(); }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool reached_ = false;
    bool open_ = false;
};

TEST_F(RunTaskTest, LoadAccountFindsStoredAccountsOnly) {
    auto found = await(service_->load_account(source_->account()));
    ASSERT_TRUE(found.has_value()) << found.error().message;
    EXPECT_EQ(found->email, "old@example.test");
    EXPECT_EQ(found->kind, AccountKind::Imap);

    auto missing = await(service_->load_account(*LocalId::from_row_id(424242)));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), core::protocol_error("Account no longer exists"));
}

TEST_F(RunTaskTest, FailedOpeningSuspendsTheRunByItsCode) {
    struct Case {
        core::ErrorCode code;
        contracts::migration::RunState state;
        bool retry;
    };
    using State = contracts::migration::RunState;
    const std::vector<Case> cases = {
        {core::ErrorCode::AuthRequired, State::AuthRequired, false},
        {core::ErrorCode::Auth, State::AuthRequired, false},
        {core::ErrorCode::Network, State::Waiting, true},
        {core::ErrorCode::Protocol, State::Waiting, true},
    };
    for (const auto& c : cases) {
        const std::string detail = "cannot open: " + std::string(contracts::ipc::code_name(c.code));
        SCOPED_TRACE(detail);
        // The destination is in the provider cache before the run task fails.
        auto cached = await(service_->provider_for(destination_->account()));
        ASSERT_TRUE(cached.has_value());
        const int destination_builds = factory_->builds(destination_->account());

        factory_->refuse(source_->account(), core::make_error(c.code, detail, false));
        const auto run = new_run();
        const auto sleeps = clock_->sleeps(kCheckPause);
        ensure_task(run);
        ASSERT_TRUE(wait_until([&] { return view(run).state == c.state; }));
        if (c.retry) {
            // The task keeps checking once a second until the retry time.
            ASSERT_TRUE(wait_until([&] { return clock_->sleeps(kCheckPause) > sleeps; }));
        } else {
            // Nothing is to be done until the user signs in again: the task ends.
            ASSERT_TRUE(wait_until([&] { return registry().empty(); }));
        }
        auto held = view(run);
        EXPECT_EQ(held.detail, detail);
        if (c.retry) {
            EXPECT_EQ(held.retry_at, clock_->now_seconds() + 30);
        } else {
            EXPECT_EQ(held.retry_at, std::nullopt);
        }
        EXPECT_EQ(held.retry_info, std::nullopt);

        // The suspension emptied the cache: the destination is opened anew.
        auto reopened = await(service_->provider_for(destination_->account()));
        ASSERT_TRUE(reopened.has_value());
        EXPECT_EQ(factory_->builds(destination_->account()), destination_builds + 1);

        factory_->accept(source_->account());
        cancel(run);
    }
}

TEST_F(RunTaskTest, ASignInRefusedDuringTheRunShowsOnThatAccount) {
    using contracts::model::AccountStatus;
    source_->add_message({"inbox"}, "From: a@example.test\r\nSubject: one\r\n\r\nbody\r\n");
    destination_->fail_next("import_message",
                            ProviderError::auth(contracts::provider::AuthKind::SignInRequired), 20);
    const auto status_of = [&](LocalId id) {
        auto found = await(service_->load_account(id));
        return found ? found->status : AccountStatus::error(found.error().message);
    };
    const auto run = new_run();
    ensure_task(run);
    ASSERT_TRUE(wait_until(
        [&] { return view(run).state == contracts::migration::RunState::AuthRequired; }));
    // The task has ended: nothing is done until the user signs in again.
    ASSERT_TRUE(wait_until([&] { return registry().empty(); }));
    EXPECT_EQ(status_of(destination_->account()), AccountStatus::auth_required());
    EXPECT_EQ(status_of(source_->account()), AccountStatus::connected());
    cancel(run);
}

TEST_F(RunTaskTest, EngineFailureHoldsTheRunThirtySeconds) {
    // The stored account is of kind Tarvexo, but the object its opening yields is not.
    auto impostor = std::make_shared<FakeAccount>(destination_->account(), AccountKind::Imap);
    factory_->add(impostor);
    const auto run = new_run();
    ensure_task(run);
    ASSERT_TRUE(
        wait_until([&] { return view(run).state == contracts::migration::RunState::Waiting; }));
    auto held = view(run);
    EXPECT_EQ(held.detail, "Migration destination must be Tarvexo Vadudozid");
    EXPECT_EQ(held.retry_at, clock_->now_seconds() + 30);
    EXPECT_EQ(held.retry_info, std::nullopt);
    EXPECT_EQ(impostor->copies(), 0u);
    cancel(run);
}

// A user's resume is a new attempt: both accounts are opened anew, so that nothing the provider
// objects of the attempt before remembered (a refused secret, a held service) outlives it, and
// the run goes on with no new password.
TEST_F(RunTaskTest, AResumeOpensTheAccountsAnew) {
    const auto refused =
        ProviderError::auth(contracts::provider::AuthKind::SignInRequired,
                            "Sign in required. The IMAP server answered: Authentication failed.");
    source_->add_message({"inbox"}, "Subject: one\r\n\r\nbody\r\n");
    source_->fail_next("migration_inventory", refused);
    const auto run = new_run();
    ensure_task(run);
    using State = contracts::migration::RunState;
    ASSERT_TRUE(wait_until([&] { return view(run).state == State::AuthRequired; }));
    ASSERT_TRUE(wait_until([&] { return registry().empty(); }));
    const auto detail = view(run).detail.value_or("");
    EXPECT_NE(detail.find(refused.message()), std::string::npos) << detail;
    const int source_builds = factory_->builds(source_->account());
    const int destination_builds = factory_->builds(destination_->account());

    auto resumed = await(migration_control(service_, run, "resume"));
    ASSERT_TRUE(resumed.has_value()) << resumed.error().message;
    ASSERT_TRUE(wait_until([&] { return view(run).state == State::Completed; }))
        << contracts::migration::state_name(view(run).state);
    EXPECT_EQ(view(run).counts.verified, 1u);
    EXPECT_EQ(factory_->builds(source_->account()), source_builds + 1);
    EXPECT_EQ(factory_->builds(destination_->account()), destination_builds + 1);
}

// A refused action changes nothing: a retry_now while the attempt runs leaves that attempt's
// accounts open, so that nothing opened next makes a second set of connections beside them.
TEST_F(RunTaskTest, ARefusedRetryKeepsTheRunningAttemptsAccounts) {
    ListingGate gate;
    gate.stop_in(*source_);
    const auto run = new_run();
    ensure_task(run);
    ASSERT_TRUE(wait_until([&] { return gate.reached(); }));
    for (const auto& account : {source_, destination_})
        ASSERT_TRUE(await(service_->provider_for(account->account())).has_value());
    const int source_builds = factory_->builds(source_->account());
    const int destination_builds = factory_->builds(destination_->account());

    auto refused = await(migration_control(service_, run, "retry_now"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(view(run).state, contracts::migration::RunState::Running);
    for (const auto& account : {source_, destination_}) {
        auto cached = await(service_->provider_for(account->account()));
        ASSERT_TRUE(cached.has_value());
    }
    EXPECT_EQ(factory_->builds(source_->account()), source_builds);
    EXPECT_EQ(factory_->builds(destination_->account()), destination_builds);
    gate.open();
    cancel(run);
}

TEST_F(RunTaskTest, OpeningPastItsDeadlineIsAbandoned) {
    service_.reset();
    // Short, yet long enough for an opening that does not wait on the server.
    deadline_ = std::chrono::seconds(2);
    start();
    source_->set_latency(std::chrono::seconds(20));
    const std::string timed_out =
        "Connection timed out. The saved account and migration are preserved. Try again.";

    // The run task's opening of the source gives up and the run waits 30 seconds.
    const auto run = new_run();
    ensure_task(run);
    ASSERT_TRUE(
        wait_until([&] { return view(run).state == contracts::migration::RunState::Waiting; }));
    auto held = view(run);
    EXPECT_EQ(held.detail, timed_out);
    EXPECT_EQ(held.retry_at, clock_->now_seconds() + 30);

    const auto begun = std::chrono::steady_clock::now();
    auto late = await(service_->open_provider(source_->account()));
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error(), core::protocol_error(timed_out));
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(10));

    // The abandoned openings left the account and the service usable.
    source_->set_latency(std::chrono::milliseconds(0));
    auto opened = await(service_->open_provider(source_->account()));
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    EXPECT_EQ(opened->get(), source_.get());
    auto cached = await(service_->provider_for(source_->account()));
    ASSERT_TRUE(cached.has_value());
    EXPECT_EQ(cached->get(), source_.get());
    cancel(run);
}

TEST_F(RunTaskTest, StatusShowsTheAttemptsActivityWhileTheRunRuns) {
    source_->add_message({"inbox"}, "Subject: one\r\n\r\nbody\r\n");
    ListingGate gate;
    gate.stop_in(*source_);
    const auto run = new_run();
    EXPECT_EQ(service_->activity(run), nullptr);
    ensure_task(run);
    ASSERT_TRUE(wait_until([&] { return gate.reached(); }));
    // The engine's part, played by the test: what the run's attempt was handed.
    auto activity = service_->activity(run);
    ASSERT_NE(activity, nullptr);
    using Kind = migration::engine::RunActivity::Kind;
    struct Step {
        const char* what;
        std::function<void()> act;
        std::optional<Activity> shown;
    };
    const std::vector<Step> steps = {
        {"nothing begun", [] {}, std::nullopt},
        {"checking begins", [&] { activity->begin(Kind::Checking, 12); },
         Activity{ActivityKind::Checking, 0, 12}},
        {"five found", [&] { activity->advance(5); }, Activity{ActivityKind::Checking, 5, 12}},
        {"a batch's read-back", [&] { activity->begin(Kind::Verifying, 50); },
         Activity{ActivityKind::Verifying, 0, 50}},
        {"one verified", [&] { activity->advance(); }, Activity{ActivityKind::Verifying, 1, 50}},
        {"the step ends", [&] { activity->end(); }, std::nullopt},
        {"an earlier run's copy found", [&] { activity->looked_at_earlier(true); },
         Activity{ActivityKind::Present, 1, 1}},
        {"one no longer there", [&] { activity->looked_at_earlier(false); },
         Activity{ActivityKind::Present, 1, 2}},
        {"a batch's read-back over it", [&] { activity->begin(Kind::Verifying, 2); },
         Activity{ActivityKind::Verifying, 0, 2}},
        {"the tally waits for the next copy", [&] { activity->end(); }, std::nullopt},
        {"the next copy", [&] { activity->looked_at_earlier(true); },
         Activity{ActivityKind::Present, 2, 3}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        EXPECT_EQ(status(run).activity, step.shown);
        EXPECT_EQ(listed_activity(run), step.shown);
    }
    activity->begin(Kind::Checking, 3);
    // The run's id as the page may write it.
    EXPECT_EQ(status("0" + run).activity, (Activity{ActivityKind::Checking, 0, 3}));

    // The items of a batch verified before the journal has them count in the status, over the
    // journal's counts of their kind.
    activity->count_from({contracts::migration::DataKind::Mail, 4, 1});
    activity->counted(true);
    auto counted = status(run);
    EXPECT_EQ(counted.counts.verified, 5u);
    EXPECT_EQ(counted.counts.already_present, 2u);
    EXPECT_EQ(counted.kinds.front().counts.verified, 5u);
    EXPECT_EQ(counted.counts.total, view(run).counts.total);

    // A run that is not running shows none, though its engine has not stopped yet.
    ASSERT_TRUE(await(service_->journal().control(run, "pause")).has_value());
    auto paused = status(run);
    EXPECT_EQ(paused.state, contracts::migration::RunState::Paused);
    EXPECT_EQ(paused.activity, std::nullopt);
    EXPECT_EQ(paused.counts, view(run).counts);
    EXPECT_EQ(paused.transfer, std::nullopt);
    ASSERT_TRUE(await(service_->journal().control(run, "resume")).has_value());
    // A running attempt shows its bytes, counted from its start.
    EXPECT_TRUE(status(run).transfer.has_value());
    EXPECT_EQ(status(run).activity, (Activity{ActivityKind::Checking, 0, 3}));

    // A step left unended dies with its attempt; the counts are the journal's alone.
    gate.open();
    ASSERT_TRUE(
        wait_until([&] { return view(run).state == contracts::migration::RunState::Completed; }));
    ASSERT_TRUE(wait_until([&] { return service_->activity(run) == nullptr; }));
    auto done = status(run);
    EXPECT_EQ(done.activity, std::nullopt);
    EXPECT_EQ(done.counts, view(run).counts);
    EXPECT_EQ(done.counts.verified, 1u);
}

}  // namespace
}  // namespace quillmere::app::testing
