#pragma once

// Calendars of a full-access Graph provider: page following, the one-event fetch, the export
// of a Graph event to iCalendar, the two listing cursors and the calendarView delta.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/contracts/json/utc_time.hpp"
#include "quillmere/contracts/json/value.hpp"
#include "quillmere/graph/graph_provider.hpp"

namespace quillmere::graph::calendar {

using contracts::json::UtcTime;
using contracts::json::Value;

// The single-value extended property every creation of this provider carries.
inline constexpr std::string_view kUidProperty =
    "String {bf1f8742-cb4b-4b2b-b350-55902e4712b9} Name QuillmereCalendarUid";
inline constexpr std::string_view kUidExpand =
    "singleValueExtendedProperties($filter=id eq 'String {bf1f8742-cb4b-4b2b-b350-55902e4712b9} "
    "Name QuillmereCalendarUid')";
inline constexpr std::string_view kOccurrenceMarker = "X-QUILLMERE-GRAPH-OCCURRENCE:TRUE";
inline constexpr std::int64_t kLongestReminder = 40'320;
inline constexpr std::size_t kListingElements = 100'000;
inline constexpr std::size_t kCalendarCursorLimit = 8'388'608;
inline constexpr std::string_view kDefaultColour = "#0865b9";

// Every element of the "value" arrays of `url` and of the pages its "@odata.nextLink"s name,
// in order. A link the continuation check refuses: invalid_response_error(); pages going round
// or past their bounds (see lib::follow_pages): net::listing_did_not_end().
ProviderTask<std::vector<Value>> list_pages(GraphProvider& provider, net::Url url,
                                            std::string_view prefer = {});

// GET me/events/{id} with the calendar-UID property expanded; the answer must name the event.
ProviderTask<Value> event_url(GraphProvider& provider, const RemoteRef& event);

// A dateTimeTimeZone object in "UTC" or "Etc/UTC".
cp::ProviderResult<UtcTime> read_date_time(const Value& value);
// The member's string, else empty.
std::string string_member(const Value& value, std::string_view key);
// The body's text; an HTML body rendered as the MIME parser renders text/html.
cp::ProviderResult<std::string> body_text(const Value& event);
// NAME;VALUE=DATE:YYYYMMDD when all-day, else NAME:YYYYMMDDTHHMMSSZ.
std::string write_date_line(std::string_view name, UtcTime when, bool all_day);
// YYYY-MM-DDTHH:MM:SS[.fff|.ffffff|.fffffffff]+00:00.
std::string rfc3339(UtcTime when);

// One Graph event as one VCALENDAR with one VEVENT, checked by the iCalendar reader.
cp::ProviderResult<cp::RemoteEvent> event_to_ical(const GraphProvider& provider,
                                                  const Value& event);

// The window listing's cursor: the ids the last listing returned.
struct CalendarCursor {
    std::string account{};
    std::string user{};
    std::string calendar{};
    std::vector<std::string> ids{};
    std::string from{};
    std::string to{};
};
std::string write_calendar_cursor(const CalendarCursor& cursor);
// Exactly these six members with these types.
std::optional<CalendarCursor> read_calendar_cursor(std::string_view text);

// The delta listing's cursor: the delta link to continue with and the ids known after it.
struct DeltaCursor {
    std::string account{};
    std::string user{};
    std::string calendar{};
    std::string from{};
    std::string to{};
    std::string url{};
    std::vector<std::string> ids{};
};
std::string write_delta_cursor(const DeltaCursor& cursor);
std::optional<DeltaCursor> read_delta_cursor(std::string_view text);

// The window [from, to) of a calendar re-read in chunks of 1,825 days, compared with the ids
// of `cursor`.
ProviderTask<cp::ItemChanges<cp::RemoteEvent>> list_window(GraphProvider& provider,
                                                           const RemoteRef& calendar,
                                                           std::optional<std::string> cursor,
                                                           UtcTime from, UtcTime to);

// One calendarView delta round over the window: every page up to its delta link. The changed
// events are read again with the calendar-UID property (delta answers carry no extended
// properties); "@removed" entries and events gone meanwhile are reported removed.
ProviderTask<cp::ItemChanges<cp::RemoteEvent>> sync_calendar_view(std::optional<std::string> cursor,
                                                                  UtcTime from, UtcTime to,
                                                                  GraphProvider& provider,
                                                                  const RemoteRef& calendar);

}  // namespace quillmere::graph::calendar
