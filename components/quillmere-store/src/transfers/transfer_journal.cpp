/*
 * Keeps the per-item journal of message transfers. An item goes from pending to staged with its
 * body, then to imported and verified, and from there to done, by way of source_deleted when the
 * job is a move. Each step is an UPDATE that names the expected old state, so two workers cannot
 * both take it. Reaching done releases the item's staging and refreshes the job's total. The
 * public writers publish after their transaction has succeeded, while helpers that take a
 * connection run inside the caller's transaction and publish nothing.
 */
#include <array>

#include "quillmere/contracts/json/codec.hpp"
#include "quillmere/store/blobs.hpp"
#include "quillmere/store/changes.hpp"
#include "quillmere/store/folder_counts.hpp"
#include "quillmere/store/messages/remote.hpp"
#include "quillmere/store/sql.hpp"
#include "quillmere/store/sql_rows.hpp"
#include "quillmere/store/transfers.hpp"

namespace quillmere::store::records {

namespace cj = contracts::json;

std::expected<TransferPlan, cj::Error> TransferPlan::from_value(const cj::Value& value) {
    return cj::from_value<TransferPlan>(value);
}

std::expected<TransferPlan, cj::Error> TransferPlan::from_json(std::string_view text) {
    return cj::from_json<TransferPlan>(text);
}

}  // namespace quillmere::store::records

namespace quillmere::store::changes {

// Sends one change for the job, filed under the target account, and one for all source messages,
// filed under the account of the first source. Call it after the transaction, so that listeners
// who read the store find the new state.
void publish_job_change(const Store& store, std::int64_t job_id,
                        const records::TransferPlan& plan) {
    publish(store, StoreChange{.folder_id = std::nullopt,
                               .ids = {job_id},
                               .account_id = plan.target.account_id.value(),
                               .action = ChangeAction::Changed,
                               .entity = ChangeEntity::Job});
    // Guards the front() call below, which is undefined on an empty vector.
    if (plan.sources.empty())
        return;
    std::vector<std::int64_t> ids;
    ids.reserve(plan.sources.size());
    for (const auto& source : plan.sources)
        ids.push_back(source.id.value());
    publish(store, StoreChange{.folder_id = std::nullopt,
                               .ids = std::move(ids),
                               .account_id = plan.sources.front().remote.account_id.value(),
                               .action = ChangeAction::Changed,
                               .entity = ChangeEntity::Message});
}

}  // namespace quillmere::store::changes

