/*
 * Turns the text of a recurrence set (a zoned DTSTART with RRULE, RDATE and EXDATE lines) into
 * sorted, distinct UTC instants inside a window, using libical to step the rules. expand_rule_set
 * parses the text, has rule_shape vet a rule and rule_work estimate its cost, and only then
 * creates an iterator. The iterator runs on floating wall-clock times and the zone is applied to
 * its results, so a 09:00 meeting stays at 09:00 across offset changes. The same part checks serve
 * the validators at the end, which expand nothing.
 */
#include "rule_set.hpp"

#include <libical/ical.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere/ical/recurrence_rule.hpp"
#include "quillmere/ical/values.hpp"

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

// Builds a time with no zone, so that libical steps plain calendar fields and converts nothing
// itself.
icaltimetype floating(LocalSeconds local) {
    // Unlike a truncating cast, floor keeps rest within 0 to 86'399 for times before the epoch: -1
    // s gives day -1 and rest 86'399, hence 23:59:59 of the day before.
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
    // Plain addition lets a second of 60, which BYSECOND allows, roll over: 10:59:60 becomes
    // 11:00:00. A date-only value counts as midnight.
    return LocalSeconds(std::chrono::seconds(std::chrono::sys_days(ymd).time_since_epoch()) +
                        std::chrono::hours(t.is_date ? 0 : t.hour) +
                        std::chrono::minutes(t.is_date ? 0 : t.minute) +
                        std::chrono::seconds(t.is_date ? 0 : t.second));
}

// In a set returned by read_set_text, zone and start both hold a value; expand_rule_set
// dereferences them on that ground.
struct SetText {
    std::optional<Zone> zone{};
    std::optional<LocalSeconds> start{};
    std::vector<std::string> rules{};
    std::vector<UtcTime> rdates{};
    std::vector<UtcTime> exdates{};
};

// Takes one instant such as 20240105T090000Z, 16 characters long, so a comma-separated list fails.
// No offset applies, so the count of the local time is reused as UTC.
std::optional<UtcTime> read_utc(std::string_view value) {
    if (value.size() != 16 || value.back() != 'Z')
        return std::nullopt;
    auto local = read_date_time(value.substr(0, 15));
    if (!local)
        return std::nullopt;
    return UtcTime(std::chrono::duration_cast<UtcNanoseconds>(local->time_since_epoch()));
}

// The lines may come in any order, but exactly one DTSTART with a TZID is needed. Any other
// property, such as EXRULE, rejects the whole text, so a set is never expanded with a property
// ignored.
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
            // The last colon ends the zone name, as a date-time holds none. 13 is the length of
            // the prefix, so DTSTART;TZID=Europe/Paris:20240105T090000 yields Europe/Paris.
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

// What a rule says about the work of its iteration, read before the iterator sees the rule.
struct RuleShape {
    // Seconds of one period of the frequency, and of one step (the period times INTERVAL).
    std::int64_t period = 0;
    std::int64_t step = 0;
    // Zero means no COUNT, since rule_shape rejects COUNT=0.
    std::int64_t count = 0;
    // The longest span, in seconds, between two matches that the BY-parts filtering the
    // periods may cause: each such part can make the iterator walk periods that all fail it.
    std::int64_t gap = 0;
};

constexpr std::int64_t kDay = 86'400;
constexpr std::int64_t kYear = 366 * kDay;

// Nine digits at most keep later products inside 64 bits: the largest INTERVAL, 999'999'999, times
// the yearly period of 31'622'400 s is about 3.2e16. A lone sign or an empty string gives nullopt.
std::optional<std::int64_t> small_int(std::string_view s, bool sign_allowed) {
    bool negative = false;
    if (sign_allowed && !s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || s.size() > 9 ||
        !std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::int64_t n = 0;
    for (char c : s)
        n = n * 10 + (c - '0');
    return negative ? -n : n;
}

// Keeps empty pieces, so a,,b gives three items and an empty string gives one. Callers depend on
// that to reject stray separators, as an empty item is neither a number, a weekday nor a
// name=value pair. The pieces are views into s.
std::vector<std::string_view> split_list(std::string_view s, char sep) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (true) {
        const auto next = s.find(sep, at);
        out.push_back(s.substr(at, next == std::string_view::npos ? s.npos : next - at));
        if (next == std::string_view::npos)
            return out;
        at = next + 1;
    }
}

