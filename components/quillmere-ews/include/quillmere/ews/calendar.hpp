#pragma once

// Appointments written to Exchange from iCalendar text: the recurrence pattern, the fields of
// a new calendar item and of an update, and the series support around exceptions.

#include <string>
#include <string_view>
#include <vector>

#include "quillmere/contracts/model/event_records.hpp"
#include "quillmere/contracts/provider/provider_task.hpp"
#include "quillmere/ews/xml.hpp"
#include "quillmere/ical/event.hpp"

namespace quillmere::ews::calendar {

using contracts::provider::ProviderResult;
using ical::transfer::ParsedCalendar;
using ical::transfer::ParsedEvent;

// The Attendee elements of the optional attendees (`optional` set) or of all the others.
// Empty when none is taken; a text XML cannot carry is refused.
ProviderResult<std::string> attendees_xml(bool optional,
                                          const std::vector<contracts::model::Attendee>& attendees);

// "MO" to "SU" as Exchange's day names.
ProviderResult<std::string_view> weekday_name(std::string_view code);
// "1" to "4" and "-1" as Exchange's week index names.
ProviderResult<std::string_view> week_index_name(std::string_view ordinal);
// The Recurrence element of the event's RRULE, or an empty text when it has none. A rule whose
// Exchange pattern would not give exactly its occurrences is refused.
ProviderResult<std::string> recurrence_xml(const ParsedEvent& event);

// The content of a new CalendarItem for the resource text, marked with `uid`.
ProviderResult<std::string> write_calendar_item(std::string_view ical, std::string_view uid);
// The change elements that turn the item of `before` into `changed`.
ProviderResult<std::string> calendar_item_updates(const ParsedEvent& changed,
                                                  const ParsedEvent& before);

// The one UID of the resource's events.
ProviderResult<std::string> parse_ical_event(std::string_view ical);
// Exchange's text of a series whose start is no occurrence of its pattern (a Monday and
// Wednesday series entered on a Tuesday) with the master's DTSTART and DTEND on the item's
// FirstOccurrence, so that the rule, COUNT included, yields Exchange's occurrences; any other
// text as it is. Written with CRLF line ends when it changes.
ProviderResult<std::string> start_at_first_occurrence(std::string_view ical,
                                                      const xml::SoapElement& item);
// The resource without overriding instances and EXDATE lines, with CRLF line ends.
std::string scan_series_lines(std::string_view ical);
// The texts, times, zone, status, transparency, reminders and attendees of two events agree.
ProviderResult<bool> same_event_content(const ParsedEvent& a, const ParsedEvent& b);
// The overriding instances of `changed` that `before` lacks or holds with other content, in
// the order of `changed`.
ProviderResult<std::vector<const ParsedEvent*>> changed_overrides(const ParsedCalendar& changed,
                                                                  const ParsedCalendar& before);

}  // namespace quillmere::ews::calendar
