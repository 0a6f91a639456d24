// Occurrences of the events of one calendar resource inside a time range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/ical/event.hpp"

namespace quillmere::ical::transfer {

struct Occurrence {
    std::string uid{};
    std::string summary{};
    // The RECURRENCE-ID line (name, parameters, value) naming this instance; absent for an
    // event that is neither a series nor an overriding instance.
    std::optional<std::string> recurrence_id_text{};
    // Position of the producing event in the calendar's events.
    std::size_t event_index = 0;
    // The replaced date for an overriding instance, else the occurrence's start.
    UtcTime recurrence_id{};
    UtcTime start{};
    UtcTime end{};

    friend bool operator==(const Occurrence&, const Occurrence&) = default;
};

// Every occurrence that overlaps [range_start, range_end), sorted by start (stable: calendar
// order, then rule order). Series, their overriding instances (which replace or, when
// cancelled, remove the dates they name) and single events are expanded together. Refusals:
// Protocol "Invalid occurrence range or limit", Unsupported "Range overrides or legacy EXRULE
// recurrence", Protocol "Unsupported recurrence rule or date", "Event duration overflow",
// "Occurrence range overflow", "Recurrence limit reached; request a smaller range",
// "Occurrence limit reached; request a smaller range", and the end computation's texts.
std::expected<std::vector<Occurrence>, ProviderError> expand_occurrences(
    const ParsedCalendar& calendar, UtcTime range_start, UtcTime range_end, std::uint16_t limit);

}  // namespace quillmere::ical::transfer
