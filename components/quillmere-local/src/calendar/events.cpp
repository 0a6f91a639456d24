/*
 * Does the store work behind listing, exporting and deleting events and listing calendars. A
 * listing of events collects the rows and their texts inside one read transaction, then hands them
 * to events_delta, which compares them with the snapshot the cursor names and stores the new one.
 * Export and delete share a lookup that takes the account as well as the reference. Store failures
 * met here are turned into provider errors by storage_error.
 */
#include "quillmere/store/events.hpp"

#include <fmt/format.h>

#include "collections/reading.hpp"

namespace quillmere::local::collections {

using contracts::provider::AuthKind;

// An event's remote id is its row id as text. Text that does not parse as one cannot name a row,
// so it reads as NotFound, not as a malformed request.
Result<std::int64_t> item_row_id(std::string_view remote_id) {
    auto id = LocalId::parse(remote_id);
    if (!id)
        return std::unexpected(ProviderError::not_found());
    return id->value();
}

// Calendar 7 with a window from second 1000 to 2000 gives the base key followed by "7-1000-2000".
// With the window in the key, a cursor from another window finds no snapshot and is a Conflict;
// under a shared key, events outside the new window would be reported as deleted.
std::string calendar_history_key(std::int64_t calendar_id, UtcTime start, UtcTime end) {
    return fmt::format("{}{}-{}-{}", kCalendarBaseKey, calendar_id,
                       store::events::unix_seconds(start), store::events::unix_seconds(end));
}

RemoteCalendar calendar_to_remote(const store::records::Calendar& calendar) {
    return RemoteCalendar{.name = calendar.name,
                          .colour = calendar.colour,
                          .remote = calendar.remote,
                          .is_default = calendar.is_default,
                          .can_write = calendar.can_write,
                          .is_shared = calendar.is_shared,
                          .owner = calendar.owner};
}

Result<std::vector<RemoteCalendar>> list_calendars_task(const store::Store& store,
                                                        LocalId account_id) {
    auto calendars = store::calendars::list_calendars(store, account_id.value());
    if (!calendars)
        return std::unexpected(lib::storage_error(std::move(calendars.error())));
    std::vector<RemoteCalendar> out;
    out.reserve(calendars->size());
    for (const auto& calendar : *calendars)
        out.push_back(calendar_to_remote(calendar));
    return out;
}

Result<ItemChanges<RemoteEvent>> list_events_task(const store::Store& store,
                                                  const RemoteRef& calendar, TimeRange window,
                                                  const std::optional<std::string>& cursor) {
    auto found = lib::find_calendar(store, calendar);
    if (!found)
        return std::unexpected(std::move(found.error()));
    const store::events::TimeRange range{.from = UtcTime{window.start}, .to = UtcTime{window.end}};
    const std::int64_t calendar_id = found->id.value();

    std::vector<lib::Entry<RemoteEvent>> entries;
    // The pages are cut by offset, so they must all see one state of the table. Were a row of the
    // first page deleted before the second was read, the later rows would move up by one and the
    // first of them would be skipped, then reported as deleted.
    auto read =
        detail::in_read_transaction(store, [&](store::sqlite::Connection& c) -> Result<void> {
            // The store hides a removed account's events; listed now, every event would read
            // as deleted and the empty snapshot would become the next cursor's base.
            auto removing = detail::account_being_removed(c, found->account_id.value());
            // Asked on the transaction's own connection, so the answer and the pages describe the
            // same state.
            if (!removing)
                return std::unexpected(std::move(removing.error()));
            if (*removing)
                return std::unexpected(ProviderError::not_found());
            auto page = [&](std::uint32_t offset) {
                return store::events::list_events(c, calendar_id, range, offset, kPageSize);
            };
            auto each = [&](store::records::Event& event) -> Result<void> {
                // A text that cannot be read fails the whole listing. Leaving the event out
                // instead would make it look deleted and drop it from the next snapshot.
                auto text = detail::stored_text(store, event.ical_blob_ref);
                if (!text)
                    return std::unexpected(std::move(text.error()));
                // Copied first, because the next statement moves event.remote into the item. This
                // key is what the snapshots compare from one listing to the next.
                std::string key = event.remote.remote_id;
                entries.push_back({std::move(key), RemoteEvent{.remote = std::move(event.remote),
                                                               .uid = std::move(event.uid),
                                                               .ical = std::move(*text)}});
                return {};
            };
            return detail::each_row(page, each);
        });
    // Returning here keeps a partial list away from events_delta, so the stored history stays as
    // it was.
    if (!read)
        return std::unexpected(std::move(read.error()));

    const std::string key = calendar_history_key(calendar_id, range.from, range.to);
    // Runs after the read transaction has ended, in a write transaction of its own. An event
    // changed between the two is not lost: the snapshot is built from the entries already read, so
    // the next listing still sees the difference.
    auto delta = lib::events_delta(store, key, cursor, entries);
    if (!delta)
        return std::unexpected(std::move(delta.error()));
    return detail::changes_from(std::span<const lib::Entry<RemoteEvent>>(entries),
                                std::move(*delta));
}

Result<std::string> export_event_task(const store::Store& store, LocalId account_id,
                                      const RemoteRef& event) {
    // The reference supplies the row id and the lambda fetches that row; the account id is passed
    // so that the lookup can tell whose row it is.
    auto found = detail::owned_row(
        account_id, event, [&](std::int64_t id) { return store::events::get_event(store, id); });
    if (!found)
        return std::unexpected(std::move(found.error()));
    return detail::stored_text(store, found->ical_blob_ref);
}

Result<void> delete_event_task(const store::Store& store, LocalId account_id,
                               const RemoteRef& event) {
    // The same lookup as for export comes first, so a reference it refuses deletes nothing. The
    // deletion then uses the id of the row found, not the reference's text.
    auto found = detail::owned_row(
        account_id, event, [&](std::int64_t id) { return store::events::get_event(store, id); });
    if (!found)
        return std::unexpected(std::move(found.error()));
    if (auto deleted = store::events::delete_event(store, found->id.value()); !deleted)
        return std::unexpected(lib::storage_error(std::move(deleted.error())));
    return {};
}

}  // namespace quillmere::local::collections
