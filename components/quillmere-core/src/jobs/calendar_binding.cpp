/*
 * Hands a calendar job to the transfer runner, moving the core into it, and returns the runner's
 * result unchanged.
 */
#include "jobs/calendar_binding.hpp"

#include "quillmere/core/calendar_transfers/transfer.hpp"
#include "quillmere/core/lib/core.hpp"

namespace quillmere::core::jobs {

runtime::Task<std::expected<void, CoreError>> run_calendar_job(
    lib::Core core, contracts::identity::LocalId job_id) {
    co_return co_await calendar_transfers::run_calendar_transfer(std::move(core), job_id);
}

}  // namespace quillmere::core::jobs
