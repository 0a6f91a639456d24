/*
 * Checks how a stored job row is carried to its end by the job task, which stored rows are taken
 * up again at start, and what lets a held message transfer go on. The tests write a row, run it
 * and judge the outcome mainly from the row read back. A run is either driven to its end on the
 * test's own thread, with a substitute runner where needed, or handed to a worker and polled. Both
 * ways share the set of running ids in the core: an id is in it before its task runs and must be
 * gone afterwards.
 */
#include "quillmere/core/jobs/job_task.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "jobs/job_support.hpp"
#include "quillmere/contracts/json/codec.hpp"
#include "quillmere/core/jobs/job_rows.hpp"
#include "quillmere/store/messages/messages.hpp"
#include "quillmere/store/transfers.hpp"
#include "quillmere/sync/actor/sync_status.hpp"
#include "support/core_fixture.hpp"
#include "support/stored_messages.hpp"

namespace quillmere::core::testing {
namespace {

using store::transfers::Job;
using store::transfers::JobKind;
using store::transfers::JobState;
using namespace std::chrono_literals;

// The lock ends with the call, so the answer is a snapshot: a worker may enter or leave the set
// right after it. Tests call this from inside a runner as well as after a run.
bool running(const lib::Core& core, std::int64_t id) {
    std::lock_guard lock(core.running_jobs->mutex);
    return core.running_jobs->ids.contains(id);
}

LocalId id_of(std::int64_t id) {
    return LocalId::from_row_id(id).value();
}

// Offers two ways to run a job: `run_task` blocks until the task has ended, while `settle` polls
// for a job started with `start_job_worker`. The core comes from the started fixture, so the rows
// that one test writes in a loop all stay in the same store.
class JobTaskTest : public StartedCoreFixture {
  protected:
    const store::Store& store() const { return core_->store; }

    // Runs the task as start_job_worker would, the id entered first.
    void run_task(std::int64_t id, jobs::JobRunner runner = {}) {
        {
            // The inner block frees the mutex before the task starts. Runners look at the set
            // through `running()`, which takes the same mutex.
            std::lock_guard lock(core_->running_jobs->mutex);
            core_->running_jobs->ids.insert(id);
        }
        // An empty `runner` leaves the choice to the task, which then goes by the kind in the row.
        // Since this blocks until the task ends, a runner may capture the test's locals by
        // reference.
        runtime_.block_on(jobs::run_job_task(id_of(id), *core_, std::move(runner)));
        // Checked after each run, so the tests with a throwing runner or a deleted row also prove
        // that the id is given back. An id left behind would keep the job from being started
        // again.
        EXPECT_FALSE(running(*core_, id));
    }

