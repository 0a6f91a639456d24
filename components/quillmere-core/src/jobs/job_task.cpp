/*
 * Runs stored jobs in the background, from claiming an id to recording a failure. start_job_worker
 * puts the id in the shared running set and spawns run_job_task, which calls the runner and
 * repeats while the row turns out to be Queued again; resume_stored_jobs does this for the rows
 * should_resume picks. run_job chooses the calendar, message or file path by job kind. The running
 * set keeps two tasks from working on one job, so an id is inserted before its task starts and
 * erased after each pass. Message transfers loop until settled, waiting for account statuses or a
 * poll timeout between attempts.
 */
#include "quillmere/core/jobs/job_task.hpp"

#include "jobs/calendar_binding.hpp"
#include "quillmere/core/google_oauth/session_selection.hpp"
#include "quillmere/core/jobs/export_job.hpp"
#include "quillmere/core/jobs/import_job.hpp"
#include "quillmere/core/jobs/job_rows.hpp"
#include "quillmere/core/lib/core.hpp"
#include "quillmere/runtime/timeout.hpp"
#include "quillmere/transfer/lib.hpp"

namespace quillmere::core::jobs {

namespace {

using Result = std::expected<void, CoreError>;
using store::transfers::JobKind;

// Takes the id out of the running set when the run ends, whichever way it ends.
class RunningIdGuard {
  public:
    // Takes over a claim already made: the id must be in the set before the guard is built, since
    // the constructor does not insert it.
    RunningIdGuard(std::shared_ptr<lib::RunningJobs> set, LocalId id)
        : set_(std::move(set)), id_(id) {}
    // A copy would erase the id twice, and the second erase could drop a claim another task had
    // made in between.
    RunningIdGuard(const RunningIdGuard&) = delete;
    RunningIdGuard& operator=(const RunningIdGuard&) = delete;
    ~RunningIdGuard() {
        std::lock_guard lock(set_->mutex);
        set_->ids.erase(id_.value());
    }

