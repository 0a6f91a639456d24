#include "service_fixture.hpp"

namespace quillmere::app::testing {
namespace {

class RegistryTest : public ServiceTest {
  protected:
    void SetUp() override { start(); }

    // A run between two accounts that no test opens, held "waiting" an hour ahead, so its task
    // only checks the state and never reaches the providers.
    std::string waiting_run() {
        auto run = await(service_->journal().create_run(unopened_plan()));
        EXPECT_TRUE(run.has_value());
        suspend(*run, false);
        return *run;
    }
    void suspend(const std::string& run, bool auth_required) {
        std::optional<std::int64_t> retry_at;
        if (!auth_required)
            retry_at = wall_seconds() + 3600;
        auto done = await(
            service_->journal().suspend_run(run, auth_required, "held", retry_at, std::nullopt));
        ASSERT_TRUE(done.has_value()) << done.error().fmt();
    }
    void control(const std::string& run, const std::string& action) {
        auto done = await(service_->journal().control(run, action));
        ASSERT_TRUE(done.has_value()) << action << ": " << done.error().fmt();
    }
    std::string state(const std::string& run) {
        auto view = await(service_->journal().run_view(run));
        return view ? std::string(contracts::migration::state_name(view->state)) : "<unreadable>";
    }
    // Lets the scanner complete `scans` more passes.
    void let_scan(std::size_t scans) {
        const auto from = clock_->sleeps(kScanPause);
        ASSERT_TRUE(wait_until([&] { return clock_->sleeps(kScanPause) >= from + scans; }));
    }
};

TEST_F(RegistryTest, OneTaskPerRunWhateverTheIdText) {
    const auto run = waiting_run();
    ensure_task(run);
    ensure_task(run);
    ensure_task("0" + run);
    ensure_task("00" + run);

    auto tasks = registry();
    ASSERT_EQ(tasks.size(), 1u);
    ASSERT_TRUE(tasks.contains(run));
    EXPECT_EQ(tasks.at(run).serial(), 1u);
    EXPECT_FALSE(tasks.at(run).finished());

    // Texts that are no row id start nothing.
    for (std::string bad : {"", "0", "-1", "abc", "1.0", " 1", "99999999999999999999"}) {
        SCOPED_TRACE(bad);
        ensure_task(bad);
        EXPECT_EQ(registry().size(), 1u);
    }
}

TEST_F(RegistryTest, TaskThatEndedIsReplacedByANewOne) {
    const auto run = waiting_run();
    ensure_task(run);
    ASSERT_TRUE(has_live_task(run));

    // A paused run ends its task, which removes its own entry.
    control(run, "pause");
    ASSERT_TRUE(wait_until([&] { return registry().empty(); }));

    // Resumed, the run is "waiting" again (its retry time is ahead) and gets a second task.
    control(run, "resume");
    ASSERT_EQ(state(run), "waiting");
    ensure_task(run);
    auto tasks = registry();
    ASSERT_TRUE(tasks.contains(run));
    EXPECT_EQ(tasks.at(run).serial(), 2u);
    EXPECT_FALSE(tasks.at(run).finished());

    control(run, "cancel");
    ASSERT_TRUE(wait_until([&] { return registry().empty(); }));
}

TEST_F(RegistryTest, TaskForARunThatDoesNoWorkEndsAtOnce) {
    const auto run = waiting_run();
    control(run, "pause");
    ensure_task(run);
    ASSERT_TRUE(wait_until([&] { return registry().empty(); }));
    EXPECT_EQ(state(run), "paused");
}

TEST_F(RegistryTest, ScannerGivesAWaitingRunATaskAtOnce) {
    const auto run = waiting_run();
    runtime_.spawn(MigrationService::run_scanner(service_));
    // The scan comes before the first pause.
    ASSERT_TRUE(wait_until([&] { return clock_->sleeps(kScanPause) >= 1; }));
    EXPECT_TRUE(has_live_task(run));
    // Later scans find the live task and start no other.
    let_scan(3);
    EXPECT_EQ(registry().at(run).serial(), 1u);
}

// A run in each state that does no work, before the scanner's first pass.
class ScannerSkipTest : public RegistryTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(ScannerSkipTest, RunGetsNoTask) {
    const auto run = waiting_run();
    const std::string wanted = GetParam();
    if (wanted == "paused") {
        control(run, "pause");
    } else if (wanted == "auth_required") {
        suspend(run, true);
    } else {
        control(run, "cancel");
    }
    ASSERT_EQ(state(run), wanted);
    runtime_.spawn(MigrationService::run_scanner(service_));
    let_scan(3);
    EXPECT_TRUE(registry().empty());
    EXPECT_EQ(state(run), wanted);
}

INSTANTIATE_TEST_SUITE_P(HeldAndFinished, ScannerSkipTest,
                         ::testing::Values("paused", "auth_required", "cancelled"));

}  // namespace
}  // namespace quillmere::app::testing
