/*
 * Carries calendar copy and move jobs through their steps, with the plan stored as JSON in
 * jobs.options_json and mirrored in job_items. Each change goes through plan_write, which reads
 * the plan inside a write transaction, lets a body check and alter it, and returns it so that
 * publish_job_changes runs after the commit. record_checkpoint moves an item to its next step,
 * advance marks it failed, and finish_job settles the job once no item is open. An item's index in
 * plan.sources doubles as its seq in job_items, so the order of that list must hold for the life
 * of the job.
 */
#include "quillmere/store/event_transfers.hpp"

#include <algorithm>
#include <set>
#include <type_traits>
#include <variant>

#include "../lib/unicode.hpp"
#include "quillmere/store/blobs.hpp"
#include "quillmere/store/changes.hpp"
#include "quillmere/store/collaboration_queue.hpp"
#include "quillmere/store/ids.hpp"
#include "quillmere/store/jobs.hpp"
#include "quillmere/store/messages/remote.hpp"
#include "quillmere/store/sql.hpp"
#include "quillmere/store/sql_rows.hpp"

namespace quillmere::store::event_transfers {

// The kind and the plan come from one row, so they belong to the same state of the job. A missing
// job gives not_found, while a stored kind or plan that does not parse gives its own error.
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

// Stores the plan as JSON, which read_plan loads again, and as one job_items row per source. It
// has to run inside the caller's transaction: it issues one UPDATE for the job and one per item,
// and a partial set would leave the counts, the JSON and the rows in disagreement.
StoreResult<void> save_progress(sqlite::Connection& connection, std::int64_t job_id,
                                const records::EventTransferPlan& plan) {
    std::int64_t done = 0;
    std::int64_t failed = 0;
    std::int64_t skipped = 0;
    // Each comparison adds 0 or 1. Failure is read from the error and not from the step, so three
    // items at Done, Verified with an error, and Skipped give done 1, failed 1, skipped 1. An item
    // still under way adds to none of them.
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
        // An error hides the step in this column. The JSON plan still holds both, so the step at
        // which the item failed is not lost.
        if (item.error) {
            state = "failed";
        } else {
            // The step is written as a JSON string, quotes included, and the column holds the bare
            // word. For a word of four letters the text is six characters long, and substr(1, 4)
            // leaves the four.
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

// An event counts as being in transfer while a job_items row of kind 'event' names it and still
// has a fingerprint. release_item_fingerprint clears that column, which is what lifts the block;
// the state of the job itself is not looked at. A pending outgoing change is a second reason to
// refuse.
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

namespace {

using records::JobKind;
using records::RemoteRef;
using S = EventTransferStep;

constexpr std::size_t kMaxErrorScalars = 512;
constexpr std::string_view kUnfinished =
    "Some appointments were not transferred. Review the details.";

// What a write transaction hands on to the publication after its commit.
template <class T>
struct Written {
    T value;
    EventTransferPlan plan;
};
using Nothing = std::monostate;

// The shared frame: writer turn, BEGIN IMMEDIATE, the plan read, `body` on the kind and the
// plan (which it may change and save), commit. Changes are published by the caller. A body
// of a Nothing frame answers StoreResult<void>.
template <class T, class F>
StoreResult<Written<T>> plan_write(const Store& store, std::int64_t job_id, F body) {
    return write_transaction(store, [&](sqlite::Connection& c) -> StoreResult<Written<T>> {
        // The plan is read after the write transaction has begun, so a body judges the steps as
        // they are now and not as its caller saw them earlier.
        auto read = read_plan(c, job_id);
        if (!read)
            return std::unexpected(std::move(read.error()));
        auto& [kind, plan] = *read;
        if constexpr (std::is_same_v<T, Nothing>) {
            if (auto done = body(c, kind, plan); !done)
                return std::unexpected(std::move(done.error()));
            return Written<T>{{}, std::move(plan)};
        } else {
            auto done = body(c, kind, plan);
            if (!done)
                return std::unexpected(std::move(done.error()));
            return Written<T>{std::move(*done), std::move(plan)};
        }
    });
}

// The steps are Staged, Imported, Verified, SourceDeleted, Done for a move, and Staged, Imported,
// Verified, Done for a copy. Imported may follow itself, which lets record_checkpoint take a fresh
// receipt for the same destination. Staying at Verified is refused, as is any step backwards.
bool allowed(JobKind kind, S expected, S next) {
    if (expected == S::Staged)
        return next == S::Imported;
    if (expected == S::Imported)
        return next == S::Imported || next == S::Verified;
    if (expected == S::Verified && next == S::SourceDeleted)
        return kind == JobKind::MoveEvents;
    if (expected == S::Verified && next == S::Done)
        return kind == JobKind::CopyEvents;
    return expected == S::SourceDeleted && next == S::Done;
}

bool valid_receipt(const EventTransferPlan& plan, const RemoteRef& receipt) {
    return remote::invalid_remote_reference(plan.target.account_id.value(), receipt).has_value();
}

// The first `limit` scalar values; text that is not UTF-8 is cut by bytes.
std::string first_scalars(std::string_view text, std::size_t limit) {
    auto points = lib::decode_utf8(text);
    if (!points)
        return std::string(text.substr(0, limit));
    if (points->size() <= limit)
        return std::string(text);
    // The cut falls where the first dropped scalar starts, so no character is split. For "aéb" and
    // a limit of 2 the offsets are 0, 1 and 3, and the first three bytes are kept.
    return std::string(text.substr(0, (*points)[limit].offset));
}

// The local source event of a confirmed move goes, its occurrence rows (which name it as
// their master) first, each giving back its body's reference.
StoreResult<void> remove_local_source(sqlite::Connection& c, const records::Event& source) {
    auto row = sql::query_optional(
        c, "SELECT ical_blob_hash,remote_id FROM events WHERE id=?1 AND calendar_id=?2",
        sql::columns<std::optional<sqlite::Bytes>, std::optional<std::string>>, source.id.value(),
        source.calendar_id.value());
    if (!row)
        return std::unexpected(std::move(row.error()));
    // A row that is gone or has no stored body ends the cleanup with success and nothing deleted,
    // so the item can still reach Done.
    if (!*row || !std::get<0>(**row))
        return {};
    const auto& [hash, remote_id] = **row;
    // The sizes are compared first because std::equal takes its length from the stored hash alone
    // and would read past the end of the reference if that hash were longer.
    const bool same_blob = hash->size() == source.ical_blob_ref.size() &&
                           std::equal(hash->begin(), hash->end(), source.ical_blob_ref.begin());
    // A row without a server id reads as its own id, as the staged copy was read.
    const std::string stored_id = remote_id.value_or(std::to_string(source.id.value()));
    if (!same_blob || stored_id != source.remote.remote_id)
        return std::unexpected(
            StoreError::conflict("Source appointment changed; refresh before cleanup"));
    if (auto high = ids::reserve_ids(ids::IdSequence::Events, c, 0); !high)
        return std::unexpected(std::move(high.error()));
    auto occurrences =
        sql::query_all(c, "SELECT ical_blob_hash FROM events WHERE master_id=?1",
                       sql::columns<std::optional<sqlite::Bytes>>, source.id.value());
    if (!occurrences)
        return std::unexpected(std::move(occurrences.error()));
    for (const auto& body : *occurrences) {
        if (!body || body->size() != blobs::BlobRef{}.size())
            continue;
        blobs::BlobRef ref{};
        std::copy(body->begin(), body->end(), ref.begin());
        if (auto r = blobs::release_blob_ref(c, ref); !r)
            return std::unexpected(std::move(r.error()));
    }
    if (auto r = sql::execute(c, "DELETE FROM events WHERE master_id=?1", source.id.value()); !r)
        return std::unexpected(std::move(r.error()));
    if (auto r = sql::execute(c, "DELETE FROM events WHERE id=?1", source.id.value()); !r)
        return std::unexpected(std::move(r.error()));
    if (auto r = blobs::release_blob_ref(c, source.ical_blob_ref); !r)
        return std::unexpected(std::move(r.error()));
    return {};
}

// Open means that work is still expected. An error closes an item whatever its step, so one that
// failed at Verified does not keep finish_job waiting.
bool is_open(const records::EventTransferItem& item) {
    return item.step != S::Done && item.step != S::Skipped && !item.error;
}

}  // namespace

// Announces the job and then the events of the accounts involved. The set drops a repeat: a
// transfer within account 4 gives one event change, and one from account 4 to account 7 gives two.
// The source account is taken from the first item. Call it after the commit, so that a listener
// that reads the store finds the new state.
void publish_job_changes(const Store& store, std::int64_t job_id, const EventTransferPlan& plan) {
    const std::int64_t target = plan.target.account_id.value();
    changes::publish(store, StoreChange{.folder_id = std::nullopt,
                                        .ids = {job_id},
                                        .account_id = target,
                                        .action = ChangeAction::Changed,
                                        .entity = ChangeEntity::Job});
    std::set<std::int64_t> accounts{target};
    if (!plan.sources.empty())
        accounts.insert(plan.sources.front().source.remote.account_id.value());
    for (std::int64_t account : accounts)
        changes::publish(store, StoreChange{.folder_id = std::nullopt,
                                            .ids = {},
                                            .account_id = account,
                                            .action = ChangeAction::Upserted,
                                            .entity = ChangeEntity::Event});
}

StoreResult<EventTransferPlan> load_transfer(const Store& store, std::int64_t job_id) {
    auto reader = store.reader();
    if (!reader)
        return std::unexpected(std::move(reader.error()));
    auto& c = reader->connection();
    // The guard ends the read with ROLLBACK on every path.
    auto snapshot = sqlite::Transaction::begin(c, sqlite::TransactionKind::Deferred);
    if (!snapshot)
        return std::unexpected(StoreError::sql(snapshot.error()));
    auto read = read_plan(c, job_id);
    if (!read)
        return std::unexpected(std::move(read.error()));
    return std::move(read->second);
}

// Only a queued job changes state. For a job in another state the UPDATE matches no row, yet the
// call succeeds and publishes, so success does not prove that the job is running.
StoreResult<void> start_job(const Store& store, std::int64_t job_id) {
    auto written =
        plan_write<Nothing>(store, job_id, [&](sqlite::Connection& c, JobKind, EventTransferPlan&) {
            auto r = sql::execute(c,
                                  "UPDATE jobs SET state='running',"
                                  "updated_at=unixepoch() WHERE id=?1 "
                                  "AND state='queued'",
                                  job_id);
            return r ? StoreResult<void>{} : StoreResult<void>(std::unexpect, r.error());
        });
    if (!written)
        return std::unexpected(std::move(written.error()));
    publish_job_changes(store, job_id, written->plan);
    return {};
}

// The reason is kept in the job's error column, and the plan is not touched, so each item stays at
// its step. A paused job is not taken further by start_job, which accepts 'queued' alone.
StoreResult<void> pause_job(const Store& store, std::int64_t job_id, std::string_view reason) {
    auto written =
        plan_write<Nothing>(store, job_id, [&](sqlite::Connection& c, JobKind, EventTransferPlan&) {
            auto r = sql::execute(c,
                                  "UPDATE jobs SET state='paused',error=?2,updated_at=unixepoch() "
                                  "WHERE id=?1 AND state IN('queued','running')",
                                  job_id, std::string(reason));
            return r ? StoreResult<void>{} : StoreResult<void>(std::unexpect, r.error());
        });
    if (!written)
        return std::unexpected(std::move(written.error()));
    publish_job_changes(store, job_id, written->plan);
    return {};
}

// Records a failed attempt: the item keeps its step and gets the error text and one more attempt.
// From then on record_checkpoint refuses the item with a conflict, and is_open no longer counts
// it.
StoreResult<void> advance(const Store& store, std::int64_t job_id, std::size_t index,
                          std::string_view error) {
    auto written = plan_write<Nothing>(
        store, job_id,
        [&](sqlite::Connection& c, JobKind, EventTransferPlan& plan) -> StoreResult<void> {
            if (index >= plan.sources.size())
                return std::unexpected(StoreError::not_found());
            auto& item = plan.sources[index];
            // An empty text still sets the optional, so the item counts as failed even without a
            // message.
            item.error = first_scalars(error, kMaxErrorScalars);
            ++item.attempts;
            return save_progress(c, job_id, plan);
        });
    if (!written)
        return std::unexpected(std::move(written.error()));
    publish_job_changes(store, job_id, written->plan);
    return {};
}

// Moves one item from expected to next if the stored plan still agrees. Take two calls for Staged
// to Imported: the first stores the receipt, and the second finds Imported where it expected
// Staged and gets a conflict. What the step implies, such as removing the local source of a move,
// is done in the same transaction as the step itself.
StoreResult<void> record_checkpoint(const Store& store, std::int64_t job_id, std::size_t index,
                                    EventTransferStep expected, EventTransferStep next,
                                    const std::optional<RemoteRef>& receipt) {
    auto written = plan_write<Nothing>(
        store, job_id,
        [&](sqlite::Connection& c, JobKind kind, EventTransferPlan& plan) -> StoreResult<void> {
            if (!allowed(kind, expected, next))
                return std::unexpected(StoreError::invalid("Invalid calendar transfer checkpoint"));
            if (next == S::Imported && (!receipt || !valid_receipt(plan, *receipt)))
                return std::unexpected(StoreError::invalid("Invalid calendar destination receipt"));
            if (index >= plan.sources.size())
                return std::unexpected(StoreError::not_found());
            auto& item = plan.sources[index];
            if (item.step != expected || item.error)
                return std::unexpected(StoreError::conflict("Calendar transfer changed"));
            if (expected == S::Staged) {
                item.target = *receipt;
            } else if (next == S::Imported) {
                // A repeated import may bring a new revision but must name the same account and
                // remote id. Accepting another id would lose track of the first copy at the
                // destination.
                if (!item.target || item.target->account_id != receipt->account_id ||
                    item.target->remote_id != receipt->remote_id)
                    return std::unexpected(
                        StoreError::invalid("Calendar repair cannot change destination identity"));
                item.target = *receipt;
            } else if (receipt) {
                return std::unexpected(StoreError::invalid("Calendar receipt is immutable"));
            }
            if (next == S::Done && expected == S::SourceDeleted) {
                if (auto removed = remove_local_source(c, item.source); !removed)
                    return removed;
            }
            if (next == S::Done) {
                auto released = transfers::release_item_fingerprint(
                    c, job_id, static_cast<std::uint32_t>(index));
                if (!released)
                    return released;
            }
            item.step = next;
            return save_progress(c, job_id, plan);
        });
    if (!written)
        return std::unexpected(std::move(written.error()));
    publish_job_changes(store, job_id, written->plan);
    return {};
}

// Compares the event as it stands with the copy staged in the plan and writes nothing. The body
// reference stands for the content, so an edit shows as a different reference without the calendar
// text being read.
StoreResult<void> check_source_unchanged(const Store& store, std::int64_t job_id,
                                         std::size_t index) {
    auto plan = load_transfer(store, job_id);
    if (!plan)
        return std::unexpected(std::move(plan.error()));
    if (index >= plan->sources.size())
        return std::unexpected(StoreError::not_found());
    const auto& staged = plan->sources[index].source;
    auto current = events::get_event(store, staged.id.value());
    if (!current)
        return std::unexpected(std::move(current.error()));
    if (current->ical_blob_ref != staged.ical_blob_ref || current->remote != staged.remote ||
        current->calendar_id != staged.calendar_id)
        return std::unexpected(StoreError::conflict("Source appointment changed during transfer"));
    return {};
}

// Creates or refreshes the local row of the copied event after its import. The step does not
// change here, so a repeated call finds the row by its remote id and writes it again instead of
// adding a second one.
StoreResult<void> record_destination(const Store& store, std::int64_t job_id, std::size_t index,
                                     std::span<const std::uint8_t> ical,
                                     const events::EventFields& destination) {
    // The event row takes the blob's reference in the plan's transaction; the staged blob
    // holds blob_lock until that transaction has ended.
    std::optional<blobs::StagedBlob> blob;
    if (auto staged = blobs::stage_blob(store, ical); staged)
        blob.emplace(std::move(*staged));
    else
        return std::unexpected(std::move(staged.error()));
    const auto digest = blob->ref();
    auto written = plan_write<Nothing>(
        store, job_id,
        [&](sqlite::Connection& c, JobKind, EventTransferPlan& plan) -> StoreResult<void> {
            if (index >= plan.sources.size())
                return std::unexpected(StoreError::not_found());
            const auto& item = plan.sources[index];
            if (item.step != S::Imported && item.step != S::Verified)
                return std::unexpected(StoreError::conflict("Destination has not been imported"));
            if (!item.target)
                return std::unexpected(StoreError::not_found());
            if (destination.uid != item.source.uid)
                return std::unexpected(StoreError::conflict("Destination UID changed"));
            const std::int64_t calendar = plan.target.id.value();
            auto found = events::find_by_remote_id(c, calendar, item.target->remote_id);
            if (!found)
                return std::unexpected(std::move(found.error()));
            std::int64_t id = 0;
            if (*found) {
                id = (*found)->first;
                if (id < 1)
                    return std::unexpected(
                        StoreError::invalid("ID must be a positive SQLite row ID"));
                // The row found may itself be the staged source of a job or have a change waiting
                // to go out, and overwriting it would disturb that work.
                if (auto free = ensure_event_not_in_transfer(c, id); !free)
                    return free;
                // The row is about to point at the new body, so it gives up its reference to the
                // old one. When both are the same blob, this release and the retain below cancel
                // out.
                if (const auto& previous = (*found)->second;
                    previous && previous->size() == digest.size()) {
                    blobs::BlobRef ref{};
                    std::copy(previous->begin(), previous->end(), ref.begin());
                    if (auto r = blobs::release_blob_ref(c, ref); !r)
                        return std::unexpected(std::move(r.error()));
                }
            } else {
                auto next = ids::next_id(ids::IdSequence::Events, c);
                if (!next)
                    return std::unexpected(std::move(next.error()));
                id = *next;
                auto inserted = sql::execute(
                    c,
                    "INSERT INTO events(id,calendar_id,uid,start_utc,end_utc) "
                    "VALUES(?1,?2,?3,?4,?5)",
                    id, calendar, destination.uid, events::unix_seconds(destination.start),
                    events::unix_seconds(destination.end));
                if (!inserted)
                    return std::unexpected(std::move(inserted.error()));
            }
            if (auto r = blob->retain(c); !r)
                return r;
            if (auto r = events::write_event_row(c, id, digest, destination); !r)
                return r;
            // The remote id and revision come from the recorded receipt and not from the caller's
            // fields, so that a later lookup by remote id finds this row.
            auto identified = sql::execute(
                c, "UPDATE events SET remote_id=?2,remote_rev=?3,recurrence_id=?4 WHERE id=?1", id,
                item.target->remote_id, item.target->remote_rev, destination.recurrence_id);
            if (!identified)
                return std::unexpected(std::move(identified.error()));
            return {};
        });
    // Dropped before the publication, and on failure too, so that blob_lock is not held while the
    // change is announced.
    blob.reset();
    if (!written)
        return std::unexpected(std::move(written.error()));
    publish_job_changes(store, job_id, written->plan);
    return {};
}

// Returns true when the job is not to be worked on further, which is not the same as success. A
// queued or running job with open items gives false. A paused job with open items gives true and
// stays paused, and a cancelled one first has its remaining items skipped.
StoreResult<bool> finish_job(const Store& store, std::int64_t job_id) {
    struct Outcome {
        bool settled = false;
        bool publish = false;
    };
    auto written = plan_write<Outcome>(
        store, job_id,
        [&](sqlite::Connection& c, JobKind, EventTransferPlan& plan) -> StoreResult<Outcome> {
            auto state = sql::query_single(c, "SELECT state FROM jobs WHERE id=?1",
                                           sql::columns<std::string>, job_id);
            if (!state)
                return std::unexpected(std::move(state.error()));
            const bool cancelled = *state == "cancelled";
            const bool active = *state == "queued" || *state == "running";
            if (cancelled) {
                for (std::size_t i = 0; i < plan.sources.size(); ++i) {
                    auto& item = plan.sources[i];
                    if (item.step == S::Done)
                        continue;
                    // The source is already deleted at this step, and only the local cleanup in
                    // record_checkpoint is left. Skipping the item would leave a local event whose
                    // original is gone.
                    if (item.step == S::SourceDeleted && !item.error)
                        return std::unexpected(
                            StoreError::conflict("Finish confirmed deletion before cancellation"));
                    item.step = S::Skipped;
                    item.error.reset();
                    auto released = transfers::release_item_fingerprint(
                        c, job_id, static_cast<std::uint32_t>(i));
                    if (!released)
                        return std::unexpected(std::move(released.error()));
                }
                if (auto saved = save_progress(c, job_id, plan); !saved)
                    return std::unexpected(std::move(saved.error()));
            }
            if (std::any_of(plan.sources.begin(), plan.sources.end(), is_open))
                return Outcome{.settled = !active, .publish = cancelled};
            // A failed item is final: its staged copy is given back so that the source event
            // can be edited again and the blob does not outlive the job.
            for (std::size_t i = 0; i < plan.sources.size(); ++i) {
                if (!plan.sources[i].error)
                    continue;
                // Repeating this for an item released earlier does nothing: its fingerprint is
                // NULL, and no blob hash equals NULL in SQL.
                auto released =
                    transfers::release_item_fingerprint(c, job_id, static_cast<std::uint32_t>(i));
                if (!released)
                    return std::unexpected(std::move(released.error()));
            }
            if (active) {
                // The state 'done' covers partial failure as well. With three items of which one
                // failed, the failed column written by save_progress is 1 and the job ends as
                // 'done' with the kUnfinished text. With none failed, an older error is cleared.
                auto done = sql::execute(c,
                                         "UPDATE jobs SET state='done',error=CASE WHEN failed>0 "
                                         "THEN ?2 ELSE NULL END,updated_at=unixepoch() WHERE id=?1",
                                         job_id, std::string(kUnfinished));
                if (!done)
                    return std::unexpected(std::move(done.error()));
            }
            return Outcome{.settled = true, .publish = true};
        });
    if (!written)
        return std::unexpected(std::move(written.error()));
    if (written->value.publish)
        publish_job_changes(store, job_id, written->plan);
    return written->value.settled;
}

}  // namespace quillmere::store::event_transfers
