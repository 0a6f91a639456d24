// The user's control actions on a run: pause, resume, cancel, retry_failed, retry_now.
#include "journal/operations.hpp"
#include "journal/support.hpp"

namespace quillmere::migration::journal::ops {

using namespace detail;

namespace {

constexpr std::string_view kNotAvailable =
    "This migration action is not available in its current state";
constexpr std::string_view kOtherRunUnfinished =
    "Finish or cancel the current migration before retrying an earlier one";

bool is_terminal(std::string_view state) {
    return state == run_state::kCompleted || state == run_state::kCompletedWithErrors ||
           state == run_state::kCancelled;
}

bool available(ControlAction action, std::string_view state, std::optional<std::int64_t> retry_at,
               std::int64_t now) {
    using namespace run_state;
    switch (action) {
        case ControlAction::Pause:
            return state == kRunning || state == kWaiting || state == kAuthRequired;
        case ControlAction::Resume:
            return state == kPaused || state == kWaiting || state == kAuthRequired;
        case ControlAction::Cancel:
            return !is_terminal(state);
        case ControlAction::RetryNow:
            return state == kWaiting || (state == kRunning && retry_at && *retry_at > now);
        case ControlAction::RetryFailed:
            return state == kRunning || state == kWaiting || state == kPaused ||
                   state == kCompletedWithErrors;
    }
    return false;
}

bool brings_back_into_work(ControlAction action) {
    return action == ControlAction::Resume || action == ControlAction::RetryNow ||
           action == ControlAction::RetryFailed;
}

Result<void> retry_failed(sqlite::Connection& conn, const std::string& run_id) {
    // A collection whose listing failed is listed again from its first page: its stand-in item
    // goes and the run is back in its inventory.
    QM_CHECK(execute(conn,
                     "UPDATE collections SET done=0,cursor=NULL WHERE run=?1 AND EXISTS(SELECT 1 "
                     "FROM items WHERE items.run=?1 AND items.state='failed' AND "
                     "items.key=collections.key||?2)",
                     run_id, kCollectionFailureSuffix));
    if (conn.changes() > 0) {
        QM_CHECK(execute(conn,
                         "DELETE FROM memberships WHERE run=?1 AND item IN (SELECT key||?2 FROM "
                         "collections WHERE run=?1)",
                         run_id, kCollectionFailureSuffix));
        QM_CHECK(execute(conn,
                         "DELETE FROM items WHERE run=?1 AND state='failed' AND key IN (SELECT "
                         "key||?2 FROM collections WHERE run=?1)",
                         run_id, kCollectionFailureSuffix));
        QM_CHECK(execute(conn, "UPDATE runs SET inventory_complete=0,phase='inventory' WHERE id=?1",
                         run_id));
    }
    // The phase moves to copy only once inventory is complete: a run still in its inventory
    // would otherwise copy from a partial item list and finish early.
    QM_CHECK(execute(conn,
                     "UPDATE items SET state='pending',error=NULL WHERE run=?1 AND state='failed'",
                     run_id));
    return execute(
        conn,
        "UPDATE runs SET state=CASE WHEN state=?3 THEN state WHEN retry_at>?2 "
        "THEN ?4 ELSE ?5 END,phase=CASE WHEN inventory_complete<>0 THEN "
        "'copy' ELSE phase END,finished_at=NULL,detail=CASE WHEN retry_at>?2 THEN detail "
        "ELSE NULL END,retry_info=CASE WHEN retry_at>?2 THEN retry_info ELSE NULL END "
        "WHERE id=?1",
        run_id, now_seconds(), run_state::kPaused, run_state::kWaiting, run_state::kRunning);
}

Result<void> apply(sqlite::Connection& conn, ControlAction action, const std::string& run_id) {
    using namespace run_state;
    switch (action) {
        case ControlAction::Pause:
            return execute(conn, "UPDATE runs SET state=?2 WHERE id=?1", run_id, kPaused);
        case ControlAction::Resume:
            return execute(
                conn,
                "UPDATE runs SET state=CASE WHEN retry_at>?2 THEN ?3 ELSE ?4 END,"
                "detail=CASE WHEN retry_at>?2 THEN detail ELSE NULL END,retry_info=CASE WHEN "
                "retry_at>?2 THEN retry_info ELSE NULL END WHERE id=?1",
                run_id, now_seconds(), kWaiting, kRunning);
        case ControlAction::Cancel:
            return execute(conn, "UPDATE runs SET state=?3,finished_at=?2 WHERE id=?1", run_id,
                           now_seconds(), kCancelled);
        case ControlAction::RetryNow:
            return execute(conn,
                           "UPDATE runs SET state=?2,retry_at=NULL,detail=NULL,retry_info=NULL "
                           "WHERE id=?1",
                           run_id, kRunning);
        case ControlAction::RetryFailed:
            return retry_failed(conn, run_id);
    }
    return {};
}

}  // namespace

Result<void> control(sqlite::Connection& conn, const std::string& run_id, const std::string& name) {
    const auto action = control_action(name);
    QM_TRY(auto tx, begin(conn));
    QM_TRY(auto run, select_one(conn, "SELECT state,retry_at FROM runs WHERE id=?1",
                                sqlite::columns<std::string, std::optional<std::int64_t>>, run_id));
    const auto& [state, retry_at] = run;
    if (action && brings_back_into_work(*action)) {
        QM_TRY(auto other, select_one(conn,
                                      "SELECT EXISTS(SELECT 1 FROM runs WHERE id<>?1 AND state "
                                      "NOT IN (?2,?3,?4))",
                                      sqlite::columns<std::int64_t>, run_id, run_state::kCompleted,
                                      run_state::kCompletedWithErrors, run_state::kCancelled));
        if (other != 0)
            return std::unexpected(JournalError::message(std::string(kOtherRunUnfinished)));
    }
    if (!action || !available(*action, state, retry_at, now_seconds()))
        return std::unexpected(JournalError::message(std::string(kNotAvailable)));
    QM_CHECK(apply(conn, *action, run_id));
    QM_CHECK(commit(tx));
    return {};
}

}  // namespace quillmere::migration::journal::ops