  private:
    // Shared ownership keeps the set and its mutex alive until the destructor has run.
    std::shared_ptr<lib::RunningJobs> set_;
    LocalId id_;
};

// True when newly inserted.
bool insert_running(lib::RunningJobs& set, LocalId id) {
    // Lookup and insertion happen under one lock, so of two simultaneous starts for an id just one
    // gets true.
    std::lock_guard lock(set.mutex);
    return set.ids.insert(id.value()).second;
}

CoreError refused_kind() {
    return from_provider(contracts::provider::ProviderError::unsupported(kRefusedKindFeature));
}

// Uses only the id of the row it is given. Waiting for the permit can take long, and the job may
// be paused or cancelled meanwhile, so the row is loaded again afterwards. The permit stays in the
// coroutine frame until the import or export returns.
runtime::Task<Result> run_file_job(store::transfers::Job first, lib::Core core) {
    auto permit = co_await core.file_job_permit->acquire();
    if (!permit)
        co_return std::unexpected(protocol_error(kFileJobQueueStopped));
    auto job = co_await load_job_row(core.blocking(), core.store, first.id);
    if (!job)
        co_return std::unexpected(std::move(job.error()));
    // Ends as a success so that run_job_task records no failure over the stored state. Failed is
    // not listed: a failed job that is started again goes on to run.
    if (job->state == JobState::Paused || job->state == JobState::Done ||
        job->state == JobState::Cancelled)
        co_return Result{};
    const JobCounts counts{job->total, job->done, job->failed, job->skipped};
    auto marked = co_await mark_job_running(core.blocking(), core.store, job->id, counts);
    if (!marked)
        co_return std::unexpected(std::move(marked.error()));
    switch (job->kind) {
        case JobKind::ImportFile:
            co_return co_await run_import_job(std::move(*job), std::move(core));
        case JobKind::ExportFile:
            co_return co_await run_export_job(std::move(*job), std::move(core));
        default:
            co_return std::unexpected(refused_kind());
    }
}

}  // namespace

// Calendar and message runners receive just the id, while the file path also takes the loaded row.
// Any kind without a case lands in run_file_job, which refuses what it does not know.
runtime::Task<Result> run_job(LocalId job_id, lib::Core core) {
    auto job = co_await load_job_row(core.blocking(), core.store, job_id);
    if (!job)
        co_return std::unexpected(std::move(job.error()));
    switch (job->kind) {
        case JobKind::CopyEvents:
        case JobKind::MoveEvents:
            co_return co_await run_calendar_job(std::move(core), job_id);
        case JobKind::CopyMessages:
        case JobKind::MoveMessages:
            co_return co_await transfers::run_message_transfer(job_id, std::move(core));
        default:
            co_return co_await run_file_job(std::move(*job), std::move(core));
    }
}

// Expects job_id to be in the running set already, as start_job_worker leaves it. Core is taken by
// value because the spawned task outlives the call that started it. An empty runner means run_job.
runtime::Task<void> run_job_task(LocalId job_id, lib::Core core, JobRunner runner) {
    if (!runner)
        runner = [](LocalId id, lib::Core c) { return run_job(id, std::move(c)); };
    for (;;) {
        {
            // The inner scope gives the id back before the queue check below, and that order
            // matters. A start that came during the run was refused, but its Queued row is seen by
            // the check; a later one can claim the id itself. Checking first would leave a gap in
            // which a queued job gets no task.
            RunningIdGuard running(core.running_jobs, job_id);
            std::optional<Result> ran;
            try {
                ran = co_await runner(job_id, core);
            } catch (const std::exception&) {
                // A fault inside a runner ends this task; the row stays as the runner left it
                // and the job may be started again.
                co_return;
            }
            if (!*ran) {
                // Dropped on failure: the row then keeps whatever the runner wrote.
                (void)co_await record_failure(core.blocking(), core.store, job_id,
                                              ran->error().message);
            }
        }
        // A failed read ends the task just as a row that is not Queued does.
        auto queued = co_await job_is_queued(core.blocking(), core.store, job_id);
        if (!queued || !*queued)
            co_return;
        // Queued again while it ran: run it once more unless another task took it meanwhile.
        if (!insert_running(*core.running_jobs, job_id))
            co_return;
    }
}

// Does nothing if the id is already claimed; the running task picks up a Queued row after its
// current pass.
void start_job_worker(const lib::Core& core, LocalId job_id) {
    if (!insert_running(*core.running_jobs, job_id))
        return;
    core.runtime->spawn(run_job_task(job_id, core));
}

bool should_resume(const store::transfers::Job& job) {
    const bool messages = job.kind == JobKind::CopyMessages || job.kind == JobKind::MoveMessages;
    const bool events = job.kind == JobKind::CopyEvents || job.kind == JobKind::MoveEvents;
    const bool files = job.kind == JobKind::ImportFile || job.kind == JobKind::ExportFile;
    switch (job.state) {
        case JobState::Queued:
        case JobState::Running:
            return messages || events || files;
        // A pause with an error is a hold, which run_message_transfer can lift, while a pause
        // without one stays. File jobs are left out because run_file_job returns at once on a
        // paused row.
        case JobState::Paused:
            return (messages || events) && job.error.has_value();
        case JobState::Cancelled: {
            // The sum wraps as the 32-bit counters do.
            const std::uint32_t settled = job.done + job.failed + job.skipped;
            // A cancelled message job still gets a worker while items are unsettled. With a total
            // of 10 and 4 done, 1 failed and 2 skipped, 7 < 10 resumes it; at 10 it is left alone.
            // Cancelled event jobs resume whatever their counts.
            return events || (messages && settled < job.total);
        }
        case JobState::Failed:
        case JobState::Done:
            return false;
    }
    return false;
}

// If a later page fails, the error is returned but workers started from earlier pages keep
// running. Rows already being worked on are skipped by start_job_worker.
runtime::Task<std::expected<void, CoreError>> resume_stored_jobs(const lib::Core& core) {
    std::uint32_t offset = 0;
    for (;;) {
        auto page_step = [store = core.store, offset] {
            return store::transfers::list_jobs(store, offset, store::transfers::kMaxJobPage);
        };
        auto page = co_await lib::store_call(core.blocking(), std::move(page_step),
                                             lib::kStorageWorkerStopped);
        if (!page)
            co_return std::unexpected(std::move(page.error()));
        for (const auto& job : *page)
            if (should_resume(job))
                start_job_worker(core, job.id);
        // A short page is the last one. When the number of rows is an exact multiple of the page
        // size, one more, empty page ends the loop.
        if (page->size() < store::transfers::kMaxJobPage)
            co_return Result{};
        offset += static_cast<std::uint32_t>(page->size());
    }
}

}  // namespace quillmere::core::jobs