    // Waits (on a generous bound) until the job's row leaves the given states.
    Job settle(std::int64_t id) {
        // 3000 rounds of 10 ms give about 30 seconds, plus the time of the reads.
        for (int i = 0; i < 3000; ++i) {
            Job job = read_job(store(), id);
            // The row alone is not enough: a worker can have written the end state and still hold
            // its id. Waiting for both means the job can be started again as soon as this returns.
            // Paused counts as settled too.
            if (job.state != JobState::Queued && job.state != JobState::Running &&
                !running(*core_, id))
                return job;
            std::this_thread::sleep_for(10ms);
        }
        // Records the failure without leaving the test; the caller still gets the row as it stands
        // and its own checks show the state it was stuck in.
        ADD_FAILURE() << "job " << id << " did not settle";
        return read_job(store(), id);
    }
};

TEST_F(JobTaskTest, KindsWithoutARunnerEndFailedWithTheirText) {
    for (const char* kind :
         {"CopyFolder", "MoveFolder", "CopyContacts", "MoveContacts", "Migrate"}) {
        SCOPED_TRACE(kind);
        // Starts at 1 of 4 rather than at zero, so that a task which reset the counts while
        // failing the job would be noticed.
        const auto id =
            insert_job(store(), {.kind = kind, .state = "queued", .total = 4, .done = 1});
        run_task(id);
        const auto job = read_job(store(), id);
        EXPECT_EQ(job.state, JobState::Failed);
        EXPECT_EQ(job.error, "Not supported: Transfer engine is implemented in Phase 1");
        EXPECT_EQ(job.total, 4u);  // counts as they were
        EXPECT_EQ(job.done, 1u);
    }
}

// The row keeps the default options `{}`, which hold no transfer plan. Just the failed state and
// some error text are required here; the wording is left open.
TEST_F(JobTaskTest, CalendarTransfersWithoutAPlanFail) {
    for (const char* kind : {"CopyEvents", "MoveEvents"}) {
        SCOPED_TRACE(kind);
        const auto id = insert_job(store(), {.kind = kind, .state = "queued"});
        run_task(id);
        const auto job = read_job(store(), id);
        EXPECT_EQ(job.state, JobState::Failed);
        EXPECT_TRUE(job.error && !job.error->empty());
    }
}

TEST_F(JobTaskTest, FileJobsThatArePausedDoneOrCancelledAreLeftAlone) {
    for (const char* state : {"paused", "done", "cancelled"}) {
        SCOPED_TRACE(state);
        // The stored text is the evidence that nothing ran: with the same options, the failed job
        // further down loses its text when it runs. With an empty `ids` list there is nothing to
        // export, so a run would need no stored messages.
        const auto id = insert_job(store(), {.kind = "ExportFile",
                                             .state = state,
                                             .options = R"({"ids":[],"dir":"/","completed":0})",
                                             .total = 2,
                                             .error = "kept"});
        run_task(id);
        const auto job = read_job(store(), id);
        EXPECT_EQ(job.error, "kept");
        EXPECT_EQ(job.total, 2u);
    }
    // A failed one is set running and run again.
    const auto failed = insert_job(store(), {.kind = "ExportFile",
                                             .state = "failed",
                                             .options = R"({"ids":[],"dir":"/","completed":0})",
                                             .error = "earlier"});
    run_task(failed);
    const auto job = read_job(store(), failed);
    EXPECT_EQ(job.state, JobState::Done);
    EXPECT_FALSE(job.error);
}

// The failure of a runner may be written only over a job that is still running. If someone
// cancelled, paused or finished it during the run, that state and its text win, and the counts
// stay as they were in either case.
TEST_F(JobTaskTest, AFailedRunIsRecordedUnlessTheJobWasSettledMeanwhile) {
    struct Case {
        const char* meanwhile;  // the state written while the run went on, or none
        JobState after;
        std::optional<std::string> error;
    };
    // In the first case the row is still running when the runner fails, so it becomes Failed with
    // the runner's own text. In the other three the row already has its new state and "cancel
    // text", and "runner failed" must not appear.
    const std::vector<Case> cases = {
        {nullptr, JobState::Failed, "runner failed"},
        {"cancelled", JobState::Cancelled, "cancel text"},
        {"paused", JobState::Paused, "cancel text"},
        {"done", JobState::Done, "cancel text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.meanwhile ? c.meanwhile : "none");
        const auto id = insert_job(store(), {.kind = "CopyFolder", .total = 3, .done = 2});
        // The lambda is a coroutine, so its captures live in the closure and not in the coroutine
        // frame. The reference to `c` holds because `run_task` returns only when the task has
        // ended, within the same loop round.
        auto runner = [&](LocalId job,
                          lib::Core core) -> runtime::Task<std::expected<void, CoreError>> {
            if (c.meanwhile) {
                set_job_state(core.store, job.value(), c.meanwhile);
                // `set_job_state` has given up its own writer by now, and this one ends with the
                // block, before the error is returned. The task therefore finds no writer held by
                // the runner when it records the outcome.
                auto writer = core.store.writer();
                EXPECT_TRUE(writer->connection().execute(
                    "UPDATE jobs SET error='cancel text' WHERE id=?1", job.value()));
            }
            co_return std::unexpected(protocol_error("runner failed"));
        };
        run_task(id, runner);
        const auto job = read_job(store(), id);
        EXPECT_EQ(job.state, c.after);
        EXPECT_EQ(job.error, c.error);
        EXPECT_EQ(job.total, 3u);
        EXPECT_EQ(job.done, 2u);
    }
}

// The task looks at the row again after a successful run and starts over if it finds it queued.
// Without that, a job queued while its id is still in the running set would be left waiting, as no
// second task is started for such an id.
TEST_F(JobTaskTest, AJobQueuedAgainDuringItsRunIsRunAgain) {
    const auto id = insert_job(store(), {.kind = "CopyFolder"});
    int runs = 0;
    auto runner = [&](LocalId job,
                      lib::Core core) -> runtime::Task<std::expected<void, CoreError>> {
        ++runs;
        // Holds in both rounds: the id stays in the set between the first run and the second.
        EXPECT_TRUE(running(core, job.value()));
        // Run 1 writes "queued", which brings the runner back; run 2 writes "done", which ends the
        // loop. Writing "queued" each time would keep the task going round.
        set_job_state(core.store, job.value(), runs == 1 ? "queued" : "done");
        co_return std::expected<void, CoreError>{};
    };
    run_task(id, runner);
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(read_job(store(), id).state, JobState::Done);
}

TEST_F(JobTaskTest, ARunnerThatThrowsLeavesTheJobFreeToStartAgain) {
    const auto id = insert_job(store(), {.kind = "CopyFolder", .state = "running"});
    // The `co_return` after the throw is not reached, but it makes the lambda a coroutine. The
    // exception is thus raised in the coroutine's body and passes through its task, instead of
    // leaving the plain call that creates it.
    auto runner = [](LocalId, lib::Core) -> runtime::Task<std::expected<void, CoreError>> {
        throw std::runtime_error("runner fault");
        co_return std::expected<void, CoreError>{};
    };
    run_task(id, runner);  // checks the id has left the running set
    // The exception writes nothing to the row, so it still says Running although no task has it.
    // Only the running set tells such a job from one at work.
    EXPECT_EQ(read_job(store(), id).state, JobState::Running);

    // And the job starts again: it now ends as its kind does.
    jobs::start_job_worker(*core_, id_of(id));
    // No runner is passed this time, so CopyFolder meets the same end as in the test of kinds
    // without a runner.
    EXPECT_EQ(settle(id).state, JobState::Failed);
}

// The task has to cope with an id whose row is gone: it ends, gives back the id and does not bring
// the row back.
TEST_F(JobTaskTest, ADeletedJobRowEndsTheTask) {
    const auto id = insert_job(store(), {.kind = "ExportFile"});
    {
        // The block drops the writer before the task runs and needs the store itself.
        auto writer = store().writer();
        ASSERT_TRUE(writer->connection().execute("DELETE FROM jobs WHERE id=?1", id));
    }
    run_task(id);
    auto missing = store::transfers::get_job(store(), id);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), store::StoreErrorKind::NotFound);
}

TEST_F(JobTaskTest, FileJobsRunOneAfterTheOtherAndOneTaskPerId) {
    const std::string options = R"({"ids":[],"dir":"/","completed":0})";
    const auto first =
        insert_job(store(), {.kind = "ExportFile", .state = "queued", .options = options});
    const auto second = insert_job(store(), {.kind = "ImportFile",
                                             .state = "queued",
                                             .options = R"({"files":[]})",
                                             .account_id = core_->local_account.id.value(),
                                             .folder_ids = {1}});
    // Held by the test: both jobs wait for it, neither is set running.
    auto permit = core_->file_job_permit->try_acquire();
    // While the test holds this permit, a file job can only queue for it, which makes the waiting
    // visible in `queued()` and in the rows.
    ASSERT_TRUE(permit);
    jobs::start_job_worker(*core_, id_of(first));
    jobs::start_job_worker(*core_, id_of(first));  // already running: no second task
    jobs::start_job_worker(*core_, id_of(second));
    for (int i = 0; i < 3000 && core_->file_job_permit->queued() < 2; ++i)
        std::this_thread::sleep_for(1ms);
    // A second task for `first` might reach the queue later than the two expected ones. The extra
    // wait gives it time to show up as a third, so the count of 2 below means something.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(core_->file_job_permit->queued(), 2u);
    EXPECT_EQ(read_job(store(), first).state, JobState::Queued);
    EXPECT_EQ(read_job(store(), second).state, JobState::Queued);
    // Assigning an error destroys the permit held in the variable, and that is what lets the first
    // waiting job go on. Which error is assigned does not matter.
    permit = std::unexpected(runtime::TryAcquireError::NoPermits);  // released

    EXPECT_EQ(settle(first).state, JobState::Done);
    const auto imported = settle(second);
    // Folder 1 is no folder of this profile's Local Folders: the import stops on it.
    EXPECT_NE(imported.state, JobState::Running);
}

TEST(ResumeRule, StoredJobsThatGoOnAtStart) {
    struct Case {
        JobState state;
        JobKind kind;
        bool error;
        std::uint32_t total, done, failed, skipped;
        bool resumed;
    };
    using enum JobKind;
    using S = JobState;
    // Queued and running jobs go on for messages, events and files, but not for kinds without a
    // runner. A paused message or event job goes on only if it has an error text, that is, if it
    // was held. A cancelled event job goes on whatever its counts; a cancelled message job only
    // while done, failed and skipped add up to less than the total: 4+3+3 of 10 stops, 4+3+2 goes
    // on. Failed and done jobs stay as they are.
    const std::vector<Case> cases = {
        {S::Queued, CopyMessages, false, 0, 0, 0, 0, true},
        {S::Running, MoveMessages, false, 0, 0, 0, 0, true},
        {S::Queued, CopyEvents, false, 0, 0, 0, 0, true},
        {S::Running, MoveEvents, true, 0, 0, 0, 0, true},
        {S::Queued, ImportFile, false, 0, 0, 0, 0, true},
        {S::Running, ExportFile, false, 0, 0, 0, 0, true},
        {S::Queued, CopyFolder, false, 0, 0, 0, 0, false},
        {S::Running, MoveFolder, false, 0, 0, 0, 0, false},
        {S::Queued, CopyContacts, false, 0, 0, 0, 0, false},
        {S::Queued, MoveContacts, false, 0, 0, 0, 0, false},
        {S::Running, Migrate, false, 0, 0, 0, 0, false},
        {S::Paused, CopyMessages, true, 5, 1, 0, 0, true},
        {S::Paused, CopyMessages, false, 5, 1, 0, 0, false},
        {S::Paused, MoveEvents, true, 0, 0, 0, 0, true},
        {S::Paused, CopyEvents, false, 0, 0, 0, 0, false},
        {S::Paused, ExportFile, true, 0, 0, 0, 0, false},
        {S::Paused, ImportFile, true, 0, 0, 0, 0, false},
        {S::Cancelled, MoveEvents, false, 10, 10, 0, 0, true},
        {S::Cancelled, CopyEvents, true, 0, 0, 0, 0, true},
        {S::Cancelled, MoveMessages, false, 10, 4, 3, 3, false},
        {S::Cancelled, MoveMessages, false, 10, 4, 3, 2, true},
        {S::Cancelled, CopyMessages, false, 10, 0xFFFFFFFF, 10, 0, true},  // the sum wraps to 9
        {S::Cancelled, ExportFile, false, 10, 0, 0, 0, false},
        {S::Cancelled, CopyFolder, false, 10, 0, 0, 0, false},
        {S::Failed, CopyMessages, true, 10, 0, 0, 0, false},
        {S::Failed, ExportFile, true, 0, 0, 0, 0, false},
        {S::Done, MoveEvents, false, 0, 0, 0, 0, false},
        {S::Done, CopyMessages, false, 10, 0, 0, 0, false},
    };
    for (const auto& c : cases) {
        const store::records::Scope scope{.account_id = id_of(1),
                                          .folder_ids = {},
                                          .calendar_ids = {},
                                          .addressbook_ids = {},
                                          .recursive = false};
        // The rule is given a job built in memory, so no store or core is needed. Only the
        // presence of an error varies between rows, not its text.
        const Job job{.id = id_of(1),
                      .kind = c.kind,
                      .source = scope,
                      .target = scope,
                      .options = {},
                      .state = c.state,
                      .created_at = {},
                      .updated_at = {},
                      .total = c.total,
                      .done = c.done,
                      .failed = c.failed,
                      .skipped = c.skipped,
                      .error = c.error ? std::optional<std::string>("held") : std::nullopt};
        EXPECT_EQ(jobs::should_resume(job), c.resumed)
            << static_cast<int>(c.state) << " " << static_cast<int>(c.kind) << " " << c.error << " "
            << c.total << "/" << c.done << "/" << c.failed << "/" << c.skipped;
    }
}

}  // namespace
}  // namespace quillmere::core::testing

