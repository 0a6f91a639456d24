/*
 * Turns rows of the jobs table into Job values and keeps job state, counts, options and import
 * items up to date. State is stored as a bare word, so it is given JSON quotes before it is
 * parsed. Items are keyed by job and seq, and the import writes do not turn back an item that is
 * already 'done', so a repeated import can pass over the same items. A recorded item holds its
 * blob through the fingerprint until release_item_fingerprint gives it back. Deleting a settings
 * key stands apart from the rest.
 */
#include "quillmere/store/jobs.hpp"

#include <limits>

#include "quillmere/store/blobs.hpp"
#include "quillmere/store/changes.hpp"
#include "quillmere/store/records/record_text.hpp"
#include "quillmere/store/sql.hpp"
#include "quillmere/store/sql_rows.hpp"

namespace quillmere::store::lib {

namespace {

// The column is read as a signed 64-bit integer, so the range is checked before the cast:
// 4294967295 passes, while -1 and 4294967296 mark the row as failed. The number returned after a
// failure has no meaning, and job_from_row discards it.
std::uint32_t job_counter(sql::Row& r, std::string_view name) {
    const int index = r.index(name);
    const auto v = r.get<std::int64_t>(index);
    if (r.ok() && (v < 0 || v > std::numeric_limits<std::uint32_t>::max()))
        r.fail(sqlite::Error::out_of_range(index, v));
    return static_cast<std::uint32_t>(v);
}

std::chrono::sys_seconds job_time(sql::Row& r, std::string_view name) {
    const auto v = r.get<std::int64_t>(name);
    if (!r.ok())
        return {};
    auto at = datetime_from_unix(v);
    if (!at) {
        r.fail(at.error().sql_error());
        return {};
    }
    return *at;
}

// Gives nullopt only together with a failed row. job_from_row depends on that when it dereferences
// both scopes after a single r.ok() check.
std::optional<records::Scope> job_scope(sql::Row& r, std::string_view text) {
    if (!r.ok())
        return std::nullopt;
    auto scope = records::Scope::from_json(text);
    if (!scope) {
        r.fail(std::move(scope.error()));
        return std::nullopt;
    }
    return std::move(*scope);
}

}  // namespace

// Reads on after a failure and checks r.ok() once before building the Job. The steps that parse a
// text are guarded, so a column that could not be read is not parsed and does not add a second
// error. Columns are found by name, which is why the queries can use SELECT *.
sqlite::Result<transfers::Job> job_from_row(const sqlite::Statement& row) {
    sql::Row r(row);
    const auto id = r.id("id");
    auto kind_text = r.get<std::string>("kind");
    auto kind = records::JobKind::CopyMessages;
    if (r.ok()) {
        auto k = job_kind_from_json(kind_text);
        if (!k)
            r.fail(column_json_error(k.error()));
        else
            kind = *k;
    }
    auto source_text = r.get<std::string>("source_json");
    auto source = job_scope(r, source_text);
    auto target_text = r.get<std::string>("target_json");
    auto target = job_scope(r, target_text);
    auto options_text = r.get<std::string>("options_json");
    JsonValue options;
    if (r.ok())
        options = r.take(value_from_json_text(options_text));
    auto state_text = r.get<std::string>("state");
    auto state = records::JobState::Queued;
    // The state is stored without quotes, so running has to become a JSON string before the parser
    // takes it. The kind above goes in as stored.
    if (r.ok())
        state = r.take(job_state_from_json("\"" + state_text + "\""));
    const auto created_at = job_time(r, "created_at");
    const auto updated_at = job_time(r, "updated_at");
    const auto total = job_counter(r, "total");
    const auto done = job_counter(r, "done");
    const auto failed = job_counter(r, "failed");
    const auto skipped = job_counter(r, "skipped");
    auto error = r.get<std::optional<std::string>>("error");
    if (!r.ok()) {
        auto failure = r.finish(0);
        return std::unexpected(std::move(failure.error()));
    }
    return transfers::Job{
        .id = *records::LocalId::from_row_id(id),
        .kind = kind,
        .source = std::move(*source),
        .target = std::move(*target),
        .options = std::move(options),
        .state = state,
        .created_at = created_at,
        .updated_at = updated_at,
        .total = total,
        .done = done,
        .failed = failed,
        .skipped = skipped,
        .error = std::move(error),
    };
}

StoreResult<std::optional<transfers::Job>> next_job_row(sqlite::Statement& statement) {
    return sql::optional_row(statement, job_from_row);
}

}  // namespace quillmere::store::lib

