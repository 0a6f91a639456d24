#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "quillmere/contracts/json/codec_fwd.hpp"
#include "quillmere/contracts/json/utc_time.hpp"

namespace quillmere::contracts::json {

// "2024-05-01T09:30:00Z": four-digit year, two-digit fields, a fraction only when the
// nanoseconds are not zero, with 3, 6 or 9 digits (the fewest that are exact), then Z. A year
// outside 0 to 9999 is written with its sign and at least four digits ("+10000", "-0001").
void append_rfc3339(std::string& out, UtcTime instant);
std::string format_rfc3339(UtcTime instant);

// RFC 3339 with any offset, converted to UTC. Accepted: date "YYYY-MM-DD" (a signed year may
// have more digits), separator `T`, `t` or a space, time "hh:mm:ss" with an optional fraction
// (up to 9 digits used, further digits ignored), then `Z`, `z`, "UTC" in any case, or an
// offset "+hh:mm" / "-hh:mm" / "+hhmm" under 24 hours; blanks may stand before a hyphen or
// colon, before the offset and at the end. Second 60 (a leap second) reads as the following
// second, since UtcTime has no leap seconds. Years from -400000 to 400000 are read. Failures
// are the date-time texts: "input is out of range", "input contains invalid characters",
// "premature end of input", "trailing input".
std::expected<UtcTime, std::string_view> parse_rfc3339(std::string_view text);

inline constexpr std::string_view kRfc3339Expectation =
    "an RFC 3339 formatted date and time string";

// Kind: a UtcTime as an RFC 3339 string.
struct Rfc3339 {
    static std::expected<UtcTime, Error> read(Reader& reader);
    static void write(Writer& writer, UtcTime instant);
};

// Kind: a sys_seconds as signed 64-bit Unix seconds.
struct UnixSeconds {
    static std::expected<std::chrono::sys_seconds, Error> read(Reader& reader);
    static void write(Writer& writer, std::chrono::sys_seconds instant);
};

}  // namespace quillmere::contracts::json
