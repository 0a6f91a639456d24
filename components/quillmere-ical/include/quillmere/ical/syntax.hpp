// The syntax check that hands a calendar resource to the JSCalendar converter, with its time
// zones settled, and the logical-line splitter that keeps every line's place in the raw text.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/contracts/provider/provider_error.hpp"
#include "quillmere/ical/content.hpp"

namespace quillmere::ical::protocol {

using contracts::provider::ProviderError;

struct LogicalLine {
    // The content with its continuation lines joined (each continuation's first character
    // dropped), without line ends.
    std::string text{};
    // Byte offsets in the raw text: the first physical line's start, and just past the last
    // physical line's line end.
    std::size_t start = 0;
    std::size_t end = 0;

    friend bool operator==(const LogicalLine&, const LogicalLine&) = default;
};

std::vector<LogicalLine> split_logical_lines(std::string_view raw);

// TZID value as parsed (quotes removed) -> settled zone name.
using TzidChanges = std::map<std::string, std::string, std::less<>>;

// Walks two component lists of the same shape in parallel and records every TZID parameter
// whose value differs between them.
void collect_tzid_changes(const std::vector<content::Component>& parsed,
                          const std::vector<content::Component>& settled, TzidChanges& changes);

// Proves the text readable and returns it with every TZID parameter that the zone settlement
// changed (a Windows zone name, or a private VTIMEZONE recognised as UTC or a built-in rule)
// rewritten to the settled IANA name; every other byte stays as it was. Refusals: TooLarge
// (4,194,304), Protocol "Calendar component limit exceeded", "Invalid iCalendar syntax", and
// the settlement's own texts.
std::expected<std::string, ProviderError> check_syntax(std::string_view text);
}  // namespace quillmere::ical::protocol

namespace quillmere::ical::transfer {
struct ParsedCalendar;
}

namespace quillmere::ical::protocol {
// The same for the text a calendar was read from.
std::expected<std::string, ProviderError> check_syntax(const transfer::ParsedCalendar& calendar);

}  // namespace quillmere::ical::protocol
