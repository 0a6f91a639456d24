/*
 * Carries out the provider's calendar operations: events come in and go out as iCalendar text,
 * while the server is spoken to in JSCalendar objects. Each operation takes a session, lets the
 * calendar helpers do the requests, and converts at the edge. Changes to a known event lean on the
 * revision in its reference, and an import looks for its UID first, so that a repeated one finds
 * the event instead of adding another. Failures come back as error values, passed on from the step
 * that met them.
 */
#include "calendar/calendar.hpp"
#include "calendar/calendar_json.hpp"
#include "calendar_sync/calendar_sync.hpp"
#include "calendar_wire/calendar_wire.hpp"
#include "mail/mail_rules.hpp"
#include "provider/jmap_provider.hpp"
#include "quillmere/ical/comparison.hpp"

namespace quillmere::jmap::provider {

// Reads take the session only; every write holds the write lock for all of its requests and
// then takes a session that may be written. Arguments of awaited calls are named values first
// (GCC 12 mis-copies brace temporaries into coroutine frames).

namespace {

using calendar::detail::calendar_capabilities;

const Json* uid_of(const Json& event) {
    return calendar::detail::string_member(event, "uid");
}

}  // namespace

ProviderTask<std::vector<cp::RemoteCalendar>> JmapProvider::list_calendars() {
    auto handle = co_await session();
    if (!handle)
        co_return std::unexpected(handle.error());
    // Without an `ids` argument the server returns all calendars.
    Json args = Json::object();
    auto answer = co_await transport::call_method(*handle, "Calendar/get", calendar_capabilities(),
                                                  std::move(args));
    if (!answer)
        co_return std::unexpected(answer.error());
    // A missing or malformed list is an error, so that a broken answer is not taken for an account
    // without calendars.
    auto list = answer->find("list");
    if (list == answer->end() || !list->is_array())
        co_return transport::protocol_failure("Calendar catalog is missing");
    // Checked before anything is decoded; a list of exactly the limit still passes.
    if (list->size() > calendar::kMaxCalendars)
        co_return transport::protocol_failure("Calendar catalog exceeds 1000 calendars");
    std::set<std::string> seen;
    auto decoded = calendar::decode_calendar_list(account_id_, **handle, seen, *list);
    co_return decoded;
}

ProviderTask<cp::ItemChanges<cp::RemoteEvent>> JmapProvider::list_events(
    RemoteRef calendar, std::optional<std::string> checkpoint, cp::TimeRange range) {
    const model::Timestamp from = range.start;
    const model::Timestamp to = range.end;
    // The sync gets the provider itself, not a session, so none is taken here.
    auto awaited = co_await calendar_sync::sync_events(*this, std::move(calendar), from, to,
                                                       std::move(checkpoint));
    co_return awaited;
}

ProviderTask<std::string> JmapProvider::get_event(RemoteRef event) {
    auto handle = co_await session();
    if (!handle)
        co_return std::unexpected(handle.error());
    auto read = co_await calendar::get_event(account_id_, *handle, std::move(event), true);
    if (!read)
        co_return std::unexpected(read.error());
    // The conversion yields a reference as well as the text; only the text is handed on.
    auto item = calendar_wire::jscalendar_to_icalendar(account_id_, std::move(read->event));
    if (!item)
        co_return std::unexpected(item.error());
    co_return std::move(item->ical);
}

ProviderTask<std::string> JmapProvider::export_event(RemoteRef event) {
    auto awaited = co_await get_event(std::move(event));
    co_return awaited;
}

ProviderTask<RemoteRef> JmapProvider::save_event(RemoteRef calendar, std::string ical,
                                                 std::optional<RemoteRef> existing,
                                                 bool send_scheduling_messages) {
    auto writes = co_await lock_writes();
    auto handle = co_await writable_session();
    if (!handle)
        co_return std::unexpected(handle.error());
    // Reference and text go on as they came: unlike import_event and update_event_checked, nothing
    // is checked before the lock is taken.
    auto written =
        co_await calendar::write_event(account_id_, *handle, std::move(calendar), std::move(ical),
                                       std::move(existing), send_scheduling_messages);
    co_return written;
}

ProviderTask<void> JmapProvider::delete_event(RemoteRef event, bool send_scheduling_messages) {
    auto writes = co_await lock_writes();
    auto handle = co_await writable_session();
    if (!handle)
        co_return std::unexpected(handle.error());
    // This read serves two ends: it fails with a conflict when the event no longer matches the
    // reference's revision, and it yields the state the deletion is tied to.
    auto read = co_await calendar::get_event(account_id_, *handle, event, false);
    if (!read) {
        // An event already gone counts as deleted, so repeating a deletion succeeds.
        if (read.error().kind() == ProviderError::Kind::NotFound)
            co_return ProviderResult<void>{};
        co_return std::unexpected(read.error());
    }
    // Without a revision nothing shows which version the caller meant to delete. Tested after the
    // read, so that an event already gone still succeeds.
    if (!event.remote_rev)
        co_return std::unexpected(ProviderError::conflict());

    Json args = Json::object();
    // The write lock does not hold back other clients; with this condition the server refuses the
    // deletion if its state has moved on since the read.
    args["ifInState"] = read->state;
    args["destroy"] = Json::array({event.remote_id});
    args["sendSchedulingMessages"] = send_scheduling_messages;
    auto answer = co_await transport::call_method(*handle, "CalendarEvent/set",
                                                  calendar_capabilities(), std::move(args));
    if (!answer)
        co_return std::unexpected(answer.error());
    // The refusal of a single event arrives inside an otherwise successful answer, so it has to be
    // looked for.
    if (auto failures = answer->find("notDestroyed");
        failures != answer->end() && failures->is_object()) {
        if (auto entry = failures->find(event.remote_id); entry != failures->end())
            co_return std::unexpected(transport::map_method_error(*entry));
    }
    auto destroyed = mail::result_field(*answer, "destroyed");
    if (!destroyed)
        co_return std::unexpected(destroyed.error());
    // Success needs the id itself in the list: an answer with an empty "destroyed" and no refusal
    // fails here.
    if (std::find(destroyed->begin(), destroyed->end(), event.remote_id) == destroyed->end())
        co_return transport::protocol_failure("Calendar deletion was not acknowledged");
    co_return ProviderResult<void>{};
}

ProviderTask<void> JmapProvider::reply_to_invitation(RemoteRef /*event*/,
                                                     cp::ParticipationStatus /*response*/,
                                                     std::optional<std::string> /*comment*/) {
    co_return std::unexpected(ProviderError::unsupported("Calendar invitation replies"));
}

ProviderTask<std::vector<cp::FreeBusy>> JmapProvider::free_busy(
    std::vector<std::string> /*participants*/, cp::TimeRange /*range*/) {
    // An error rather than an empty list, which would read as nobody being busy.
    co_return std::unexpected(ProviderError::unsupported("Calendar availability"));
}

ProviderTask<cp::ImportReceipt> JmapProvider::import_event(RemoteRef calendar, std::string ical,
                                                           std::string uid) {
    if (auto checked = mail::check_remote_id(account_id_, calendar); !checked)
        co_return std::unexpected(checked.error());
    {
        // Converted only to compare the UID, before the lock and any request; the result is
        // dropped with this block, and write_event gets the text itself.
        auto converted = calendar_wire::icalendar_to_jscalendar(ical);
        if (!converted)
            co_return std::unexpected(converted.error());
        const Json* own = uid_of(*converted);
        if (own == nullptr || own->get_ref<const std::string&>() != uid)
            co_return transport::protocol_failure(
                "Calendar import UID does not match its resource");
    }

    // Held from the UID query to the write, so that no other write of this provider can add the
    // same UID in between.
    auto writes = co_await lock_writes();
    auto handle = co_await writable_session();
    if (!handle)
        co_return std::unexpected(handle.error());
    auto found = co_await calendar::query_event_ids(*handle, calendar.remote_id, uid);
    if (!found)
        co_return std::unexpected(found.error());
    if (!found->empty()) {
        auto events = co_await calendar::decode_event_list(*handle, std::move(*found));
        if (!events)
            co_return std::unexpected(events.error());
        // The answer is checked against the question: exactly one event, with this UID, in this
        // calendar. Two matches leave `held` null and fail instead of one being picked.
        const Json* held = events->size() == 1 ? uid_of(events->front()) : nullptr;
        if (held == nullptr || held->get_ref<const std::string&>() != uid ||
            !calendar::in_calendar(events->front(), calendar.remote_id))
            co_return transport::protocol_failure("Calendar UID query returned an unrelated event");
        // Converted for its reference. The held event's content is not compared with `ical`: the
        // same UID in the calendar is enough to count as existing.
        auto item = calendar_wire::jscalendar_to_icalendar(account_id_, std::move(events->front()));
        if (!item)
            co_return std::unexpected(item.error());
        co_return cp::ImportReceipt::existing(std::move(item->remote));
    }
    // No existing event is named, so this creates one, and no scheduling messages are sent for an
    // import.
    auto written = co_await calendar::write_event(account_id_, *handle, std::move(calendar),
                                                  std::move(ical), std::nullopt, false);
    if (!written)
        co_return std::unexpected(written.error());
    co_return cp::ImportReceipt::created(std::move(*written));
}

// Both ways to succeed return a reference, never an empty optional: the one just written, or the
// current one of an event that already holds the content.
ProviderTask<std::optional<RemoteRef>> JmapProvider::update_event_checked(RemoteRef calendar,
                                                                          RemoteRef event,
                                                                          std::string ical) {
    if (auto checked = mail::check_remote_id(account_id_, calendar); !checked)
        co_return std::unexpected(checked.error());
    if (auto checked = mail::check_remote_id(account_id_, event); !checked)
        co_return std::unexpected(checked.error());
    // Refused before any request, since without a revision of this form a change by someone else
    // could not be noticed.
    if (!event.remote_rev || !event.remote_rev->starts_with(calendar_wire::kRevisionPrefix))
        co_return std::unexpected(ProviderError::conflict());
    auto converted = calendar_wire::icalendar_to_jscalendar(ical);
    if (!converted)
        co_return std::unexpected(converted.error());
    const Json wanted_uid = converted->contains("uid") ? converted->at("uid") : Json();
    // Reads `calendar` by reference, so it must be called before `calendar` is moved into
    // write_event.
    const auto same_identity = [&](const Json& server) {
        return calendar::in_calendar(server, calendar.remote_id) && server.contains("uid") &&
               calendar::json_equal(server.at("uid"), wanted_uid);
    };

    auto writes = co_await lock_writes();
    auto handle = co_await writable_session();
    if (!handle)
        co_return std::unexpected(handle.error());
    auto read = co_await calendar::get_event(account_id_, *handle, event, false);
    if (read) {
        // The revision matches, but an event of another UID or outside this calendar is not
        // overwritten.
        if (!same_identity(read->event))
            co_return std::unexpected(ProviderError::conflict());
        auto written = co_await calendar::write_event(account_id_, *handle, std::move(calendar),
                                                      std::move(ical), std::move(event), false);
        if (!written)
            co_return std::unexpected(written.error());
        co_return std::optional<RemoteRef>(std::move(*written));
    }
    // Only a conflict gets a second look. An event that is gone stays an error here, unlike in
    // delete_event, and is not created anew.
    if (read.error().kind() != ProviderError::Kind::Conflict)
        co_return std::unexpected(read.error());

    // Changed since the reference was taken: fine only when it already holds this content.
    RemoteRef current{event.account_id, event.remote_id, std::nullopt};
    // Read without a revision, so that the current version comes back instead of the same
    // conflict. If an earlier call wrote this text but its answer was lost, the retry brings the
    // old revision, conflicts above, finds its own content here and succeeds.
    auto again = co_await calendar::get_event(account_id_, *handle, std::move(current), false);
    if (!again)
        co_return std::unexpected(again.error());
    if (!same_identity(again->event))
        co_return std::unexpected(ProviderError::conflict());
    auto item = calendar_wire::jscalendar_to_icalendar(account_id_, std::move(again->event));
    if (!item)
        co_return std::unexpected(item.error());
    // Compares the events the texts describe, not their bytes. A comparison that fails counts as a
    // difference.
    auto same = ical::transfer::event_model_from_resource(ical, item->ical);
    if (!same || !*same)
        co_return std::unexpected(ProviderError::conflict());
    // Nothing was written on this path; the caller gets the reference of the version just read.
    co_return std::optional<RemoteRef>(std::move(item->remote));
}

}  // namespace quillmere::jmap::provider
