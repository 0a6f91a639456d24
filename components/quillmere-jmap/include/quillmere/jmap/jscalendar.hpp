// Conversion between JSCalendar events (JSON) and iCalendar resources, one series at a time.
//
// Mapped members: "start", "timeZone", "endTimeZone", "duration", "showWithoutTime", "title",
// "description", "sequence", "created", "updated", "status", "freeBusyStatus", "privacy",
// "priority", "recurrenceRules" and "recurrenceOverrides" (overriding VEVENTs as patches, EXDATE
// as excluded, RDATE as empty patches), keyed by the recurrence id in the master's zone;
// "participants" and "replyTo" (ORGANIZER, ATTENDEE), "alerts" (VALARM of a display or email
// action with an offset or absolute trigger; its other content in the alert's own "iCalendar"
// member), "locations" (LOCATION), "virtualLocations" (CONFERENCE), "links" (ATTACH by URI, URL)
// and "keywords" (CATEGORIES). Participants are keyed by a digest of the calendar address, the
// other maps by keys whose byte order is the document order. A "Z" time has the zone "Etc/UTC";
// a TZID naming that zone is kept as a TZID. Everything of a VEVENT the mapping does not cover
// (other properties, parameters of unmapped properties, sub-components) travels in the event's
// "iCalendar" member and is written back unchanged; the parameters of mapped properties are kept
// under "iCalendar"/"convertedProperties"/(member path)/"parameters" with lower-case names.
// Calendar properties and VTIMEZONE components are not kept: callers settle zones to database
// names first.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "quillmere/contracts/json/value.hpp"

namespace quillmere::jmap::jscalendar {

using Value = contracts::json::Value;

// The converter does not say why it refused; its callers attach their own texts.
enum class Failure { Read, Convert };

// A JSCalendar group from JSON text: an object with "@type" "Group" and an "entries" array.
std::expected<Value, Failure> read_group(std::string_view json);

// The group as one VCALENDAR whose PRODID is the group's "prodId"; every "Event" entry becomes
// one VEVENT series. Text lines end with CRLF and are folded.
std::expected<std::string, Failure> group_to_icalendar(const Value& group);

// The first VCALENDAR of the text, converted to one JSCalendar "Event": the master VEVENT's
// members, with every VEVENT that carries a RECURRENCE-ID as an override patch. Read fails on
// text the content-line reader refuses; Convert on a calendar without exactly one master event,
// on a VEVENT without exactly one UID or with a second DTSTART, DTEND, DURATION or
// RECURRENCE-ID, on a VTODO, VJOURNAL, VFREEBUSY or VAVAILABILITY anywhere, or on values the
// mapping cannot read.
std::expected<Value, Failure> icalendar_to_event(std::string_view text);

// Whether the zone name is one of the time-zone database.
bool known_zone(std::string_view name);

}  // namespace quillmere::jmap::jscalendar