namespace quillmere::store::transfers {

namespace {

constexpr std::string_view kJobById = "SELECT * FROM jobs WHERE id=?1";

StoreResult<Job> job_by_id(sqlite::Connection& c, std::int64_t id) {
    return sql::query_found(c, kJobById, lib::job_from_row, id);
}

}  // namespace

StoreResult<Job> get_job(const Store& store, std::int64_t id) {
    auto reader = store.reader();
    if (!reader)
        return std::unexpected(std::move(reader.error()));
    return job_by_id(reader->connection(), id);
}

// Reads the state column alone, so the options and scopes of the job are not parsed and cannot
// make this call fail.
StoreResult<JobState> get_job_state(const Store& store, std::int64_t id) {
    auto reader = store.reader();
    if (!reader)
        return std::unexpected(std::move(reader.error()));
    auto text = sql::query_found(reader->connection(), "SELECT state FROM jobs WHERE id=?1",
                                 sql::columns<std::string>, id);
    if (!text)
        return std::unexpected(std::move(text.error()));
    return sql::lift(lib::job_state_from_json("\"" + *text + "\""));
}

// Newest ids come first. A limit above kMaxJobPage is lowered without an error, so a short page
// need not be the last one. Pages are counted by offset, so a job added between two calls makes
// the last job of one page appear again on the next.
StoreResult<std::vector<Job>> list_jobs(const Store& store, std::uint32_t offset,
                                        std::uint32_t limit) {
    auto reader = store.reader();
    if (!reader)
        return std::unexpected(std::move(reader.error()));
    const std::int64_t page = std::min(limit, kMaxJobPage);
    return sql::query_all(reader->connection(),
                          "SELECT * FROM jobs ORDER BY id DESC LIMIT ?1 OFFSET ?2",
                          lib::job_from_row, page, std::int64_t{offset});
}

// Overwrites state, counts and error whatever state the job is in, unlike update_active_job. The
// job is read first because the published change needs the account of its target. An error of
// nullopt clears the stored text.
StoreResult<void> update_job(const Store& store, std::int64_t id, JobState state, JobCounts counts,
                             std::optional<std::string> error) {
    auto job = get_job(store, id);
    if (!job)
        return std::unexpected(std::move(job.error()));
    auto quoted = lib::job_state_to_json(state);
    if (!quoted)
        return std::unexpected(std::move(quoted.error()));
    const std::string bare = quoted->substr(1, quoted->size() - 2);
    {
        // The writer is confined to this block, so it is given back before the change is
        // published.
        auto writer = store.writer();
        if (!writer)
            return std::unexpected(std::move(writer.error()));
        auto changed =
            sql::execute(writer->connection(),
                         "UPDATE jobs SET state=?1,total=?2,done=?3,failed=?4,skipped=?5,error=?6,"
                         "updated_at=unixepoch() WHERE id=?7",
                         bare, std::int64_t{counts.total}, std::int64_t{counts.done},
                         std::int64_t{counts.failed}, std::int64_t{counts.skipped}, error, id);
        if (!changed)
            return std::unexpected(std::move(changed.error()));
    }
    changes::publish(store, StoreChange{.folder_id = std::nullopt,
                                        .ids = {id},
                                        .account_id = job->target.account_id.value(),
                                        .action = ChangeAction::Changed,
                                        .entity = ChangeEntity::Job});
    return {};
}

// The test for queued or running is in the UPDATE itself, so nothing can change the state between
// the check and the write. A worker that reports progress after the job was cancelled gets false
// and leaves 'cancelled' in place. An unknown id gives false too. Nothing is published here.
StoreResult<bool> update_active_job(const Store& store, std::int64_t id, JobState state,
                                    JobCounts counts, std::optional<std::string> error) {
    auto writer = store.writer();
    if (!writer)
        return std::unexpected(std::move(writer.error()));
    auto updated = sql::execute(
        writer->connection(),
        "UPDATE jobs SET state=?1,total=?2,done=?3,failed=?4,skipped=?5,error=?6,"
        "updated_at=unixepoch() WHERE id=?7 AND state IN('queued','running')",
        contracts::json::Codec<JobState>::enumeration.name_of(state), std::int64_t{counts.total},
        std::int64_t{counts.done}, std::int64_t{counts.failed}, std::int64_t{counts.skipped},
        std::move(error), id);
    if (!updated)
        return std::unexpected(std::move(updated.error()));
    return *updated != 0;
}

// A job already 'failed' is accepted as well, so a second failure replaces the text of the first
// and still gives true. The counts stay as they were. A paused, cancelled or done job is left
// alone and gives false.
StoreResult<bool> fail_active_job(const Store& store, std::int64_t id, std::string_view error) {
    auto writer = store.writer();
    if (!writer)
        return std::unexpected(std::move(writer.error()));
    auto updated = sql::execute(writer->connection(),
                                "UPDATE jobs SET state='failed',error=?1,updated_at=unixepoch() "
                                "WHERE id=?2 AND state IN('queued','running','failed')",
                                error, id);
    if (!updated)
        return std::unexpected(std::move(updated.error()));
    return *updated != 0;
}

StoreResult<void> save_job_options(const Store& store, std::int64_t id,
                                   const lib::JsonValue& options) {
    auto writer = store.writer();
    if (!writer)
        return std::unexpected(std::move(writer.error()));
    return save_job_options(writer->connection(), id, options);
}

// Takes a connection so that the options can be saved within a transaction the caller already has
// open. An id that matches no row is an error, as the options would otherwise be lost without
// notice.
StoreResult<void> save_job_options(sqlite::Connection& connection, std::int64_t id,
                                   const lib::JsonValue& options) {
    auto changed = sql::execute(
        connection, "UPDATE jobs SET options_json=?1,updated_at=unixepoch() WHERE id=?2",
        lib::value_to_json_text(options), id);
    if (!changed)
        return std::unexpected(std::move(changed.error()));
    if (*changed == 0)
        return std::unexpected(StoreError::not_found());
    return {};
}

// Inserts the item or updates the row with the same job and seq. An item already 'done' fails the
// WHERE and keeps its values, which still counts as success. A new row gets local_id 0, which
// record_import_item later replaces with the message's id. The received text is kept in the reason
// column.
StoreResult<void> write_import_progress(sqlite::Connection& connection, std::int64_t job_id,
                                        const ImportProgress& progress) {
    auto written = sql::execute(
        connection,
        "INSERT INTO job_items(job_id,seq,kind,local_id,fingerprint,state,last_error,reason) "
        "VALUES(?1,?2,'message',0,?3,?4,?5,?6) ON CONFLICT(job_id,seq) DO UPDATE SET "
        "fingerprint=excluded.fingerprint,state=excluded.state,last_error=excluded.last_error,"
        "reason=excluded.reason WHERE job_items.state<>'done'",
        job_id, progress.seq, progress.fingerprint, progress.state, progress.error,
        progress.received);
    if (!written)
        return std::unexpected(std::move(written.error()));
    return {};
}

// Returns the items with seq below count, so a count of 3 covers 0, 1 and 2. There may be gaps,
// and the query sets no order, so use each entry's seq and not its position in the vector.
StoreResult<std::vector<ImportProgress>> read_import_progress(sqlite::Connection& connection,
                                                              std::int64_t job_id,
                                                              std::int64_t count) {
    auto rows = sql::query_all(
        connection,
        "SELECT seq,state,fingerprint,last_error,reason FROM job_items WHERE job_id=?1 AND "
        "seq<?2",
        sql::columns<std::int64_t, std::string, std::optional<sqlite::Bytes>,
                     std::optional<std::string>, std::optional<std::string>>,
        job_id, count);
    if (!rows)
        return std::unexpected(std::move(rows.error()));
    std::vector<ImportProgress> out;
    out.reserve(rows->size());
    for (auto& [seq, state, fingerprint, error, received] : *rows)
        out.push_back(ImportProgress{seq, std::move(state), std::move(fingerprint),
                                     std::move(error), std::move(received)});
    return out;
}

// A new row is created as 'done' with one attempt. If the row exists, only a missing reason is
// filled in: coalesce prefers the stored text, so a second call cannot replace it, and the state
// stays as it was.
StoreResult<void> keep_done_import_item(sqlite::Connection& connection, std::int64_t job_id,
                                        std::int64_t seq, std::optional<std::string> received) {
    auto kept =
        sql::execute(connection,
                     "INSERT INTO job_items(job_id,seq,kind,local_id,state,attempts,reason) "
                     "VALUES(?1,?2,'message',0,'done',1,?3) ON CONFLICT(job_id,seq) DO UPDATE SET "
                     "reason=coalesce(job_items.reason,excluded.reason)",
                     job_id, seq, std::move(received));
    if (!kept)
        return std::unexpected(std::move(kept.error()));
    return {};
}

// Records one imported message and saves the options in the same transaction, so the stored
// options cannot run ahead of the items. The message must have a blob, as its hash becomes the
// item's fingerprint.
StoreResult<void> add_job_items(const Store& store, std::int64_t job_id, std::uint32_t seq,
                                const Message& message, const lib::JsonValue& options) {
    if (!message.blob_hash)
        return std::unexpected(StoreError::invalid("Imported message has no stored content"));
    const std::string text = lib::value_to_json_text(options);
    const sqlite::Bytes digest(message.blob_hash->begin(), message.blob_hash->end());
    const std::string remote_id =
        message.remote ? message.remote->remote_id : message.id.to_string();
    return write_transaction(store, [&](sqlite::Connection& c) -> StoreResult<void> {
        auto added = sql::execute(
            c,
            "INSERT INTO job_items(job_id,seq,kind,local_id,fingerprint,target_folder_id,state,"
            "target_remote_id,attempts) VALUES(?1,?2,'message',?3,?4,?5,'done',?6,1) "
            "ON CONFLICT(job_id,seq) DO NOTHING",
            job_id, std::int64_t{seq}, message.id.value(), digest, message.folder_id.value(),
            remote_id);
        if (!added)
            return std::unexpected(std::move(added.error()));
        auto saved = sql::execute(
            c, "UPDATE jobs SET options_json=?1,updated_at=unixepoch() WHERE id=?2", text, job_id);
        if (!saved)
            return std::unexpected(std::move(saved.error()));
        // An item already recorded keeps the reference it took over; giving one back again
        // would leave the blob with fewer references than holders.
        if (*added == 1) {
            auto released = blobs::release_blob_ref(c, *message.blob_hash);
            if (!released)
                return std::unexpected(std::move(released.error()));
        }
        return {};
    });
}

// Differs from add_job_items in that an unfinished row, such as one from write_import_progress, is
// replaced and marked 'done', with its last error cleared. The options are left alone, and only
// the job's time is refreshed.
StoreResult<void> record_import_item(const Store& store, std::int64_t job_id, std::uint32_t seq,
                                     const Message& message) {
    if (!message.blob_hash)
        return std::unexpected(StoreError::invalid("Imported message has no stored content"));
    const sqlite::Bytes digest(message.blob_hash->begin(), message.blob_hash->end());
    const std::string remote_id =
        message.remote ? message.remote->remote_id : message.id.to_string();
    return write_transaction(store, [&](sqlite::Connection& c) -> StoreResult<void> {
        auto recorded = sql::execute(
            c,
            "INSERT INTO job_items(job_id,seq,kind,local_id,fingerprint,target_folder_id,state,"
            "target_remote_id,attempts) VALUES(?1,?2,'message',?3,?4,?5,'done',?6,1) "
            "ON CONFLICT(job_id,seq) DO UPDATE SET local_id=excluded.local_id,"
            "fingerprint=excluded.fingerprint,target_folder_id=excluded.target_folder_id,"
            "state='done',target_remote_id=excluded.target_remote_id,attempts=1,last_error=NULL "
            "WHERE job_items.state<>'done'",
            job_id, std::int64_t{seq}, message.id.value(), digest, message.folder_id.value(),
            remote_id);
        if (!recorded)
            return std::unexpected(std::move(recorded.error()));
        // One changed row means that the item was inserted or taken over just now. For an item
        // that was already 'done' the count is 0, and the reference is not given back a second
        // time.
        if (*recorded == 1) {
            auto released = blobs::release_blob_ref(c, *message.blob_hash);
            if (!released)
                return std::unexpected(std::move(released.error()));
        }
        auto touched =
            sql::execute(c, "UPDATE jobs SET updated_at=unixepoch() WHERE id=?1", job_id);
        if (!touched)
            return std::unexpected(std::move(touched.error()));
        return {};
    });
}

StoreResult<TransferSourceRow> transfer_source_of(sqlite::Connection& connection,
                                                  std::int64_t message_id) {
    auto row = sql::query_single(
        connection, "SELECT account_id,remote_id,blob_hash,thread_id FROM messages WHERE id=?1",
        sql::columns<std::int64_t, std::string, std::optional<sqlite::Bytes>, std::int64_t>,
        message_id);
    if (!row)
        return std::unexpected(std::move(row.error()));
    auto& [account_id, remote_id, blob_hash, thread_id] = *row;
    return TransferSourceRow{account_id, std::move(remote_id), std::move(blob_hash), thread_id};
}

// Gives back the blob held by one item. The order matters, because the first UPDATE finds the blob
// through the column that the second one empties. A repeat changes nothing: with a count of 2 the
// first call leaves 1, and the second compares the hash with NULL, which matches no row. Run both
// inside one transaction, or a stop in between would let a later call lower the count twice.
StoreResult<void> release_item_fingerprint(sqlite::Connection& connection, std::int64_t job_id,
                                           std::uint32_t seq) {
    auto released = sql::execute(connection,
                                 "UPDATE blobs SET refcount=refcount-1 WHERE refcount>0 AND "
                                 "hash=(SELECT fingerprint FROM job_items WHERE job_id=?1 AND "
                                 "seq=?2)",
                                 job_id, std::int64_t{seq});
    if (!released)
        return std::unexpected(std::move(released.error()));
    auto cleared =
        sql::execute(connection, "UPDATE job_items SET fingerprint=NULL WHERE job_id=?1 AND seq=?2",
                     job_id, std::int64_t{seq});
    if (!cleared)
        return std::unexpected(std::move(cleared.error()));
    return {};
}

}  // namespace quillmere::store::transfers

namespace quillmere::store::settings {

// A key that does not exist is not an error, since the number of deleted rows is not checked.
StoreResult<void> delete_key(const Store& store, std::string_view key) {
    auto writer = store.writer();
    if (!writer)
        return std::unexpected(std::move(writer.error()));
    auto deleted =
        sql::execute(writer->connection(), "DELETE FROM settings WHERE key=?1", std::string(key));
    if (!deleted)
        return std::unexpected(std::move(deleted.error()));
    return {};
}

}  // namespace quillmere::store::settings