namespace quillmere::store::transfers {

namespace {

// Must list the steps in the numeric order of JobItemStep, as step_name indexes it unchecked.
// These words are also the literals used in the SQL here and in the transfer control code.
constexpr std::array<std::string_view, 6> kStepNames = {"pending",  "staged",         "imported",
                                                        "verified", "source_deleted", "done"};

std::string step_name(JobItemStep step) {
    return std::string(kStepNames[static_cast<std::size_t>(step)]);
}

// Lists the legal steps; whatever is not named is refused. Verified is where the kinds part: a
// copy goes straight to done, a move must pass source_deleted first. Pending has no entry because
// only stage_in_journal leaves it, and failed and skipped are states outside this enum.
bool allowed(JobKind kind, JobItemStep from, JobItemStep to) {
    using S = JobItemStep;
    if (from == S::Staged && to == S::Imported)
        return true;
    if (from == S::Imported && to == S::Verified)
        return true;
    if (from == S::Verified && to == S::Done)
        return kind == JobKind::CopyMessages;
    if (from == S::Verified && to == S::SourceDeleted)
        return kind == JobKind::MoveMessages;
    return from == S::SourceDeleted && to == S::Done;
}

}  // namespace

// The gate for work on a transfer: it loads the kind and the plan and rejects an absent job,
// another kind of job, and unreadable JSON. It opens no transaction itself, so the result is only
// as stable as the one the caller holds.
StoreResult<MessagePlan> read_message_plan(sqlite::Connection& connection, std::int64_t job_id) {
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
    if (*kind != JobKind::CopyMessages && *kind != JobKind::MoveMessages)
        return std::unexpected(StoreError::invalid("This is not a message transfer"));
    auto plan = TransferPlan::from_json(options);
    if (!plan)
        return std::unexpected(lib::json_error(plan.error()));
    // Callers rely on these bounds: after this check there is at least one source, so taking the
    // first one is valid, and at most kMaxPlanSources.
    if (plan->version != 1 || plan->sources.empty() || plan->sources.size() > kMaxPlanSources)
        return std::unexpected(StoreError::invalid("Unsupported transfer plan"));
    return MessagePlan{*kind, std::move(*plan)};
}

StoreResult<std::vector<JobItem>> read_job_items(const Store& store, std::int64_t job_id) {
    auto reader = store.reader();
    if (!reader)
        return std::unexpected(std::move(reader.error()));
    auto& c = reader->connection();
    // One snapshot for the plan and its rows; the guard ends it on every path.
    auto snapshot = sqlite::Transaction::begin(c, sqlite::TransactionKind::Deferred);
    if (!snapshot)
        return std::unexpected(StoreError::sql(snapshot.error()));
    auto plan = read_message_plan(c, job_id);
    if (!plan)
        return std::unexpected(std::move(plan.error()));
    // Rows with a seq beyond the plan are left out, since seq is the index into plan.sources and
    // such a row would have no source to pair with.
    auto statement = sql::prepare(c,
                                  "SELECT seq,state,fingerprint,target_remote_id,attempts,"
                                  "last_error,reason FROM job_items WHERE job_id=?1 AND seq<?2 "
                                  "ORDER BY seq");
    if (!statement)
        return std::unexpected(std::move(statement.error()));
    const auto count = static_cast<std::int64_t>(plan->plan.sources.size());
    if (auto bound = sql::bind(*statement, job_id, count); !bound)
        return std::unexpected(std::move(bound.error()));
    auto items = job_items_from_rows(*statement, plan->plan.sources, plan->plan.target.account_id);
    if (!items)
        return std::unexpected(std::move(items.error()));
    // A plan of three sources with only two items is an error, so callers never receive a partial
    // list.
    if (items->size() != plan->plan.sources.size())
        return std::unexpected(StoreError::invalid("Incomplete transfer journal"));
    return std::move(*items);
}

namespace {

// The item staged with its body: the fingerprint and the blob reference it holds are written
// together or not at all. The staged blob holds blob_lock until the transaction has ended.
StoreResult<TransferPlan> stage_in_journal(const Store& store, std::int64_t job_id,
                                           std::uint32_t seq, std::span<const std::uint8_t> mime,
                                           CountAttempt count) {
    auto blob = blobs::stage_blob(store, mime);
    if (!blob)
        return std::unexpected(std::move(blob.error()));
    const auto digest = blob->ref();
    return write_transaction(store, [&](sqlite::Connection& c) -> StoreResult<TransferPlan> {
        auto plan = read_message_plan(c, job_id);
        if (!plan)
            return std::unexpected(std::move(plan.error()));
        if (seq >= plan->plan.sources.size())
            return std::unexpected(StoreError::invalid("Invalid transfer item"));
        const auto& source = plan->plan.sources[seq];
        auto kind = sql::query_single(c, "SELECT kind FROM accounts WHERE id=?1",
                                      sql::columns<std::string>, source.remote.account_id.value());
        if (!kind)
            return std::unexpected(std::move(kind.error()));
        // Gmail and EWS report estimated sizes; their bytes are checked by digest later on.
        const bool estimated_size = *kind == "gmail" || *kind == "ews";
        // Equal size is enough for an uncached source, while a cached one must also match its
        // digest. A differing size passes only when nothing is cached and the account reports
        // estimates: 1010 bytes against a planned 1000 is accepted for an uncached gmail source
        // and refused for other kinds except ews.
        bool accepted = false;
        if (mime.size() == source.size)
            accepted = !source.cached || *source.cached == digest;
        else
            accepted = !source.cached && estimated_size;
        if (!accepted)
            return std::unexpected(
                StoreError::conflict("Source MIME changed before transfer staging"));
        const sqlite::Bytes fingerprint(digest.begin(), digest.end());
        // Only a pending item can be staged, so a repeated call changes no row and ends in the
        // conflict below instead of replacing the fingerprint.
        auto changed = sql::execute(c,
                                    "UPDATE job_items SET state='staged',fingerprint=?3,"
                                    "last_error=NULL WHERE job_id=?1 AND seq=?2 AND "
                                    "state='pending'",
                                    job_id, std::int64_t{seq}, fingerprint);
        if (!changed)
            return std::unexpected(std::move(changed.error()));
        if (*changed != 1)
            return std::unexpected(StoreError::conflict("Transfer checkpoint changed"));
        // Counting after the state change works because staged is not one of the settled states
        // that count_attempt_in refuses.
        if (count == CountAttempt::Yes) {
            if (auto r = count_attempt_in(c, job_id, seq); !r)
                return std::unexpected(std::move(r.error()));
        }
        // Comes after the checkpoint has matched, so a second attempt to stage the same item fails
        // earlier and takes no further reference.
        if (auto retained = blob->retain(c); !retained)
            return std::unexpected(std::move(retained.error()));
        return std::move(plan->plan);
    });
}

}  // namespace

// Stages one item and then announces it. The plan returned by the transaction feeds the publish,
// so the job is not read twice.
StoreResult<void> stage_item(const Store& store, std::int64_t job_id, std::uint32_t seq,
                             std::span<const std::uint8_t> mime, CountAttempt count) {
    auto staged = stage_in_journal(store, job_id, seq, mime, count);
    if (!staged)
        return std::unexpected(std::move(staged.error()));
    changes::publish_job_change(store, job_id, *staged);
    return {};
}

// Tells whether the message has its body cached under exactly this digest. An absent message, an
// uncached body and a NULL blob_hash all give false, not an error.
StoreResult<bool> holds_body(const Store& store, std::int64_t message_id,
                             const contracts::support::Digest& digest) {
    auto reader = store.reader();
    if (!reader)
        return std::unexpected(std::move(reader.error()));
    return sql::query_row<bool>(reader->connection(),
                                "SELECT EXISTS(SELECT 1 FROM messages WHERE id=?1 AND "
                                "body_cached=1 AND blob_hash=?2)",
                                message_id, sqlite::ByteView(digest.data(), digest.size()));
}

// For callers already inside a transaction; count_item_attempt opens its own and returns the new
// number. A settled or absent item changes no row and is a conflict.
StoreResult<void> count_attempt_in(sqlite::Connection& connection, std::int64_t job_id,
                                   std::uint32_t seq) {
    auto counted = sql::execute(connection,
                                "UPDATE job_items SET attempts=attempts+1 WHERE job_id=?1 AND "
                                "seq=?2 AND state NOT IN('done','failed','skipped')",
                                job_id, std::int64_t{seq});
    if (!counted)
        return std::unexpected(std::move(counted.error()));
    if (*counted != 1)
        return std::unexpected(StoreError::conflict("Transfer item already settled"));
    return {};
}

// Moves one item a single step within the caller's transaction. The plan must belong to job_id,
// because its kind decides which steps are legal. Nothing is published here, so the caller has to
// do that once its transaction has ended.
StoreResult<void> advance_item(sqlite::Connection& c, const MessagePlan& plan, std::int64_t job_id,
                               std::uint32_t seq, JobItemStep from, JobItemStep to,
                               const std::optional<RemoteRef>& receipt) {
    if (!allowed(plan.kind, from, to))
        return std::unexpected(StoreError::invalid("Invalid transfer checkpoint transition"));
    // The receipt is tied to one step: leaving staged requires it, and every later step refuses
    // one, so the destination id is recorded once and then stays.
    if (from == JobItemStep::Staged) {
        if (!receipt)
            return std::unexpected(StoreError::invalid("Invalid destination receipt"));
        const auto target_account = plan.plan.target.account_id.value();
        if (!remote::invalid_remote_reference(target_account, *receipt))
            return std::unexpected(StoreError::invalid("Invalid destination receipt"));
    } else if (receipt) {
        return std::unexpected(StoreError::invalid("Destination receipt is immutable"));
    }
    std::optional<std::string> remote_id;
    if (receipt)
        remote_id = receipt->remote_id;
    // Without a receipt ?5 is NULL and COALESCE keeps the id stored earlier. The old state in the
    // WHERE clause makes this a compare-and-set: if another writer has moved the item on, no row
    // changes.
    auto changed =
        sql::execute(c,
                     "UPDATE job_items SET state=?4,target_remote_id=COALESCE(?5,target_remote_id),"
                     "last_error=NULL WHERE job_id=?1 AND seq=?2 AND state=?3",
                     job_id, std::int64_t{seq}, step_name(from), step_name(to), remote_id);
    if (!changed)
        return std::unexpected(std::move(changed.error()));
    if (*changed != 1)
        return std::unexpected(StoreError::conflict("Transfer checkpoint changed"));
    // Done is the end of the item's life, so its in-flight mark and fingerprint are released in
    // the same transaction. The total is counted from the rows after the update above and
    // therefore includes this item.
    if (to == JobItemStep::Done) {
        if (auto r = release_item_staging(c, job_id, seq); !r)
            return std::unexpected(std::move(r.error()));
        auto counted =
            sql::execute(c,
                         "UPDATE jobs SET done=(SELECT count(*) FROM job_items WHERE "
                         "job_id=?1 AND state='done'),updated_at=unixepoch() WHERE id=?1",
                         job_id);
        if (!counted)
            return std::unexpected(std::move(counted.error()));
        if (auto r = recount_if_trash_target(c, plan.plan); !r)
            return std::unexpected(std::move(r.error()));
    }
    return {};
}

// Runs advance_item in a transaction of its own and publishes the job afterwards; with
// CountAttempt::Yes the attempt and the step are recorded together.
StoreResult<void> record_item_checkpoint(const Store& store, std::int64_t job_id, std::uint32_t seq,
                                         JobItemStep from, JobItemStep to,
                                         const std::optional<RemoteRef>& receipt,
                                         CountAttempt count) {
    auto recorded =
        write_transaction(store, [&](sqlite::Connection& c) -> StoreResult<TransferPlan> {
            auto plan = read_message_plan(c, job_id);
            if (!plan)
                return std::unexpected(std::move(plan.error()));
            // Has to come before the step: once an item has advanced to done, count_attempt_in
            // would refuse it as settled.
            if (count == CountAttempt::Yes) {
                if (auto r = count_attempt_in(c, job_id, seq); !r)
                    return std::unexpected(std::move(r.error()));
            }
            if (auto r = advance_item(c, *plan, job_id, seq, from, to, receipt); !r)
                return std::unexpected(std::move(r.error()));
            return std::move(plan->plan);
        });
    if (!recorded)
        return std::unexpected(std::move(recorded.error()));
    changes::publish_job_change(store, job_id, *recorded);
    return {};
}

// Undoes what an item holds while it is in transfer: first the mark on its message, then its
// fingerprint through release_item_fingerprint. It leaves the item's state alone, which the
// callers set themselves.
StoreResult<void> release_item_staging(sqlite::Connection& connection, std::int64_t job_id,
                                       std::uint32_t seq) {
    // Clears the mark only where it names this job, so a message since claimed by another job
    // keeps that claim. The row count is not checked, because a message deleted by a move, or
    // already unmarked, rightly matches nothing.
    auto unmarked = sql::execute(connection,
                                 "UPDATE messages SET in_flight_job_id=NULL WHERE "
                                 "in_flight_job_id=?1 AND id=(SELECT local_id FROM job_items "
                                 "WHERE job_id=?1 AND seq=?2)",
                                 job_id, std::int64_t{seq});
    if (!unmarked)
        return std::unexpected(std::move(unmarked.error()));
    return release_item_fingerprint(connection, job_id, seq);
}

// Recounts the folders of the source account, not of the target, when the target folder has the
// trash role. A target folder unknown to the store counts as not being trash.
StoreResult<void> recount_if_trash_target(sqlite::Connection& connection,
                                          const TransferPlan& plan) {
    auto trash = sql::query_row<bool>(connection,
                                      "SELECT EXISTS(SELECT 1 FROM folders WHERE account_id=?1 "
                                      "AND remote_id=?2 AND role='trash')",
                                      plan.target.account_id.value(), plan.target.remote_id);
    if (!trash)
        return std::unexpected(std::move(trash.error()));
    // The empty check protects front() for plans that did not come through read_message_plan.
    if (!*trash || plan.sources.empty())
        return {};
    return folders::recount_account_folders(connection,
                                            plan.sources.front().remote.account_id.value());
}

}  // namespace quillmere::store::transfers
