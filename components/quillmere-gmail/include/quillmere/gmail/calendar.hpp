#pragma once

// Google calendars: events to and from iCalendar, the calendar list, event listings grouped by
// series, and the event writes guarded by receipts. The conversions are pure; the operations
// reach Google only through the transport.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/contracts/model/event_records.hpp"
#include "quillmere/gmail/gmail_provider.hpp"
#include "quillmere/ical/event.hpp"
#include "quillmere/ical/zone.hpp"

namespace quillmere::gmail::calendar {

// ---- texts ----
inline constexpr std::string_view kNonIanaZone = "Writing a non-IANA Google timezone";
inline constexpr std::string_view kInvalidDate = "Invalid Google calendar date";
inline constexpr std::string_view kInvalidTime = "Invalid Google calendar time";
inline constexpr std::string_view kInvalidAttendee = "Invalid Google attendee";
inline constexpr std::string_view kInvalidRecurrence = "Invalid Google recurrence";
inline constexpr std::string_view kInvalidAllDayEnd = "Invalid Google all-day recurrence end";
inline constexpr std::string_view kUnknownAllDayZone = "Unknown Google all-day recurrence timezone";
inline constexpr std::string_view kInvalidReminder = "Invalid Google reminder";
inline constexpr std::string_view kUnknownSeriesZone =
    "Google recurrence with an unrecognized timezone";
inline constexpr std::string_view kSeriesInOverlap =
    "Google recurrence starting in the second occurrence of a daylight-saving overlap";
inline constexpr std::string_view kInvalidCalendarZone = "Invalid Google calendar timezone";
inline constexpr std::string_view kDetachedExceptions =
    "Editing or importing a Google series with detached exceptions";
inline constexpr std::string_view kAttachments = "Adding calendar attachments through Google Drive";
inline constexpr std::string_view kDelegated = "Delegated Google attendance";
inline constexpr std::string_view kTooManyReminders =
    "Google supports up to five reminders within four weeks";
inline constexpr std::string_view kUnsafeProperty =
    "This calendar property cannot be represented by Google safely";
inline constexpr std::string_view kMeetingLinks =
    "Importing external meeting links into Google Calendar";
inline constexpr std::string_view kUidMismatch = "Calendar UID mismatch";
inline constexpr std::string_view kNoFreeBusy = "Google free/busy is not enabled";

// Longest reminder Google keeps: four weeks, in minutes.
inline constexpr std::int64_t kMaxReminderMinutes = 40'320;
inline constexpr std::size_t kMaxReminders = 5;

using EventItem = cp::RemoteEvent;
using EventPage = cp::ItemChanges<cp::RemoteEvent>;

// ---- Google to iCalendar ----

// The content lines of one VEVENT (without BEGIN and END), unfolded, in a fixed order.
ProviderResult<std::vector<std::string>> google_event_to_ical(
    const Json& event, std::string_view uid, const std::vector<Json>& default_reminders,
    const std::optional<std::string>& calendar_zone);
// Those lines but the first, the UID's: no other line depends on the UID, so an instance can be
// converted before its master (whose UID it carries) is known.
ProviderResult<std::vector<std::string>> google_event_body(
    const Json& event, const std::vector<Json>& default_reminders,
    const std::optional<std::string>& calendar_zone);
// One DTSTART, DTEND or RECURRENCE-ID line of a Google time object.
ProviderResult<std::string> event_time_to_ical(std::string_view property, const Json& value,
                                               bool recurring);
// RFC 6868 caret encoding for a quoted parameter value; controls but tab and line feed dropped.
std::string escape_param_value(std::string_view text);
// A zone of the database by exact name (links included), or Google's "GMT+05:00" form.
std::optional<ical::Zone> resolve_time_zone(std::string_view name);
ProviderResult<std::string> check_attendee_address(std::string_view text);

// ---- iCalendar to Google ----

struct ConvertedEvent {
    Json event;
    std::string uid;
};

// The Google form of an event's start or end instant.
ProviderResult<Json> event_time_to_json(const ical::transfer::ParsedEvent& event,
                                        ical::UtcTime instant);
ProviderResult<Json> attendee_to_google(const contracts::model::Attendee& attendee);
// The whole event, or the reason Google cannot hold it unchanged.
ProviderResult<ConvertedEvent> ical_to_google_event(std::string_view text);

// ---- reading ----

struct ListedEvents {
    std::vector<Json> items;
    std::optional<std::string> time_zone;
};

// Every event resource of a calendar (series unexpanded, deletions included), optionally only
// those of one iCalUID, with the calendar's zone.
ProviderTask<ListedEvents> list_events_page(const GmailProvider& provider, std::string calendar_id,
                                            std::optional<std::string> ical_uid);

// A listed event that cannot be converted: its series stays an item with an empty UID and this
// text in place of iCalendar, so that only its import fails.
struct EventFailure {
    std::string remote_id;
    ProviderError error;
};

// One item per series (masters in byte order of their id), each the master's VEVENT and one
// per modified or cancelled instance. With `failures` given, a series that cannot be converted
// is reported there instead of failing the whole call.
ProviderTask<std::vector<EventItem>> read_events(const GmailProvider& provider,
                                                 std::string calendar_id, std::vector<Json> listed,
                                                 std::optional<std::string> time_zone,
                                                 std::vector<EventFailure>* failures = nullptr);

// ---- writing ----

struct EventWriteRequest {
    RemoteRef calendar;
    std::string ical;
    std::optional<RemoteRef> existing;
    bool send_updates = false;
    bool import = false;
};

ProviderTask<cp::ImportReceipt> write_event(GmailProvider& provider, EventWriteRequest request);

// "event-import:" + calendar id + ":" + hex SHA-256 of the UID.
std::string import_receipt_key(std::string_view calendar_id, std::string_view uid);

}  // namespace quillmere::gmail::calendar

namespace quillmere::gmail::lib {
// A whole VCALENDAR text around one component's lines, CR LF after every line.
std::string wrap_vcalendar(const std::vector<std::string>& lines, std::string_view component);
}  // namespace quillmere::gmail::lib
