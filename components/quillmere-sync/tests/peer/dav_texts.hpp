/*
 * Builds complete iCalendar and vCard bodies as strings with CRLF line ends. An event calendar is
 * put together from the inside out: property lines go into a VEVENT, and finished events, preceded
 * by the time zone blocks they refer to, go into a VCALENDAR. Arguments are inserted verbatim, so
 * they must already be in wire form.
 */
#pragma once

// iCalendar and vCard texts the PIM peer tests write to the servers as another client would.

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace quillmere::sync::testing {

inline constexpr std::string_view kAmsterdam =
    "BEGIN:VTIMEZONE\r\nTZID:Europe/Amsterdam\r\nBEGIN:DAYLIGHT\r\nTZOFFSETFROM:+0100\r\n"
    "TZOFFSETTO:+0200\r\nTZNAME:CEST\r\nDTSTART:19700329T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;"
    "BYDAY=-1SU\r\nEND:DAYLIGHT\r\nBEGIN:STANDARD\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\n"
    "TZNAME:CET\r\nDTSTART:19701025T030000\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:"
    "STANDARD\r\nEND:VTIMEZONE\r\n";

inline std::string calendar_text(std::string_view zones, std::string_view events) {
    return fmt::format(
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quillmere tests//NL\r\n{}{}"
        "END:VCALENDAR\r\n",
        zones, events);
}

// END:VEVENT follows `lines` directly, so each property line needs its own CRLF, the last
// included: "SUMMARY:Lunch\r\n" works.
inline std::string vevent(std::string_view uid, std::string_view lines) {
    return fmt::format("BEGIN:VEVENT\r\nUID:{}\r\nDTSTAMP:20260101T090000Z\r\n{}END:VEVENT\r\n",
                       uid, lines);
}

inline std::string vcard_text(const std::string& uid, const std::string& name) {
    return "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:" + uid + "\r\nFN:" + name + "\r\nN:" + name +
           ";;;;\r\nEMAIL;TYPE=work:" + uid + "@example.test\r\nEND:VCARD\r\n";
}

inline std::string vtodo_text(const std::string& uid, const std::string& summary) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quillmere "
           "tests//NL\r\nBEGIN:VTODO\r\nUID:" +
           uid + "\r\nDTSTAMP:20240101T090000Z\r\nSUMMARY:" + summary +
           "\r\nEND:VTODO\r\nEND:VCALENDAR\r\n";
}

}  // namespace quillmere::sync::testing