std::string upper_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

bool weekday(std::string_view s) {
    static constexpr std::string_view kDays[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};
    return std::ranges::find(kDays, upper_ascii(s)) != std::end(kDays);
}

// Whether every value of the list is a number inside [-max, -min] or [min, max].
bool numbers_in(std::string_view list, std::int64_t min, std::int64_t max, bool signed_values,
                std::vector<std::int64_t>* out = nullptr) {
    for (auto item : split_list(list, ',')) {
        auto n = small_int(item, signed_values);
        if (!n)
            return false;
        // The range applies to the size, not the sign: for 1 to 31, -31 passes and is stored as
        // -31, while 0 fails.
        const auto a = *n < 0 ? -*n : *n;
        if (a < min || a > max)
            return false;
        if (out)
            out->push_back(*n);
    }
    return true;
}

// The seconds of one period of a FREQ value, 0 for a value that is no frequency.
std::int64_t frequency_period(std::string_view value) {
    static constexpr std::pair<std::string_view, std::int64_t> kFrequencies[] = {
        {"SECONDLY", 1},      {"MINUTELY", 60},       {"HOURLY", 3'600}, {"DAILY", kDay},
        {"WEEKLY", 7 * kDay}, {"MONTHLY", 31 * kDay}, {"YEARLY", kYear},
    };
    const std::string frequency = upper_ascii(value);
    for (const auto& [name, seconds] : kFrequencies)
        if (frequency == name)
            return seconds;
    return 0;
}

bool until_value(std::string_view value) {
    if (value.size() == 8)
        return read_date(value).has_value();
    if (value.size() == 16 && value.back() == 'Z')
        value.remove_suffix(1);
    return read_date_time(value).has_value();
}

// One BYDAY item: a weekday, with an ordinal of 1 to 53 (signed or not) in front.
bool weekday_item(std::string_view item) {
    // The length test comes first because size() - 2 would wrap around on a shorter item. -1FR
    // splits into -1 and FR; 0MO and 54MO fail.
    if (item.size() < 2 || !weekday(item.substr(item.size() - 2)))
        return false;
    if (item.size() == 2)
        return true;
    const auto n = small_int(item.substr(0, item.size() - 2), true);
    return n && *n != 0 && *n >= -53 && *n <= 53;
}

// The name must already be in upper case. One that matches nothing below is refused, so an unknown
// part makes the rule invalid instead of being ignored.
bool rule_part(std::string_view name, std::string_view value) {
    if (name == "FREQ")
        return frequency_period(value) != 0;
    if (name == "UNTIL")
        return until_value(value);
    if (name == "COUNT" || name == "INTERVAL") {
        const auto n = small_int(value, false);
        return n && *n >= 1;
    }
    if (name == "BYDAY")
        return std::ranges::all_of(split_list(value, ','), weekday_item);
    if (name == "WKST")
        return weekday(value);
    static constexpr struct {
        std::string_view name;
        std::int64_t min;
        std::int64_t max;
        bool signed_values;
    } kLists[] = {
        {"BYSECOND", 0, 60, false},  {"BYMINUTE", 0, 59, false},  {"BYHOUR", 0, 23, false},
        {"BYMONTHDAY", 1, 31, true}, {"BYYEARDAY", 1, 366, true}, {"BYWEEKNO", 1, 53, true},
        {"BYMONTH", 1, 12, false},   {"BYSETPOS", 1, 366, true},
    };
    for (const auto& list : kLists)
        if (name == list.name)
            return numbers_in(value, list.min, list.max, list.signed_values);
    return false;
}

// The rule's BY-parts checked against the ranges and the frequencies RFC 5545 gives them, and
// against combinations that can never match (a sixth Monday of a month, a 30th of February):
// the iterator would search for such dates for as long as it can count years.
std::optional<RuleShape> rule_shape(std::string_view text) {
    struct Part {
        std::string name;
        std::string_view value;
    };
    std::vector<Part> parts;
    for (auto item : split_list(text, ';')) {
        const auto eq = item.find('=');
        if (eq == std::string_view::npos || eq + 1 == item.size())
            return std::nullopt;
        auto name = upper_ascii(item.substr(0, eq));
        for (const auto& p : parts)
            if (p.name == name)
                return std::nullopt;
        parts.push_back({std::move(name), item.substr(eq + 1)});
    }
    // Returns a pointer into parts, which is not changed from here on; adding to it could leave
    // earlier results dangling.
    const auto find = [&](std::string_view name) -> const std::string_view* {
        for (const auto& p : parts)
            if (p.name == name)
                return &p.value;
        return nullptr;
    };
    const auto* freq = find("FREQ");
    // The general syntax check runs first; what follows adds limits that depend on the frequency
    // or on several parts together. FREQ=MONTHLY;BYDAY=6MO passes here and fails further down.
    if (!freq || !valid_recurrence_rule(text))
        return std::nullopt;
    const std::string frequency = upper_ascii(*freq);
    RuleShape shape;
    shape.period = frequency_period(*freq);
    const bool monthly = frequency == "MONTHLY";
    const bool yearly = frequency == "YEARLY";

    std::int64_t interval = 1;
    if (const auto* v = find("INTERVAL")) {
        auto n = small_int(*v, false);
        if (!n || *n < 1)
            return std::nullopt;
        interval = *n;
    }
    shape.step = shape.period * interval;
    if (const auto* v = find("COUNT")) {
        auto n = small_int(*v, false);
        if (!n || *n < 1)
            return std::nullopt;
        shape.count = *n;
    }
    // A part filters the periods when its unit is longer than the frequency's period.
    const auto filters = [&](std::int64_t unit, std::int64_t gap) {
        // With FREQ=HOURLY, BYHOUR skips whole periods (86'400 > 3'600) and the gap becomes a day;
        // with FREQ=DAILY it picks times within one period and leaves the gap alone.
        if (unit > shape.period)
            shape.gap = std::max(shape.gap, gap);
    };
    if (const auto* v = find("BYSECOND")) {
        if (!numbers_in(*v, 0, 60, false))
            return std::nullopt;
        filters(60, 60);
    }
    if (const auto* v = find("BYMINUTE")) {
        if (!numbers_in(*v, 0, 59, false))
            return std::nullopt;
        filters(3'600, 3'600);
    }
    if (const auto* v = find("BYHOUR")) {
        if (!numbers_in(*v, 0, 23, false))
            return std::nullopt;
        filters(kDay, kDay);
    }
    // Filled before BYDAY and BYMONTHDAY are read, as both judge their values by the chosen
    // months.
    std::vector<std::int64_t> months;
    bool rare_date = false;
    if (const auto* v = find("BYMONTH")) {
        if (!numbers_in(*v, 1, 12, false, &months))
            return std::nullopt;
        filters(kYear, kYear);
    }
    const bool weekno = find("BYWEEKNO") != nullptr;
    if (const auto* v = find("BYDAY")) {
        bool ordinal = false;
        for (auto item : split_list(*v, ',')) {
            if (item.size() < 2 || !weekday(item.substr(item.size() - 2)))
                return std::nullopt;
            if (item.size() == 2)
                continue;
            auto n = small_int(item.substr(0, item.size() - 2), true);
            const auto a = n ? (*n < 0 ? -*n : *n) : 0;
            if (a < 1 || a > 53)
                return std::nullopt;
            // Counted within a month there are at most five of a weekday.
            if ((monthly || (yearly && !months.empty())) && a > 5)
                return std::nullopt;
            ordinal = true;
        }
        // An ordinal needs a month or year to count within, so other frequencies refuse it, as
        // does a yearly rule narrowed by BYWEEKNO.
        if (ordinal && (!(monthly || yearly) || (yearly && weekno)))
            return std::nullopt;
        filters(7 * kDay, 7 * kDay);
    }
    if (const auto* v = find("BYMONTHDAY")) {
        std::vector<std::int64_t> days;
        if (frequency == "WEEKLY" || !numbers_in(*v, 1, 31, true, &days))
            return std::nullopt;
        // Some month of BYMONTH (of the year without it) must have one of the days.
        static constexpr std::int64_t kLongest[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        // BYMONTH=2 gives 29, so BYMONTHDAY=30 is refused but BYMONTHDAY=29,30 is kept for the
        // 29th. Signs are dropped, since -30 also needs a month of 30 days.
        std::int64_t longest = 0;
        for (std::int64_t m = 1; m <= 12; ++m)
            if (months.empty() || std::ranges::find(months, m) != months.end())
                longest = std::max(longest, kLongest[m - 1]);
        if (std::ranges::none_of(days, [&](std::int64_t d) { return (d < 0 ? -d : d) <= longest; }))
            return std::nullopt;
        rare_date = std::ranges::any_of(days, [](std::int64_t d) { return d > 28 || d < -28; });
        filters(kYear, kYear);
    }
    if (const auto* v = find("BYYEARDAY")) {
        std::vector<std::int64_t> days;
        if (!(yearly || shape.period < kDay) || !numbers_in(*v, 1, 366, true, &days))
            return std::nullopt;
        rare_date = rare_date ||
                    std::ranges::any_of(days, [](std::int64_t d) { return d == 366 || d == -366; });
        filters(kYear, kYear);
    }
    // A day of the month or year only some years have (a 29th, a 366th) may be years apart, and
    // one that must also fall on a weekday as much as a calendar cycle and a skipped leap day.
    if (shape.gap >= kYear) {
        // FREQ=DAILY;BYMONTH=2;BYMONTHDAY=29 gets 8 years, as 2096 and 2104 are neighbouring leap
        // years, and adding BYDAY=MO raises it to 40. The weekday case is tested first because it
        // has the larger bound.
        const bool on_weekday = find("BYDAY") && (find("BYMONTHDAY") || find("BYYEARDAY"));
        if (on_weekday)
            shape.gap = 40 * kYear;
        else if (rare_date)
            shape.gap = 8 * kYear;
    }
    if (const auto* v = find("BYWEEKNO")) {
        if (!yearly || !numbers_in(*v, 1, 53, true))
            return std::nullopt;
    }
    if (const auto* v = find("BYSETPOS")) {
        if (!numbers_in(*v, 1, 366, true))
            return std::nullopt;
        // BYSETPOS picks from the candidates that other BY-parts make, so alone it has nothing to
        // select from.
        bool other = false;
        for (const auto& p : parts)
            other = other || (p.name.starts_with("BY") && p.name != "BYSETPOS");
        if (!other)
            return std::nullopt;
    }
    if (const auto* v = find("WKST"); v && !weekday(*v))
        return std::nullopt;
    return shape;
}

// The iterator's work for a rule stepped from `begin` until it passes `end`: the periods it
// walks (with the gap it may search beyond `end` for a match that is not there), each counting
// its days when it is a day or longer. A counted rule stops after its count of matches.
std::uint64_t rule_work(const RuleShape& shape, UtcTime begin, UtcTime end) {
    const std::int64_t days_per_period = std::max<std::int64_t>(1, shape.period / kDay);
    const auto span_seconds = [&] {
        // An UNTIL before the skip point puts end before begin; the span is then zero and still
        // counts as one period.
        if (end <= begin)
            return std::int64_t{0};
        return std::chrono::duration_cast<std::chrono::seconds>(end - begin).count();
    }();
    const auto periods = [&](std::int64_t seconds) {
        return static_cast<std::uint64_t>(seconds / shape.step + 1);
    };
    // A daily rule over 30 days without a gap costs 31 + 1 = 32, and COUNT=10 lowers it to 10. A
    // monthly Friday the 13th adds its 40-year gap: 14'640 / 31 + 1 = 473 periods of 31 days each.
    std::uint64_t work = periods(span_seconds) + periods(shape.gap);
    if (shape.count > 0)
        work = std::min<std::uint64_t>(
            work, static_cast<std::uint64_t>(shape.count) * periods(shape.gap));
    return work * static_cast<std::uint64_t>(days_per_period);
}

}  // namespace

// Both from and to belong to the window. DTSTART is not added for its own sake: it appears when a
// rule or an RDATE yields it. expand_occurrences answers LimitReached by asking for a smaller
// range.
std::expected<std::vector<UtcTime>, RuleFailure> expand_rule_set(std::string_view text,
                                                                 UtcTime from, UtcTime to,
                                                                 std::size_t cap,
                                                                 std::uint64_t work_limit) {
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
    std::uint64_t work = 0;

    for (const auto& rule_text : set->rules) {
        if (rule_text == "FREQ=DAILY;COUNT=1") {
            if (in_window(first))
                dates.push_back(first);
            continue;
        }
        const auto shape = rule_shape(rule_text);
        if (!shape)
            return std::unexpected(RuleFailure::Unsupported);
        icalerror_clear_errno();
        icalrecurrencetype rule = icalrecurrencetype_from_string(rule_text.c_str());
        if (rule.freq == ICAL_NO_RECURRENCE)
            return std::unexpected(RuleFailure::Unsupported);
        UtcTime last = stop_after;
        if (!icaltime_is_null_time(rule.until)) {
            if (rule.count != 0)
                return std::unexpected(RuleFailure::Unsupported);
            auto until = until_instant(rule.until, zone);
            if (!until)
                return std::unexpected(RuleFailure::Unsupported);
            // The rule ended before the series starts, so it adds nothing; other rules and RDATE
            // lines still count.
            if (*until < first)
                continue;
            // Here last only bounds the work estimate, while the iterator stops at rule.until.
            // With a New York zone in winter, UNTIL=20240105T140000Z becomes 09:00 local and so
            // still admits that day's 09:00 start.
            last = std::min(last, *until);
            // The iterator compares UNTIL with the floating times it makes.
            rule.until = floating(zone.to_local(*until));
            if (icaltime_is_date(rule.until))
                rule.until.is_date = 0;
        }
        // A rule without a count is stepped from just before the window.
        const UtcTime skip_to = from - std::chrono::days(2);
        // A counted rule has to start at DTSTART, because matches before the window use up the
        // count.
        const bool skip = rule.count == 0 && skip_to > first;
        // The estimate comes before the iterator is made, since a single icalrecur_iterator_next
        // call may search many periods and the step limit below cannot interrupt it. The sum runs
        // over all rules.
        work += rule_work(*shape, skip ? skip_to : first, last);
        // Periods its BY-parts filter out are the rule's doing; a plain rule is the window's.
        if (work > work_limit)
            return std::unexpected(shape->gap > 0 ? RuleFailure::Unsupported
                                                  : RuleFailure::LimitReached);
        std::unique_ptr<icalrecur_iterator, IteratorFree> it(
            icalrecur_iterator_new(rule, floating(*set->start)));
        if (!it)
            return std::unexpected(RuleFailure::Unsupported);
        if (skip)
            icalrecur_iterator_set_start(it.get(), floating(zone.to_local(skip_to)));
        // Here steps counts what the iterator returns, inside the window or not, and kept what
        // lands in it. A long run-up from DTSTART to the window is thus bounded by the first.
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
            // Tested against stop_after, not to: a match slightly past to may be followed by one
            // that converts to an earlier instant.
            if (t > stop_after)
                break;
            if (!in_window(t))
                continue;
            dates.push_back(t);
            // Checked before duplicates and EXDATE entries are removed, so a rule with cap + 1
            // matches in the window fails even if exclusions would have lowered the count.
            if (++kept > cap)
                return std::unexpected(RuleFailure::LimitReached);
        }
    }
    for (const auto& r : set->rdates) {
        if (in_window(r))
            dates.push_back(r);
    }
    // Sorting puts equal instants side by side for unique, so a date given by both a rule and an
    // RDATE appears once. EXDATE is applied last and therefore removes RDATE entries as well;
    // binary_search needs its list sorted too.
    std::ranges::sort(dates);
    dates.erase(std::unique(dates.begin(), dates.end()), dates.end());
    std::ranges::sort(set->exdates);
    std::erase_if(dates, [&](UtcTime t) { return std::ranges::binary_search(set->exdates, t); });
    if (dates.size() > cap)
        return std::unexpected(RuleFailure::LimitReached);
    return dates;
}

}  // namespace quillmere::ical::detail

