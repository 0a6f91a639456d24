/*
 * Reads iCalendar property values and durations, and adds event lengths to instants. A date or
 * time is first read as wall-clock seconds and then placed in UTC through the property's zone or
 * the caller's default. A duration is split into days, which follow the local calendar, and
 * seconds, which elapse exactly; parse_duration stores the zone beside them so that
 * add_event_length can move the days in it. Failures come back as protocol errors.
 */
#include "quillmere/ical/values.hpp"

#include <algorithm>
#include <limits>

#include "quillmere/ical/embedded_zones.hpp"

namespace quillmere::ical::transfer {

namespace {

ProviderError protocol(std::string_view text) {
    return ProviderError::protocol(text);
}

// Without the cast, bytes from 128 up would be negative where char is signed and would pass.
bool ascii(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 128; });
}

}  // namespace

// The first property of that name wins. Only the four free-text names are unescaped; other values
// come back as written. A missing property and an empty one both give an empty string.
std::string property_text(std::span<const content::Property> properties, std::string_view name) {
    for (const auto& p : properties) {
        if (p.name != name)
            continue;
        if (name == "UID" || name == "SUMMARY" || name == "DESCRIPTION" || name == "LOCATION")
            return content::decode_text(p.value);
        return p.value;
    }
    return {};
}

// Does not check that the zone exists; that is left to whoever looks the name up.
std::optional<std::string> tzid_parameter(std::span<const content::Parameter> parameters) {
    for (const auto& p : parameters) {
        if (p.name != "TZID" || !p.value)
            continue;
        return std::string(embedded_zones::iana_zone_for_windows(content::strip_quotes(*p.value)));
    }
    return std::nullopt;
}

// The length picks the form: 8 is a date, 15 a local time, 16 a UTC time. 20240305T101500Z has 16
// characters and returns early, so neither a TZID nor the default zone touches it. A date becomes
// midnight in the chosen zone.
std::expected<UtcTime, ProviderError> parse_date_time_value(
    std::string_view value, std::span<const content::Parameter> parameters,
    const Zone& default_zone) {
    if (!ascii(value))
        return std::unexpected(protocol("Invalid iCalendar date or timestamp"));
    std::optional<LocalSeconds> local;
    if (value.size() == 8) {
        local = read_date(value);
        if (!local)
            return std::unexpected(protocol("Invalid iCalendar date"));
    } else if (value.size() == 15 || value.size() == 16) {
        const bool utc = value.size() == 16;
        if (utc && value.back() != 'Z')
            return std::unexpected(protocol("Invalid iCalendar date or timestamp"));
        std::string_view rest = value;
        // Takes off every trailing Z, so a 15-character value ending in Z becomes too short and
        // read_date_time refuses it.
        while (!rest.empty() && rest.back() == 'Z')
            rest.remove_suffix(1);
        local = read_date_time(rest);
        if (!local)
            return std::unexpected(protocol("Invalid iCalendar timestamp"));
        if (utc)
            return UtcTime(std::chrono::duration_cast<contracts::json::UtcNanoseconds>(
                local->time_since_epoch()));
    } else {
        return std::unexpected(protocol("Invalid iCalendar date or timestamp"));
    }
    // The default serves only when no TZID is given; an unknown TZID is an error and does not fall
    // back to it.
    Zone zone = default_zone;
    if (auto tzid = tzid_parameter(parameters)) {
        auto found = find_zone(*tzid);
        if (!found)
            return std::unexpected(protocol("Unsupported iCalendar timezone"));
        zone = *found;
    }
    return zone.to_utc(*local);
}

std::expected<UtcTime, ProviderError> parse_date_time(const content::Property& property,
                                                      const Zone& default_zone) {
    return parse_date_time_value(property.value, property.parameters, default_zone);
}

}  // namespace quillmere::ical::transfer

