#pragma once

// The task of one stored job: runs it by its kind, records a failed run in its row, and runs
// it again when it was queued anew meanwhile. At most one task per job id while the id is in
// the core's running set.

#include <chrono>
#include <expected>
#include <functional>

#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/core/core_error.hpp"
#include "quillmere/runtime/task.hpp"
#include "quillmere/store/jobs.hpp"

namespace quillmere::core::lib {
struct Core;
}

namespace quillmere::core::jobs {

using contracts::identity::LocalId;

inline constexpr std::string_view kFileJobQueueStopped = "File job queue stopped";
inline constexpr std::string_view kRefusedKindFeature = "Transfer engine is implemented in Phase 1";

// One run of a job; run_job unless a test puts another in its place.
using JobRunner =
    std::function<runtime::Task<std::expected<void, CoreError>>(LocalId job_id, lib::Core core)>;

// One run of the job, dispatched by its kind: message transfers and calendar transfers to
// their runners, imports and exports under the file-job permit (set running first), the kinds
// without a runner refused ("Not supported: Transfer engine is implemented in Phase 1").
runtime::Task<std::expected<void, CoreError>> run_job(LocalId job_id, lib::Core core);

// The body of a job task. The id leaves the running set when a run ends however it ends (a
// runner that throws included), so the job can be started again.
runtime::Task<void> run_job_task(LocalId job_id, lib::Core core, JobRunner runner = {});

// Starts the job's task unless the id is in the running set already.
void start_job_worker(const lib::Core& core, LocalId job_id);

// Whether the core's start (desktop mode) starts a task for the stored job: queued or running
// jobs of the six kinds with runners, held (paused with an error) message and calendar
// transfers, cancelled calendar transfers and cancelled message transfers whose counts do not
// add up to their total.
bool should_resume(const store::transfers::Job& job);

// Pages through the stored jobs newest first (500 a page) and starts those that qualify.
runtime::Task<std::expected<void, CoreError>> resume_stored_jobs(const lib::Core& core);

}  // namespace quillmere::core::jobs

namespace quillmere::core::transfers {

inline constexpr std::string_view kTransferQueueStopped = "Transfer queue stopped";
inline constexpr std::string_view kTransferWorkerStopped = "Transfer worker stopped";
// How long a transfer waits for a status message before it looks at its job again.
inline constexpr std::chrono::milliseconds kSessionPoll{1000};

// A CopyMessages or MoveMessages job: waits until both accounts have a live session (and, for
// a job held with an error, until one of them reports "idle"), then runs the mail transfer
// engine under the job permit, and starts over until the job needs no more transfer.
runtime::Task<std::expected<void, CoreError>> run_message_transfer(
    contracts::identity::LocalId job_id, lib::Core core,
    std::chrono::milliseconds poll = kSessionPoll);

}  // namespace quillmere::core::transfers