namespace quillmere::ical {

// Checks names and values without expanding anything. A name may occur once, FREQ is required, and
// COUNT and UNTIL exclude each other.
bool valid_recurrence_rule(std::string_view value) {
    using namespace detail;
    std::vector<std::string> names;
    for (const auto item : split_list(value, ';')) {
        const auto eq = item.find('=');
        if (eq == std::string_view::npos)
            return false;
        std::string name = upper_ascii(item.substr(0, eq));
        if (std::ranges::find(names, name) != names.end() || !rule_part(name, item.substr(eq + 1)))
            return false;
        names.push_back(std::move(name));
    }
    const auto has = [&](std::string_view name) {
        return std::ranges::find(names, name) != names.end();
    };
    return has("FREQ") && !(has("COUNT") && has("UNTIL"));
}

bool valid_recurrence_line(std::string_view line) {
    const auto property = content::read_property(line);
    if (!property)
        return false;
    const std::string name = detail::upper_ascii(property->name);
    // EXRULE is accepted as well formed here, though read_set_text refuses it for expansion.
    if (name == "RRULE" || name == "EXRULE")
        return valid_recurrence_rule(property->value);
    if (name != "RDATE" && name != "EXDATE")
        return false;
    std::optional<std::string> type;
    if (const auto* p = property->parameter("VALUE"))
        type = detail::upper_ascii(content::strip_quotes(*p->value));
    if (type && *type != "DATE" && *type != "DATE-TIME")
        return false;
    for (const auto part : detail::split_list(property->value, ',')) {
        // With an explicit VALUE the length must agree: 8 characters for DATE, any other for
        // DATE-TIME. Without one, parse_date_time_value alone decides.
        if (type && (*type == "DATE") != (part.size() == 8))
            return false;
        if (!transfer::parse_date_time_value(part, property->parameters, utc_zone()))
            return false;
    }
    return true;
}

std::string quoted_recurrence_line(std::string_view line) {
    constexpr std::size_t kLongest = 200;
    if (line.size() <= kLongest)
        return std::string(line);
    // The line is longer than 200 bytes here, so line[200] exists. Stepping back over UTF-8
    // continuation bytes avoids splitting a character: if a three-byte one covers bytes 199 to
    // 201, cut ends at 199 and the whole character is left out.
    std::size_t cut = kLongest;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80)
        --cut;
    return std::string(line.substr(0, cut)) + "...";
}

}  // namespace quillmere::ical
