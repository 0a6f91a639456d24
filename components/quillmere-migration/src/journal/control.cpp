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

// An event that can put a run to work, which only one unfinished run at a time may be.
constexpr bool brings_back_into_work(RunEvent event) {
    for (const RunTransition& row : kRunTransitions) {
        if (row.event == event && is_working(row.to))
            return true;
    }
    return false;
}

Result<void> retry_failed(sqlite::Connection& conn, const std::string& run_id, RunState to,
                          bool retry_ahead) {
    // A collection whose listing failed is listed again from its first page: its stand-in item
    // goes and the run is back in its inventory.
    QM_CHECK(execute(conn,
                     item_sql<"UPDATE collections SET done=0,cursor=NULL WHERE run=?1 AND "
                              "EXISTS(SELECT 1 FROM items WHERE items.run=?1 AND "
                              "items.state={failed} AND items.key=collections.key||?2)">,
                     run_id, kCollectionFailureSuffix));
    if (conn.changes() > 0) {
        QM_CHECK(execute(conn,
                         "DELETE FROM memberships WHERE run=?1 AND item IN (SELECT key||?2 FROM "
                         "collections WHERE run=?1)",
                         run_id, kCollectionFailureSuffix));
        QM_CHECK(execute(conn,
                         item_sql<"DELETE FROM items WHERE run=?1 AND state={failed} AND key IN "
                                  "(SELECT key||?2 FROM collections WHERE run=?1)">,
                         run_id, kCollectionFailureSuffix));
        QM_CHECK(keep_seen_below_rows(conn));
        // What the listing brings now is a listing's again, not an arrival the rounds read.
        QM_CHECK(execute(conn,
                         "UPDATE runs SET inventory_complete=0,phase='inventory',rounds_from=NULL,"
                         "rounds=NULL "
                         "WHERE id=?1",
                         run_id));
    }
    // The phase moves to copy only once inventory is complete: a run still in its inventory
    // would otherwise copy from a partial item list and finish early.
    QM_CHECK(execute(conn, "UPDATE items SET state=?2,error=NULL WHERE run=?1 AND state=?3", run_id,
                     item_state_after(ItemEvent::Retry), ItemState::Failed));
    // While the run waits out its retry time it keeps the reason it waits for.
    return execute(conn,
                   "UPDATE runs SET state=?2,phase=CASE WHEN inventory_complete<>0 THEN 'copy' "
                   "ELSE phase END,finished_at=NULL,detail=CASE WHEN ?3 THEN detail END,"
                   "retry_info=CASE WHEN ?3 THEN retry_info END WHERE id=?1",
                   run_id, to, retry_ahead);
}

// Writes the state the table gave and what goes with the action.
Result<void> apply(sqlite::Connection& conn, RunEvent action, const std::string& run_id,
                   RunState to, bool retry_ahead) {
    switch (action) {
        case RunEvent::Pause:
            return execute(conn, "UPDATE runs SET state=?2 WHERE id=?1", run_id, to);
        case RunEvent::Resume:
            return execute(conn,
                           "UPDATE runs SET state=?2,detail=CASE WHEN ?3 THEN detail END,"
                           "retry_info=CASE WHEN ?3 THEN retry_info END WHERE id=?1",
                           run_id, to, retry_ahead);
        case RunEvent::Cancel:
            return execute(conn, "UPDATE runs SET state=?2,finished_at=?3 WHERE id=?1", run_id, to,
                           now_seconds());
        case RunEvent::RetryNow:
            return execute(conn,
                           "UPDATE runs SET state=?2,retry_at=NULL,detail=NULL,retry_info=NULL "
                           "WHERE id=?1",
                           run_id, to);
        case RunEvent::RetryFailed:
            return retry_failed(conn, run_id, to, retry_ahead);
        default:
            return std::unexpected(JournalError::message(std::string(kNotAvailable)));
    }
}

}  // namespace

Result<void> control(sqlite::Connection& conn, const std::string& run_id, const std::string& name) {
    const auto action = control_action(name);
    QM_TRY(auto tx, begin(conn));
    QM_TRY(auto run, select_one(conn, "SELECT state,retry_at FROM runs WHERE id=?1",
                                sqlite::columns<std::string, std::optional<std::int64_t>>, run_id));
    const auto& [stored, retry_at] = run;
    QM_TRY(const RunState state, stored_state(stored));
    if (action && brings_back_into_work(*action)) {
        QM_TRY(auto other, select_one(conn,
                                      "SELECT EXISTS(SELECT 1 FROM runs WHERE id<>?1 AND state "
                                      "NOT IN (SELECT value FROM json_each(?2)))",
                                      sqlite::columns<std::int64_t>, run_id, kFinishedStates));
        if (other != 0)
            return std::unexpected(JournalError::message(std::string(kOtherRunUnfinished)));
    }
    const bool retry_ahead = retry_at && *retry_at > now_seconds();
    const auto to = action ? next_state(state, *action, retry_ahead) : std::nullopt;
    if (!to)
        return std::unexpected(JournalError::message(std::string(kNotAvailable)));
    QM_CHECK(apply(conn, *action, run_id, *to, retry_ahead));
    QM_CHECK(commit(tx));
    return {};
}

}  // namespace quillmere::migration::journal::ops
