/*
 * Looks up time zones, converts between wall-clock times and UTC instants, and reads and writes
 * compact iCalendar dates. A Zone is a handle on ZoneRules, which join the transitions of date's
 * database with the closing rule from the zone file's footer. find_zone tries a small per-thread
 * cache, then a registry shared under a mutex, and only then builds the rules; conversions
 * afterwards just read them without a lock. The representable instants span the years 0 to 9999.
 */
#include "quillmere/ical/zone.hpp"

#include <date/tz.h>
// ptz.h names hh_mm_ss unqualified once, which C++20's std::chrono::hh_mm_ss makes ambiguous.
namespace date {
template <class Duration>
using hh_mm_ss_ptz = hh_mm_ss<Duration>;
}
// The rename may cover ptz.h only: date/tz.h has to be included before it, and the #undef must
// precede any later header that uses the name.
#define hh_mm_ss hh_mm_ss_ptz
#include <date/ptz.h>
#undef hh_mm_ss
#include <fmt/format.h>

#include <array>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

namespace quillmere::ical {

namespace detail {

// Filled in by build_rules before it is registered and only read afterwards, which lets threads
// share it without a lock. `zone` points into date's database and is not owned here.
struct ZoneRules {
    const date::time_zone* zone = nullptr;
    // The zone's closing rule, for instants from `tail_begin` on.
    std::optional<Posix::time_zone> tail{};
    date::sys_seconds tail_begin{};

    bool use_tail(date::sys_seconds t) const { return tail && t >= tail_begin; }
    // Compares a wall-clock count with a UTC count as they stand. Offsets are shorter than a day,
    // so the margin covers the difference.
    bool use_tail(date::local_seconds t) const {
        // A day's margin keeps the switch away from the last listed transition itself.
        return tail && t.time_since_epoch() - std::chrono::days(1) >= tail_begin.time_since_epoch();
    }

