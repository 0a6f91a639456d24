#include "jobs/calendar_binding.hpp"

#include "quillmere/core/lib/core.hpp"

namespace quillmere::core::jobs {

// BINDING: calls core::calendar_transfers::run_calendar_transfer(core, job_id) once that runner
// is part of the build. Until then a calendar job fails with a clear text; it never reports
// success for work not done.
runtime::Task<std::expected<void, CoreError>> run_calendar_job(
    lib::Core core, contracts::identity::LocalId job_id) {
    (void)core;
    (void)job_id;
    co_return std::unexpected(protocol_error(kCalendarTransfersUnavailable));
}

}  // namespace quillmere::core::jobs
