// Recurrence lines read by the RFC 5545 grammar, for the reader and for converters that write
// lines they were handed by a server.
#pragma once

#include <string>
#include <string_view>

namespace quillmere::ical {

inline constexpr std::string_view kInvalidRecurrenceRule = "Invalid recurrence rule";

// Whether a RECUR value (of RRULE or EXRULE) follows RFC 5545: "name=value" parts joined by
// ";", each name of the RFC once, FREQ one of the seven frequencies, COUNT and INTERVAL
// positive numbers, COUNT and UNTIL not both, UNTIL a date or a date-time, every BY-part a list
// inside its range and WKST a weekday. Names and keywords are read without regard to case.
bool valid_recurrence_rule(std::string_view value);

// Whether one unfolded RRULE, EXRULE, RDATE or EXDATE content line reads: a rule by
// valid_recurrence_rule, dates by their VALUE (DATE or DATE-TIME; a PERIOD is not taken) and
// their TZID, which must name a zone.
bool valid_recurrence_line(std::string_view line);

// The line as an error text may quote it: cut after 200 bytes, on a character boundary.
std::string quoted_recurrence_line(std::string_view line);

}  // namespace quillmere::ical
