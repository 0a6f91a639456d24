// What calendar transfer jobs share with the store: the job's plan read and checked, its
// progress written back with the counters and item journal, the guard that keeps edits away
// from events a transfer has staged, and the job's steps. The plan in `options_json` is the
// authority for every item's progress; each step rewrites it whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "quillmere/store/events.hpp"
#include "quillmere/store/records/calendar_plan.hpp"
#include "quillmere/store/records/job_records.hpp"
#include "quillmere/store/sqlite.hpp"
#include "quillmere/store/store.hpp"
#include "quillmere/store/store_error.hpp"

namespace quillmere::store::event_transfers {

using records::EventTransferPlan;
using records::EventTransferStep;

// These take the connection of the caller's transaction; none begins, commits or publishes.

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

// The job's steps: blocking calls for the blocking pool. Each write is one "BEGIN IMMEDIATE"
// transaction that reads the plan (the failures of read_plan), changes it and writes it back,
// then publishes the job changes after the writer turn is given back. An index (an item's
// position in `sources`) beyond the plan is NotFound.

// The plan on a read connection.
StoreResult<EventTransferPlan> load_transfer(const Store& store, std::int64_t job_id);
// Queued becomes running; any other state is left alone.
StoreResult<void> start_job(const Store& store, std::int64_t job_id);
// One failed attempt: the item keeps its step, takes the first 512 characters of `error` and
// counts one attempt more. An item with an error is final.
StoreResult<void> advance(const Store& store, std::int64_t job_id, std::size_t index,
                          std::string_view error);
// Moves an item from `expected` to `next`: staged -> imported (the receipt becomes the
// item's target), imported -> imported (a repair: same account and remote id, the revision
// may change), imported -> verified, verified -> done (copy), verified -> source_deleted
// (move), source_deleted -> done (the local source event goes). Done gives back the staged
// blob. Only the two rows reaching imported take a receipt.
StoreResult<void> record_checkpoint(const Store& store, std::int64_t job_id, std::size_t index,
                                    EventTransferStep expected, EventTransferStep next,
                                    const std::optional<records::RemoteRef>& receipt);
// Conflict "Source appointment changed during transfer" unless the stored source event still
// has the staged blob, server reference and calendar; NotFound when it is gone.
StoreResult<void> check_source_unchanged(const Store& store, std::int64_t job_id,
                                         std::size_t index);
// Stores the verified destination copy as a local event of the target calendar (reusing the
// row that has the receipt's remote id). The plan is not rewritten. `ical` is written as a
// blob before the writer turn is taken and given back on failure.
StoreResult<void> record_destination(const Store& store, std::int64_t job_id, std::size_t index,
                                     std::span<const std::uint8_t> ical,
                                     const events::EventFields& destination);
// Settles the job: a cancelled job's open items become skipped (a confirmed source removal
// still open refuses); a queued or running job with every item final becomes done, and the
// failed items give back their staged blobs. False only while a queued or running job still
// has an open item.
StoreResult<bool> finish_job(const Store& store, std::int64_t job_id);
// A queued or running job becomes paused with `reason` as its error (sign-in or repeated
// network failures); the items keep their steps.
StoreResult<void> pause_job(const Store& store, std::int64_t job_id, std::string_view reason);

// A job change for the target account, then an event change for each distinct account of the
// target and the first source, in ascending order.
void publish_job_changes(const Store& store, std::int64_t job_id, const EventTransferPlan& plan);

}  // namespace quillmere::store::event_transfers