namespace quillmere::core::testing {
namespace {

// A copy between two folders of Local Folders, whose session is always there: only the held
// state and the status messages decide when it runs.
class MessageTransferTest : public JobTaskTest {
  protected:
    // Writes all that a held copy of one message needs: the message, the target folder, a plan as
    // the job's options, the job row and its one item. The parts must agree: the plan names the
    // folder by the `remote_id` inserted here, and the total of 1 matches the single source and
    // the single item.
    std::int64_t held_copy() {
        const LocalId local = core_->local_account.id;
        const LocalId message = store_message(store(), local, "held-message");
        // The lambda keeps the writer local to it, so it is released before `insert_job` asks for
        // one of its own.
        const std::int64_t dest = [&] {
            auto writer = store().writer();
            EXPECT_TRUE(writer->connection().execute(
                "INSERT INTO folders(account_id,name,full_path,remote_id) "
                "VALUES(?1,'Dest','Dest','Dest')",
                local.value()));
            return writer->connection()
                .query_one<std::int64_t>("SELECT id FROM folders WHERE remote_id='Dest'")
                .value();
        }();
        // The source in the plan is filled from the message as stored, so its remote reference,
        // folder and size match the row.
        auto stored = store::messages::query_messages(store(), message.value());
        EXPECT_TRUE(stored && stored->remote);
        store::records::TransferPlan plan{
            .version = 1,
            .target = contracts::identity::RemoteRef{local, "Dest", std::nullopt},
            .sources = {store::records::TransferSource{
                .subject = "",
                .id = message,
                .remote = *stored->remote,
                .folder_id = stored->folder_id,
                .size = stored->size,
                .cached = std::nullopt,
                .meta = {},
                .importance = store::records::Importance::Normal,
                .categories = {},
                .followup_due = std::nullopt,
                .followup_done = false,
            }},
        };
        // Paused together with an error text is what marks a job as held;
        // `APauseWithoutTextEndsTheRunAtOnce` takes the text away to get the other kind of pause.
        const auto id = insert_job(store(), {.kind = "CopyMessages",
                                             .state = "paused",
                                             .options = contracts::json::to_json(plan),
                                             .account_id = local.value(),
                                             .folder_ids = {dest},
                                             .total = 1,
                                             .error = "The account is temporarily unavailable."});
        auto writer = store().writer();
        EXPECT_TRUE(writer->connection().execute(
            "INSERT INTO job_items(job_id,seq,kind,local_id) VALUES(?1,0,'message',?2)", id,
            message.value()));
        dest_ = dest;
        return id;
    }

