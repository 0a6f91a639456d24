#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace quillmere::contracts::model {

// A point in time, UTC, nanosecond precision (the account and message records).
using Timestamp = std::chrono::sys_time<std::chrono::nanoseconds>;

// RFC 3339 in UTC: "YYYY-MM-DDTHH:MM:SS", then a fraction only when it is not zero (3 digits
// for whole milliseconds, else 6 for whole microseconds, else 9), then "Z".
std::string format_rfc3339(Timestamp at);

// Reads an RFC 3339 date-time ("T" or "t" or a space between date and time, an optional fraction
// of up to 9 digits, "Z" or a numeric offset, which is converted to UTC). The error text names
// what was wrong.
std::expected<Timestamp, std::string> parse_rfc3339(std::string_view text);

}  // namespace quillmere::contracts::model