namespace quillmere::core::transfers {

namespace {

using Result = std::expected<void, CoreError>;
using contracts::identity::LocalId;
using jobs::JobState;

// Tries the provider cause, then the store cause; an error with neither is reported as a stopped
// worker.
CoreError transfer_error(const transfer::TransferError& error) {
    if (const auto* provider = error.provider())
        return from_provider(*provider);
    if (const auto* store = error.store())
        return lib::store_error_to_core_error(*store);
    return protocol_error(kTransferWorkerStopped);
}

// The error separates a hold from a plain pause, by the same test should_resume applies.
bool is_held(const store::transfers::Job& job) {
    return job.state == JobState::Paused && job.error.has_value();
}

}  // namespace

// Each pass reads the row afresh, then either runs the plan or waits. It returns once
// finish_transfer reports the job settled, or on the first error.
runtime::Task<Result> run_message_transfer(LocalId job_id, lib::Core core,
                                           std::chrono::milliseconds poll) {
    // Subscribed before the first row is read, so a status sent during that read is not missed.
    auto events = core.scheduler->events().subscribe();
    // Remembers that either account has reported idle since the last run. Only a held job needs
    // it; an active one runs without waiting.
    bool idle = false;
    transfer::TransferContext ctx{core.store, &core.blocking(), transfer::steady_clock(), nullptr};
    for (;;) {
        auto job = co_await jobs::load_job_row(core.blocking(), core.store, job_id);
        if (!job)
            co_return std::unexpected(std::move(job.error()));
        const LocalId source_id = job->source.account_id;
        const LocalId target_id = job->target.account_id;

        bool go = false;
        if (!is_held(*job)) {
            auto settled = co_await transfer::lib::finish_transfer(ctx, job_id.value());
            if (!settled)
                co_return std::unexpected(transfer_error(settled.error()));
            if (*settled)
                co_return Result{};
            go = jobs::job_is_active(job->state);
        } else {
            go = idle;
        }

        if (go) {
            auto source = google_oauth::clone_session_if_current(core, source_id);
            if (!source)
                co_return std::unexpected(std::move(source.error()));
            auto target = google_oauth::clone_session_if_current(core, target_id);
            if (!target)
                co_return std::unexpected(std::move(target.error()));
            // If either session is absent, the job is not failed: control drops to the wait below
            // and the next pass tries again.
            if (*source && *target) {
                {
                    auto permit = co_await core.transfer_permit->acquire();
                    if (!permit)
                        co_return std::unexpected(protocol_error(kTransferQueueStopped));
                    // The row may have changed while this task waited for the permit, so the hold
                    // is judged on a new read. A job that became held meanwhile, with no idle
                    // status seen, is not put back to Queued.
                    auto again = co_await jobs::load_job_row(core.blocking(), core.store, job_id);
                    if (!again)
                        co_return std::unexpected(std::move(again.error()));
                    if (is_held(*again) && idle) {
                        auto resumed =
                            co_await jobs::resume_held_job(core.blocking(), core.store, job_id);
                        if (!resumed)
                            co_return std::unexpected(std::move(resumed.error()));
                    }
                    auto ran = co_await transfer::lib::run_transfer_plan(
                        ctx, job_id.value(), std::move(**source), std::move(**target));
                    if (!ran)
                        co_return std::unexpected(transfer_error(ran.error()));
                }
                idle = false;
                // Statuses from before or during the run must not resume a job held after it.
                for (auto pending = events.try_recv(); pending; pending = events.try_recv()) {
                    // Other receive errors are skipped and draining goes on. Closed must break, as
                    // a closed channel could keep returning it without end.
                    if (!*pending && pending->error().kind == runtime::BroadcastError::Kind::Closed)
                        break;
                }
                // Goes straight to the next pass, so finish_transfer looks at the outcome without
                // waiting for a status.
                continue;
            }
        }

        // The timeout bounds the wait: even with no status at all, the row is read again after the
        // poll interval, which is how a pause or cancellation gets noticed. An idle status from
        // one of the two accounts is enough.
        auto next = co_await runtime::with_timeout(events.recv(), poll);
        if (next && *next && (*next)->status == "idle" &&
            ((*next)->account_id == source_id || (*next)->account_id == target_id))
            idle = true;
    }
}

}  // namespace quillmere::core::transfers