    // Sends a status for the account that the held job copies from and to, on the scheduler's
    // event channel, without touching the job row.
    void announce(const std::string& status) {
        core_->scheduler->events().send(sync::actor::plain_status(core_->local_account.id, status));
    }

    // Row id of the target folder, set by `held_copy`; the test counts the copied messages with
    // it.
    std::int64_t dest_ = 0;
};

TEST_F(MessageTransferTest, AHeldJobIsResumedOnlyByAnIdleStatusOfItsAccount) {
    const auto id = held_copy();
    // The run blocks for as long as the job is held, so it gets a thread of its own while the test
    // sends the statuses.
    auto transfer = std::async(std::launch::async, [&] {
        return runtime_.block_on(
            transfers::run_message_transfer(id_of(id), *core_, std::chrono::milliseconds(20)));
    });
    // Connected sessions and other statuses leave it held.
    for (const char* status : {"syncing", "connecting", "error"}) {
        // Five rounds for each of three statuses, 10 ms apart, keep the job under watch for at
        // least 150 ms, so a wrong resume has time to happen.
        for (int i = 0; i < 5; ++i) {
            announce(status);
            std::this_thread::sleep_for(10ms);
        }
    }
    // A wait of 0 ms only asks whether the run has ended; a timeout means that it is still
    // waiting.
    EXPECT_EQ(transfer.wait_for(0ms), std::future_status::timeout);
    const auto held = read_job(store(), id);
    EXPECT_EQ(held.state, JobState::Paused);
    EXPECT_TRUE(held.error);

    // "idle" of one of its accounts resumes it; the engine then copies the message.
    while (transfer.wait_for(10ms) == std::future_status::timeout)
        announce("idle");
    auto ran = transfer.get();
    ASSERT_TRUE(ran) << ran.error().message;
    const auto done = read_job(store(), id);
    EXPECT_EQ(done.state, JobState::Done);
    EXPECT_FALSE(done.error);
    // The count is cast because `query_texts` reads its column as text. Exactly one message in the
    // target also rules out a second copy, although "idle" may have been sent several times.
    EXPECT_EQ(query_texts(store(), fmt::format("SELECT CAST(count(*) AS TEXT) FROM messages WHERE "
                                               "folder_id={}",
                                               dest_)),
              std::vector<std::string>{"1"});
}

// A pause without text is not a held one, so there is nothing to wait for. No status is sent here:
// the run has to return by itself, report success and leave the job paused.
TEST_F(MessageTransferTest, APauseWithoutTextEndsTheRunAtOnce) {
    const auto id = held_copy();
    {
        auto writer = store().writer();
        ASSERT_TRUE(writer->connection().execute("UPDATE jobs SET error=NULL WHERE id=?1", id));
    }
    auto ran = runtime_.block_on(transfers::run_message_transfer(id_of(id), *core_));
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(read_job(store(), id).state, JobState::Paused);
}

}  // namespace
}  // namespace quillmere::core::testing
