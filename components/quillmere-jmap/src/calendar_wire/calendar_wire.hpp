#pragma once

// JMAP calendar events (JSCalendar objects as the server holds them) to and from the iCalendar
// resources the rest of the system moves, one series at a time.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/contracts/provider/item_records.hpp"
#include "transport/errors.hpp"

namespace quillmere::jmap::calendar_wire {

using contracts::identity::LocalId;
using transport::Json;
using transport::ProviderError;
using transport::ProviderResult;

inline constexpr std::string_view kProdId = "-//Quillmere//JMAP//EN";
inline constexpr std::string_view kRevisionPrefix = "ical-v2:";
// Largest event JSON or iCalendar text converted; exactly this many bytes pass.
inline constexpr std::size_t kMaxResource = 4'194'304;

// The event's members in ascending byte order of their names at every depth, no white space:
// one value always gives one text.
std::string compact_json(const Json& value);
// "ical-v2:" + the SHA-256 of the event's compact JSON, as received (JMAP members included).
std::string revision(const Json& event);

// The event as one iCalendar resource with its reference (account, JMAP id, revision) and UID.
ProviderResult<contracts::provider::RemoteEvent> jscalendar_to_icalendar(const LocalId& account,
                                                                         Json event);
// The series of one resource as one JSCalendar "Event" (overrides under "recurrenceOverrides").
ProviderResult<Json> icalendar_to_jscalendar(std::string_view text);
// Drops "tzid" parameters recorded for times whose zone the converter knows, in the event and
// in each override (with the event's zone as theirs when they name none).
void convert_event_members(Json& value, std::optional<std::string> inherited_zone);
// The value without "id", "baseEventId", "calendarIds", "isOrigin", "utcStart", "utcEnd",
// "isDraft"; a value that is not an object comes back unchanged.
Json strip_jmap_members(Json value);

}  // namespace quillmere::jmap::calendar_wire
