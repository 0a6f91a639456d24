// Run rows: creation, listing, state, suspension and the end of a run.
#include <chrono>

#include "journal/codec.hpp"
#include "journal/operations.hpp"
#include "journal/support.hpp"

namespace quillmere::migration::journal::ops {

using namespace detail;

// Whole seconds since the Unix epoch, the unit of created_at and finished_at and of the retry_at
// that load_run_view compares with it. It follows the system's clock, so a change of that clock
// moves the end of a retry wait.
std::int64_t now_seconds() {
    using namespace std::chrono;
    return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

namespace {

// Runs a query whose single column is a run id as text. Row ids are integers while the journal's
// functions take run ids as strings, so the queries passed in cast the id themselves.
template <class... Args>
Result<std::vector<std::string>> id_list(sqlite::Connection& conn, std::string_view sql,
                                         const Args&... args) {
    return select_all(conn, sql, sqlite::columns<std::string>, args...);
}

}  // namespace

// Creates the run and its collections and returns the new id as text. It refuses a plan whose
// source equals its target or that names no collection, and any plan while another run is
// unfinished.
Result<std::string> create_run(sqlite::Connection& conn, const model::Plan& plan) {
    if (plan.source == plan.target || plan.collections.empty())
        return std::unexpected(
            JournalError::message("Choose different accounts and at least one collection"));

    // The check for a running migration and all the inserts share one transaction, so a collection
    // that cannot be written leaves no half-made run behind.
    QM_TRY(auto tx, begin(conn));
    // Asks for states outside the finished ones, not for known working ones, so a run whose stored
    // state no longer reads blocks new runs too, until cancel_run ends it.
    QM_TRY(auto busy, select_one(conn,
                                 "SELECT EXISTS(SELECT 1 FROM runs WHERE state NOT IN "
                                 "(SELECT value FROM json_each(?1)))",
                                 sqlite::columns<std::int64_t>, kFinishedStates));
    if (busy != 0)
        return std::unexpected(
            JournalError::message("Finish or cancel the current migration first"));

    QM_TRY(auto plan_json, codec::write_plan(plan));
    QM_CHECK(execute(conn,
                     "INSERT INTO runs(plan,state,phase,created_at) VALUES(?1,?3,'inventory',?2)",
                     plan_json, now_seconds(), state_after(RunEvent::Start)));
    // Read before the collections are inserted, as each of those inserts changes the connection's
    // last row id.
    auto run_id = std::to_string(conn.last_insert_rowid());
    // The primary key (run,key) makes a plan that names one collection key twice fail here. Each
    // row starts with done 0 and no cursor, from the column defaults.
    for (const auto& collection : plan.collections) {
        QM_TRY(auto data, codec::write_collection(collection));
        QM_CHECK(execute(conn, "INSERT INTO collections(run,key,data) VALUES(?1,?2,?3)", run_id,
                         collection.key, data));
    }
    QM_CHECK(commit(tx));
    return run_id;
}

Result<std::vector<std::string>> active_run_ids(sqlite::Connection& conn) {
    return id_list(conn,
                   "SELECT CAST(id AS TEXT) FROM runs WHERE state IN (SELECT value FROM "
                   "json_each(?1)) ORDER BY id",
                   kWorkingStates);
}

Result<std::vector<std::string>> recent_run_ids(sqlite::Connection& conn) {
    return id_list(conn, "SELECT CAST(id AS TEXT) FROM runs ORDER BY id DESC LIMIT 100");
}

Result<model::Plan> load_plan(sqlite::Connection& conn, const std::string& run_id) {
    QM_TRY(auto plan, select_one(conn, "SELECT plan FROM runs WHERE id=?1",
                                 sqlite::columns<std::string>, run_id));
    return codec::parse_plan(plan);
}

// Reads only what is needed to decide on the run's next step and leaves the plan unparsed.
Result<RunStateInfo> run_state(sqlite::Connection& conn, const std::string& run_id) {
    QM_TRY(auto row,
           select_one(conn, "SELECT state,retry_at,inventory_complete FROM runs WHERE id=?1",
                      sqlite::columns<std::string, std::optional<std::int64_t>, std::int64_t>,
                      run_id));
    auto& [state, retry_at, complete] = row;
    RunStateInfo info;
    QM_TRY(info.state, stored_state(state));
    info.retry_at = retry_at;
    info.inventory_complete = complete != 0;
    return info;
}

// The event is bound as a JSON object from each state it applies to, as key, to the state that
// follows, as value. The same object picks the new state and guards the update, so a run in
// another state is left untouched, without an error from the statement. The detail and retry
// fields are overwritten even when empty.
Result<void> suspend_run(sqlite::Connection& conn, const std::string& run_id, bool auth_required,
                         const std::string& detail, std::optional<std::int64_t> retry_at,
                         const std::optional<std::string>& retry_info) {
    return execute(conn,
                   "UPDATE runs SET state=(SELECT value FROM json_each(?2) WHERE key=runs.state),"
                   "detail=?3,retry_at=?4,retry_info=?5 WHERE id=?1 AND state IN (SELECT key "
                   "FROM json_each(?2))",
                   run_id, auth_required ? RunEvent::SignInRequired : RunEvent::Wait, detail,
                   retry_at, retry_info);
}

// Clears the retry time, detail and retry information in the same update as the state, so no old
// wait is left to show on a run that goes on.
Result<void> resume_waiting(sqlite::Connection& conn, const std::string& run_id) {
    return execute(conn,
                   "UPDATE runs SET state=(SELECT value FROM json_each(?2) WHERE key=runs.state),"
                   "retry_at=NULL,detail=NULL,retry_info=NULL WHERE id=?1 AND state IN (SELECT "
                   "key FROM json_each(?2))",
                   run_id, RunEvent::WaitOver);
}

// Unlike a wait, a hold keeps no retry time, so the view cannot show the run as waiting for one.
Result<void> hold_run(sqlite::Connection& conn, const std::string& run_id,
                      const std::string& detail) {
    return execute(conn,
                   "UPDATE runs SET state=(SELECT value FROM json_each(?2) WHERE key=runs.state),"
                   "detail=?3,retry_at=NULL,retry_info=NULL WHERE id=?1 AND state IN (SELECT key "
                   "FROM json_each(?2))",
                   run_id, RunEvent::Hold, detail);
}

// The two ends of a run leave the same states; which one it takes, its failed items decide.
static_assert(states_before(RunEvent::Finish) == states_before(RunEvent::FinishWithFailures));

// One statement checks and ends the run, so no item can change in between. With a complete
// inventory, no pending and one failed item, ?3 gives the state; without failed items, ?4 does. A
// single pending item or an incomplete inventory leaves the row as it was. The guard reads ?4
// alone because both events leave the same states.
Result<void> finish_run(sqlite::Connection& conn, const std::string& run_id) {
    return execute(
        conn,
        item_sql<"UPDATE runs SET state=(SELECT value FROM json_each(CASE WHEN EXISTS(SELECT 1 "
                 "FROM items WHERE run=?1 AND state={failed}) THEN ?3 ELSE ?4 END) WHERE "
                 "key=runs.state),phase='finished',finished_at=?2,current_collection=NULL,"
                 "detail=NULL,retry_at=NULL,retry_info=NULL WHERE id=?1 AND state IN (SELECT key "
                 "FROM json_each(?4)) AND inventory_complete=1 AND NOT EXISTS(SELECT 1 FROM items "
                 "WHERE run=?1 AND state={pending})">,
        run_id, now_seconds(), RunEvent::FinishWithFailures, RunEvent::Finish);
}

// Cancel applies in every state but the finished ones; the update names those, so a run whose
// stored state no longer reads either is ended as well.
static_assert((states_before(RunEvent::Cancel) | kFinishedStates) == kAllRunStates);

// Cancels by id without reading the run's records, so a run whose plan, state or retry
// information no longer reads can still be ended and stops blocking new runs.
Result<bool> cancel_run(sqlite::Connection& conn, const std::string& run_id) {
    // The update changes 0 rows both for a finished run and for an id that has no row, so the row
    // is looked for first, in the same transaction.
    QM_TRY(auto tx, begin(conn));
    QM_CHECK(
        select_one(conn, "SELECT 1 FROM runs WHERE id=?1", sqlite::columns<std::int64_t>, run_id));
    QM_TRY(auto update,
           prepare(conn,
                   "UPDATE runs SET state=?3,finished_at=?2 WHERE id=?1 AND state "
                   "NOT IN (SELECT value FROM json_each(?4))",
                   run_id, now_seconds(), state_after(RunEvent::Cancel), kFinishedStates));
    QM_TRY(auto changed, db(update.execute()));
    QM_CHECK(commit(tx));
    // True when this call ended the run; false when it had already finished, in which case its
    // state and finished_at stay as they were.
    return changed > 0;
}

}  // namespace quillmere::migration::journal::ops