namespace quillmere::ical::duration {

namespace {

ProviderError invalid() {
    return ProviderError::protocol("Invalid event duration");
}
ProviderError not_positive() {
    return ProviderError::protocol("Event duration must be positive");
}
ProviderError overflow() {
    return ProviderError::protocol("Event duration overflow");
}

constexpr std::int64_t kMaxSeconds = 9'223'372'036'854'775;

}  // namespace

// Accepts an optional plus, P, then either weeks alone or days followed by T with hours, minutes
// and seconds. P1DT2H30M gives 1 day and 9000 seconds. A minus sign is refused, and so is a zero
// total.
std::expected<NominalLength, ProviderError> parse_duration(std::string_view text, const Zone& zone,
                                                           bool date_only) {
    if (std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) > 127; }))
        return std::unexpected(invalid());
    std::size_t i = 0;
    if (i < text.size() && text[i] == '+')
        ++i;
    if (i >= text.size() || text[i] != 'P')
        return std::unexpected(invalid());
    ++i;
    if (i == text.size())
        return std::unexpected(not_positive());

    std::int64_t days = 0;
    std::int64_t seconds = 0;
    bool time_part = false;
    bool any = false;
    // Rank of the last designator: D=1, H=2, M=3, S=4.
    int last = 0;
    while (i < text.size()) {
        if (text[i] == 'T') {
            // T may appear once, needs something after it and is barred for date-only events.
            if (date_only || time_part || i + 1 == text.size())
                return std::unexpected(invalid());
            time_part = true;
            ++i;
            continue;
        }
        const std::size_t start = i;
        std::int64_t n = 0;
        bool too_big = false;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            const int d = text[i] - '0';
            // Tests whether n * 10 + d would still fit before computing it. The remaining digits
            // are consumed anyway, so a number with no designator is reported as invalid rather
            // than as an overflow.
            if (n > (std::numeric_limits<std::int64_t>::max() - d) / 10)
                too_big = true;
            else
                n = n * 10 + d;
            ++i;
        }
        if (i == start || i == text.size())
            return std::unexpected(invalid());
        const char designator = text[i++];
        if (too_big)
            return std::unexpected(overflow());
        // Weeks must be the only part. P2W becomes 14 days, so they follow the local calendar just
        // as days do.
        if (designator == 'W') {
            if (any || time_part || i != text.size())
                return std::unexpected(invalid());
            if (n > std::numeric_limits<std::int64_t>::max() / 7)
                return std::unexpected(overflow());
            if (n == 0)
                return std::unexpected(not_positive());
            return NominalLength{zone, n * 7, 0};
        }
        int rank = 0;
        std::int64_t unit = 0;
        switch (designator) {
            case 'D':
                rank = 1;
                break;
            case 'H':
                rank = 2;
                unit = 3600;
                break;
            case 'M':
                rank = 3;
                unit = 60;
                break;
            case 'S':
                rank = 4;
                unit = 1;
                break;
            default:
                return std::unexpected(invalid());
        }
        // Ranks must rise, which refuses repeats and PT5M1H. The second test wants days before T
        // and the other units after it, so P5M is invalid and M can only mean minutes.
        if (rank <= last || (rank == 1) == time_part)
            return std::unexpected(invalid());
        last = rank;
        any = true;
        if (rank == 1) {
            days = n;
            continue;
        }
        std::int64_t product = 0;
        if (__builtin_mul_overflow(n, unit, &product) ||
            __builtin_add_overflow(seconds, product, &seconds))
            return std::unexpected(overflow());
    }
    // Judged on the total: P0DT1H is fine, PT0S is not.
    if (days == 0 && seconds == 0)
        return std::unexpected(not_positive());
    return NominalLength{zone, days, seconds};
}

// An exact length is added to the instant directly. A nominal one moves its days on the wall clock
// first and adds its seconds as elapsed time afterwards.
std::expected<UtcTime, ProviderError> add_event_length(UtcTime start, const EventLength& length) {
    using contracts::json::UtcNanoseconds;
    const auto date_overflow = [] { return ProviderError::protocol("Event date overflow"); };
    UtcTime end;
    if (const auto* exact = std::get_if<ExactLength>(&length)) {
        end = start + UtcNanoseconds(static_cast<contracts::json::UtcTicks>(exact->seconds) *
                                         1'000'000'000 +
                                     exact->nanoseconds);
    } else {
        const auto& nominal = std::get<NominalLength>(length);
        UtcTime base = start;
        // With no days the trip through local time is skipped. It would move an instant in the
        // second pass of a repeated hour to the first pass, since to_utc picks the earlier one.
        if (nominal.days != 0) {
            // The upper bound keeps the day count, turned into seconds, far inside 64 bits.
            if (nominal.days < 0 || nominal.days > 2'147'483'647)
                return std::unexpected(date_overflow());
            // to_local yields whole seconds, so the fraction is set aside here and added back
            // after the move.
            const auto whole = std::chrono::floor<std::chrono::seconds>(start);
            const auto fraction = start - whole;
            const LocalSeconds local = nominal.zone.to_local(start);
            const LocalSeconds moved = local + std::chrono::days(nominal.days);
            const UtcTime moved_as_utc(
                std::chrono::duration_cast<UtcNanoseconds>(moved.time_since_epoch()));
            if (!representable(moved_as_utc))
                return std::unexpected(date_overflow());
            // 09:00 plus one day is 09:00 the next day, even where a clock change makes that 23 or
            // 25 hours.
            base = nominal.zone.to_utc(moved) + fraction;
        }
        if (nominal.seconds > kMaxSeconds || nominal.seconds < -kMaxSeconds)
            return std::unexpected(ProviderError::protocol("Event duration overflow"));
        end = base + UtcNanoseconds(static_cast<contracts::json::UtcTicks>(nominal.seconds) *
                                    1'000'000'000);
    }
    if (!representable(end))
        return std::unexpected(date_overflow());
    return end;
}

}  // namespace quillmere::ical::duration
