// The task reader: one iCalendar resource holding exactly one VTODO.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quillmere/contracts/provider/provider_error.hpp"
#include "quillmere/ical/zone.hpp"

namespace quillmere::ical::transfer {

using contracts::provider::ProviderError;

enum class TaskStatus : std::uint8_t { NeedsAction, InProgress, Completed, Cancelled };

// Absent, a calendar date as "%Y-%m-%d", or a UTC instant.
using TaskDate = std::variant<std::monostate, std::string, UtcTime>;

struct ParsedTask {
    // Never empty.
    std::string uid{};
    // SUMMARY; empty when absent.
    std::string title{};
    // DESCRIPTION; empty when absent.
    std::string description{};
    // The DUE property's TZID (quotes removed, a Windows name turned into its IANA name).
    std::optional<std::string> tz{};
    TaskDate start{};
    TaskDate due{};
    std::optional<UtcTime> completed_at{};
    TaskStatus status = TaskStatus::NeedsAction;
    // 0 to 100; 100 whenever the status is Completed.
    std::uint8_t percent_complete = 0;
    // 0 to 9.
    std::uint8_t priority = 0;

    friend bool operator==(const ParsedTask&, const ParsedTask&) = default;
};

// Reads one task resource. Refusals: TooLarge (4,194,304) for a longer text; Protocol "Task
// nesting exceeds limits", "Invalid task nesting", "Incomplete task calendar", "Invalid task
// calendar", "Task UID is required", "Invalid task status", "Invalid task date", "Invalid task
// number", "Task number outside range", "Invalid recurrence rule: <line>" for an RRULE or EXRULE
// outside the RFC 5545 grammar, and the date-time readers' texts; Unsupported "One VTODO
// per resource" unless the calendar holds one VTODO and nothing else but VTIMEZONEs.
std::expected<ParsedTask, ProviderError> parse_task(std::string_view text);

}  // namespace quillmere::ical::transfer
