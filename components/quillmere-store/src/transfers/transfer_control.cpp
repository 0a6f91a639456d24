/*
 * Changes the state of transfer jobs and settles their items once they fail, are cancelled or have
 * all come to an end. Most writes go through one template that checks the plan, runs a body inside
 * the transaction and publishes the job afterwards; marking a job as running and counting an
 * attempt publish nothing. Cancelling takes two calls: control_job only sets the state, and
 * settle_cancellation then releases the staging and skips the open items. Finishing likewise
 * demands that no item is still open.
 */
#include "quillmere/store/changes.hpp"
#include "quillmere/store/sql.hpp"
#include "quillmere/store/sql_rows.hpp"
#include "quillmere/store/transfers.hpp"

namespace quillmere::store::transfers {

namespace {

std::string bare_step(JobItemStep step) {
    // Indexed by the enum's numeric value with no bounds check, so a value of 3 gives "verified".
    // Order and length must follow JobItemStep and match kStepNames in the journal code, because
    // both write the same state column.
    static constexpr std::array<std::string_view, 6> names = {
        "pending", "staged", "imported", "verified", "source_deleted", "done"};
    return std::string(names[static_cast<std::size_t>(step)]);
}

// The frame of every job write: writer transaction, plan guard, body, trash recount when
// asked, commit; the job change is published after the writer turn is given back.
template <class F>
StoreResult<void> job_write(const Store& store, std::int64_t job_id, bool recount, F body) {
    // The plan leaves the transaction as its result, which lets the publish below name the
    // accounts and messages without reading the job again. An error from the guard, the body or
    // the recount returns before anything is published.
    auto plan = write_transaction(store, [&](sqlite::Connection& c) -> StoreResult<TransferPlan> {
        auto read = read_message_plan(c, job_id);
        if (!read)
            return std::unexpected(std::move(read.error()));
        if (auto done = body(c, *read); !done)
            return std::unexpected(std::move(done.error()));
        // Comes after the body so that the recount sees the states the body has just written.
        if (recount) {
            if (auto r = recount_if_trash_target(c, read->plan); !r)
                return std::unexpected(std::move(r.error()));
        }
        return std::move(read->plan);
    });
    if (!plan)
        return std::unexpected(std::move(plan.error()));
    changes::publish_job_change(store, job_id, *plan);
    return {};
}

// Drops the row count, so an UPDATE that matches no row still counts as success. Callers that need
// exactly one row check the count themselves.
StoreResult<void> executed(StoreResult<std::int64_t> r) {
    if (!r)
        return std::unexpected(std::move(r.error()));
    return {};
}

}  // namespace

// Accepts a job that is already running, so calling it twice does no harm, and clears an earlier
// error. A paused, cancelled, done or absent job is left untouched and the call still succeeds; it
// is no proof that the job now runs.
StoreResult<void> mark_running(const Store& store, std::int64_t job_id) {
    auto writer = store.writer();
    if (!writer)
        return std::unexpected(std::move(writer.error()));
    return executed(sql::execute(writer->connection(),
                                 "UPDATE jobs SET state='running',error=NULL,updated_at="
                                 "unixepoch() WHERE id=?1 AND state IN('queued','running')",
                                 job_id));
}

// Stores the reason in the job's error column, where a later control_job or mark_running clears
// it. Only a queued or running job is changed, so a late pause cannot overwrite a cancellation,
// though the call then still reports success and publishes.
StoreResult<void> pause_job(const Store& store, std::int64_t job_id, std::string_view reason) {
    return job_write(store, job_id, true, [&](sqlite::Connection& c, const MessagePlan&) {
        return executed(sql::execute(c,
                                     "UPDATE jobs SET state='paused',error=?2,updated_at="
                                     "unixepoch() WHERE id=?1 AND state IN('queued','running')",
                                     job_id, std::string(reason)));
    });
}

StoreResult<void> control_job(const Store& store, std::int64_t job_id, JobState control) {
    if (control != JobState::Queued && control != JobState::Paused &&
        control != JobState::Cancelled)
        return std::unexpected(StoreError::invalid("Invalid transfer control"));
    auto quoted = lib::job_state_to_json(control);
    if (!quoted)
        return std::unexpected(std::move(quoted.error()));
    // The JSON form carries its quotes while the state column holds the bare word: "paused" with
    // quotes is 8 characters, and substr(1, 6) leaves the 6 letters.
    const std::string name = quoted->substr(1, quoted->size() - 2);
    return job_write(
        store, job_id, true, [&](sqlite::Connection& c, const MessagePlan&) -> StoreResult<void> {
            auto state = sql::query_single(c, "SELECT state FROM jobs WHERE id=?1",
                                           sql::columns<std::string>, job_id);
            if (!state)
                return std::unexpected(std::move(state.error()));
            // Cancelled is final for every control. A done job refuses to be queued or paused, but
            // still accepts cancellation.
            if (*state == "cancelled" || (*state == "done" && control != JobState::Cancelled))
                return std::unexpected(StoreError::conflict("Transfer already finished"));
            auto set = sql::execute(
                c, "UPDATE jobs SET state=?2,error=NULL,updated_at=unixepoch() WHERE id=?1", job_id,
                name);
            if (!set)
                return std::unexpected(std::move(set.error()));
            // Queueing gives the unsettled items a fresh set of attempts; done, failed and skipped
            // ones keep their count as a record.
            if (control == JobState::Queued)
                return executed(sql::execute(c,
                                             "UPDATE job_items SET attempts=0 WHERE job_id=?1 AND "
                                             "state NOT IN('done','failed','skipped')",
                                             job_id));
            return {};
        });
}

StoreResult<std::uint32_t> count_item_attempt(const Store& store, std::int64_t job_id,
                                              std::uint32_t seq) {
    return write_transaction(store, [&](sqlite::Connection& c) -> StoreResult<std::uint32_t> {
        // Read only as a guard: it rejects an absent job, one that is no message transfer, and an
        // unsupported plan before anything is counted.
        if (auto plan = read_message_plan(c, job_id); !plan)
            return std::unexpected(std::move(plan.error()));
        // RETURNING hands back the value after the increment, so the first attempt yields 1. No
        // row comes back when the item is settled or does not exist, and both end in the same
        // conflict.
        auto attempts = sql::query_optional(c,
                                            "UPDATE job_items SET attempts=attempts+1 WHERE "
                                            "job_id=?1 AND seq=?2 AND state NOT IN('done',"
                                            "'failed','skipped') RETURNING attempts",
                                            sql::columns<std::int64_t>, job_id, std::int64_t{seq});
        if (!attempts)
            return std::unexpected(std::move(attempts.error()));
        if (!*attempts)
            return std::unexpected(StoreError::conflict("Transfer item already settled"));
        return static_cast<std::uint32_t>(**attempts);
    });
}

// Moves one item from the checkpoint the caller last saw to failed or skipped. A stale checkpoint
// changes no row and ends in a conflict, so a late failure report cannot overwrite newer progress.
StoreResult<void> settle_item_failure(const Store& store, std::int64_t job_id, std::uint32_t seq,
                                      JobItemStep checkpoint, std::string_view text, bool skip) {
    return job_write(
        store, job_id, true, [&](sqlite::Connection& c, const MessagePlan&) -> StoreResult<void> {
            if (checkpoint == JobItemStep::Done)
                return std::unexpected(StoreError::invalid("Completed transfer cannot fail"));
            // The step reached is kept in reason: an item at "imported" that fails ends with state
            // "failed" and reason "imported". Note that the placeholders are numbered by argument,
            // not by their place in the text.
            auto changed =
                sql::execute(c,
                             "UPDATE job_items SET state=?4,reason=?3,last_error=?5 "
                             "WHERE job_id=?1 AND seq=?2 AND state=?3",
                             job_id, std::int64_t{seq}, bare_step(checkpoint),
                             std::string(skip ? "skipped" : "failed"), std::string(text));
            if (!changed)
                return std::unexpected(std::move(changed.error()));
            if (*changed != 1)
                return std::unexpected(StoreError::conflict("Transfer checkpoint changed"));
            // A skipped item gives up its staging at once. A failed one keeps it until finish_job
            // or settle_cancellation releases it.
            if (skip) {
                if (auto r = release_item_staging(c, job_id, seq); !r)
                    return std::unexpected(std::move(r.error()));
            }
            // Both totals are counted anew from the item rows instead of being incremented, so
            // they cannot drift from the journal.
            return executed(sql::execute(
                c,
                "UPDATE jobs SET failed=(SELECT count(*) FROM job_items WHERE job_id=?1 AND "
                "state='failed'),skipped=(SELECT count(*) FROM job_items WHERE job_id=?1 AND "
                "state='skipped'),updated_at=unixepoch() WHERE id=?1",
                job_id));
        });
}

// Second half of a cancellation, valid only once the job's state is cancelled. Items already done
// or failed keep their state; the rest become skipped.
StoreResult<void> settle_cancellation(const Store& store, std::int64_t job_id) {
    return job_write(
        store, job_id, true,
        [&](sqlite::Connection& c, const MessagePlan& plan) -> StoreResult<void> {
            auto cancelled =
                sql::query_row<bool>(c, "SELECT state='cancelled' FROM jobs WHERE id=?1", job_id);
            if (!cancelled)
                return std::unexpected(std::move(cancelled.error()));
            if (!*cancelled)
                return std::unexpected(StoreError::conflict("Transfer is not cancelled"));
            // An item at source_deleted has lost its source but has not reached done. Skipping it
            // here would record a completed move as not carried out, so it has to be advanced
            // first.
            auto confirmed = sql::query_row<bool>(c,
                                                  "SELECT EXISTS(SELECT 1 FROM job_items WHERE "
                                                  "job_id=?1 AND state='source_deleted')",
                                                  job_id);
            if (!confirmed)
                return std::unexpected(std::move(confirmed.error()));
            if (*confirmed)
                return std::unexpected(StoreError::conflict(
                    "Finish confirmed source cleanup before settling cancellation"));
            // Goes over the whole plan, whatever state each item is in, which also frees failed
            // items that still hold their staging.
            for (std::uint32_t seq = 0; seq < plan.plan.sources.size(); ++seq)
                if (auto r = release_item_staging(c, job_id, seq); !r)
                    return std::unexpected(std::move(r.error()));
            // SQLite evaluates the right-hand sides against the old row, so reason receives the
            // state from before the change: a staged item ends as "skipped" with reason "staged".
            auto skipped = sql::execute(c,
                                        "UPDATE job_items SET reason=state,state='skipped',"
                                        "last_error='Transfer cancelled' WHERE job_id=?1 AND "
                                        "state NOT IN('done','failed','skipped')",
                                        job_id);
            if (!skipped)
                return std::unexpected(std::move(skipped.error()));
            return executed(sql::execute(c,
                                         "UPDATE jobs SET skipped=(SELECT count(*) FROM job_items "
                                         "WHERE job_id=?1 AND state='skipped') WHERE id=?1",
                                         job_id));
        });
}

// Closes a job whose items are all done, failed or skipped. It asks for no trash recount, unlike
// the other writes that share job_write.
StoreResult<void> finish_job(const Store& store, std::int64_t job_id) {
    return job_write(
        store, job_id, false,
        [&](sqlite::Connection& c, const MessagePlan& plan) -> StoreResult<void> {
            auto open = sql::query_row<bool>(c,
                                             "SELECT EXISTS(SELECT 1 FROM job_items WHERE "
                                             "job_id=?1 AND state NOT IN('done','failed',"
                                             "'skipped'))",
                                             job_id);
            if (!open)
                return std::unexpected(std::move(open.error()));
            if (*open)
                return std::unexpected(StoreError::conflict("Transfer still has unfinished items"));
            // A failed item would otherwise keep its blob, fingerprint and in-flight mark for
            // good: the message stays pinned and the blob is never collected.
            auto failed = sql::query_all(c,
                                         "SELECT seq FROM job_items WHERE job_id=?1 AND "
                                         "state='failed' AND seq<?2 ORDER BY seq",
                                         sql::columns<std::int64_t>, job_id,
                                         static_cast<std::int64_t>(plan.plan.sources.size()));
            if (!failed)
                return std::unexpected(std::move(failed.error()));
            for (auto seq : *failed)
                if (auto r = release_item_staging(c, job_id, static_cast<std::uint32_t>(seq)); !r)
                    return std::unexpected(std::move(r.error()));
            // The error text depends on the stored totals: failed 1 and skipped 0 gives the
            // summary, 0 and 0 gives NULL. The summary is pasted between SQL quotes, so that
            // constant must contain no single quote. A paused or cancelled job matches no row and
            // keeps its state, while the releases above still take effect.
            return executed(sql::execute(
                c,
                fmt::format("UPDATE jobs SET state='done',error=CASE WHEN failed+skipped>0 THEN "
                            "'{}' ELSE NULL END,updated_at=unixepoch() WHERE id=?1 AND state "
                            "IN('queued','running')",
                            kUnfinishedSummary),
                job_id));
        });
}

// True when the account is the source or the target of a queued or running copy or move; paused
// jobs do not count.
StoreResult<bool> has_active_message_jobs(const Store& store, std::int64_t account_id) {
    auto reader = store.reader();
    if (!reader)
        return std::unexpected(std::move(reader.error()));
    // Kinds are compared with their JSON quotes, states without, as the columns store them.
    // Casting both sides to TEXT makes an account id match whether the JSON holds it as a number
    // or as a string.
    return sql::query_row<bool>(
        reader->connection(),
        "SELECT EXISTS(SELECT 1 FROM jobs WHERE state IN('queued','running') AND kind IN("
        "'\"CopyMessages\"','\"MoveMessages\"') AND (CAST(json_extract(source_json,"
        "'$.account_id') AS TEXT)=CAST(?1 AS TEXT) OR CAST(json_extract(target_json,"
        "'$.account_id') AS TEXT)=CAST(?1 AS TEXT)))",
        account_id);
}

}  // namespace quillmere::store::transfers
