#include "quillmere/store/event_transfers.hpp"

#include "quillmere/store/collaboration_queue.hpp"
#include "quillmere/store/sql.hpp"
#include "quillmere/store/sql_rows.hpp"

namespace quillmere::store::event_transfers {

StoreResult<std::pair<records::JobKind, records::EventTransferPlan>> read_plan(
    sqlite::Connection& connection, std::int64_t job_id) {
    auto row = sql::query_optional(connection, "SELECT kind,options_json FROM jobs WHERE id=?1",
                                   sql::columns<std::string, std::string>, job_id);
    if (!row)
        return std::unexpected(std::move(row.error()));
    if (!*row)
        return std::unexpected(StoreError::not_found());
    const auto& [kind_text, options] = **row;
    auto kind = lib::job_kind_from_json(kind_text);
    if (!kind)
        return std::unexpected(lib::json_error(kind.error()));
    if (*kind != records::JobKind::CopyEvents && *kind != records::JobKind::MoveEvents)
        return std::unexpected(StoreError::invalid("Not a calendar transfer"));
    auto plan = records::EventTransferPlan::from_stored(options);
    if (!plan)
        return std::unexpected(std::move(plan.error()));
    return std::pair{*kind, std::move(*plan)};
}

StoreResult<void> save_progress(sqlite::Connection& connection, std::int64_t job_id,
                                const records::EventTransferPlan& plan) {
    std::int64_t done = 0;
    std::int64_t failed = 0;
    std::int64_t skipped = 0;
    for (const auto& item : plan.sources) {
        done += item.step == records::EventTransferStep::Done;
        failed += item.error.has_value();
        skipped += item.step == records::EventTransferStep::Skipped;
    }
    std::string text;
    plan.to_json(text);
    auto saved = sql::execute(connection,
                              "UPDATE jobs SET options_json=?2,done=?3,failed=?4,skipped=?5,"
                              "updated_at=unixepoch() WHERE id=?1",
                              job_id, text, done, failed, skipped);
    if (!saved)
        return std::unexpected(std::move(saved.error()));
    // Writing item rows of a job that does not exist would report progress nobody holds.
    if (*saved == 0)
        return std::unexpected(StoreError::not_found());
    std::int64_t seq = 0;
    for (const auto& item : plan.sources) {
        std::string state;
        if (item.error) {
            state = "failed";
        } else {
            lib::write_item_state(item.step, state);
            state = state.substr(1, state.size() - 2);
        }
        std::optional<std::string> target;
        if (item.target)
            target = item.target->remote_id;
        auto written =
            sql::execute(connection,
                         "UPDATE job_items SET state=?3,target_remote_id=?4,"
                         "attempts=?5,last_error=?6 WHERE job_id=?1 AND seq=?2",
                         job_id, seq, state, target, std::int64_t{item.attempts}, item.error);
        if (!written)
            return std::unexpected(std::move(written.error()));
        ++seq;
    }
    return {};
}

StoreResult<std::pair<std::int64_t, sqlite::Bytes>> find_event_by_remote_id(
    sqlite::Connection& connection, std::int64_t calendar_id, std::string_view remote_id) {
    auto row = sql::query_single(
        connection, "SELECT id,ical_blob_hash FROM events WHERE calendar_id=?1 AND remote_id=?2",
        sql::columns<std::int64_t, sqlite::Bytes>, calendar_id, remote_id);
    if (!row)
        return std::unexpected(std::move(row.error()));
    return std::pair{std::get<0>(*row), std::move(std::get<1>(*row))};
}

StoreResult<void> ensure_event_not_in_transfer(sqlite::Connection& connection,
                                               std::int64_t event_id) {
    auto staged = sql::query_row<bool>(
        connection,
        "SELECT EXISTS(SELECT 1 FROM job_items WHERE kind='event' AND local_id=?1 AND "
        "fingerprint IS NOT NULL)",
        event_id);
    if (!staged)
        return std::unexpected(std::move(staged.error()));
    if (*staged)
        return std::unexpected(
            StoreError::conflict("Appointment is being transferred; wait or cancel its job"));
    return outbox::ensure_no_pending_event_change(connection, event_id);
}

}  // namespace quillmere::store::event_transfers
