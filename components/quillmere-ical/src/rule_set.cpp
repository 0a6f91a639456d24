#include "rule_set.hpp"

#include <libical/ical.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quillmere::ical::detail {

namespace {

using contracts::json::UtcNanoseconds;

struct IteratorFree {
    void operator()(icalrecur_iterator* it) const { icalrecur_iterator_free(it); }
};

void quiet_errors() {
    static std::once_flag once;
    // A malformed rule must come back as a value, never abort the process.
    std::call_once(once, [] { icalerror_set_errors_are_fatal(0); });
}

icaltimetype floating(LocalSeconds local) {
    const auto day = std::chrono::floor<std::chrono::days>(local.time_since_epoch());
    const std::chrono::year_month_day ymd{std::chrono::sys_days(day)};
    const auto rest = local.time_since_epoch() - day;
    icaltimetype t = icaltime_null_time();
    t.year = static_cast<int>(ymd.year());
    t.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
    t.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
    t.hour = static_cast<int>(std::chrono::duration_cast<std::chrono::hours>(rest).count());
    t.minute =
        static_cast<int>(std::chrono::duration_cast<std::chrono::minutes>(rest).count() % 60);
    t.second = static_cast<int>(rest.count() % 60);
    t.is_date = 0;
    t.zone = nullptr;
    return t;
}

std::optional<LocalSeconds> wall_clock(const icaltimetype& t) {
    const std::chrono::year_month_day ymd{std::chrono::year(t.year),
                                          std::chrono::month(static_cast<unsigned>(t.month)),
                                          std::chrono::day(static_cast<unsigned>(t.day))};
    if (!ymd.ok())
        return std::nullopt;
    return LocalSeconds(std::chrono::seconds(std::chrono::sys_days(ymd).time_since_epoch()) +
                        std::chrono::hours(t.is_date ? 0 : t.hour) +
                        std::chrono::minutes(t.is_date ? 0 : t.minute) +
                        std::chrono::seconds(t.is_date ? 0 : t.second));
}

struct SetText {
    std::optional<Zone> zone{};
    std::optional<LocalSeconds> start{};
    std::vector<std::string> rules{};
    std::vector<UtcTime> rdates{};
    std::vector<UtcTime> exdates{};
};

std::optional<UtcTime> read_utc(std::string_view value) {
    if (value.size() != 16 || value.back() != 'Z')
        return std::nullopt;
    auto local = read_date_time(value.substr(0, 15));
    if (!local)
        return std::nullopt;
    return UtcTime(std::chrono::duration_cast<UtcNanoseconds>(local->time_since_epoch()));
}

std::optional<SetText> read_set_text(std::string_view text) {
    SetText set;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty())
            continue;
        if (line.starts_with("DTSTART;TZID=")) {
            const auto colon = line.rfind(':');
            if (set.start || colon == std::string_view::npos)
                return std::nullopt;
            set.zone = find_zone(line.substr(13, colon - 13));
            set.start = read_date_time(line.substr(colon + 1));
            if (!set.zone || !set.start)
                return std::nullopt;
        } else if (line.starts_with("RRULE:")) {
            set.rules.emplace_back(line.substr(6));
        } else if (line.starts_with("RDATE:") || line.starts_with("EXDATE:")) {
            const bool rdate = line.starts_with("RDATE:");
            auto instant = read_utc(line.substr(rdate ? 6 : 7));
            if (!instant)
                return std::nullopt;
            (rdate ? set.rdates : set.exdates).push_back(*instant);
        } else {
            return std::nullopt;
        }
    }
    if (!set.start)
        return std::nullopt;
    return set;
}

// The instant of an UNTIL value: UTC as written, or a wall-clock time (or date) of the
// DTSTART zone.
std::optional<UtcTime> until_instant(const icaltimetype& until, const Zone& zone) {
    auto local = wall_clock(until);
    if (!local)
        return std::nullopt;
    if (icaltime_is_utc(until))
        return UtcTime(std::chrono::duration_cast<UtcNanoseconds>(local->time_since_epoch()));
    return zone.to_utc(*local);
}

}  // namespace

std::expected<std::vector<UtcTime>, RuleFailure> expand_rule_set(std::string_view text,
                                                                 UtcTime from, UtcTime to,
                                                                 std::size_t cap) {
    quiet_errors();
    auto set = read_set_text(text);
    if (!set)
        return std::unexpected(RuleFailure::Unsupported);
    const Zone zone = *set->zone;
    const UtcTime first = zone.to_utc(*set->start);

    std::vector<UtcTime> dates;
    const auto in_window = [&](UtcTime t) { return t >= from && t <= to; };
    // Wall-clock order and instant order differ by at most the zone's offset changes.
    const UtcTime stop_after = to + std::chrono::days(2);

    for (const auto& rule_text : set->rules) {
        if (rule_text == "FREQ=DAILY;COUNT=1") {
            if (in_window(first))
                dates.push_back(first);
            continue;
        }
        icalerror_clear_errno();
        icalrecurrencetype rule = icalrecurrencetype_from_string(rule_text.c_str());
        if (rule.freq == ICAL_NO_RECURRENCE)
            return std::unexpected(RuleFailure::Unsupported);
        if (!icaltime_is_null_time(rule.until)) {
            if (rule.count != 0)
                return std::unexpected(RuleFailure::Unsupported);
            auto until = until_instant(rule.until, zone);
            if (!until)
                return std::unexpected(RuleFailure::Unsupported);
            if (*until < first)
                continue;
            // The iterator compares UNTIL with the floating times it makes.
            rule.until = floating(zone.to_local(*until));
            if (icaltime_is_date(rule.until))
                rule.until.is_date = 0;
        }
        std::unique_ptr<icalrecur_iterator, IteratorFree> it(
            icalrecur_iterator_new(rule, floating(*set->start)));
        if (!it)
            return std::unexpected(RuleFailure::Unsupported);
        if (rule.count == 0) {
            const UtcTime skip_to = from - std::chrono::days(2);
            if (skip_to > first)
                icalrecur_iterator_set_start(it.get(), floating(zone.to_local(skip_to)));
        }
        std::size_t steps = 0;
        std::size_t kept = 0;
        while (true) {
            const icaltimetype next = icalrecur_iterator_next(it.get());
            if (icaltime_is_null_time(next))
                break;
            if (++steps > kRuleStepLimit)
                return std::unexpected(RuleFailure::LimitReached);
            auto local = wall_clock(next);
            if (!local)
                return std::unexpected(RuleFailure::Unsupported);
            const UtcTime t = zone.to_utc(*local);
            if (t > stop_after)
                break;
            if (!in_window(t))
                continue;
            dates.push_back(t);
            if (++kept > cap)
                return std::unexpected(RuleFailure::LimitReached);
        }
    }
    for (const auto& r : set->rdates) {
        if (in_window(r))
            dates.push_back(r);
    }
    std::ranges::sort(dates);
    dates.erase(std::unique(dates.begin(), dates.end()), dates.end());
    std::ranges::sort(set->exdates);
    std::erase_if(dates, [&](UtcTime t) { return std::ranges::binary_search(set->exdates, t); });
    if (dates.size() > cap)
        return std::unexpected(RuleFailure::LimitReached);
    return dates;
}

}  // namespace quillmere::ical::detail
