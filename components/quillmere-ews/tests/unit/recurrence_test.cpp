/*
 * Checks from two sides how iCalendar recurrence rules are written as Exchange recurrence
 * elements. A table first compares the exact element or refusal for each rule. A second test then
 * writes the element for accepted rules, expands it with the small reader defined here and
 * compares the resulting starts with those of the iCalendar expansion. The reader works only from
 * the written XML, so an element that is well formed but means another series still fails. Lookups
 * of weekday and week index names are checked at the end.
 */
#include "quillmere/ical/recurrence.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>

#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/ews/calendar.hpp"
#include "quillmere/ical/zone.hpp"

namespace quillmere::ews {
namespace {

using contracts::provider::ProviderError;
using ical::transfer::ParsedEvent;
using namespace std::chrono;

// Kept apart from the more specific refusals, so a case also fixes which check turned the rule
// down.
constexpr std::string_view kNotRepresentable = "This recurrence cannot be represented by Exchange";

// Flattens an error to one string, so that a case needs a single expected value for success and
// failure alike. The prefix keeps a malformed rule apart from one that Exchange cannot express;
// other kinds give only their name.
std::string describe(const ProviderError& e) {
    if (const auto* p = e.get_if<ProviderError::Protocol>())
        return "Protocol: " + p->text;
    if (const auto* u = e.get_if<ProviderError::Unsupported>())
        return "Unsupported: " + u->feature;
    return std::string(contracts::provider::kind_name(e.kind()));
}

// Builds a one-hour event around a rule. The start has to be a valid RFC 3339 instant, as the
// parse result is dereferenced unchecked. The zone does not move that instant; it only decides
// which local day it falls on.
ParsedEvent event_of(std::optional<std::string> rule, const char* start,
                     std::optional<std::string> zone = std::nullopt) {
    ParsedEvent event;
    event.uid = "u";
    event.start = *contracts::json::parse_rfc3339(start);
    event.end = event.start + hours(1);
    event.tzid = std::move(zone);
    ical::transfer::EventProperties properties;
    // Without a rule the recurrence stays unset, which is different from a recurrence that has no
    // rule in it.
    if (rule)
        properties.recurrence = contracts::model::Recurrence{std::move(rule), {}, {}};
    event.properties = std::move(properties);
    return event;
}

// The range is passed as a finished element, either no_end or one of the counted or dated forms
// spelled out in the table.
std::string daily(int interval, const std::string& range) {
    return "<t:Recurrence><t:DailyRecurrence><t:Interval>" + std::to_string(interval) +
           "</t:Interval></t:DailyRecurrence>" + range + "</t:Recurrence>";
}

std::string no_end(const char* date) {
    return std::string("<t:NoEndRecurrence><t:StartDate>") + date +
           "</t:StartDate></t:NoEndRecurrence>";
}

// Each case fixes the exact text, so the order of elements counts too. Where several parts of a
// rule are at fault, the expected message also records which check comes first: BYDAY=FR with
// BYMONTHDAY=13 reports the missing week index and not the combination.
TEST(EwsRecurrence, RulesAndTheirElementsOrRefusals) {
    struct Case {
        std::optional<std::string> rule;
        const char* start;
        std::optional<std::string> zone;
        // The element, or "Protocol: ..." / "Unsupported: ..." for a refusal.
        std::string want;
    };
    // WKST=SU ends up as the first day of the week. A rule without WKST gets Monday, as the Paris
    // case below shows.
    const std::string weekly_ms =
        "<t:Recurrence><t:WeeklyRecurrence><t:Interval>2</t:Interval><t:DaysOfWeek>Monday "
        "Wednesday</t:DaysOfWeek><t:FirstDayOfWeek>Sunday</t:FirstDayOfWeek></t:WeeklyRecurrence>" +
        no_end("2024-03-11") + "</t:Recurrence>";
    // Left open after DaysOfWeek; each case that uses it adds the days, the index and the closing
    // tags.
    const std::string relative =
        "<t:Recurrence><t:RelativeMonthlyRecurrence><t:Interval>1</t:Interval><t:DaysOfWeek>";
    const std::string u = "Unsupported: " + std::string(kNotRepresentable);
    // The range is in local days. An UNTIL of 20241231T230000Z is 01:00 on 1 January in Helsinki,
    // so the end date is 2025-01-01, while a bare UNTIL=20241231 is kept as it stands, even in
    // Tokyo. COUNT takes precedence: with COUNT=5 the unreadable UNTIL=soon is not reported. Of
    // two FREQ parts the last one applies. Names and values are case-sensitive, so freq=daily and
    // BYDAY=mo are both refused.
    const Case cases[] = {
        {std::nullopt, "2024-03-10T09:00:00Z", {}, ""},
        {"FREQ=DAILY", "2024-03-10T09:00:00Z", {}, daily(1, no_end("2024-03-10"))},
        {"FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,WE;WKST=SU", "2024-03-11T09:00:00Z", {}, weekly_ms},
        // 23:30 UTC on a Tuesday is Wednesday in a zone one hour ahead.
        {"FREQ=WEEKLY", "2024-01-02T23:30:00Z", "Europe/Paris",
         "<t:Recurrence><t:WeeklyRecurrence><t:Interval>1</t:Interval><t:DaysOfWeek>Wednesday"
         "</t:DaysOfWeek><t:FirstDayOfWeek>Monday</t:FirstDayOfWeek></t:WeeklyRecurrence>" +
             no_end("2024-01-03") + "</t:Recurrence>"},
        {"FREQ=MONTHLY;BYDAY=-1FR",
         "2024-03-29T09:00:00Z",
         {},
         relative +
             "Friday</t:DaysOfWeek><t:DayOfWeekIndex>Last</t:DayOfWeekIndex>"
             "</t:RelativeMonthlyRecurrence>" +
             no_end("2024-03-29") + "</t:Recurrence>"},
        {"FREQ=MONTHLY;BYDAY=TH;BYSETPOS=3",
         "2024-03-21T09:00:00Z",
         {},
         relative +
             "Thursday</t:DaysOfWeek><t:DayOfWeekIndex>Third</t:DayOfWeekIndex>"
             "</t:RelativeMonthlyRecurrence>" +
             no_end("2024-03-21") + "</t:Recurrence>"},
        // BYSETPOS=4 of one second Monday a month selects nothing: not Exchange's pattern.
        {"FREQ=MONTHLY;BYDAY=2MO;BYSETPOS=4", "2024-03-11T09:00:00Z", {}, u},
        {"FREQ=MONTHLY;BYDAY=MO,TU",
         "2024-03-11T09:00:00Z",
         {},
         "Unsupported: Multiple relative monthly weekdays"},
        {"FREQ=MONTHLY;BYDAY=M",
         "2024-03-11T09:00:00Z",
         {},
         "Unsupported: Multiple relative monthly weekdays"},
        {"FREQ=MONTHLY;BYDAY=FR;BYMONTHDAY=13",
         "2024-09-13T09:00:00Z",
         {},
         "Protocol: Missing monthly week index"},
        {"FREQ=MONTHLY;BYDAY=+1MO",
         "2024-03-04T09:00:00Z",
         {},
         "Protocol: Unsupported recurrence week index"},
        {"FREQ=MONTHLY;BYDAY=5MO",
         "2024-03-04T09:00:00Z",
         {},
         "Protocol: Unsupported recurrence week index"},
        {"FREQ=YEARLY;INTERVAL=2",
         "2024-03-04T09:00:00Z",
         {},
         "Unsupported: Exchange yearly recurrence requires an interval of one"},
        {"FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=29",
         "2024-02-29T09:00:00Z",
         {},
         "<t:Recurrence><t:AbsoluteYearlyRecurrence><t:DayOfMonth>29</t:DayOfMonth><t:Month>"
         "February</t:Month></t:AbsoluteYearlyRecurrence>" +
             no_end("2024-02-29") + "</t:Recurrence>"},
        {"FREQ=MONTHLY;BYMONTHDAY=-1",
         "2024-03-04T09:00:00Z",
         {},
         "Protocol: Unsupported recurrence month days"},
        {"FREQ=DAILY;BYMONTHDAY=0",
         "2024-03-04T09:00:00Z",
         {},
         "Protocol: Invalid recurrence month day"},
        {"FREQ=WEEKLY;BYMONTHDAY=32",
         "2024-03-04T09:00:00Z",
         {},
         "Protocol: Invalid recurrence month day"},
        {"FREQ=DAILY;BYMONTH=13", "2024-03-04T09:00:00Z", {}, "Protocol: Invalid recurrence month"},
        {"FREQ=DAILY;", "2024-03-04T09:00:00Z", {}, "Protocol: Invalid recurrence rule"},
        {"freq=daily", "2024-03-04T09:00:00Z", {}, u},
        {"FREQ=WEEKLY;FREQ=DAILY", "2024-03-10T09:00:00Z", {}, daily(1, no_end("2024-03-10"))},
        {"FREQ=DAILY;COUNT=0", "2024-03-10T09:00:00Z", {}, "Protocol: Invalid recurrence count"},
        {"FREQ=DAILY;COUNT=5;UNTIL=soon",
         "2024-03-10T09:00:00Z",
         {},
         daily(1,
               "<t:NumberedRecurrence><t:StartDate>2024-03-10</t:StartDate><t:NumberOfOccurrences>"
               "5</t:NumberOfOccurrences></t:NumberedRecurrence>")},
        {"FREQ=DAILY;UNTIL=20241231", "2024-03-10T09:00:00Z", "Asia/Tokyo",
         daily(1,
               "<t:EndDateRecurrence><t:StartDate>2024-03-10</t:StartDate><t:EndDate>2024-12-31"
               "</t:EndDate></t:EndDateRecurrence>")},
        {"FREQ=DAILY;UNTIL=20241231T230000Z", "2024-03-10T09:00:00Z", "Europe/Helsinki",
         daily(1,
               "<t:EndDateRecurrence><t:StartDate>2024-03-10</t:StartDate><t:EndDate>2025-01-01"
               "</t:EndDate></t:EndDateRecurrence>")},
        {"FREQ=DAILY;UNTIL=20241231T230000",
         "2024-03-10T09:00:00Z",
         {},
         "Protocol: Invalid recurrence end"},
        {"FREQ=DAILY", "2024-03-10T09:00:00Z", "Mars/Olympus",
         "Protocol: Unknown recurrence time zone"},
        {"FREQ=DAILY;INTERVAL=0",
         "2024-03-10T09:00:00Z",
         {},
         "Protocol: Recurrence interval must be positive"},
        {"FREQ=DAILY;INTERVAL=-1",
         "2024-03-10T09:00:00Z",
         {},
         "Protocol: Invalid recurrence interval"},
        {"INTERVAL=2", "2024-03-10T09:00:00Z", {}, "Protocol: Missing recurrence frequency"},
        {"FREQ=DAILY;BYDAY=MO", "2024-03-10T09:00:00Z", {}, u},
        {"FREQ=WEEKLY;BYDAY=mo",
         "2024-03-10T09:00:00Z",
         {},
         "Protocol: Unsupported recurrence weekday"},
        {"FREQ=WEEKLY;WKST=XX",
         "2024-03-10T09:00:00Z",
         {},
         "Protocol: Unsupported recurrence weekday"},
        // Parts the plain pattern of the frequency would ignore make a wider series: refused.
        {"FREQ=WEEKLY;BYMONTH=3", "2024-03-10T09:00:00Z", {}, u},
        {"FREQ=DAILY;BYMONTHDAY=10", "2024-03-10T09:00:00Z", {}, u},
        {"FREQ=DAILY;BYSETPOS=1", "2024-03-10T09:00:00Z", {}, u},
        {"FREQ=MONTHLY;BYSETPOS=1", "2024-03-10T09:00:00Z", {}, u},
        {"FREQ=MONTHLY;BYMONTH=3", "2024-03-10T09:00:00Z", {}, u},
        {"FREQ=MONTHLY;BYDAY=2SU;BYMONTHDAY=10", "2024-03-10T09:00:00Z", {}, u},
        {"FREQ=YEARLY;BYSETPOS=1", "2024-03-10T09:00:00Z", {}, u},
        // RFC 5545 3.8.5.3, all starting 1997-09-02 09:00 America/New_York.
        {"FREQ=HOURLY;INTERVAL=3;UNTIL=19970902T170000Z", "1997-09-02T13:00:00Z",
         "America/New_York", u},
        {"FREQ=MINUTELY;INTERVAL=15;COUNT=6", "1997-09-02T13:00:00Z", "America/New_York", u},
        {"FREQ=MONTHLY;INTERVAL=2;COUNT=10;BYDAY=1SU,-1SU", "1997-09-07T13:00:00Z",
         "America/New_York", "Unsupported: Multiple relative monthly weekdays"},
        {"FREQ=MONTHLY;COUNT=6;BYDAY=-2MO", "1997-09-22T13:00:00Z", "America/New_York",
         "Protocol: Unsupported recurrence week index"},
        {"FREQ=MONTHLY;BYMONTHDAY=-3", "1997-09-28T13:00:00Z", "America/New_York",
         "Protocol: Unsupported recurrence month days"},
        {"FREQ=MONTHLY;COUNT=10;BYMONTHDAY=2,15", "1997-09-02T13:00:00Z", "America/New_York",
         "Protocol: Unsupported recurrence month days"},
        {"FREQ=YEARLY;COUNT=10;BYMONTH=6,7", "1997-06-10T13:00:00Z", "America/New_York",
         "Protocol: Invalid recurrence month"},
        {"FREQ=YEARLY;INTERVAL=3;COUNT=10;BYYEARDAY=1,100,200", "1997-01-01T14:00:00Z",
         "America/New_York", u},
        {"FREQ=YEARLY;BYDAY=20MO", "1997-05-19T13:00:00Z", "America/New_York",
         "Protocol: Unsupported recurrence week index"},
        {"FREQ=YEARLY;BYWEEKNO=20;BYDAY=MO", "1997-05-12T13:00:00Z", "America/New_York", u},
        {"FREQ=YEARLY;BYMONTH=3;BYDAY=TH", "1997-03-13T14:00:00Z", "America/New_York",
         "Protocol: Missing monthly week index"},
        {"FREQ=YEARLY;INTERVAL=4;BYMONTH=11;BYDAY=TU;BYMONTHDAY=2,3,4,5,6,7,8",
         "1996-11-05T14:00:00Z", "America/New_York", "Protocol: Unsupported recurrence month days"},
        {"FREQ=MONTHLY;COUNT=3;BYDAY=TU,WE,TH;BYSETPOS=3", "1997-09-04T13:00:00Z",
         "America/New_York", "Unsupported: Multiple relative monthly weekdays"},
        {"FREQ=DAILY;COUNT=10", "1997-09-02T13:00:00Z", "America/New_York",
         daily(1,
               "<t:NumberedRecurrence><t:StartDate>1997-09-02</t:StartDate><t:NumberOfOccurrences>"
               "10</t:NumberOfOccurrences></t:NumberedRecurrence>")},
        {"FREQ=DAILY;INTERVAL=10;COUNT=5", "1997-09-02T13:00:00Z", "America/New_York",
         daily(10,
               "<t:NumberedRecurrence><t:StartDate>1997-09-02</t:StartDate><t:NumberOfOccurrences>"
               "5</t:NumberOfOccurrences></t:NumberedRecurrence>")},
    };
    // The rule labels a failure; the event without a rule appears as "(none)".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rule.value_or("(none)"));
        // A written element and a described error go through the same comparison, so a refusal
        // where an element was expected shows its reason in the output.
        auto got = calendar::recurrence_xml(event_of(c.rule, c.start, c.zone));
        EXPECT_EQ(got ? *got : describe(got.error()), c.want);
    }

