// The value readers every calendar reader shares: property texts, TZID parameters, DATE and
// DATE-TIME values as UTC instants, durations, and the end of an event from its start.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "quillmere/contracts/provider/provider_error.hpp"
#include "quillmere/ical/content.hpp"
#include "quillmere/ical/zone.hpp"

namespace quillmere::ical {

using contracts::provider::ProviderError;

// A fixed span of time.
struct ExactLength {
    std::int64_t seconds = 0;
    std::uint32_t nanoseconds = 0;  // 0 to 999,999,999
    friend bool operator==(const ExactLength&, const ExactLength&) = default;
};

// Whole calendar days counted in `zone`'s wall-clock time, then a fixed number of seconds.
struct NominalLength {
    Zone zone;
    std::int64_t days = 0;
    std::int64_t seconds = 0;
    friend bool operator==(const NominalLength&, const NominalLength&) = default;
};

using EventLength = std::variant<ExactLength, NominalLength>;

}  // namespace quillmere::ical

namespace quillmere::ical::transfer {

// The value text of the first property of that name, empty when there is none. For UID,
// SUMMARY, DESCRIPTION and LOCATION the TEXT escapes are decoded; every other property gives
// its raw value text.
std::string property_text(std::span<const content::Property> properties, std::string_view name);

// The first TZID parameter that has a value: double quotes removed at both ends, then a Windows
// zone name of the table replaced by its IANA name. Nothing when no TZID has a value.
std::optional<std::string> tzid_parameter(std::span<const content::Parameter> parameters);

// The UTC instant of a DATE (8 characters) or DATE-TIME (15, or 16 ending in "Z") value. A
// value ending in "Z" ignores its TZID; a local value is read in its TZID's zone, or in
// `default_zone` without one. Errors are Protocol: "Invalid iCalendar date or timestamp",
// "Invalid iCalendar date", "Invalid iCalendar timestamp", "Unsupported iCalendar timezone".
std::expected<UtcTime, ProviderError> parse_date_time(const content::Property& property,
                                                      const Zone& default_zone);

// The same for one value of a property (one piece of a comma-separated list).
std::expected<UtcTime, ProviderError> parse_date_time_value(
    std::string_view value, std::span<const content::Parameter> parameters,
    const Zone& default_zone);

}  // namespace quillmere::ical::transfer

namespace quillmere::ical::duration {

// An RFC 5545 duration, restricted: no sign but an optional "+", weeks only alone, a time part
// refused when `date_only`. Errors are Protocol: "Invalid event duration", "Event duration must
// be positive", "Event duration overflow".
std::expected<NominalLength, ProviderError> parse_duration(std::string_view text, const Zone& zone,
                                                           bool date_only);

// The end of an event of that length starting at `start`. A nominal day is a calendar day of
// the length's zone; an end that falls in a daylight-saving gap takes the offset before it.
// Errors are Protocol: "Event date overflow", "Event duration overflow".
std::expected<UtcTime, ProviderError> add_event_length(UtcTime start, const EventLength& length);

}  // namespace quillmere::ical::duration
