#pragma once

// The one place where job tasks reach the calendar transfer runner (CopyEvents, MoveEvents).

#include <expected>

#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/core/core_error.hpp"
#include "quillmere/runtime/task.hpp"

namespace quillmere::core::lib {
struct Core;
}

namespace quillmere::core::jobs {

// Runs a calendar transfer job to its settlement, or the runner's first error.
runtime::Task<std::expected<void, CoreError>> run_calendar_job(lib::Core core,
                                                               contracts::identity::LocalId job_id);

}  // namespace quillmere::core::jobs
