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

bool available(std::string_view action, std::string_view state,
               std::optional<std::int64_t> retry_at, std::int64_t now) {
    using namespace run_state;
    if (action == "pause")
        return state == kRunning || state == kWaiting || state == kAuthRequired;
    if (action == "resume")
        return state == kPaused || state == kWaiting || state == kAuthRequired;
    if (action == "cancel")
        return !is_terminal(state);
    if (action == "retry_now")
        return state == kWaiting || (state == kRunning && retry_at && *retry_at > now);
    if (action == "retry_failed")
        return state == kRunning || state == kWaiting || state == kPaused ||
               state == kCompletedWithErrors;
    return false;
}

bool brings_back_into_work(std::string_view action) {
    return action == "resume" || action == "retry_now" || action == "retry_failed";
}

Result<void> apply(sqlite::Connection& conn, std::string_view action, const std::string& run_id) {
    if (action == "pause")
        return execute(conn, "UPDATE runs SET state='paused' WHERE id=?1", run_id);
    if (action == "resume")
        return execute(
            conn,
            "UPDATE runs SET state=CASE WHEN retry_at>?2 THEN 'waiting' ELSE 'running' END,"
            "detail=CASE WHEN retry_at>?2 THEN detail ELSE NULL END,retry_info=CASE WHEN "
            "retry_at>?2 THEN retry_info ELSE NULL END WHERE id=?1",
            run_id, now_seconds());
    if (action == "cancel")
        return execute(conn, "UPDATE runs SET state='cancelled',finished_at=?2 WHERE id=?1", run_id,
                       now_seconds());
    if (action == "retry_now")
        return execute(conn,
                       "UPDATE runs SET state='running',retry_at=NULL,detail=NULL,retry_info=NULL "
                       "WHERE id=?1",
                       run_id);
    // retry_failed. A collection whose listing failed is listed again from its first page: its
    // stand-in item goes and the run is back in its inventory.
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
        "UPDATE runs SET state=CASE WHEN state='paused' THEN 'paused' WHEN retry_at>?2 "
        "THEN 'waiting' ELSE 'running' END,phase=CASE WHEN inventory_complete<>0 THEN "
        "'copy' ELSE phase END,finished_at=NULL,detail=CASE WHEN retry_at>?2 THEN detail "
        "ELSE NULL END,retry_info=CASE WHEN retry_at>?2 THEN retry_info ELSE NULL END "
        "WHERE id=?1",
        run_id, now_seconds());
}

}  // namespace

Result<void> control(sqlite::Connection& conn, const std::string& run_id,
                     const std::string& action) {
    QM_TRY(auto tx, begin(conn));
    QM_TRY(auto run, select_one(conn, "SELECT state,retry_at FROM runs WHERE id=?1",
                                sqlite::columns<std::string, std::optional<std::int64_t>>, run_id));
    const auto& [state, retry_at] = run;
    if (brings_back_into_work(action)) {
        QM_TRY(auto other, select_one(conn,
                                      "SELECT EXISTS(SELECT 1 FROM runs WHERE id<>?1 AND state "
                                      "NOT IN ('completed','completed_with_errors','cancelled'))",
                                      sqlite::columns<std::int64_t>, run_id));
        if (other != 0)
            return std::unexpected(JournalError::message(std::string(kOtherRunUnfinished)));
    }
    if (!available(action, state, retry_at, now_seconds()))
        return std::unexpected(JournalError::message(std::string(kNotAvailable)));
    QM_CHECK(apply(conn, action, run_id));
    QM_CHECK(commit(tx));
    return {};
}

}  // namespace quillmere::migration::journal::ops
