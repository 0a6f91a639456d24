/*
 * Brings an account's stored calendars and events into line with what a server sent, in one write
 * transaction. apply_calendar_catalog first refuses the Local account and malformed input, picks
 * one resource for each UID and recurrence id, and stages the kept bodies. Inside the transaction
 * it upserts the catalog, applies the deltas and then removes unlisted calendars; the catalog goes
 * first because apply_delta looks up its calendar by remote id. The resources of a delta, its keep
 * flags and its digests share one index. Row ids gather in Written and are published after the
 * transaction has succeeded.
 */
#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "quillmere/store/accounts/accounts.hpp"
#include "quillmere/store/blobs.hpp"
#include "quillmere/store/changes.hpp"
#include "quillmere/store/collection_apply.hpp"
#include "quillmere/store/ids.hpp"
#include "quillmere/store/messages/remote.hpp"
#include "quillmere/store/sql.hpp"
#include "quillmere/store/sql_rows.hpp"
#include "remote/collection_support.hpp"

namespace quillmere::store::remote {

namespace calendar_apply_detail {

StoreError invalid_catalog() {
    return StoreError::invalid("Invalid calendar catalog");
}
StoreError invalid_resource() {
    return StoreError::invalid("Invalid remote calendar resource");
}

// invalid_remote_reference carries its complaint as an error, so a result that has a value means
// the reference passed for this account.
bool belongs(std::int64_t account_id, const RemoteRef& ref) {
    return invalid_remote_reference(account_id, ref).has_value();
}

// Refuses an oversized catalog before looking at its entries, then an entry whose reference fails
// or whose remote id came earlier. An empty catalog passes, and that differs from having none:
// with an empty one, remove_unlisted_calendars finds no stored calendar listed and removes them
// all, while without a catalog it is not called.
StoreResult<void> check_catalog(std::int64_t account_id, std::span<const RemoteCalendar> catalog) {
    if (catalog.size() > kMaxCalendarCatalog)
        return std::unexpected(StoreError::invalid("Calendar catalog exceeds limits"));
    std::set<std::string_view> seen;
    for (const auto& c : catalog)
        if (!belongs(account_id, c.remote) || !seen.insert(c.remote.remote_id).second)
            return std::unexpected(invalid_catalog());
    return {};
}

// Checks the whole batch before a body is staged. A calendar may appear in one delta only, and if
// a catalog came along the calendar must be in it, so the later removal of unlisted calendars
// cannot hit one that a delta has just written. Without a catalog, the lookup in apply_delta finds
// out whether the calendar is stored.
StoreResult<void> check_batch(std::int64_t account_id,
                              std::optional<std::span<const RemoteCalendar>> catalog,
                              std::span<const CalendarDelta> batch) {
    std::set<std::string_view> listed;
    if (catalog)
        for (const auto& c : *catalog)
            listed.insert(c.remote.remote_id);
    std::set<std::string_view> seen;
    std::size_t resources = 0;
    std::uint64_t bytes = 0;
    for (const auto& delta : batch) {
        const auto& id = delta.calendar.remote.remote_id;
        if (!belongs(account_id, delta.calendar.remote) || !seen.insert(id).second ||
            (catalog && !listed.contains(id)))
            return std::unexpected(invalid_catalog());
        // Remote ids must be unique within one calendar, not across the batch, so the set starts
        // empty for each delta.
        std::set<std::string_view> ids;
        for (const auto& r : delta.resources) {
            // A resource needs a revision, a non-empty body within the size limit, and the same
            // UID in both places that carry it. An event may end at the moment it starts, but not
            // earlier.
            if (!belongs(account_id, r.remote) || !r.remote.remote_rev || r.uid != r.fields.uid ||
                r.ical.empty() || r.ical.size() > kMaxResourceBytes ||
                !ids.insert(r.remote.remote_id).second || r.fields.end < r.fields.start)
                return std::unexpected(invalid_resource());
            bytes += r.ical.size();
        }
        resources += delta.resources.size();
    }
    // Resources and bytes are summed over all deltas, so these limits hold for the call as a whole
    // and not for each calendar.
    if (batch.size() > kMaxCalendarBatch || resources > kMaxSyncResources || bytes > kMaxSyncBytes)
        return std::unexpected(StoreError::invalid("Calendar synchronization exceeds limits"));
    return {};
}

// Per delta, which resources stay: of several with one UID and recurrence id, the one whose
// remote id sorts first. The table's unique key would otherwise refuse the whole call.
std::vector<std::vector<bool>> keep_first_of_each_uid(std::span<const CalendarDelta> batch,
                                                      std::vector<DuplicateResource>& duplicates) {
    std::vector<std::vector<bool>> keep;
    for (const auto& delta : batch) {
        using Key = std::tuple<std::string_view, std::optional<std::string_view>>;
        // The value is the index of the best resource so far. For remote ids b, a, c under one key
        // it starts at 0, moves to 1 because a sorts before b, and stays there for c. The kept
        // flags become false, true, false, and b and c are reported as duplicates.
        std::map<Key, std::size_t> first;
        for (std::size_t i = 0; i < delta.resources.size(); ++i) {
            const auto& f = delta.resources[i].fields;
            // A missing recurrence id is a key value of its own, so an event without one and the
            // occurrences that have one can share a UID without displacing each other.
            const Key key{f.uid, f.recurrence_id ? std::optional<std::string_view>(*f.recurrence_id)
                                                 : std::nullopt};
            auto [at, fresh] = first.emplace(key, i);
            if (!fresh &&
                delta.resources[i].remote.remote_id < delta.resources[at->second].remote.remote_id)
                at->second = i;
        }
        std::vector<bool> kept(delta.resources.size(), false);
        for (const auto& [key, i] : first)
            kept[i] = true;
        for (std::size_t i = 0; i < delta.resources.size(); ++i)
            if (!kept[i])
                duplicates.push_back({delta.calendar.remote.remote_id,
                                      delta.resources[i].remote.remote_id, delta.resources[i].uid});
        keep.push_back(std::move(kept));
    }
    return keep;
}

// An id with no account row gives an empty optional, which compares unequal to the text. The
// answer is then false, and the settings lookup that follows has to deal with the unknown account.
StoreResult<bool> is_local_account(const Store& store, std::int64_t account_id) {
    auto reader = store.reader();
    if (!reader)
        return std::unexpected(std::move(reader.error()));
    auto kind = sql::query_optional(reader->connection(), "SELECT kind FROM accounts WHERE id=?1",
                                    sql::columns<std::string>, account_id);
    if (!kind)
        return std::unexpected(std::move(kind.error()));
    return *kind == "local";
}

// Event row ids collected during the transaction for the notices sent after it. They are the
// store's own ids, not the server's.
struct Written {
    std::vector<std::int64_t> changed;
    std::vector<std::int64_t> deleted;
};

// Deletes an event and, first, the occurrence rows that name it as their master: the master
// cannot go while they reference it.
StoreResult<void> delete_event_row(sqlite::Connection& c, std::int64_t id,
                                   const std::optional<sqlite::Bytes>& body,
                                   std::set<std::int64_t>& gone, Written& written) {
    // The bodies are read together with the ids, since a row's hash cannot be looked up once the
    // row is gone. With master 10 and occurrences 11 and 12, the rows go in the order 11, 12, 10.
    auto occurrences = sql::query_all(c, "SELECT id,ical_blob_hash FROM events WHERE master_id=?1",
                                      sql::columns<std::int64_t, std::optional<sqlite::Bytes>>, id);
    if (!occurrences)
        return std::unexpected(std::move(occurrences.error()));
    for (const auto& [occurrence, occurrence_body] : *occurrences)
        if (!gone.contains(occurrence))
            if (auto r = delete_event_row(c, occurrence, occurrence_body, gone, written); !r)
                return r;
    if (auto r = sql::execute(c, "DELETE FROM events WHERE id=?1", id); !r)
        return std::unexpected(std::move(r.error()));
    if (auto r = release_stored_body(c, body); !r)
        return r;
    // Marks the row for the loop in apply_delta, which works from a list read earlier and may
    // still have this id ahead of it.
    gone.insert(id);
    written.deleted.push_back(id);
    return {};
}

// Inserts the calendars the account lacks and refreshes the others. The sync token is left alone,
// because apply_delta still has to compare it with the token its delta expects.
StoreResult<void> upsert_catalog(sqlite::Connection& c, std::int64_t account_id,
                                 std::span<const RemoteCalendar> catalog) {
    for (const auto& cal : catalog) {
        auto found = calendars::id_by_remote_id(c, account_id, cal.remote.remote_id);
        if (!found)
            return std::unexpected(std::move(found.error()));
        std::int64_t id = 0;
        if (*found) {
            id = **found;
        } else {
            auto next = ids::next_id(ids::IdSequence::Calendars, c);
            if (!next)
                return std::unexpected(std::move(next.error()));
            id = *next;
            if (auto r = sql::execute(c,
                                      "INSERT INTO calendars(id,account_id,remote_id,name,colour) "
                                      "VALUES(?1,?2,?3,?4,?5)",
                                      id, account_id, cal.remote.remote_id, cal.name, cal.colour);
                !r)
                return std::unexpected(std::move(r.error()));
        }
        // Runs for new and known calendars alike. The INSERT above gives a new row its first
        // columns, and this statement fills in the rest.
        if (auto r = sql::execute(c,
                                  "UPDATE calendars SET name=?1,colour=?2,is_default=?3,"
                                  "can_write=?4,is_shared=?5,owner=?6,remote_rev=?7 WHERE id=?8",
                                  cal.name, cal.colour, cal.is_default, cal.can_write,
                                  cal.is_shared, cal.owner, cal.remote.remote_rev, id);
            !r)
            return std::unexpected(std::move(r.error()));
    }
    return {};
}

// Applies one calendar's changes: checkpoint test, deletes, writes, then the new checkpoint.
// Deletes come before writes so that a resource which returns under a new remote id finds its UID
// free once the old row has gone, instead of being set aside as a duplicate. A remote id that is
// both removed and listed is deleted first and then stored as a new row.
StoreResult<void> apply_delta(sqlite::Connection& c, std::int64_t account_id,
                              const CalendarDelta& delta, const std::vector<bool>& keep,
                              std::span<const std::optional<blobs::BlobRef>> digests,
                              std::vector<DuplicateResource>& duplicates, Written& written) {
    auto found = calendars::find_by_remote_id(c, account_id, delta.calendar.remote.remote_id);
    if (!found)
        return std::unexpected(std::move(found.error()));
    if (!*found)
        return std::unexpected(StoreError::conflict("Calendar is no longer in the catalog"));
    const auto& [calendar_id, token] = **found;
    // A delta describes changes on top of one known state. If the stored token is no longer the
    // expected one, that state has moved on, and the call ends in a conflict before it touches an
    // event.
    if (token != delta.expected_token)
        return std::unexpected(StoreError::conflict("Calendar checkpoint changed"));

    // Takes in all resources of the delta, also those dropped as duplicates, so a stored row is
    // not deleted merely because its resource was not kept.
    std::set<std::string_view> listed;
    for (const auto& r : delta.resources)
        listed.insert(r.remote.remote_id);
    const std::set<std::string_view> removed(delta.removed.begin(), delta.removed.end());
    auto rows = sql::query_all(
        c, "SELECT id,remote_id,ical_blob_hash FROM events WHERE calendar_id=?1",
        sql::columns<std::int64_t, std::optional<std::string>, std::optional<sqlite::Bytes>>,
        calendar_id);
    if (!rows)
        return std::unexpected(std::move(rows.error()));
    if (auto high = ids::reserve_ids(ids::IdSequence::Events, c, 0); !high)
        return std::unexpected(std::move(high.error()));
    std::set<std::int64_t> gone;
    for (const auto& [id, remote_id, body] : *rows) {
        // Deleting a master takes its occurrences along, and these may come later in rows. A
        // second visit would release the same body again and report the id twice.
        if (gone.contains(id))
            continue;
        // Absence means deletion only in a complete listing. Take stored rows a, b and one without
        // a remote id, with just a listed: a complete delta deletes the last two, while a partial
        // one deletes only rows named in removed. A row without a remote id cannot be named there.
        const bool named = remote_id && removed.contains(*remote_id);
        const bool unlisted = delta.complete && !(remote_id && listed.contains(*remote_id));
        if (named || unlisted)
            if (auto r = delete_event_row(c, id, body, gone, written); !r)
                return r;
    }

    for (std::size_t i = 0; i < delta.resources.size(); ++i) {
        if (!keep[i])
            continue;
        const auto& resource = delta.resources[i];
        // Dropped resources have an empty slot in digests, so an empty slot for a kept one means
        // that its body was not staged, and the call stops.
        if (i >= digests.size() || !digests[i])
            return std::unexpected(StoreError::invalid("Missing staged calendar body"));
        const auto& digest = *digests[i];
        auto existing = events::find_by_remote_id(c, calendar_id, resource.remote.remote_id);
        if (!existing)
            return std::unexpected(std::move(existing.error()));
        std::int64_t id = 0;
        if (*existing) {
            id = (*existing)->first;
            // The row lets go of its old body here; write_event_row gives it the new digest
            // further down.
            if (auto r = release_stored_body(c, (*existing)->second); !r)
                return r;
        } else {
            // Another resource of the calendar already stored under this UID keeps it.
            auto holder = sql::query_optional(
                c, "SELECT id FROM events WHERE calendar_id=?1 AND uid=?2 AND recurrence_id IS ?3",
                sql::columns<std::int64_t>, calendar_id, resource.fields.uid,
                resource.fields.recurrence_id);
            // The query compares recurrence ids with IS because NULL = NULL is not true in SQL.
            // With = an event without a recurrence id would not find its holder.
            if (!holder)
                return std::unexpected(std::move(holder.error()));
            if (*holder) {
                // The body was staged and retained with the others, but no row will point to it,
                // so its reference is given back before the resource is skipped.
                if (auto r = blobs::release_blob_ref(c, digest); !r)
                    return std::unexpected(std::move(r.error()));
                duplicates.push_back(
                    {delta.calendar.remote.remote_id, resource.remote.remote_id, resource.uid});
                continue;
            }
            auto next = ids::next_id(ids::IdSequence::Events, c);
            if (!next)
                return std::unexpected(std::move(next.error()));
            id = *next;
            // Creates the row with its first columns, so that new and known events take the same
            // path from here on.
            if (auto r = sql::execute(c,
                                      "INSERT INTO events(id,calendar_id,uid,start_utc,end_utc) "
                                      "VALUES(?1,?2,?3,?4,?5)",
                                      id, calendar_id, resource.fields.uid,
                                      events::unix_seconds(resource.fields.start),
                                      events::unix_seconds(resource.fields.end));
                !r)
                return std::unexpected(std::move(r.error()));
        }
        if (id < 1)
            return std::unexpected(StoreError::invalid("ID must be a positive SQLite row ID"));
        if (auto r = events::write_event_row(c, id, digest, resource.fields); !r)
            return r;
        // UID and recurrence id are written for known rows too, since a row is matched by remote
        // id alone and the server may send other values under it.
        if (auto r = sql::execute(
                c,
                "UPDATE events SET remote_id=?1,remote_rev=?2,uid=?3,recurrence_id=?4 WHERE id=?5",
                resource.remote.remote_id, resource.remote.remote_rev, resource.fields.uid,
                resource.fields.recurrence_id, id);
            !r)
            return std::unexpected(std::move(r.error()));
        written.changed.push_back(id);
    }

    const auto& cal = delta.calendar;
    // The checkpoint is stored in the same transaction as the events it covers, so the token
    // cannot get ahead of the rows.
    if (auto r = sql::execute(c,
                              "UPDATE calendars SET name=?1,colour=?2,is_default=?3,can_write=?4,"
                              "is_shared=?5,owner=?6,remote_rev=?7,sync_token=?8 WHERE id=?9",
                              cal.name, cal.colour, cal.is_default, cal.can_write, cal.is_shared,
                              cal.owner, cal.remote.remote_rev, delta.checkpoint, calendar_id);
        !r)
        return std::unexpected(std::move(r.error()));
    return {};
}

// Removes the account's calendars that the catalog does not name, including those without a remote
// id. The stored list was read before the catalog was upserted, so calendars added by this call
// are not in it.
StoreResult<void> remove_unlisted_calendars(
    sqlite::Connection& c, std::span<const RemoteCalendar> catalog,
    const std::vector<std::tuple<std::int64_t, std::optional<std::string>>>& stored,
    Written& written) {
    std::set<std::string_view> listed;
    for (const auto& cal : catalog)
        listed.insert(cal.remote.remote_id);
    for (const auto& [id, remote_id] : stored) {
        if (remote_id && listed.contains(*remote_id))
            continue;
        // Event ids and body hashes are read, and the bodies released, while the calendar row
        // still exists; its DELETE comes last.
        auto events = sql::query_all(c, "SELECT id,ical_blob_hash FROM events WHERE calendar_id=?1",
                                     sql::columns<std::int64_t, std::optional<sqlite::Bytes>>, id);
        if (!events)
            return std::unexpected(std::move(events.error()));
        if (!events->empty())
            if (auto high = ids::reserve_ids(ids::IdSequence::Events, c, 0); !high)
                return std::unexpected(std::move(high.error()));
        for (const auto& [event, body] : *events) {
            if (auto r = release_stored_body(c, body); !r)
                return r;
            written.deleted.push_back(event);
        }
        if (auto high = ids::reserve_ids(ids::IdSequence::Calendars, c, 0); !high)
            return std::unexpected(std::move(high.error()));
        if (auto r = sql::execute(c, "DELETE FROM calendars WHERE id=?1", id); !r)
            return std::unexpected(std::move(r.error()));
    }
    return {};
}

}  // namespace calendar_apply_detail

// Without a catalog, the calendars named in the batch are the ones touched; with one, the
// account's whole set of calendars is made to match it. The duplicates in the result start with
// clashes inside the batch, followed by clashes with stored rows.
StoreResult<ApplyOutcome> apply_calendar_catalog(
    const Store& store, std::int64_t account_id,
    std::optional<std::span<const RemoteCalendar>> catalog, std::span<const CalendarDelta> batch) {
    using namespace calendar_apply_detail;
    // The Local account's row holds no server settings to read.
    if (auto local = is_local_account(store, account_id); !local || *local)
        return std::unexpected(local ? StoreError::forbidden() : std::move(local.error()));
    // Called for its error alone; the settings are not used.
    if (auto settings = accounts::account_settings(store, account_id); !settings)
        return std::unexpected(std::move(settings.error()));
    if (catalog)
        if (auto r = check_catalog(account_id, *catalog); !r)
            return std::unexpected(std::move(r.error()));
    if (auto r = check_batch(account_id, catalog, batch); !r)
        return std::unexpected(std::move(r.error()));

    ApplyOutcome outcome;
    const auto keep = keep_first_of_each_uid(batch, outcome.duplicates);
    StagedBodies staged(store);
    std::vector<std::string_view> texts;
    // Collects the kept bodies in batch order. The loop that fills digests walks the batch in the
    // same way and relies on the refs coming back in this order.
    for (std::size_t d = 0; d < batch.size(); ++d)
        for (std::size_t i = 0; i < batch[d].resources.size(); ++i)
            if (keep[d][i])
                texts.push_back(batch[d].resources[i].ical);
    auto refs = staged.stage_all(texts);
    if (!refs)
        return std::unexpected(std::move(refs.error()));
    std::vector<std::vector<std::optional<blobs::BlobRef>>> digests(batch.size());
    std::size_t next_ref = 0;
    // Restores the shared index. If keep is true, false, true, there are two refs, and digests
    // becomes the first ref, an empty slot and the second ref.
    for (std::size_t d = 0; d < batch.size(); ++d)
        for (std::size_t i = 0; i < batch[d].resources.size(); ++i)
            digests[d].push_back(keep[d][i] ? std::optional((*refs)[next_ref++]) : std::nullopt);

    Written written;
    auto done = write_transaction(store, [&](sqlite::Connection& c) -> StoreResult<void> {
        // Comes before the steps that release bodies, so a body that arrives unchanged has its new
        // reference before the row gives up the old one.
        if (auto r = staged.retain_all(c); !r)
            return r;
        // Tested inside the transaction, so that the answer still holds when the rows are written.
        auto unfinished =
            outbox::has_unfinished_ops(c, account_id, "\"UpsertEvent\"", "\"DeleteEvent\"");
        if (!unfinished)
            return std::unexpected(std::move(unfinished.error()));
        if (*unfinished)
            return std::unexpected(StoreError::conflict(
                "Pending calendar changes must finish before inbound synchronization"));
        // The earlier test of the account kind used a separate reader, before the bodies were
        // staged, so it is repeated on the connection that writes.
        auto kind = accounts::kind_of(c, account_id);
        if (!kind)
            return std::unexpected(std::move(kind.error()));
        if (*kind == "local")
            return std::unexpected(StoreError::forbidden());
        auto pending = outbox::has_pending_event_changes(c, account_id);
        if (!pending)
            return std::unexpected(std::move(pending.error()));
        if (*pending)
            return std::unexpected(
                StoreError::conflict("Replay calendar edits before synchronization"));
        auto stored =
            sql::query_all(c, "SELECT id,remote_id FROM calendars WHERE account_id=?1",
                           sql::columns<std::int64_t, std::optional<std::string>>, account_id);
        if (!stored)
            return std::unexpected(std::move(stored.error()));
        if (catalog)
            if (auto r = upsert_catalog(c, account_id, *catalog); !r)
                return r;
        for (std::size_t d = 0; d < batch.size(); ++d)
            if (auto r = apply_delta(c, account_id, batch[d], keep[d], digests[d],
                                     outcome.duplicates, written);
                !r)
                return r;
        if (catalog)
            return remove_unlisted_calendars(c, *catalog, *stored, written);
        return {};
    });
    if (!done)
        return staged.fail(std::move(done.error()));
    // Reached only after the transaction has succeeded; a failure leaves through staged.fail
    // above.
    staged.keep();

    // Sent even when no event id was collected, so a call that changed nothing but calendars is
    // announced too. The removal notice needs at least one id.
    changes::publish(store, StoreChange{.folder_id = std::nullopt,
                                        .ids = std::move(written.changed),
                                        .account_id = account_id,
                                        .action = ChangeAction::Upserted,
                                        .entity = ChangeEntity::Event});
    if (!written.deleted.empty())
        changes::publish(store, StoreChange{.folder_id = std::nullopt,
                                            .ids = std::move(written.deleted),
                                            .account_id = account_id,
                                            .action = ChangeAction::Removed,
                                            .entity = ChangeEntity::Event});
    return outcome;
}

}  // namespace quillmere::store::remote