    date::local_info local_info(date::local_seconds t) const {
        return use_tail(t) ? tail->get_info(t) : zone->get_info(t);
    }
    date::sys_info sys_info(date::sys_seconds t) const {
        return use_tail(t) ? tail->get_info(t) : zone->get_info(t);
    }
};

}  // namespace detail

namespace {

using detail::ZoneRules;

constexpr std::string_view kZoneDir = "/usr/share/zoneinfo/";

// The TZ text after the last data block of a TZif file of version 2 or later.
std::optional<std::string> read_footer(const std::string& zone_name) {
    std::ifstream in(std::string(kZoneDir) + zone_name, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream s;
    s << in.rdbuf();
    const std::string data = s.str();
    // Version 1 files have a zero byte here and carry no footer.
    if (data.size() < 5 || data.compare(0, 4, "TZif") != 0 || data[4] < '2')
        return std::nullopt;
    if (data.back() != '\n')
        return std::nullopt;
    // The footer sits between two line breaks, so the search starts just before the last one. For
    // a file ending in "\nUTC0\n" it finds the break six bytes from the end, and the cut leaves
    // "UTC0".
    const auto start = data.rfind('\n', data.size() - 2);
    if (start == std::string::npos)
        return std::nullopt;
    std::string footer = data.substr(start + 1, data.size() - start - 2);
    if (footer.empty())
        return std::nullopt;
    return footer;
}

std::unique_ptr<ZoneRules> build_rules(const date::time_zone* zone) {
    auto rules = std::make_unique<ZoneRules>();
    rules->zone = zone;
    // The file name comes from the database's own list, never from the caller.
    if (auto footer = read_footer(std::string(zone->name()))) {
        try {
            // Everything that can throw runs before `rules` is touched, so a failure cannot leave
            // a tail without its start.
            Posix::time_zone tail(*footer);
            // The start of the span that holds the first day of 9999 is where the closing rule
            // takes over.
            const auto last = zone->get_info(date::sys_days(date::year(9999) / 1 / 1)).begin;
            rules->tail = std::move(tail);
            rules->tail_begin = last;
        } catch (const std::exception&) {
            // A footer date cannot read leaves the listed transitions alone in charge.
        }
    }
    return rules;
}

// The mutex guards the map, not the rules. Holding them by unique_ptr keeps their addresses fixed,
// which Zone handles and thread caches depend on. std::less<> allows lookup by string_view without
// building a string.
struct Registry {
    std::mutex mutex;
    std::map<std::string, std::unique_ptr<ZoneRules>, std::less<>> zones;
};

Registry& registry() {
    static Registry r;
    return r;
}

// Spaces are refused, so a Windows name such as "Eastern Standard Time" must be mapped to its IANA
// name before it gets here.
bool plausible_name(std::string_view name) {
    if (name.empty() || name.size() > 64 || name.front() == '/')
        return false;
    if (name.find("..") != std::string_view::npos)
        return false;
    for (char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '/' || c == '_' || c == '-' || c == '+';
        if (!ok)
            return false;
    }
    return true;
}

// Floors instead of truncating, so half a second before 1970 belongs to second -1, not 0.
date::sys_seconds to_sys_seconds(UtcTime t) {
    return date::sys_seconds(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch());
}

}  // namespace

std::string_view Zone::name() const {
    return rules_->zone->name();
}

// In New York the skipped 02:30 of 10 March 2024 takes -5 h and gives 07:30 UTC, which reads back
// as 03:30. The repeated 01:30 of 3 November 2024 takes -4 h and gives 05:30 UTC.
UtcTime Zone::to_utc(LocalSeconds local) const {
    const date::local_seconds l(local.time_since_epoch());
    const auto info = rules_->local_info(l);
    // Unique and repeated times take the first offset (the earlier instant); a skipped time
    // takes the offset before the gap, which is also `first`.
    const auto sys = l.time_since_epoch() - info.first.offset;
    return UtcTime(std::chrono::duration_cast<contracts::json::UtcNanoseconds>(sys));
}

// to_utc gives a result for a skipped time without saying so; this is how a caller can tell.
bool Zone::skipped(LocalSeconds local) const {
    const date::local_seconds l(local.time_since_epoch());
    return rules_->local_info(l).result == date::local_info::nonexistent;
}

// Drops the fraction of a second. to_utc does not always undo it: an instant in the second pass of
// a repeated hour comes back as the first.
LocalSeconds Zone::to_local(UtcTime instant) const {
    const auto s = to_sys_seconds(instant);
    const auto info = rules_->sys_info(s);
    return LocalSeconds(s.time_since_epoch() + info.offset);
}

std::optional<Zone> find_zone(std::string_view name) {
    if (!plausible_name(name))
        return std::nullopt;
    // Each thread remembers the zones it found last: converting many events in a few zones on
    // several threads then takes no lock. Registered rules are never removed.
    struct Found {
        std::string name;
        const detail::ZoneRules* rules = nullptr;
    };
    thread_local std::array<Found, 4> recent;
    thread_local std::size_t next = 0;
    // Matches the name as it was asked for, so an alias takes a slot and a registry entry of its
    // own.
    for (const Found& found : recent)
        if (found.rules != nullptr && found.name == name)
            return Zone(found.rules);
    const auto remember = [&](const detail::ZoneRules* rules) {
        // The slots are reused in turn, so the entry stored longest ago gives way, however often
        // it was used.
        recent[next] = Found{std::string(name), rules};
        next = (next + 1) % recent.size();
        return Zone(rules);
    };
    auto& r = registry();
    {
        // Released before the database lookup and the file read, so a slow load does not hold up
        // other threads.
        std::lock_guard lock(r.mutex);
        if (auto it = r.zones.find(name); it != r.zones.end())
            return remember(it->second.get());
    }
    const date::time_zone* zone = nullptr;
    try {
        // Throws for an unknown name. The miss is not stored, so the next call with that name
        // looks again.
        zone = date::locate_zone(name);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    auto rules = build_rules(zone);
    std::lock_guard lock(r.mutex);
    // Two threads may have built the same zone at once. try_emplace keeps the first entry and both
    // return that one; the spare is freed with `rules`.
    auto [it, inserted] = r.zones.try_emplace(std::string(name), std::move(rules));
    return remember(it->second.get());
}

// Needs a tz database that knows UTC. The lookup runs once, and later calls copy the handle.
Zone utc_zone() {
    static const Zone utc = *find_zone("UTC");
    return utc;
}

UtcTime min_instant() {
    static const UtcTime t(date::sys_days(date::year(0) / 1 / 1).time_since_epoch());
    return t;
}

// The last nanosecond of the year 9999, so that both ends of the range are included.
UtcTime max_instant() {
    static const UtcTime t = UtcTime(date::sys_days(date::year(10000) / 1 / 1).time_since_epoch()) -
                             contracts::json::UtcNanoseconds(1);
    return t;
}

bool representable(UtcTime instant) {
    return instant >= min_instant() && instant <= max_instant();
}

namespace {

// The caller must have checked that `text` reaches pos + count. Signs and blanks are refused like
// any other non-digit.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t count) {
    int v = 0;
    for (std::size_t i = pos; i < pos + count; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

std::optional<date::sys_days> read_day(std::string_view text) {
    const auto y = digits(text, 0, 4);
    const auto m = digits(text, 4, 2);
    const auto d = digits(text, 6, 2);
    if (!y || !m || !d)
        return std::nullopt;
    const date::year_month_day ymd{date::year(*y), date::month(static_cast<unsigned>(*m)),
                                   date::day(static_cast<unsigned>(*d))};
    // Catches what the digits alone let through, such as month 00 or 20230229.
    if (!ymd.ok())
        return std::nullopt;
    return date::sys_days(ymd);
}

}  // namespace

std::optional<LocalSeconds> read_date(std::string_view text) {
    if (text.size() != 8)
        return std::nullopt;
    const auto day = read_day(text);
    if (!day)
        return std::nullopt;
    return LocalSeconds(std::chrono::seconds(day->time_since_epoch()));
}

// Takes no trailing Z, so callers strip it first. Second 60 is refused, which rules out leap
// seconds.
std::optional<LocalSeconds> read_date_time(std::string_view text) {
    if (text.size() != 15 || text[8] != 'T')
        return std::nullopt;
    const auto day = read_day(text);
    const auto h = digits(text, 9, 2);
    const auto mi = digits(text, 11, 2);
    const auto s = digits(text, 13, 2);
    if (!day || !h || !mi || !s || *h > 23 || *mi > 59 || *s > 59)
        return std::nullopt;
    return LocalSeconds(std::chrono::seconds(day->time_since_epoch()) + std::chrono::hours(*h) +
                        std::chrono::minutes(*mi) + std::chrono::seconds(*s));
}

std::string format_local(LocalSeconds local, Layout layout) {
    // Floored so that `rest` stays between 0 and 86399 before 1970 too: -1 second is day -1 with
    // rest 86399, written 19691231T235959.
    const auto day = std::chrono::floor<std::chrono::days>(local.time_since_epoch());
    const date::year_month_day ymd{date::sys_days(std::chrono::duration_cast<date::days>(day))};
    const auto rest = local.time_since_epoch() - day;
    const auto h = std::chrono::duration_cast<std::chrono::hours>(rest).count();
    const auto mi = std::chrono::duration_cast<std::chrono::minutes>(rest).count() % 60;
    const auto s = rest.count() % 60;
    const int y = static_cast<int>(ymd.year());
    const unsigned m = static_cast<unsigned>(ymd.month());
    const unsigned d = static_cast<unsigned>(ymd.day());
    // The three layouts are prefixes of one another, so the buffer is filled once and cut at 8, 15
    // or 16. It has no terminator, hence the explicit lengths.
    if (y >= 0 && y <= 9999) {
        // Every text of a listing passes here a few times; digits by hand cost far less than
        // fmt's format parsing. Other years keep fmt's form below.
        char out[16];
        // Writes from the right and pads with zeros: put(4, 3, 2) leaves "03" at positions 4 and
        // 5.
        const auto put = [&out](std::size_t at, std::uint64_t value, std::size_t width) {
            for (std::size_t i = width; i-- > 0; value /= 10)
                out[at + i] = static_cast<char>('0' + value % 10);
        };
        put(0, static_cast<unsigned>(y), 4);
        put(4, m, 2);
        put(6, d, 2);
        if (layout == Layout::Date)
            return std::string(out, 8);
        out[8] = 'T';
        put(9, static_cast<std::uint64_t>(h), 2);
        put(11, static_cast<std::uint64_t>(mi), 2);
        put(13, static_cast<std::uint64_t>(s), 2);
        if (layout == Layout::DateTime)
            return std::string(out, 15);
        out[15] = 'Z';
        return std::string(out, 16);
    }
    // Reached only by years outside 0 to 9999, which a local time near either end of the range can
    // have.
    switch (layout) {
        case Layout::Date:
            return fmt::format("{:04}{:02}{:02}", y, m, d);
        case Layout::DateTime:
            return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}", y, m, d, h, mi, s);
        case Layout::DateTimeUtc:
            break;
    }
    return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", y, m, d, h, mi, s);
}

// The UTC seconds are passed off as local ones, so no offset is applied. A fraction is floored
// away.
std::string format_utc(UtcTime instant) {
    const auto s = std::chrono::floor<std::chrono::seconds>(instant);
    return format_local(LocalSeconds(s.time_since_epoch()), Layout::DateTimeUtc);
}

}  // namespace quillmere::ical
