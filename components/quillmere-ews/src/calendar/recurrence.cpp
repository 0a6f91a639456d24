/*
 * Turns the RRULE of a parsed event into the Exchange `t:Recurrence` XML, or fails when the rule
 * is malformed or says something that XML cannot hold. `recurrence_xml` drives the work: it splits
 * the rule into a map of names and values, reads the numbers with defaults from the event's start,
 * builds one pattern for the frequency and appends the range read from the same map. Days are
 * taken in the event's own time zone, so the zone is resolved before anything is derived from the
 * start. Rule text reaches the XML only through number parsing, date parsing or name tables, which
 * is why nothing here escapes it.
 */
#include <chrono>
#include <map>

#include "provider/failure.hpp"
#include "quillmere/contracts/provider/provider_error.hpp"
#include "quillmere/ews/calendar.hpp"
#include "quillmere/ical/zone.hpp"

namespace quillmere::ews::calendar {

namespace {

using contracts::provider::ProviderError;
using provider::protocol_failure;

constexpr std::string_view kNotRepresentable = "This recurrence cannot be represented by Exchange";

std::unexpected<ProviderError> unsupported(std::string_view text) {
    return std::unexpected(ProviderError::unsupported(text));
}

// Reads an unsigned decimal with an optional leading plus: "+3" and "3" give 3, while "", "+",
// "-1" and "3,4" give no value. Refusing the comma and the minus keeps lists and values counted
// from the end, such as BYMONTHDAY=-1, out of the patterns.
std::optional<std::uint32_t> rule_number(std::string_view text) {
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, so `value` is at most UINT32_MAX before the next
        // multiplication and the 64-bit product cannot wrap, however long the text is.
        if (value > UINT32_MAX)
            return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

constexpr std::string_view kMonths[] = {"January",   "February", "March",    "April",
                                        "May",       "June",     "July",     "August",
                                        "September", "October",  "November", "December"};
// Sunday comes first to match `weekday::c_encoding()`, which counts Sunday as 0 and is the index
// used on this table.
constexpr std::string_view kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                      "Thursday", "Friday", "Saturday"};

std::string date_text(std::chrono::year_month_day day) {
    char out[16];
    std::snprintf(out, sizeof out, "%04d-%02u-%02u", static_cast<int>(day.year()),
                  static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
    return out;
}

// Builds the weekday and week index elements shared by the monthly and yearly patterns. The
// ordinal comes from BYDAY itself or, for a bare two-letter code, from BYSETPOS: "2TU" gives
// Tuesday and Second, and "FR" with BYSETPOS "-1" gives Friday and Last. `by_set_pos` may be null.
// It is not looked at when BYDAY has its own ordinal, so callers have to refuse that combination
// themselves.
ProviderResult<std::string> relative_days(std::string_view by_day, const std::string* by_set_pos) {
    // The length check also keeps `size() - 2` below from wrapping.
    if (by_day.size() < 2 || by_day.find(',') != std::string_view::npos)
        return unsupported("Multiple relative monthly weekdays");
    std::string_view code = by_day;
    std::string_view ordinal;
    if (by_day.size() == 2) {
        if (by_set_pos == nullptr)
            return protocol_failure("Missing monthly week index");
        ordinal = *by_set_pos;
    } else {
        code = by_day.substr(by_day.size() - 2);
        ordinal = by_day.substr(0, by_day.size() - 2);
    }
    auto day = weekday_name(code);
    if (!day)
        return std::unexpected(std::move(day.error()));
    auto index = week_index_name(ordinal);
    if (!index)
        return std::unexpected(std::move(index.error()));
    return "<t:DaysOfWeek>" + std::string(*day) + "</t:DaysOfWeek><t:DayOfWeekIndex>" +
           std::string(*index) + "</t:DayOfWeekIndex>";
}

using RuleParts = std::map<std::string, std::string, std::less<>>;

// The NAME=VALUE parts of a rule; a name no pattern below reads is not representable.
ProviderResult<RuleParts> rule_parts(std::string_view rule) {
    RuleParts parts;
    while (true) {
        // Each piece needs an '=', so an empty rule or a trailing ';' fails here. A repeated name
        // keeps its last value.
        const auto end = rule.find(';');
        const std::string_view piece = rule.substr(0, end);
        const auto eq = piece.find('=');
        if (eq == std::string_view::npos)
            return protocol_failure("Invalid recurrence rule");
        parts[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
        if (end == std::string_view::npos)
            break;
        rule.remove_prefix(end + 1);
    }
    static constexpr std::string_view kAccepted[] = {
        "FREQ", "INTERVAL", "BYDAY", "BYMONTHDAY", "BYMONTH", "BYSETPOS", "COUNT", "UNTIL", "WKST"};
    // Runs once the whole rule is split, so a malformed piece is reported ahead of an unknown
    // name. A part such as BYHOUR must not be dropped silently, since that would change which
    // occurrences the series has.
    for (const auto& [name, _] : parts)
        if (std::find(std::begin(kAccepted), std::end(kAccepted), name) == std::end(kAccepted))
            return unsupported(kNotRepresentable);
    return parts;
}

// The range of a series from `start_day`: its count, its end (a date, or a UTC time taken as
// the day it is in the series' zone), or none.
ProviderResult<std::string> recurrence_range(const RuleParts& parts,
                                             std::chrono::year_month_day start_day,
                                             const ical::Zone& zone) {
    const std::string start = date_text(start_day);
    // COUNT is looked up before UNTIL, so it decides the range when a rule carries both.
    if (const auto count = parts.find("COUNT"); count != parts.end()) {
        const auto value = rule_number(count->second);
        if (!value || *value == 0)
            return protocol_failure("Invalid recurrence count");
        return "<t:NumberedRecurrence><t:StartDate>" + start +
               "</t:StartDate><t:NumberOfOccurrences>" + std::to_string(*value) +
               "</t:NumberOfOccurrences></t:NumberedRecurrence>";
    }
    if (const auto found = parts.find("UNTIL"); found != parts.end()) {
        const std::string* until = &found->second;
        // Stays empty for any other length, for a 16-character value without the final 'Z' and for
        // text the readers refuse, so the one check after the branches covers all of these.
        std::optional<std::chrono::year_month_day> end;
        if (until->size() == 8) {
            if (auto date = ical::read_date(*until))
                end = std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(*date)};
        } else if (until->size() == 16 && until->back() == 'Z') {
            if (auto utc = ical::read_date_time(std::string_view(*until).substr(0, 15))) {
                // The instant has to become local time before it is cut to a day. In a zone five
                // hours behind UTC, 20240301T030000Z is 22:00 on 29 February, so the end date is
                // 2024-02-29 and not 2024-03-01.
                const auto instant = ical::utc_zone().to_utc(*utc);
                end = std::chrono::year_month_day{
                    std::chrono::floor<std::chrono::days>(zone.to_local(instant))};
            }
        }
        if (!end)
            return protocol_failure("Invalid recurrence end");
        return "<t:EndDateRecurrence><t:StartDate>" + start + "</t:StartDate><t:EndDate>" +
               date_text(*end) + "</t:EndDate></t:EndDateRecurrence>";
    }
    return "<t:NoEndRecurrence><t:StartDate>" + start + "</t:StartDate></t:NoEndRecurrence>";
}

}  // namespace

// Matches the bare upper-case code exactly, so "2MO", "mo" and "" fail. The returned view points
// at static text and does not depend on the lifetime of `code`.
ProviderResult<std::string_view> weekday_name(std::string_view code) {
    static constexpr std::pair<std::string_view, std::string_view> kCodes[] = {
        {"MO", "Monday"}, {"TU", "Tuesday"},  {"WE", "Wednesday"}, {"TH", "Thursday"},
        {"FR", "Friday"}, {"SA", "Saturday"}, {"SU", "Sunday"}};
    for (const auto& [c, name] : kCodes)
        if (c == code)
            return name;
    return protocol_failure("Unsupported recurrence weekday");
}

// Compares text, not numbers: "5" and "-2" have no entry and fail.
ProviderResult<std::string_view> week_index_name(std::string_view ordinal) {
    static constexpr std::pair<std::string_view, std::string_view> kIndexes[] = {
        {"1", "First"}, {"2", "Second"}, {"3", "Third"}, {"4", "Fourth"}, {"-1", "Last"}};
    for (const auto& [o, name] : kIndexes)
        if (o == ordinal)
            return name;
    return protocol_failure("Unsupported recurrence week index");
}

ProviderResult<std::string> recurrence_xml(const ParsedEvent& event) {
    if (!event.properties)
        return std::unexpected(event.properties.error());
    // An event without a rule gives an empty string, not an error, so callers must read an empty
    // result as "no recurrence".
    const auto& recurrence = event.properties->recurrence;
    if (!recurrence || !recurrence->rrule)
        return std::string();

    auto read = rule_parts(*recurrence->rrule);
    if (!read)
        return std::unexpected(std::move(read.error()));
    const RuleParts& parts = *read;
    auto part = [&](std::string_view name) -> const std::string* {
        const auto found = parts.find(name);
        return found != parts.end() ? &found->second : nullptr;
    };

    const std::string zone_name = event.tzid.value_or("UTC");
    const auto zone = ical::find_zone(zone_name);
    if (!zone)
        return protocol_failure("Unknown recurrence time zone");
    // The local day can differ from the UTC day: a start at 23:30 UTC in a zone two hours ahead
    // falls on the next day. The default weekday, month day and month and the StartDate all follow
    // this local day.
    const auto local = zone->to_local(event.start);
    const std::chrono::year_month_day start_day{std::chrono::floor<std::chrono::days>(local)};
    const std::chrono::weekday start_weekday{std::chrono::floor<std::chrono::days>(local)};

    std::uint32_t interval = 1;
    if (const auto* text = part("INTERVAL")) {
        const auto value = rule_number(*text);
        if (!value)
            return protocol_failure("Invalid recurrence interval");
        if (*value == 0)
            return protocol_failure("Recurrence interval must be positive");
        interval = *value;
    }
    const std::string* freq = part("FREQ");
    if (freq == nullptr)
        return protocol_failure("Missing recurrence frequency");
    // Lies in 1 to 12 whether it comes from the start or from BYMONTH; the `kMonths[month - 1]`
    // lookup further down relies on that.
    std::uint32_t month = static_cast<unsigned>(start_day.month());
    if (const auto* text = part("BYMONTH")) {
        const auto value = rule_number(*text);
        if (!value || *value < 1 || *value > 12)
            return protocol_failure("Invalid recurrence month");
        month = *value;
    }
    // These number checks run before the frequency is looked at, so BYMONTHDAY=40 is a protocol
    // failure even in a daily rule, where a valid month day would be refused as unsupported.
    std::uint32_t month_day = static_cast<unsigned>(start_day.day());
    if (const auto* text = part("BYMONTHDAY")) {
        const auto value = rule_number(*text);
        if (!value)
            return protocol_failure("Unsupported recurrence month days");
        if (*value < 1 || *value > 31)
            return protocol_failure("Invalid recurrence month day");
        month_day = *value;
    }
    const std::string* by_day = part("BYDAY");
    // Presence is recorded apart from the values because `month` and `month_day` already hold
    // defaults and no longer tell whether the rule named them.
    const bool has_month = part("BYMONTH") != nullptr;
    const bool has_month_day = part("BYMONTHDAY") != nullptr;
    const bool has_set_pos = part("BYSETPOS") != nullptr;

    std::string pattern;
    // The daily pattern carries nothing but an interval, so any part that limits the days has to
    // be refused.
    if (*freq == "DAILY") {
        if (by_day != nullptr || has_month || has_month_day || has_set_pos)
            return unsupported(kNotRepresentable);
        pattern = "<t:DailyRecurrence><t:Interval>" + std::to_string(interval) +
                  "</t:Interval></t:DailyRecurrence>";
    } else if (*freq == "WEEKLY") {
        // A part the weekly pattern has no place for would widen the series.
        if (has_month || has_month_day || has_set_pos)
            return unsupported(kNotRepresentable);
        std::string days;
        if (by_day != nullptr) {
            std::string_view list = *by_day;
            // "MO,WE" becomes "Monday Wednesday". An empty item, as in "MO,", or one with an
            // ordinal, as in "2MO", fails in `weekday_name`.
            while (true) {
                const auto end = list.find(',');
                auto name = weekday_name(list.substr(0, end));
                if (!name)
                    return std::unexpected(std::move(name.error()));
                if (!days.empty())
                    days += ' ';
                days += *name;
                if (end == std::string_view::npos)
                    break;
                list.remove_prefix(end + 1);
            }
        } else {
            days = kDays[start_weekday.c_encoding()];
        }
        // WKST is read for weekly rules only; elsewhere it is accepted and has no effect. Monday
        // is the iCalendar default. With an interval above 1 the first day of the week decides
        // which days count as the same week, so it can change the dates.
        const std::string* wkst = part("WKST");
        auto first = weekday_name(wkst != nullptr ? std::string_view(*wkst) : "MO");
        if (!first)
            return std::unexpected(std::move(first.error()));
        pattern = "<t:WeeklyRecurrence><t:Interval>" + std::to_string(interval) +
                  "</t:Interval><t:DaysOfWeek>" + days + "</t:DaysOfWeek><t:FirstDayOfWeek>" +
                  std::string(*first) + "</t:FirstDayOfWeek></t:WeeklyRecurrence>";
    } else if (*freq == "MONTHLY") {
        if (has_month)
            return unsupported(kNotRepresentable);
        if (by_day == nullptr) {
            if (has_set_pos)
                return unsupported(kNotRepresentable);
            pattern = "<t:AbsoluteMonthlyRecurrence><t:Interval>" + std::to_string(interval) +
                      "</t:Interval><t:DayOfMonth>" + std::to_string(month_day) +
                      "</t:DayOfMonth></t:AbsoluteMonthlyRecurrence>";
        } else {
            // Called before the combination check below, so a bad weekday or ordinal is reported
            // as such even when the rule would be refused anyway.
            auto days = relative_days(*by_day, part("BYSETPOS"));
            if (!days)
                return std::unexpected(std::move(days.error()));
            // BYSETPOS beside an ordinal, or a month day, narrows what the pattern yields.
            if (has_month_day || (by_day->size() > 2 && has_set_pos))
                return unsupported(kNotRepresentable);
            pattern = "<t:RelativeMonthlyRecurrence><t:Interval>" + std::to_string(interval) +
                      "</t:Interval>" + *days + "</t:RelativeMonthlyRecurrence>";
        }
    } else if (*freq == "YEARLY") {
        // The yearly elements built below have no place for an interval, so a rule for every
        // second year would turn into one for every year.
        if (interval != 1)
            return unsupported("Exchange yearly recurrence requires an interval of one");
        const std::string month_name(kMonths[month - 1]);
        if (by_day == nullptr) {
            if (has_set_pos)
                return unsupported(kNotRepresentable);
            pattern = "<t:AbsoluteYearlyRecurrence><t:DayOfMonth>" + std::to_string(month_day) +
                      "</t:DayOfMonth><t:Month>" + month_name +
                      "</t:Month></t:AbsoluteYearlyRecurrence>";
        } else {
            auto days = relative_days(*by_day, part("BYSETPOS"));
            if (!days)
                return std::unexpected(std::move(days.error()));
            // BYSETPOS beside an ordinal, or a month day, narrows what the pattern yields.
            if (has_month_day || (by_day->size() > 2 && has_set_pos))
                return unsupported(kNotRepresentable);
            pattern = "<t:RelativeYearlyRecurrence>" + *days + "<t:Month>" + month_name +
                      "</t:Month></t:RelativeYearlyRecurrence>";
        }
    } else {
        return unsupported(kNotRepresentable);
    }

    // Gets the same local `start_day` the pattern defaults came from, so pattern and StartDate
    // agree.
    auto range = recurrence_range(parts, start_day, *zone);
    if (!range)
        return std::unexpected(std::move(range.error()));
    return "<t:Recurrence>" + pattern + *range + "</t:Recurrence>";
}

}  // namespace quillmere::ews::calendar
