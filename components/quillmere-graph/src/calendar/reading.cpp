/*
 * Answers the read side of the calendar provider: it lists calendars and events and turns single
 * events into iCalendar text. list_calendars also stores the id of the default calendar under a
 * mutex, and list_events uses that id to choose between the delta sync and list_window when it
 * gets no checkpoint. list_window fetches the range in chunks, merges the events by id and
 * compares them with the ids in the cursor to find what has gone. The cursor it hands back fits
 * only the same account, user, calendar and range.
 */
#include <algorithm>
#include <map>
#include <set>

#include "provider_results.hpp"
#include "quillmere/graph/calendar.hpp"
#include "quillmere/graph/lib.hpp"

namespace quillmere::graph {
namespace {

using calendar::UtcTime;
using contracts::json::Value;

// Longest span list_window asks for in one request, 1825 days of 86,400 seconds. A window of 4000
// days is read as 1825, 1825 and 350 days.
constexpr std::chrono::seconds kChunk{157'680'000};

// Only id and name are required. Without one of them the error ends the whole list_calendars call,
// while the other members fall back to defaults.
cp::ProviderResult<cp::RemoteCalendar> read_calendar(const GraphProvider& provider,
                                                     const Value& value) {
    auto id = lib::json_str_field(value, "id");
    auto name = lib::json_str_field(value, "name");
    if (!id || !name)
        return std::unexpected(lib::invalid_response_error());
    cp::RemoteCalendar out{.remote =
                               RemoteRef{provider.account_id(), std::move(*id), std::nullopt}};
    out.name = std::move(*name);
    auto colour = calendar::string_member(value, "hexColor");
    out.colour = colour.empty() ? std::string(calendar::kDefaultColour) : std::move(colour);
    // A missing or non-boolean member counts as false, so a calendar is not writable unless the
    // service says so outright.
    auto flag = [&](std::string_view key) {
        auto found = value.find(key);
        return found != value.end() && found->is_boolean() && found->get<bool>();
    };
    out.is_default = flag("isDefaultCalendar");
    out.can_write = flag("canEdit");
    out.is_shared = false;
    if (auto owner = value.find("owner"); owner != value.end() && owner->is_object()) {
        if (auto address = owner->find("address"); address != owner->end() && address->is_string())
            out.owner = address->get<std::string>();
    }
    return out;
}

}  // namespace

std::optional<std::string> GraphProvider::default_calendar() const {
    // The copy for the caller is made before the lock is released, so a list_calendars call
    // running at the same time cannot change it halfway.
    std::shared_lock lock(default_calendar_mutex_);
    return default_calendar_;
}

ProviderTask<std::vector<cp::RemoteCalendar>> GraphProvider::list_calendars() {
    if (!full_access_)
        co_return std::unexpected(read_only());
    auto url = lib::endpoint_url(*this, {"me", "calendars"});
    if (!url)
        co_return std::unexpected(std::move(url.error()));
    auto values = co_await calendar::list_pages(*this, std::move(*url));
    if (!values)
        co_return std::unexpected(std::move(values.error()));
    std::vector<cp::RemoteCalendar> calendars;
    std::optional<std::string> first_default;
    for (const Value& value : *values) {
        auto read = read_calendar(*this, value);
        if (!read)
            co_return std::unexpected(std::move(read.error()));
        // The first calendar marked as default wins. The id is copied here because the next
        // statement moves the calendar away.
        if (read->is_default && !first_default)
            first_default = read->remote.remote_id;
        calendars.push_back(std::move(*read));
    }
    {
        // Reached only after each calendar was read, so a failed listing leaves the earlier
        // default in place. A listing without a default clears it. The inner block drops the lock
        // before the coroutine returns.
        std::unique_lock lock(default_calendar_mutex_);
        default_calendar_ = std::move(first_default);
    }
    co_return calendars;
}

ProviderTask<cp::ItemChanges<cp::RemoteEvent>> GraphProvider::list_events(
    RemoteRef calendar, std::optional<std::string> checkpoint, cp::TimeRange range) {
    if (!full_access_)
        co_return std::unexpected(read_only());
    if (auto usable = lib::check_reference(*this, calendar); !usable)
        co_return std::unexpected(std::move(usable.error()));
    const UtcTime from(range.start);
    const UtcTime to(range.end);
    // An empty range is refused as well as a reversed one.
    if (!(from < to))
        co_return std::unexpected(lib::invalid_response_error());
    // A cursor goes on along the road that made it, whatever this object knows of the default
    // calendar; without one the default calendar takes the delta road.
    bool delta = false;
    if (checkpoint) {
        // A checkpoint that is too long or is no delta cursor goes to list_window, which reads it
        // as its own kind and rejects it if it is not.
        delta = checkpoint->size() <= calendar::kCalendarCursorLimit &&
                calendar::read_delta_cursor(*checkpoint).has_value();
    } else {
        // Until list_calendars has stored a default the left side is empty and equals no id, so
        // the event listing takes the window road.
        delta = default_calendar() == calendar.remote_id;
    }
    if (delta)
        co_return co_await calendar::sync_calendar_view(std::move(checkpoint), from, to, *this,
                                                        calendar);
    co_return co_await calendar::list_window(*this, calendar, std::move(checkpoint), from, to);
}

ProviderTask<std::string> GraphProvider::get_event(RemoteRef event) {
    auto found = co_await calendar::event_url(*this, event);
    if (!found)
        co_return std::unexpected(std::move(found.error()));
    // Despite its name, event_url yields the event's JSON here, so its type can be tested before
    // the conversion.
    if (calendar::string_member(*found, "type") == "seriesMaster")
        co_return std::unexpected(
            cp::ProviderError::unsupported("Microsoft recurring series export"));
    auto converted = calendar::event_to_ical(*this, *found);
    if (!converted)
        co_return std::unexpected(std::move(converted.error()));
    co_return std::move(converted->ical);
}

ProviderTask<std::vector<cp::FreeBusy>> GraphProvider::free_busy(std::vector<std::string>,
                                                                 cp::TimeRange) {
    // Both arguments are ignored; a call has no other outcome than this error.
    co_return std::unexpected(cp::ProviderError::unsupported("Microsoft free/busy"));
}

ProviderTask<std::string> GraphProvider::export_event(RemoteRef event) {
    auto found = co_await calendar::event_url(*this, event);
    if (!found)
        co_return std::unexpected(std::move(found.error()));
    // Export is stricter than get_event: it also refuses events with attachments and single
    // occurrences of a series. A missing or non-boolean hasAttachments counts as no attachments.
    auto attachments = found->find("hasAttachments");
    const bool has_attachments =
        attachments != found->end() && attachments->is_boolean() && attachments->get<bool>();
    if (has_attachments || calendar::string_member(*found, "type") == "seriesMaster")
        co_return std::unexpected(cp::ProviderError::unsupported(
            "Microsoft event attachment or recurring series export"));
    auto converted = calendar::event_to_ical(*this, *found);
    if (!converted)
        co_return std::unexpected(std::move(converted.error()));
    // The marker is looked for in the converted text, so this test has to follow the conversion.
    if (converted->ical.find("X-QUILLMERE-GRAPH-OCCURRENCE:") != std::string::npos)
        co_return std::unexpected(
            cp::ProviderError::unsupported("Export the complete recurring series in Outlook"));
    co_return std::move(converted->ical);
}

namespace calendar {

ProviderTask<cp::ItemChanges<cp::RemoteEvent>> list_window(GraphProvider& provider,
                                                           const RemoteRef& calendar,
                                                           std::optional<std::string> cursor,
                                                           UtcTime from, UtcTime to) {
    if (!provider.full_access())
        co_return std::unexpected(read_only());
    if (auto usable = lib::check_reference(provider, calendar); !usable)
        co_return std::unexpected(std::move(usable.error()));
    if (!(from < to))
        co_return std::unexpected(lib::invalid_response_error());
    const std::string account = provider.account_id().to_string();
    const std::string from_text = rfc3339(from);
    const std::string to_text = rfc3339(to);
    std::vector<std::string> snapshot;
    if (cursor) {
        // The size is tested first, so an oversized cursor is never parsed.
        auto read =
            cursor->size() <= kCalendarCursorLimit ? read_calendar_cursor(*cursor) : std::nullopt;
        if (!read || read->account != account || read->user != provider.user_id() ||
            read->calendar != calendar.remote_id)
            co_return std::unexpected(lib::invalid_response_error());
        // The window is compared in the same text form the cursor was written with. Under another
        // window, events that merely lie outside it would be reported as removed.
        if (read->from != from_text || read->to != to_text)
            co_return std::unexpected(cp::ProviderError::conflict());
        snapshot = std::move(read->ids);
    }
    auto view =
        lib::endpoint_url(provider, {"me", "calendars", calendar.remote_id, "calendarView"});
    if (!view)
        co_return std::unexpected(std::move(view.error()));

    // Ordered by id across all chunks, which also puts the ids of the next cursor in ascending
    // order.
    std::map<std::string, cp::RemoteEvent> listed;
    for (UtcTime position = from; position < to;) {
        // The remaining span is compared before anything is added, so position + kChunk is
        // computed only when it lies before the end and cannot overflow.
        const UtcTime chunk_end = to - position > kChunk ? position + kChunk : to;
        const std::string start_text = rfc3339(position);
        const std::string end_text = rfc3339(chunk_end);
        auto url = lib::with_query(*view, {{"startDateTime", start_text},
                                           {"endDateTime", end_text},
                                           {"$top", "200"},
                                           {"$expand", kUidExpand}});
        auto values = co_await list_pages(provider, std::move(url));
        if (!values)
            co_return std::unexpected(std::move(values.error()));
        // Starts empty for each chunk: an id seen twice within one chunk is an error, while a
        // repeat from an earlier chunk is expected and handled below.
        std::set<std::string> in_chunk;
        for (const Value& value : *values) {
            auto event = event_to_ical(provider, value);
            if (!event)
                co_return std::unexpected(std::move(event.error()));
            const std::string id = event->remote.remote_id;
            if (!in_chunk.insert(id).second)
                co_return std::unexpected(lib::invalid_response_error());
            // The first copy is kept if text and revision agree. If they differ, for instance
            // after an edit between the two requests, the listing ends in a conflict instead of
            // mixing two states.
            if (auto earlier = listed.find(id); earlier != listed.end()) {
                // An event across a chunk boundary comes back from both chunks.
                if (earlier->second.ical != event->ical ||
                    earlier->second.remote.remote_rev != event->remote.remote_rev)
                    co_return std::unexpected(cp::ProviderError::conflict());
                continue;
            }
            listed.emplace(id, std::move(*event));
            // Counts distinct events over the whole window; exactly kListingElements still passes.
            if (listed.size() > kListingElements)
                co_return std::unexpected(lib::invalid_response_error());
        }
        position = chunk_end;
    }

    cp::ItemChanges<cp::RemoteEvent> page;
    CalendarCursor next{account, provider.user_id(), calendar.remote_id, {}, from_text, to_text};
    // The page holds each event found in the window, not just altered ones. Moving the event out
    // leaves the map key intact, which the search for removed ids below relies on.
    for (auto& [id, event] : listed) {
        next.ids.push_back(id);
        page.changed.push_back(std::move(event));
    }
    // Sorting lets unique drop repeats, so an id is reported as removed once. With a, b, c in the
    // old cursor and b, c, d listed now, removed holds a and changed holds b, c, d.
    std::sort(snapshot.begin(), snapshot.end());
    snapshot.erase(std::unique(snapshot.begin(), snapshot.end()), snapshot.end());
    for (auto& id : snapshot) {
        if (!listed.contains(id))
            page.removed.push_back(std::move(id));
    }
    page.checkpoint = write_calendar_cursor(next);
    co_return page;
}

}  // namespace calendar
}  // namespace quillmere::graph
