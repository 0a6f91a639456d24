// The desktop steps of the core's start: stored jobs resumed page by page, and every account
// but Local Folders handed to the scheduler. The migration start does neither.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "jobs/job_support.hpp"
#include "quillmere/core/jobs/export_job.hpp"
#include "quillmere/core/lib/core.hpp"
#include "support/core_fixture.hpp"
#include "support/scheduler_fakes.hpp"

namespace quillmere::core::testing {
namespace {

using store::transfers::JobState;
using namespace std::chrono_literals;

constexpr std::string_view kUnreadableExport = R"({"ids":7,"dir":"/","completed":0})";

class DesktopStartTest : public CoreFixture {
  protected:
    store::Store open_profile() {
        auto store = store::Store::open(profile_);
        EXPECT_TRUE(store) << store.error().debug_text();
        return std::move(store).value();
    }

    // `count` stored jobs: the oldest and the newest are export jobs that qualify (and fail at
    // once on their options), every other one is finished.
    static void store_jobs(const store::Store& store, int count) {
        insert_job(
            store,
            {.kind = "ExportFile", .state = "queued", .options = std::string(kUnreadableExport)});
        {
            auto writer = store.writer();
            ASSERT_TRUE(writer);
            ASSERT_TRUE(writer->connection().execute(
                "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<?1) "
                "INSERT INTO jobs(kind,source_json,target_json,state,created_at,updated_at) "
                "SELECT '\"CopyMessages\"',?2,?2,'done',0,0 FROM n",
                std::int64_t{count - 2}, scope_json(1, {})));
        }
        insert_job(
            store,
            {.kind = "ExportFile", .state = "queued", .options = std::string(kUnreadableExport)});
    }

    static JobState wait_for_settled(const store::Store& store, std::int64_t id) {
        for (int i = 0; i < 3000; ++i) {
            const auto state = read_job(store, id).state;
            if (state != JobState::Queued && state != JobState::Running)
                return state;
            std::this_thread::sleep_for(10ms);
        }
        return read_job(store, id).state;
    }

    // Outlives the runtime's tasks: the scheduler may still spawn an actor after a test's body.
    FakeActors actors_{runtime_};
};

TEST_F(DesktopStartTest, StoredJobsAreResumedAcrossPagesOfFiveHundred) {
    for (int count : {499, 500, 501}) {
        SCOPED_TRACE(count);
        profile_ = root_ / fmt::format("profile-{}", count);
        {
            auto store = open_profile();
            store_jobs(store, count);
        }
        auto core = start_core(lib::CoreMode::desktop());
        ASSERT_TRUE(core) << core.error().message;
        auto ids = query_texts(core->store,
                               "SELECT CAST(id AS TEXT) FROM jobs WHERE kind='\"ExportFile\"'");
        ASSERT_EQ(ids.size(), 2u);
        // With 501 jobs the oldest stands alone on the second page.
        for (const auto& text : ids) {
            const auto id = std::stoll(text);
            EXPECT_EQ(wait_for_settled(core->store, id), JobState::Failed) << id;
            EXPECT_EQ(read_job(core->store, id).error, std::string(jobs::kInvalidExportJob));
        }
        EXPECT_EQ(
            query_texts(core->store, "SELECT CAST(count(*) AS TEXT) FROM jobs WHERE state='done'"),
            std::vector<std::string>{std::to_string(count - 2)});
    }
}

TEST_F(DesktopStartTest, AccountsButLocalFoldersAreHandedToTheScheduler) {
    LocalId imap = LocalId::from_row_id(1).value();
    {
        auto store = open_profile();
        imap = add_password_account(store, *keychain_, AccountKind::Imap, "ann@example.test");
        // The migration start on the same profile: nothing resumed, nothing scheduled.
        insert_job(
            store,
            {.kind = "ExportFile", .state = "queued", .options = std::string(kUnreadableExport)});
    }
    {
        auto migration = start_core(lib::CoreMode::migration());
        ASSERT_TRUE(migration) << migration.error().message;
        {
            std::lock_guard lock(migration->running_jobs->mutex);
            EXPECT_TRUE(migration->running_jobs->ids.empty());
        }
        auto slot = scheduler::slot_status(*migration->scheduler, imap);
        ASSERT_TRUE(slot);
        EXPECT_FALSE(*slot);
        EXPECT_EQ(query_texts(migration->store, "SELECT state FROM jobs"),
                  std::vector<std::string>{"queued"});
    }

    auto mode = lib::CoreMode::desktop();
    mode.sync_actor = actors_.spawner();
    auto core = start_core(std::move(mode));
    ASSERT_TRUE(core) << core.error().message;
    auto slot = scheduler::slot_status(*core->scheduler, imap);
    ASSERT_TRUE(slot);
    EXPECT_TRUE(*slot);
    auto local = scheduler::slot_status(*core->scheduler, core->local_account.id);
    ASSERT_TRUE(local);
    EXPECT_FALSE(*local);
    // The stored job was resumed by this start.
    const auto id = std::stoll(query_texts(core->store, "SELECT CAST(id AS TEXT) FROM jobs")[0]);
    EXPECT_EQ(wait_for_settled(core->store, id), JobState::Failed);
}

}  // namespace
}  // namespace quillmere::core::testing