    // The mapping failure the parser kept comes back before anything else.
    auto broken = event_of("FREQ=DAILY", "2024-03-10T09:00:00Z");
    // Replaces all the properties with an error. The start is still valid, yet the stored error
    // has to come back unchanged instead of a recurrence message.
    broken.properties = std::unexpected(ProviderError::protocol("Invalid attendee"));
    EXPECT_EQ(calendar::recurrence_xml(broken),
              std::unexpected(ProviderError::protocol("Invalid attendee")));
    auto only_dates = event_of(std::nullopt, "2024-03-10T09:00:00Z");
    // A recurrence that carries only extra dates has no pattern to write. The result is an empty
    // string, as for an event without recurrence, and not an error.
    only_dates.properties->recurrence =
        contracts::model::Recurrence{std::nullopt, {only_dates.start + days(1)}, {}};
    EXPECT_EQ(calendar::recurrence_xml(only_dates), std::string());
}

// ---- a small reader of the written element, expanding Exchange's pattern ----

std::string take(const std::string& xml, const std::string& name) {
    // Finds the first element of that name written without attributes and returns its text, or an
    // empty string if there is none. Callers use the empty result to tell which optional parts
    // were written.
    const auto open = xml.find("<t:" + name + ">");
    if (open == std::string::npos)
        return {};
    // The 4 covers "<t:" and ">". For Interval, 8 letters long, the text begins 12 characters
    // after the opening bracket.
    const auto from = open + name.size() + 4;
    return xml.substr(from, xml.find("</t:" + name + ">", from) - from);
}

// Reads fixed positions of a YYYY-MM-DD date: 2024-03-11 gives the year from 0, the month from 5
// and the day from 8. An empty text makes stoi throw, so the caller has to check optional dates
// first.
year_month_day date_of(const std::string& text) {
    return year_month_day{year(std::stoi(text.substr(0, 4))),
                          month(static_cast<unsigned>(std::stoi(text.substr(5, 2)))),
                          day(static_cast<unsigned>(std::stoi(text.substr(8, 2))))};
}

// Counts from Sunday as 0, which is what weekday::c_encoding uses, so the two can be compared
// directly. An unknown name gives 7, which matches no day.
unsigned weekday_number(const std::string& name) {
    static const char* names[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                  "Thursday", "Friday", "Saturday"};
    for (unsigned i = 0; i < 7; ++i)
        if (name == names[i])
            return i;
    return 7;
}

// Counts from 1 as std::chrono::month does. An unknown name gives 0, which is not a valid month.
unsigned month_number(const std::string& name) {
    static const char* names[] = {"January",   "February", "March",    "April",
                                  "May",       "June",     "July",     "August",
                                  "September", "October",  "November", "December"};
    for (unsigned i = 0; i < 12; ++i)
        if (name == names[i])
            return i + 1;
    return 0;
}

// The day of the n-th (or last, n = 5) weekday of a month.
sys_days nth_weekday(year y, month m, unsigned wd, unsigned n) {
    // 5 stands for the last weekday and not for a fifth one. The values 1 to 4 exist in every
    // month, since even the shortest has four full weeks, so the result is a real date for any n
    // from 1 to 5.
    if (n == 5)
        return sys_days(year_month_weekday_last(y, m, weekday_last(weekday(wd))));
    return sys_days(year_month_weekday(y, m, weekday_indexed(weekday(wd), n)));
}

// The position in the list is the n that nth_weekday expects, so "Last" has to stay fifth. An
// unknown name gives 0.
unsigned index_number(const std::string& name) {
    static const char* names[] = {"First", "Second", "Third", "Fourth", "Last"};
    for (unsigned i = 0; i < 5; ++i)
        if (name == names[i])
            return i + 1;
    return 0;
}

// The starts Exchange gives the pattern, as UTC instants, up to `until` (local days).
std::vector<ical::UtcTime> exchange_starts(const std::string& xml, const ical::Zone& zone,
                                           seconds time_of_day, sys_days horizon) {
    // The start date is both the lower bound and the point from which daily, weekly and monthly
    // intervals are counted.
    const sys_days first = sys_days(date_of(take(xml, "StartDate")));
    std::optional<sys_days> end;
    if (auto e = take(xml, "EndDate"); !e.empty())
        end = sys_days(date_of(e));
    std::optional<unsigned> count;
    if (auto n = take(xml, "NumberOfOccurrences"); !n.empty())
        count = static_cast<unsigned>(std::stoul(n));
    // The yearly elements carry no Interval, and the missing text then means 1.
    const auto interval_text = take(xml, "Interval");
    const int interval = interval_text.empty() ? 1 : std::stoi(interval_text);

    std::vector<sys_days> dates;
    // The one place where dates are bounded, so the loops below may offer days before the start or
    // past the end. The end date itself is included. The count is applied later, since it must not
    // be spent on days dropped here.
    auto accept = [&](sys_days d) {
        if (d < first || d > horizon || (end && d > *end))
            return;
        dates.push_back(d);
    };
    const year_month_day start{first};
    if (xml.find("DailyRecurrence") != std::string::npos) {
        for (sys_days d = first; d <= horizon; d += days(interval))
            accept(d);
    } else if (xml.find("WeeklyRecurrence") != std::string::npos) {
        std::vector<unsigned> wanted;
        const std::string list = take(xml, "DaysOfWeek");
        // Splits the list at spaces. In "Monday Wednesday" the first space is at 6, so the next
        // name starts at 7. For the last name find returns npos, and the oversized length makes
        // substr take the rest.
        for (std::size_t at = 0; at < list.size();) {
            const auto space = list.find(' ', at);
            wanted.push_back(weekday_number(list.substr(at, space - at)));
            at = space == std::string::npos ? list.size() : space + 1;
        }
        const unsigned first_day = weekday_number(take(xml, "FirstDayOfWeek"));
        // Steps back to the first day of the week that holds the start. Tuesday 1997-09-02 with
        // Sunday as first day goes back (2 + 7 - 0) % 7 = 2 days to 31 August; with Monday it goes
        // back one, to 1 September. Adding 7 keeps the unsigned difference from wrapping.
        sys_days week = first - days((weekday(first).c_encoding() + 7 - first_day) % 7);
        // Whole weeks are skipped, not days. With an interval of 2, days Tuesday and Thursday and
        // that Sunday start, the weeks begin on 31 August and 14 September, giving 2, 4, 16 and 18
        // September. This is why the first day of the week can change the series.
        for (; week <= horizon; week += days(7 * interval))
            for (unsigned i = 0; i < 7; ++i) {
                const sys_days d = week + days(i);
                if (std::find(wanted.begin(), wanted.end(), weekday(d).c_encoding()) !=
                    wanted.end())
                    accept(d);
            }
    } else {
        const bool yearly = xml.find("Yearly") != std::string::npos;
        const bool relative = xml.find("Relative") != std::string::npos;
        // A year is always twelve months here, because a yearly rule with another interval is
        // refused and no such element gets written.
        const int step = yearly ? 12 : interval;
        // A yearly pattern begins in its own month of the start's year, which may lie before the
        // start; accept then drops that date. A monthly pattern begins in the start's month.
        year_month ym = yearly ? year_month(start.year(), month(month_number(take(xml, "Month"))))
                               : year_month(start.year(), start.month());
        // The first of the month is only a loop limit. The last month may still offer a day beyond
        // the horizon, which accept drops.
        for (; sys_days(ym / 1) <= horizon; ym += months(step)) {
            if (relative)
                accept(nth_weekday(ym.year(), ym.month(), weekday_number(take(xml, "DaysOfWeek")),
                                   index_number(take(xml, "DayOfWeekIndex"))));
            else {
                // A day the month does not have is skipped, not moved. A yearly 29 February from
                // 2024 therefore comes next in 2028.
                const year_month_day d = ym / day(std::stoi(take(xml, "DayOfMonth")));
                if (d.ok())
                    accept(sys_days(d));
            }
        }
    }
    // Sorted before the cut below, which has to keep the earliest dates.
    std::sort(dates.begin(), dates.end());
    // The horizon has already been applied, so a long series may hold fewer dates than its count.
    // Every 18 months from 1997-09-10 with COUNT=10 gives five dates in the window.
    if (count && dates.size() > *count)
        dates.resize(*count);
    // The local time is fixed and converted day by day, so the UTC instant moves with daylight
    // saving: 09:00 in New York is 13:00 UTC in September and 14:00 UTC in December.
    std::vector<ical::UtcTime> out;
    for (const auto d : dates)
        out.push_back(
            zone.to_utc(ical::LocalSeconds(local_days(d.time_since_epoch()) + time_of_day)));
    return out;
}

TEST(EwsRecurrence, WrittenPatternsYieldTheRulesOccurrences) {
    // Each accepted rule, in the event's zone, across daylight-saving changes over years.
    struct Case {
        const char* zone;
        const char* local_start;  // the event's DTSTART in its zone
        const char* rule;
    };
    // Some starts sit on clock changes. In Amsterdam 02:30 is skipped on the last Sunday of March,
    // the very day the yearly rule picks each time. In Sydney 02:00 occurs twice on 2024-04-07.
    // That day is also a Sunday while the rule wants the second Tuesday, so exchange_starts begins
    // on 9 April and the iCalendar expansion has to agree.
    const Case cases[] = {
        {"America/New_York", "19970902T090000", "FREQ=DAILY;COUNT=10"},
        {"America/New_York", "19970902T090000", "FREQ=DAILY;UNTIL=19971224T000000Z"},
        {"America/New_York", "19970902T090000", "FREQ=DAILY;INTERVAL=2"},
        {"America/New_York", "19970902T090000", "FREQ=DAILY;INTERVAL=10;COUNT=5"},
        {"America/New_York", "19970902T090000", "FREQ=WEEKLY;COUNT=10"},
        {"America/New_York", "19970902T090000", "FREQ=WEEKLY;UNTIL=19971224T000000Z"},
        {"America/New_York", "19970902T090000", "FREQ=WEEKLY;INTERVAL=2;WKST=SU"},
        {"America/New_York", "19970902T090000",
         "FREQ=WEEKLY;UNTIL=19971007T000000Z;WKST=SU;BYDAY=TU,TH"},
        {"America/New_York", "19970902T090000", "FREQ=WEEKLY;COUNT=10;WKST=SU;BYDAY=TU,TH"},
        {"America/New_York", "19970901T090000",
         "FREQ=WEEKLY;INTERVAL=2;UNTIL=19971224T000000Z;WKST=SU;BYDAY=MO,WE,FR"},
        {"America/New_York", "19970902T090000",
         "FREQ=WEEKLY;INTERVAL=2;COUNT=8;WKST=SU;BYDAY=TU,TH"},
        {"America/New_York", "19970905T090000", "FREQ=MONTHLY;COUNT=10;BYDAY=1FR"},
        {"America/New_York", "19970905T090000", "FREQ=MONTHLY;UNTIL=19971224T000000Z;BYDAY=1FR"},
        {"America/New_York", "19970910T090000", "FREQ=MONTHLY;INTERVAL=18;COUNT=10;BYMONTHDAY=10"},
        {"America/New_York", "19970610T090000", "FREQ=YEARLY;COUNT=10;BYMONTH=6"},
        {"America/New_York", "19970313T090000", "FREQ=YEARLY;BYMONTH=3;BYDAY=2TH"},
        {"Europe/Amsterdam", "20240108T093000", "FREQ=WEEKLY;BYDAY=MO;COUNT=60"},
        {"Europe/Amsterdam", "20240131T083000", "FREQ=MONTHLY;BYDAY=-1WE"},
        {"Europe/Amsterdam", "20240331T023000", "FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU"},
        {"Europe/Amsterdam", "20240315T120000", "FREQ=MONTHLY;INTERVAL=3;BYMONTHDAY=15"},
        {"Australia/Sydney", "20240407T020000", "FREQ=MONTHLY;BYDAY=TU;BYSETPOS=2"},
        {"UTC", "20240229T100000", "FREQ=YEARLY"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.rule);
        // A UTC start is written with a trailing Z and no TZID; the other zones are named in the
        // property and the time stays local.
        const std::string text =
            std::string(
                "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nBEGIN:VEVENT\r\n"
                "UID:r@example.test\r\nDTSTAMP:20240101T000000Z\r\n") +
            (std::string(c.zone) == "UTC"
                 ? std::string("DTSTART:") + c.local_start + "Z"
                 : std::string("DTSTART;TZID=") + c.zone + ":" + c.local_start) +
            "\r\nDURATION:PT1H\r\nRRULE:" + c.rule + "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
        auto parsed = ical::transfer::parse_event_calendar(text, ical::utc_zone());
        ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
        const auto& event = parsed->events.front();
        auto element = calendar::recurrence_xml(event);
        ASSERT_TRUE(element.has_value()) << element.error().message();

        const auto zone = *ical::find_zone(c.zone);
        const auto local = zone.to_local(event.start);
        // The time since local midnight, taken from the parsed start and not from the case's text,
        // so a start that fell on a skipped time is used as the parser resolved it.
        const auto time_of_day = local - floor<days>(local);
        // 2196 days, a little over six years, which lets a yearly rule repeat and carries every
        // open series across several clock changes.
        const sys_days horizon = floor<days>(event.start) + days(366 * 6);
        auto ours = exchange_starts(*element, zone, time_of_day, horizon);
        // exchange_starts includes the horizon day, while the window given to expand_occurrences
        // ends at its first instant in UTC. Dropping the later starts puts both lists on the same
        // window.
        std::erase_if(ours, [&](auto t) { return t >= ical::UtcTime(sys_days(horizon)); });
        auto theirs = ical::transfer::expand_occurrences(*parsed, event.start,
                                                         ical::UtcTime(sys_days(horizon)), 65535);
        ASSERT_TRUE(theirs.has_value()) << theirs.error().message();
        std::vector<ical::UtcTime> starts;
        for (const auto& o : *theirs)
            starts.push_back(o.start);
        // Two empty lists would compare equal and prove nothing.
        ASSERT_FALSE(starts.empty());
        EXPECT_EQ(ours, starts) << *element;
    }
}

// The lookups go by exact text: a weekday is two capital letters without an ordinal, so 1MO and
// MON are refused. The index +1 is refused although it equals 1 as a number, and 5 is refused
// because Exchange has no fifth week, only Last.
TEST(EwsRecurrence, NamesOfDaysAndWeeks) {
    EXPECT_EQ(calendar::weekday_name("SU"), std::string_view("Sunday"));
    EXPECT_EQ(calendar::week_index_name("-1"), std::string_view("Last"));
    for (const auto* bad : {"su", "1MO", "", "MON"})
        EXPECT_EQ(calendar::weekday_name(bad),
                  std::unexpected(ProviderError::protocol("Unsupported recurrence weekday")));
    for (const auto* bad : {"+1", "01", "5", "-2", "1,2"})
        EXPECT_EQ(calendar::week_index_name(bad),
                  std::unexpected(ProviderError::protocol("Unsupported recurrence week index")));
}

}  // namespace
}  // namespace quillmere::ews
