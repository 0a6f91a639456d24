/*
 * Reads, saves and deletes calendar event rows together with the reference each row holds on its
 * stored iCalendar blob. A save stages the blob, finds or inserts the row by calendar, UID and
 * recurrence id, moves the blob reference and fills in the columns, all in one transaction. A
 * delete refuses events that are in transfer or that other rows name as their master, then drops
 * the row and its reference. Both publish a change after the database work has ended, so listeners
 * are not told of a write that failed. The functions taking a connection run inside a transaction
 * or reader the caller already holds.
 */
#include "quillmere/store/events.hpp"

#include <chrono>

#include "quillmere/store/blobs.hpp"
#include "quillmere/store/changes.hpp"
#include "quillmere/store/event_transfers.hpp"
#include "quillmere/store/ids.hpp"
#include "quillmere/store/rows/event_rows.hpp"
#include "quillmere/store/sql.hpp"
#include "quillmere/store/sql_rows.hpp"

namespace quillmere::store::events {

namespace {

// The join supplies account_id, which event_from_row gets beside the event's own columns; the
// query in list_events selects the same set for the same mapper.
constexpr std::string_view kEventById =
    "SELECT events.*,calendars.account_id FROM events JOIN calendars ON "
    "calendars.id=events.calendar_id WHERE events.id=?1";

constexpr std::string_view kUidMismatch = "Event UID does not match the existing event";

StoreResult<Event> event_by_id(sqlite::Connection& c, std::int64_t id) {
    return sql::query_found(c, kEventById, lib::event_from_row, id);
}

sqlite::Bytes digest_bytes(const Digest& d) {
    return sqlite::Bytes(d.begin(), d.end());
}

// The remote id is the row id in decimal, so event 42 gets "42". That is the value write_event_row
// stores for a local account's event that has no remote id yet.
RemoteRef saved_ref(LocalId account, std::int64_t id) {
    return RemoteRef{account, std::to_string(id), std::nullopt};
}

// Result of the transaction in upsert_event. When existing is true nothing was written, so no
// change may be published for it.
struct SavedEvent {
    std::int64_t id = 0;
    bool existing = false;
};

}  // namespace

// Floors instead of truncating, so times before 1970 round the same way as later ones: 1.5 seconds
// before the epoch gives -2, where a plain cast would give -1.
std::int64_t unix_seconds(UtcTime at) {
    return static_cast<std::int64_t>(
        std::chrono::floor<std::chrono::seconds>(at.time_since_epoch()).count());
}

// Unlike list_events, this also returns events of an account that is being removed.
StoreResult<Event> get_event(const Store& store, std::int64_t id) {
    auto reader = store.reader();
    if (!reader)
        return std::unexpected(std::move(reader.error()));
    return event_by_id(reader->connection(), id);
}

StoreResult<std::vector<Event>> list_events(const Store& store, std::int64_t calendar_id,
                                            TimeRange range, std::uint32_t offset,
                                            std::uint32_t limit) {
    auto reader = store.reader();
    if (!reader)
        return std::unexpected(std::move(reader.error()));
    return list_events(reader->connection(), calendar_id, range, offset, limit);
}

// Returns one page of a calendar's events, ordered by start and then id, so events with equal
// starts keep a fixed order between pages. An event with an rrule is returned whatever the range,
// since its stored start and end say nothing about later occurrences; the caller has to work those
// out. For the others, a range from 1000 to 2000 includes an event ending at exactly 1000 and
// leaves out one starting at 2000. Calendars of an account marked for removal yield nothing.
StoreResult<std::vector<Event>> list_events(sqlite::Connection& connection,
                                            std::int64_t calendar_id, TimeRange range,
                                            std::uint32_t offset, std::uint32_t limit) {
    // A larger limit is cut to kMaxEventPage without an error, so a caller that pages must advance
    // its offset by the rows it received, not by the limit it asked for.
    const std::int64_t page = std::min(limit, kMaxEventPage);
    return sql::query_all(
        connection,
        "SELECT events.*,calendars.account_id FROM events JOIN calendars ON "
        "calendars.id=events.calendar_id WHERE NOT EXISTS(SELECT 1 FROM settings WHERE "
        "key='internal.account_removal.'||calendars.account_id) AND calendar_id=?1 AND (rrule IS "
        "NOT NULL OR (start_utc<?3 AND end_utc>=?2)) ORDER BY start_utc,id LIMIT ?4 OFFSET ?5",
        lib::event_from_row, calendar_id, unix_seconds(range.from), unix_seconds(range.to), page,
        std::int64_t{offset});
}

// Inserts or updates the event identified by calendar, UID and recurrence id. With expected_id
// set, the save succeeds only if that identity already belongs to that row. With return_existing
// set, a found row is returned untouched, and this is decided before expected_id is compared.
StoreResult<SaveOutcome> upsert_event(const Store& store, const records::Calendar& calendar,
                                      const EventFields& fields, std::span<const std::uint8_t> ical,
                                      std::optional<LocalId> expected_id, bool return_existing) {
    // The staged blob holds blob_lock until the row that takes its reference is committed.
    StoreResult<SavedEvent> saved = [&]() -> StoreResult<SavedEvent> {
        // Staged before the writer is taken and declared before it, so on every way out of the
        // lambda the transaction and writer are destroyed first and the staged blob last.
        auto staged = blobs::stage_blob(store, ical);
        if (!staged)
            return std::unexpected(std::move(staged.error()));
        const auto& digest = staged->ref();
        auto writer = store.writer();
        if (!writer)
            return std::unexpected(std::move(writer.error()));
        auto& c = writer->connection();
        // Immediate takes SQLite's write lock at the start, so the lookup, the choice of id and
        // the writes below all see the same state, with no other writer in between.
        auto transaction = sqlite::Transaction::begin(c, sqlite::TransactionKind::Immediate);
        if (!transaction)
            return std::unexpected(StoreError::sql(std::move(transaction.error())));
        auto account = calendars::write_target(c, calendar.id.value(), false);
        if (!account)
            return std::unexpected(std::move(account.error()));
        // The calendar record came from the caller and may be out of date; the account found in
        // the database under the lock decides.
        if (*account != calendar.account_id)
            return std::unexpected(StoreError::forbidden());
        // IS, not =, compares the recurrence id, because = is never true for NULL. With = an event
        // without a recurrence id would not be found, and saving it again would take the insert
        // path.
        auto found = sql::query_optional(
            c,
            "SELECT id,ical_blob_hash FROM events WHERE calendar_id=?1 AND uid=?2 AND "
            "recurrence_id IS ?3",
            sql::columns<std::int64_t, sqlite::Bytes>, calendar.id.value(), fields.uid,
            fields.recurrence_id);
        if (!found)
            return std::unexpected(std::move(found.error()));
        std::int64_t id = 0;
        if (!*found) {
            // The caller meant to edit a known event, but no row has this UID, so inserting would
            // create a second event instead.
            if (expected_id)
                return std::unexpected(StoreError::conflict(kUidMismatch));
            auto next = ids::next_id(ids::IdSequence::Events, c);
            if (!next)
                return std::unexpected(std::move(next.error()));
            id = *next;
            // Inserts just the identity and times; write_event_row below fills the remaining
            // columns, so inserts and updates share one column list.
            auto inserted = sql::execute(c,
                                         "INSERT INTO events(id,calendar_id,uid,recurrence_id,"
                                         "start_utc,end_utc) VALUES(?1,?2,?3,?4,?5,?6)",
                                         id, calendar.id.value(), fields.uid, fields.recurrence_id,
                                         unix_seconds(fields.start), unix_seconds(fields.end));
            if (!inserted)
                return std::unexpected(std::move(inserted.error()));
        } else {
            auto& [found_id, old_digest] = **found;
            if (return_existing)
                return SavedEvent{found_id, true};  // the guard rolls back
            // For example, expected id 7 with a UID that belongs to row 9 is a conflict, since
            // going on would overwrite a different event.
            if (expected_id && expected_id->value() != found_id)
                return std::unexpected(StoreError::conflict(kUidMismatch));
            // Gives up the row's reference on its old blob before the new one is retained. If the
            // bytes are unchanged, the same blob goes from 1 to 0 and back to 1 within the
            // transaction, leaving the count as it was. The refcount>0 test keeps the count from
            // going negative.
            auto released = sql::execute(
                c, "UPDATE blobs SET refcount=refcount-1 WHERE hash=?1 AND refcount>0", old_digest);
            if (!released)
                return std::unexpected(std::move(released.error()));
            id = found_id;
        }
        // Covers a newly allocated id as well as one read from the table. It runs before the
        // commit, so a row just inserted under such an id is rolled back.
        if (id <= 0)
            return std::unexpected(StoreError::invalid(contracts::identity::kIdNotPositive));
        if (auto retained = staged->retain(c); !retained)
            return std::unexpected(std::move(retained.error()));
        if (auto written = write_event_row(c, id, digest, fields); !written)
            return std::unexpected(std::move(written.error()));
        if (auto done = transaction->commit(); !done)
            return std::unexpected(StoreError::sql(std::move(done.error())));
        return SavedEvent{id, false};
    }();

    // The lambda has returned, so the writer, the transaction and the staged blob are gone before
    // anything is published.
    if (!saved || saved->existing) {
        if (!saved)
            return std::unexpected(std::move(saved.error()));
        return SaveOutcome{saved_ref(calendar.account_id, saved->id), true};
    }
    changes::publish(store, StoreChange{.folder_id = std::nullopt,
                                        .ids = {saved->id},
                                        .account_id = calendar.account_id.value(),
                                        .action = ChangeAction::Upserted,
                                        .entity = ChangeEntity::Event});
    return SaveOutcome{saved_ref(calendar.account_id, saved->id), false};
}

// The lambda returns the event as read before the delete, because its blob reference and account
// id are still needed once the row is gone.
StoreResult<void> delete_event(const Store& store, std::int64_t id) {
    auto removed = write_transaction(store, [&](sqlite::Connection& c) -> StoreResult<Event> {
        auto event = event_by_id(c, id);
        if (!event)
            return event;
        if (auto target = calendars::write_target(c, event->calendar_id.value(), false); !target)
            return std::unexpected(std::move(target.error()));
        if (auto free = event_transfers::ensure_event_not_in_transfer(c, id); !free)
            return std::unexpected(std::move(free.error()));
        // Rows of a split series point to their master through master_id. Deleting the master
        // alone would leave them pointing to a missing row, so the delete is refused.
        auto split =
            sql::query_row<bool>(c, "SELECT EXISTS(SELECT 1 FROM events WHERE master_id=?1)", id);
        if (!split)
            return std::unexpected(std::move(split.error()));
        if (*split)
            return std::unexpected(
                StoreError::unsupported("Deleting a series split across event records"));
        // Called with a count of 0 while the row still exists; the value it returns is not used,
        // but a failure stops the delete.
        if (auto high = ids::reserve_ids(ids::IdSequence::Events, c, 0); !high)
            return std::unexpected(std::move(high.error()));
        if (auto deleted = sql::execute(c, "DELETE FROM events WHERE id=?1", id); !deleted)
            return std::unexpected(std::move(deleted.error()));
        if (auto released = release_event_blob(c, event->ical_blob_ref); !released)
            return std::unexpected(std::move(released.error()));
        return event;
    });
    if (!removed)
        return std::unexpected(std::move(removed.error()));
    changes::publish(store, StoreChange{.folder_id = std::nullopt,
                                        .ids = {id},
                                        .account_id = removed->remote.account_id.value(),
                                        .action = ChangeAction::Removed,
                                        .entity = ChangeEntity::Event});
    return {};
}

// The calendar id is part of the match, so an event id from another calendar gives an empty
// result, not that event's data.
StoreResult<std::optional<std::pair<sqlite::Bytes, std::string>>> blob_and_remote_id_of(
    sqlite::Connection& connection, std::int64_t id, std::int64_t calendar_id) {
    auto row = sql::query_optional(
        connection, "SELECT ical_blob_hash,remote_id FROM events WHERE id=?1 AND calendar_id=?2",
        sql::columns<sqlite::Bytes, std::string>, id, calendar_id);
    if (!row)
        return std::unexpected(std::move(row.error()));
    if (!*row)
        return std::nullopt;
    auto& [digest, remote_id] = **row;
    return std::pair{std::move(digest), std::move(remote_id)};
}

// The two optionals mean different things: the outer one is empty when no row has this remote id,
// the inner one when the row exists but has no blob hash.
StoreResult<std::optional<std::pair<std::int64_t, std::optional<sqlite::Bytes>>>> find_by_remote_id(
    sqlite::Connection& connection, std::int64_t calendar_id, std::string_view remote_id) {
    auto row = sql::query_optional(
        connection, "SELECT id,ical_blob_hash FROM events WHERE calendar_id=?1 AND remote_id=?2",
        sql::columns<std::int64_t, std::optional<sqlite::Bytes>>, calendar_id, remote_id);
    if (!row)
        return std::unexpected(std::move(row.error()));
    if (!*row)
        return std::nullopt;
    auto& [id, digest] = **row;
    return std::pair{id, std::move(digest)};
}

// Overwrites the editable columns of an existing row and leaves uid, recurrence_id and calendar_id
// alone. Blob reference counts are not touched here: the caller must retain the new digest and
// release the old one in the same transaction. A row marked 'indexed' becomes 'stale' because its
// text may have changed; other index states stay as they are.
StoreResult<void> write_event_row(sqlite::Connection& connection, std::int64_t id,
                                  const Digest& digest, const EventFields& fields) {
    // Only the local account's own events are addressed by their row id; a server calendar's
    // event without a server id has not been uploaded and must still read that way.
    auto written = sql::execute(
        connection,
        "UPDATE events SET os_index_state=CASE WHEN os_index_state='indexed' THEN 'stale' ELSE "
        "os_index_state END,remote_id=CASE WHEN (SELECT a.kind FROM calendars c JOIN accounts a "
        "ON a.id=c.account_id WHERE c.id=events.calendar_id)='local' THEN coalesce(remote_id,?1) "
        "ELSE remote_id END,ical_blob_hash=?2,title=?3,description=?4,location=?5,start_utc=?6,"
        "end_utc=?7,all_day=?8,tz=?9,rrule=?10 WHERE id=?11",
        std::to_string(id), digest_bytes(digest), fields.title, fields.description, fields.location,
        unix_seconds(fields.start), unix_seconds(fields.end), fields.all_day, fields.tz,
        fields.rrule, id);
    if (!written)
        return std::unexpected(std::move(written.error()));
    return {};
}

// Fails if the event's series is spread over several rows, since an edit to one row would leave
// the others behind. For a plain event 7, another row with the same calendar and UID counts if it
// has a recurrence_id or a master_id, and so does any row whose master_id is 7.
StoreResult<void> check_series_intact(sqlite::Connection& connection, const Event& event) {
    // If the event is itself one part of a series, any other row with its calendar and UID is
    // enough to call the series split, even one with neither column set.
    const bool own_series = event.recurrence_id.has_value() || event.master_id.has_value();
    auto split = sql::query_row<bool>(
        connection,
        "SELECT EXISTS(SELECT 1 FROM events WHERE (calendar_id=?1 AND uid=?2 AND id<>?3 AND (?4 "
        "OR recurrence_id IS NOT NULL OR master_id IS NOT NULL)) OR master_id=?3)",
        event.calendar_id.value(), event.uid, event.id.value(), own_series);
    if (!split)
        return std::unexpected(std::move(split.error()));
    if (*split)
        return std::unexpected(
            StoreError::unsupported("Editing a series split across event records"));
    return {};
}

// Turns any result other than 1 into a conflict, so a blob that was not held as expected stops the
// caller's transaction instead of going unnoticed.
StoreResult<void> release_event_blob(sqlite::Connection& connection, const Digest& digest) {
    auto released = blobs::release_blob_ref(connection, digest);
    if (!released)
        return std::unexpected(std::move(released.error()));
    if (*released != 1)
        return std::unexpected(StoreError::conflict("Event blob is not retained"));
    return {};
}

}  // namespace quillmere::store::events
