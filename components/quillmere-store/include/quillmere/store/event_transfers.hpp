// What calendar transfer jobs share with the store: the job's plan read and checked, its
// progress written back with the counters and item journal, and the guard that keeps edits
// away from events a transfer has staged. All run on the caller's connection inside its
// transaction; none begins, commits or publishes.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>

#include "quillmere/store/records/calendar_plan.hpp"
#include "quillmere/store/records/job_records.hpp"
#include "quillmere/store/sqlite.hpp"
#include "quillmere/store/store_error.hpp"

namespace quillmere::store::event_transfers {

// NotFound, Json (kind or plan unreadable), Invalid "Not a calendar transfer" (the options are
// then not read), Invalid "Unsupported calendar transfer".
StoreResult<std::pair<records::JobKind, records::EventTransferPlan>> read_plan(
    sqlite::Connection& connection, std::int64_t job_id);
// Writes the plan, the done/failed/skipped counters and each item's journal row (seq = the
// item's position). NotFound, with nothing written, when the job has no row.
StoreResult<void> save_progress(sqlite::Connection& connection, std::int64_t job_id,
                                const records::EventTransferPlan& plan);
// No row is the no-rows condition.
StoreResult<std::pair<std::int64_t, sqlite::Bytes>> find_event_by_remote_id(
    sqlite::Connection& connection, std::int64_t calendar_id, std::string_view remote_id);
// Conflict "Appointment is being transferred; wait or cancel its job" while a transfer holds a
// staged copy, then the pending-change guard of the outbox.
StoreResult<void> ensure_event_not_in_transfer(sqlite::Connection& connection,
                                               std::int64_t event_id);

}  // namespace quillmere::store::event_transfers
