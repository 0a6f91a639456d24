// Carrying the online-meeting lines (CONFERENCE, X-TARVEXO-MEET-ROOM) of one calendar resource
// into the matching events of another, leaving every other byte of the target alone.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/ical/event.hpp"

namespace quillmere::ical::transfer {

struct EventLine {
    // The logical line's text for a property; the component's name for a nested component.
    std::string text{};
    // Raw byte span: the property's physical lines, or the nested component's BEGIN to just
    // past its END line.
    std::size_t start = 0;
    std::size_t end = 0;
    bool component = false;
};

struct EventLines {
    std::vector<EventLine> lines{};
    // Where the event's closing END line begins.
    std::size_t end_line_start = 0;
};

// The lines of the n-th VEVENT directly inside the VCALENDAR. Refusals: Protocol "Invalid
// calendar nesting for edit", "Calendar component not found for edit".
std::expected<EventLines, ProviderError> collect_event_lines(std::string_view raw, std::size_t n);

// The target's text with the source's meeting lines added before the closing END line of each
// matching target event that has no CONFERENCE of its own.
std::expected<std::string, ProviderError> merge_meeting_lines(const ParsedCalendar& target,
                                                              const ParsedCalendar& source);

}  // namespace quillmere::ical::transfer
