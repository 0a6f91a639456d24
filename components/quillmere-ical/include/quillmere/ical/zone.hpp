// Time zones of the IANA database and the civil date-time helpers of the calendar readers.
//
// A zone is found by name in the loaded database (never opened as a path). Conversions follow
// RFC 5545 §3.3.5: a local time that occurs twice takes the earlier instant, and a local time
// that a daylight-saving change skips is read with the offset in force before the gap (02:30 on
// 2025-03-30 in Europe/Berlin is 01:30 UTC). Past the last transition the system's zone files
// list, the zone's own rule (the file's closing TZ text) continues it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere/contracts/json/utc_time.hpp"

namespace quillmere::ical {

using UtcTime = contracts::json::UtcTime;
// A wall-clock time of some zone, whole seconds.
using LocalSeconds = std::chrono::local_time<std::chrono::seconds>;

namespace detail {
struct ZoneRules;
}

// A small handle on a zone of the database; copies are cheap and compare by zone.
class Zone {
  public:
    std::string_view name() const;
    // The instant of a wall-clock time (see above for repeated and skipped times).
    UtcTime to_utc(LocalSeconds local) const;
    // Whether the zone skips this wall-clock time.
    bool skipped(LocalSeconds local) const;
    // The wall-clock time of an instant, truncated to the second.
    LocalSeconds to_local(UtcTime instant) const;

    friend bool operator==(const Zone& a, const Zone& b) { return a.rules_ == b.rules_; }

  private:
    friend std::optional<Zone> find_zone(std::string_view name);
    explicit Zone(const detail::ZoneRules* rules) : rules_(rules) {}
    const detail::ZoneRules* rules_;
};

// The zone of that name, or nothing when the database has no such zone.
std::optional<Zone> find_zone(std::string_view name);
// The zone named "UTC".
Zone utc_zone();

// The representable range of calendar instants: 0000-01-01T00:00:00Z up to the last
// nanosecond of 9999-12-31.
UtcTime min_instant();
UtcTime max_instant();
bool representable(UtcTime instant);

// Reads "%Y%m%d" (8 digits) or "%Y%m%dT%H%M%S" (15 characters): digits only, a real date,
// hours 0-23, minutes and seconds 0-59.
std::optional<LocalSeconds> read_date(std::string_view text);
std::optional<LocalSeconds> read_date_time(std::string_view text);

// Formats a wall-clock time as "%Y%m%d", "%Y%m%dT%H%M%S" or "%Y%m%dT%H%M%SZ".
enum class Layout : std::uint8_t { Date, DateTime, DateTimeUtc };
std::string format_local(LocalSeconds local, Layout layout);
// The instant in UTC as "%Y%m%dT%H%M%SZ".
std::string format_utc(UtcTime instant);

}  // namespace quillmere::ical
