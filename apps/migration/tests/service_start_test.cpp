/*
 * Checks what a service start does to its profile directory: creating it, reopening it, refusing a
 * second holder and failing part-way. The tests start the service through the fixture, then look
 * at the directory, the journal and the lock file from outside. A profile has one holder at a
 * time, so a test that wants another successful start must first let go of the service or lock it
 * holds.
 */
#include <fstream>

#include "quillmere/os/file_lock.hpp"
#include "service_fixture.hpp"

namespace quillmere::app::testing {
namespace {

TEST_F(ServiceTest, StartCreatesAFreshProfile) {
    // Guards the premise: the fixture only picks the path, so the directories found below must
    // come from the start.
    ASSERT_FALSE(std::filesystem::exists(profile_.parent_path()));
    start();
    EXPECT_TRUE(std::filesystem::is_directory(profile_));
    EXPECT_TRUE(std::filesystem::exists(profile_ / "migration.lock"));
    EXPECT_TRUE(std::filesystem::exists(profile_ / "migration.db"));
    auto active = await(service_->journal().active_run_ids());
    ASSERT_TRUE(active.has_value()) << active.error().fmt();
    EXPECT_TRUE(active->empty());
    // The core is up: its account listing answers (Local Folders at least).
    auto accounts = await(core::lib::run_blocking(service_->core()));
    ASSERT_TRUE(accounts.has_value()) << accounts.error().message;
}

TEST_F(ServiceTest, StartKeepsWhatAnExistingProfileHolds) {
    start();
    auto run = await(service_->journal().create_run(unopened_plan()));
    ASSERT_TRUE(run.has_value()) << run.error().fmt();
    // Releases the profile; without it the second start would be refused as already running.
    service_.reset();

    start();
    auto active = await(service_->journal().active_run_ids());
    ASSERT_TRUE(active.has_value()) << active.error().fmt();
    // Exactly the one earlier run, under the same id, shows that the journal was reopened and not
    // recreated.
    EXPECT_EQ(*active, std::vector<std::string>{*run});
}

TEST_F(ServiceTest, SecondStartOnAHeldProfileIsRefused) {
    start();
    auto second = try_start();
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), core::protocol_error(service::kAlreadyRunning));
    EXPECT_FALSE(second.error().retryable);

    // The first instance is undisturbed: its journal and lock still work.
    auto run = await(service_->journal().create_run(unopened_plan()));
    EXPECT_TRUE(run.has_value());
    EXPECT_FALSE(os::FileLock::try_lock(profile_ / "migration.lock").has_value());
}

TEST_F(ServiceTest, JournalFailureReleasesTheLock) {
    // A directory where the journal file belongs cannot be opened as a database.
    std::filesystem::create_directories(profile_ / "migration.db");
    auto failed = try_start();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().code, core::ErrorCode::Protocol);
    EXPECT_EQ(failed.error().message,
              "Migration journal is unavailable: Could not commit or read local migration "
              "progress");
    EXPECT_FALSE(failed.error().retryable);
    {
        // The inner scope drops this probe lock before the start() below, which needs the lock
        // itself.
        auto lock = os::FileLock::try_lock(profile_ / "migration.lock");
        EXPECT_TRUE(lock.has_value()) << "the failed start kept the profile lock";
    }

    // Nothing else was left held either: with the obstacle gone the start succeeds.
    std::filesystem::remove(profile_ / "migration.db");
    start();
}

TEST_F(ServiceTest, ProfileThatCannotBeCreatedFailsTheStart) {
    std::filesystem::create_directories(root_);
    // The profile path runs through "data", so a plain file there blocks directory creation. The
    // temporary stream closes at the end of the statement, before the start.
    std::ofstream(root_ / "data") << "a file where a directory belongs";
    auto failed = try_start();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), core::protocol_error("Could not create migration profile"));
}

}  // namespace
}  // namespace quillmere::app::testing
