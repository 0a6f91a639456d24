#pragma once

// The job row steps of the job task and of the file jobs, each one store call (or two) on the
// blocking pool. A store failure is mapped to its CoreError; a lost step is "Storage worker
// stopped".

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/core/core_error.hpp"
#include "quillmere/runtime/blocking_pool.hpp"
#include "quillmere/runtime/task.hpp"
#include "quillmere/store/jobs.hpp"
#include "quillmere/store/store.hpp"

namespace quillmere::core::jobs {

using contracts::identity::LocalId;
using store::transfers::Job;
using store::transfers::JobCounts;
using store::transfers::JobState;

// Whether a runner may still write progress or its end: the job is queued or running.
bool job_is_active(JobState state);

// Writes state, counts and error only while the job is queued or running, in one statement,
// so a pause, cancellation or settlement written meanwhile is never overwritten. False when
// the job was in another state (nothing written); NotFound without a row. `account` is the
// job's target account, named by the change it publishes.
store::StoreResult<bool> update_job_while_active(const store::Store& store, std::int64_t id,
                                                 LocalId account, JobState state, JobCounts counts,
                                                 std::optional<std::string> error);

runtime::Task<std::expected<Job, CoreError>> load_job_row(runtime::BlockingPool& pool,
                                                          store::Store store, LocalId id);
// The state alone: the check a file job makes before each file, whose cost must not grow
// with the job's options.
runtime::Task<std::expected<JobState, CoreError>> load_job_state(runtime::BlockingPool& pool,
                                                                 store::Store store, LocalId id);
// `failed` with `message`, counts kept, only when the job is queued, running or failed.
runtime::Task<std::expected<void, CoreError>> record_failure(runtime::BlockingPool& pool,
                                                             store::Store store, LocalId id,
                                                             std::string message);
runtime::Task<std::expected<bool, CoreError>> job_is_queued(runtime::BlockingPool& pool,
                                                            store::Store store, LocalId id);
// `running`, no error, the counts given.
runtime::Task<std::expected<void, CoreError>> mark_job_running(runtime::BlockingPool& pool,
                                                               store::Store store, LocalId id,
                                                               JobCounts counts);
// A held message transfer back to queued (error cleared, attempts of open items reset).
runtime::Task<std::expected<void, CoreError>> resume_held_job(runtime::BlockingPool& pool,
                                                              store::Store store, LocalId id);

}  // namespace quillmere::core::jobs
