/*
 * Checks how recurring calendar events are expanded, by comparing whole results with answers
 * written out in tables. The table tests build a small calendar text, let expand parse it and list
 * the occurrences of a range, then turn the list or the error into plain text, so that one
 * comparison covers order, content and failure. Rules the parser refuses, and rules whose cost is
 * being counted, also go straight to detail::expand_rule_set, which takes bare rule text and a
 * work bound. That way its own guard is exercised without the parser in front of it. The tests
 * share helpers but no changing state.
 */
#include "quillmere/ical/recurrence.hpp"

#include <gtest/gtest.h>

#include "ical_test_support.hpp"
#include "rule_set.hpp"

namespace quillmere::ical::transfer {
namespace {

using namespace test_support;
namespace json = contracts::json;

// Each property in lines must bring its own CRLF, because END:VEVENT is appended directly behind
// it and would otherwise become part of the last property. Several results can be joined to make
// one calendar, and two events with the same uid then form a series and its override.
std::string event(const std::string& uid, const std::string& lines) {
    return "BEGIN:VEVENT\r\nUID:" + uid + "\r\n" + lines + "END:VEVENT\r\n";
}

// Parsing comes first and its error is passed on unchanged, so one result type carries the
// failures of both stages and a table row need not say which of them refused. The default limit of
// 1000 lies far above the longest list in the examples test, 25 dates, so the limit plays no part
// there.
std::expected<std::vector<Occurrence>, ProviderError> expand(const std::string& events,
                                                             const char* from, const char* to,
                                                             std::uint16_t limit = 1000) {
    auto c = parse_event_calendar(calendar(events), utc_zone());
    if (!c)
        return std::unexpected(c.error());
    return expand_occurrences(*c, at(from), at(to), limit);
}

// Wall-clock starts in New York, as the examples list them.
std::vector<std::string> new_york_starts(const std::vector<Occurrence>& list) {
    // The lookup result is dereferenced directly, so the time zone data used by the test run must
    // contain America/New_York.
    const Zone ny = *find_zone("America/New_York");
    std::vector<std::string> out;
    // Occurrence starts are instants, and converting them back shows that the wall-clock time
    // stays put: 13:00Z in September and 14:00Z in November both come out as T090000.
    for (const auto& o : list)
        out.push_back(format_local(ny.to_local(o.start), Layout::DateTime));
    return out;
}

// Builds the same text that new_york_starts produces, so "19970902" becomes "19970902T090000" and
// both lists can be compared as strings.
std::vector<std::string> at_nine(std::initializer_list<const char*> days) {
    std::vector<std::string> out;
    for (const char* d : days)
        out.push_back(std::string(d) + "T090000");
    return out;
}

// Each row starts at 09:00 in New York and lists every date expected between 1997 and the start of
// 2002. A rule without COUNT or UNTIL, such as Friday the 13th, is ended only by that range. In
// that row DTSTART itself, 2 September 1997, does not match the rule, and the EXDATE is what keeps
// it out of the list.
TEST(IcalRecurrence, RfcExamplesGiveTheirDates) {
    // Some rows depend on details that are easy to lose. With WKST=SU, the fortnightly TU,SU rule
    // from Tuesday 5 August goes on to 17 and 19 August; with weeks starting on Monday it would
    // give 10 and 19 August instead. BYSETPOS=3 picks the third match in date order, not in list
    // order: October 1997 has Wednesday 1, Thursday 2, Tuesday 7, so the 7th is taken. In the last
    // row COUNT=3 covers 2, 3 and 4 September before EXDATE removes the 3rd, and no further day
    // replaces it.
    const struct {
        const char* start;
        // Placed after DTSTART and DURATION, so each line in it needs its own CRLF. It also labels
        // the row when a check fails.
        std::string extra;
        // Complete and in time order: a missing, additional or swapped date fails the row.
        std::vector<std::string> dates;
    } cases[] = {
        {"19970902", "RRULE:FREQ=DAILY;COUNT=10\r\n",
         at_nine({"19970902", "19970903", "19970904", "19970905", "19970906", "19970907",
                  "19970908", "19970909", "19970910", "19970911"})},
        {"19970902", "RRULE:FREQ=DAILY;INTERVAL=10;COUNT=5\r\n",
         at_nine({"19970902", "19970912", "19970922", "19971002", "19971012"})},
        // Across the end of daylight-saving time: still 09:00 local.
        {"19970902", "RRULE:FREQ=WEEKLY;COUNT=10\r\n",
         at_nine({"19970902", "19970909", "19970916", "19970923", "19970930", "19971007",
                  "19971014", "19971021", "19971028", "19971104"})},
        {"19970901",
         "RRULE:FREQ=WEEKLY;INTERVAL=2;UNTIL=19971224T000000Z;WKST=SU;BYDAY=MO,WE,FR\r\n",
         at_nine({"19970901", "19970903", "19970905", "19970915", "19970917",
                  "19970919", "19970929", "19971001", "19971003", "19971013",
                  "19971015", "19971017", "19971027", "19971029", "19971031",
                  "19971110", "19971112", "19971114", "19971124", "19971126",
                  "19971128", "19971208", "19971210", "19971212", "19971222"})},
        {"19970905", "RRULE:FREQ=MONTHLY;COUNT=10;BYDAY=1FR\r\n",
         at_nine({"19970905", "19971003", "19971107", "19971205", "19980102", "19980206",
                  "19980306", "19980403", "19980501", "19980605"})},
        {"19970902",
         "EXDATE;TZID=America/"
         "New_York:19970902T090000\r\nRRULE:FREQ=MONTHLY;BYDAY=FR;BYMONTHDAY=13\r\n",
         at_nine(
             {"19980213", "19980313", "19981113", "19990813", "20001013", "20010413", "20010713"})},
        {"19970610", "RRULE:FREQ=YEARLY;COUNT=10;BYMONTH=6,7\r\n",
         at_nine({"19970610", "19970710", "19980610", "19980710", "19990610", "19990710",
                  "20000610", "20000710", "20010610", "20010710"})},
        {"19970913", "RRULE:FREQ=MONTHLY;COUNT=10;BYDAY=SA;BYMONTHDAY=7,8,9,10,11,12,13\r\n",
         at_nine({"19970913", "19971011", "19971108", "19971213", "19980110", "19980207",
                  "19980307", "19980411", "19980509", "19980613"})},
        {"19970904", "RRULE:FREQ=MONTHLY;COUNT=3;BYDAY=TU,WE,TH;BYSETPOS=3\r\n",
         at_nine({"19970904", "19971007", "19971106"})},
        {"19970805", "RRULE:FREQ=WEEKLY;INTERVAL=2;COUNT=4;BYDAY=TU,SU;WKST=SU\r\n",
         at_nine({"19970805", "19970817", "19970819", "19970831"})},
        {"19970512", "RRULE:FREQ=YEARLY;BYWEEKNO=20;BYDAY=MO;COUNT=3\r\n",
         at_nine({"19970512", "19980511", "19990517"})},
        {"19970929", "RRULE:FREQ=MONTHLY;COUNT=5;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-2\r\n",
         at_nine({"19970929", "19971030", "19971127", "19971230", "19980129"})},
        {"19970902",
         "RRULE:FREQ=DAILY;COUNT=3\r\nRDATE;TZID=America/New_York:19970910T090000\r\n"
         "EXDATE;TZID=America/New_York:19970903T090000\r\n",
         at_nine({"19970902", "19970904", "19970910"})},
    };
    for (const auto& c : cases) {
        // The one-hour duration is the same for all rows and has no influence on the expected
        // starts, since the range begins months before the first of them.
        auto list = expand(event("rfc", "DTSTART;TZID=America/New_York:" + std::string(c.start) +
                                            "T090000\r\nDURATION:PT1H\r\n" + c.extra),
                           "1997-01-01T00:00:00Z", "2002-01-01T00:00:00Z");
        // The streamed message is evaluated only when the assertion fails. That matters here,
        // because asking a result that holds a value for its error is undefined behaviour.
        ASSERT_TRUE(list.has_value()) << c.extra << describe(list.error());
        EXPECT_EQ(new_york_starts(*list), c.dates) << c.extra;
    }
}

// Writes a list as one line so a table can state it as a string. The recurrence id is printed as
// "rid=" only where it differs from the start, which makes a moved instance stand out: one moved
// from 09:00 to 10:00 reads "s@...T10:00:00Z rid=...T09:00:00Z". The original RECURRENCE-ID text
// follows when there is one; the single events in the table have none. An empty list gives an
// empty string.
std::string brief(const std::vector<Occurrence>& list) {
    std::string s;
    for (const auto& o : list) {
        // The separator goes in front of every entry but the first, so the result has none at its
        // end.
        if (!s.empty())
            s += " | ";
        s += o.uid + "@" + json::format_rfc3339(o.start);
        if (o.recurrence_id != o.start)
            s += " rid=" + json::format_rfc3339(o.recurrence_id);
        if (o.recurrence_id_text)
            s += " " + *o.recurrence_id_text;
    }
    return s;
}

// The range is half open. An event counts when it starts before the end of the range and ends
// after its beginning, so one from 08:00 to 10:00 is found by a range from 09:00, while one ending
// at 09:00 is not. An event without length has no end after its start, so it needs its own rule:
// it counts at the first instant of the range and not at the last.
TEST(IcalRecurrence, ExpansionAroundTheRange) {
    // Occurs on 1, 2 and 3 March, an hour each. The override rows replace or cancel the middle
    // day, so the neighbours on both sides show that nothing else was touched.
    const std::string daily =
        "DTSTART:20250301T090000Z\r\nDTEND:20250301T100000Z\r\nRRULE:FREQ=DAILY;COUNT=3\r\n";
    // The limit rows show that a list is never cut short: three occurrences with a limit of 3
    // pass, four are an error. In the Berlin row 02:30 does not exist on 30 March 2025. Taking the
    // offset before the gap, one hour, gives 01:30Z, which local clocks show as 03:30, hence the
    // 033000 in its recurrence id.
    const struct {
        const char* why;
        // May hold several events, and a refusal of one ends the whole call: the EXRULE row has a
        // plain event beside the refused one, and still no list comes back.
        std::string events;
        // The start of the range is not the earliest start that matters. The weekly two-day event
        // of 8 March lasts until 10 March, so a range at noon on 9 March must find it. The row for
        // year 0 is the edge of this: two hours back from 01:00 on the first day falls before the
        // year begins, and is reported as an overflow.
        const char* from;
        const char* to;
        // Sixteen bits wide, so 65535 is the largest value a row can ask for. Zero is refused as
        // an invalid argument and does not mean unlimited.
        std::uint16_t limit;
        // Holds either the text from brief or the described error. An empty string expects success
        // with no occurrences, which is not the same as a refusal.
        std::string outcome;
    } cases[] = {
        {"single event", event("a", "DTSTART:20250301T090000Z\r\nDURATION:PT1H\r\n"),
         "2025-03-01T00:00:00Z", "2025-03-02T00:00:00Z", 10, "a@2025-03-01T09:00:00Z"},
        {"zero length at the range start", event("a", "DTSTART:20250301T090000Z\r\n"),
         "2025-03-01T09:00:00Z", "2025-03-02T00:00:00Z", 10, "a@2025-03-01T09:00:00Z"},
        {"zero length at the range end", event("a", "DTSTART:20250301T090000Z\r\n"),
         "2025-03-01T00:00:00Z", "2025-03-01T09:00:00Z", 10, ""},
        {"started before, ends after the range start",
         event("a", "DTSTART:20250301T080000Z\r\nDURATION:PT2H\r\n"), "2025-03-01T09:00:00Z",
         "2025-03-02T00:00:00Z", 10, "a@2025-03-01T08:00:00Z"},
        {"ends exactly at the range start",
         event("a", "DTSTART:20250301T080000Z\r\nDURATION:PT1H\r\n"), "2025-03-01T09:00:00Z",
         "2025-03-02T00:00:00Z", 10, ""},
        {"an overriding instance moved an hour",
         event("s", daily) + event("s",
                                   "RECURRENCE-ID:20250302T090000Z\r\nDTSTART:20250302T100000Z\r\n"
                                   "DTEND:20250302T110000Z\r\n"),
         "2025-03-01T00:00:00Z", "2025-03-10T00:00:00Z", 10,
         "s@2025-03-01T09:00:00Z RECURRENCE-ID:20250301T090000Z | "
         "s@2025-03-02T10:00:00Z rid=2025-03-02T09:00:00Z RECURRENCE-ID:20250302T090000Z | "
         "s@2025-03-03T09:00:00Z RECURRENCE-ID:20250303T090000Z"},
        {"a cancelled instance",
         event("s", daily) + event("s",
                                   "RECURRENCE-ID:20250302T090000Z\r\nDTSTART:20250302T090000Z\r\n"
                                   "STATUS:CANCELLED\r\n"),
         "2025-03-01T00:00:00Z", "2025-03-10T00:00:00Z", 10,
         "s@2025-03-01T09:00:00Z RECURRENCE-ID:20250301T090000Z | "
         "s@2025-03-03T09:00:00Z RECURRENCE-ID:20250303T090000Z"},
        {"a cancelled series keeps its live instances",
         event("s", daily + "STATUS:CANCELLED\r\n") +
             event("s", "RECURRENCE-ID:20250302T090000Z\r\nDTSTART:20250302T100000Z\r\n"),
         "2025-03-01T00:00:00Z", "2025-03-10T00:00:00Z", 10,
         "s@2025-03-02T10:00:00Z rid=2025-03-02T09:00:00Z RECURRENCE-ID:20250302T090000Z"},
        {"exactly the limit", event("s", daily), "2025-03-01T00:00:00Z", "2025-03-10T00:00:00Z", 3,
         "s@2025-03-01T09:00:00Z RECURRENCE-ID:20250301T090000Z | "
         "s@2025-03-02T09:00:00Z RECURRENCE-ID:20250302T090000Z | "
         "s@2025-03-03T09:00:00Z RECURRENCE-ID:20250303T090000Z"},
        {"one over the limit",
         event("s", "DTSTART:20250301T090000Z\r\nRRULE:FREQ=DAILY;COUNT=4\r\n"),
         "2025-03-01T00:00:00Z", "2025-03-10T00:00:00Z", 3,
         "Protocol: Occurrence limit reached; request a smaller range"},
        {"EXRULE outside the range",
         event("a", "DTSTART:20250301T090000Z\r\n") +
             event("x", "DTSTART:20200301T090000Z\r\nRRULE:FREQ=DAILY\r\nEXRULE:FREQ=WEEKLY\r\n"),
         "2025-03-01T00:00:00Z", "2025-03-02T00:00:00Z", 10,
         "Unsupported: Range overrides or legacy EXRULE recurrence"},
        {"a two-day all-day series reaches back",
         event("d", "DTSTART;VALUE=DATE:20250301\r\nDURATION:P2D\r\nRRULE:FREQ=WEEKLY\r\n"),
         "2025-03-09T12:00:00Z", "2025-03-09T13:00:00Z", 10,
         "d@2025-03-08T00:00:00Z RECURRENCE-ID;VALUE=DATE:20250308"},
        {"equal starts keep calendar order",
         event("b", "DTSTART:20250301T090000Z\r\n") + event("a", "DTSTART:20250301T090000Z\r\n"),
         "2025-03-01T00:00:00Z", "2025-03-02T00:00:00Z", 10,
         "b@2025-03-01T09:00:00Z | a@2025-03-01T09:00:00Z"},
        {"UNTIL before DTSTART leaves the other dates",
         event("u",
               "DTSTART:20250301T090000Z\r\nRRULE:FREQ=DAILY;UNTIL=20250201T000000Z\r\n"
               "RDATE:20250305T090000Z\r\n"),
         "2025-03-01T00:00:00Z", "2025-03-10T00:00:00Z", 10,
         "u@2025-03-05T09:00:00Z RECURRENCE-ID:20250305T090000Z"},
        {"a rule the reader refuses",
         event("r", "DTSTART:20250301T090000Z\r\nRRULE:FREQ=SOMETIMES\r\n"), "2025-03-01T00:00:00Z",
         "2025-03-10T00:00:00Z", 10, "Protocol: Invalid recurrence rule: RRULE:FREQ=SOMETIMES"},
        // The iterator would look for such a date for as long as it can count years.
        {"a rule no date can meet",
         event("r", "DTSTART:20250301T090000Z\r\nRRULE:FREQ=MONTHLY;BYMONTH=4;BYMONTHDAY=31\r\n"),
         "2025-03-01T00:00:00Z", "2035-03-10T00:00:00Z", 10,
         "Protocol: Unsupported recurrence rule or date"},
        {"COUNT and UNTIL together",
         event("r",
               "DTSTART:20250301T090000Z\r\nRRULE:FREQ=DAILY;COUNT=2;UNTIL=20250305T000000Z\r\n"),
         "2025-03-01T00:00:00Z", "2025-03-10T00:00:00Z", 10,
         "Protocol: Invalid recurrence rule: RRULE:FREQ=DAILY;COUNT=2;UNTIL=20250305T000000Z"},
        {"an unbounded rule over all years",
         event("z", "DTSTART:00010101T000000Z\r\nRRULE:FREQ=SECONDLY\r\n"), "0001-01-01T00:00:00Z",
         "9999-12-31T00:00:00Z", 65535,
         "Protocol: Recurrence limit reached; request a smaller range"},
        {"empty range", event("a", "DTSTART:20250301T090000Z\r\n"), "2025-03-01T00:00:00Z",
         "2025-03-01T00:00:00Z", 10, "Protocol: Invalid occurrence range or limit"},
        {"zero limit", event("a", "DTSTART:20250301T090000Z\r\n"), "2025-03-01T00:00:00Z",
         "2025-03-02T00:00:00Z", 0, "Protocol: Invalid occurrence range or limit"},
        {"a window reaching before year 0",
         event("w", "DTSTART:00000101T000000Z\r\nDURATION:PT2H\r\n"), "0000-01-01T01:00:00Z",
         "0000-01-02T00:00:00Z", 10, "Protocol: Occurrence range overflow"},
        {"occurrences in a daylight-saving gap take the offset before it",
         event("g", "DTSTART;TZID=Europe/Berlin:20250329T023000\r\nRRULE:FREQ=DAILY;COUNT=2\r\n"),
         "2025-03-29T00:00:00Z", "2025-03-31T00:00:00Z", 10,
         "g@2025-03-29T01:30:00Z RECURRENCE-ID;TZID=Europe/Berlin:20250329T023000 | "
         "g@2025-03-30T01:30:00Z RECURRENCE-ID;TZID=Europe/Berlin:20250330T033000"},
    };
    for (const auto& c : cases) {
        auto list = expand(c.events, c.from, c.to, c.limit);
        // Only the branch that is chosen gets evaluated, so the list is read on success alone and
        // the error on failure alone.
        EXPECT_EQ(list ? brief(*list) : describe(list.error()), c.outcome) << c.why;
    }
}

// Rules the iterator would spend minutes on, inside one step or while it is being made, end at
// once: BY-parts outside the ranges and frequencies they have, dates no month has, and periods
// the iterator would walk between matches.
TEST(IcalRecurrence, RulesOutOfRangeOrTooCostlyAreRefusedAtOnce) {
    // Tells the stage that decides. With kTaken the rule expands, with kExpansion it passes the
    // parser and is refused during expansion, and with kReader it is refused as a rule, with its
    // text in the message. BYDAY=6MO is well formed, though no month has six Mondays, so it
    // belongs to the second group; BYDAY=-9999MO is outside the number range and belongs to the
    // third.
    enum Outcome { kTaken, kExpansion, kReader };
    // Frequency decides whether a gap is affordable. BYMONTHDAY=31,-31 means the last and the
    // first day of a 31-day month, so nothing matches in the 30 days of April. That is 720 steps
    // for an hourly rule, which is taken, but 43,200 for a minutely one, which is refused. The
    // taken rows also fix the ends of the ranges: second 60 is allowed and 61 is not, week 53 is
    // and 54 is not, year day 366 is and 367 is not.
    const struct {
        // Written without the "RRULE:" prefix, which is added both to the input and to the
        // expected message.
        const char* rule;
        const char* from;
        const char* to;
        Outcome outcome;
    } cases[] = {
        {"FREQ=SECONDLY;BYMONTH=2;BYMONTHDAY=30", "2025-03-01T00:00:00Z", "2026-03-01T00:00:00Z",
         kExpansion},
        {"FREQ=MONTHLY;BYDAY=-9999MO", "2025-03-01T00:00:00Z", "2025-04-01T00:00:00Z", kReader},
        {"FREQ=MINUTELY;BYMONTHDAY=31,-31", "2025-03-01T00:00:00Z", "2026-03-01T00:00:00Z",
         kExpansion},
        {"FREQ=SECONDLY;BYMONTH=2", "2025-03-01T00:00:00Z", "2025-03-02T00:00:00Z", kExpansion},
        // A 29th of February that is a Monday: 19 years of minutes away.
        {"FREQ=MINUTELY;BYMONTH=2;BYMONTHDAY=29;BYDAY=MO", "2025-03-01T00:00:00Z",
         "2025-03-02T00:00:00Z", kExpansion},
        {"FREQ=DAILY;BYHOUR=24", "2025-03-01T00:00:00Z", "2025-04-01T00:00:00Z", kReader},
        {"FREQ=DAILY;BYMINUTE=60", "2025-03-01T00:00:00Z", "2025-04-01T00:00:00Z", kReader},
        {"FREQ=DAILY;BYSECOND=61", "2025-03-01T00:00:00Z", "2025-04-01T00:00:00Z", kReader},
        {"FREQ=MONTHLY;BYMONTHDAY=0", "2025-03-01T00:00:00Z", "2025-04-01T00:00:00Z", kReader},
        {"FREQ=MONTHLY;BYMONTHDAY=-32", "2025-03-01T00:00:00Z", "2025-04-01T00:00:00Z", kReader},
        {"FREQ=YEARLY;BYYEARDAY=367", "2025-03-01T00:00:00Z", "2025-04-01T00:00:00Z", kReader},
        {"FREQ=YEARLY;BYWEEKNO=54", "2025-03-01T00:00:00Z", "2025-04-01T00:00:00Z", kReader},
        {"FREQ=YEARLY;BYMONTH=13", "2025-03-01T00:00:00Z", "2025-04-01T00:00:00Z", kReader},
        {"FREQ=MONTHLY;BYDAY=MO;BYSETPOS=0", "2025-03-01T00:00:00Z", "2025-04-01T00:00:00Z",
         kReader},
        {"FREQ=MONTHLY;BYSETPOS=1", "2025-03-01T00:00:00Z", "2025-04-01T00:00:00Z", kExpansion},
        {"FREQ=MONTHLY;BYDAY=6MO", "2025-03-01T00:00:00Z", "2025-04-01T00:00:00Z", kExpansion},
        {"FREQ=YEARLY;BYMONTH=3;BYDAY=-6FR", "2025-03-01T00:00:00Z", "2025-04-01T00:00:00Z",
         kExpansion},
        {"FREQ=WEEKLY;BYDAY=1MO", "2025-03-01T00:00:00Z", "2025-04-01T00:00:00Z", kExpansion},
        {"FREQ=WEEKLY;BYMONTHDAY=1", "2025-03-01T00:00:00Z", "2025-04-01T00:00:00Z", kExpansion},
        {"FREQ=MONTHLY;BYYEARDAY=1", "2025-03-01T00:00:00Z", "2025-04-01T00:00:00Z", kExpansion},
        {"FREQ=MONTHLY;BYWEEKNO=1", "2025-03-01T00:00:00Z", "2025-04-01T00:00:00Z", kExpansion},
        {"FREQ=DAILY;WKST=XX", "2025-03-01T00:00:00Z", "2025-04-01T00:00:00Z", kReader},
        {"FREQ=DAILY;BYHOUR=9;BYHOUR=10", "2025-03-01T00:00:00Z", "2025-04-01T00:00:00Z", kReader},
        {"FREQ=DAILY;BYHOUR=", "2025-03-01T00:00:00Z", "2025-04-01T00:00:00Z", kReader},
        // Ends of the ranges, and dates only some years have, are taken.
        {"FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=29", "2025-03-01T00:00:00Z", "2029-03-01T00:00:00Z",
         kTaken},
        {"FREQ=MONTHLY;BYDAY=-5FR,1MO;BYSETPOS=-1", "2025-03-01T00:00:00Z", "2025-06-01T00:00:00Z",
         kTaken},
        {"FREQ=YEARLY;BYYEARDAY=-366,366", "2025-03-01T00:00:00Z", "2035-03-01T00:00:00Z", kTaken},
        {"FREQ=YEARLY;BYWEEKNO=-53,53;BYDAY=MO", "2025-03-01T00:00:00Z", "2035-03-01T00:00:00Z",
         kTaken},
        {"FREQ=MINUTELY;BYSECOND=60;BYHOUR=23", "2025-03-01T00:00:00Z", "2025-03-02T00:00:00Z",
         kTaken},
        {"FREQ=HOURLY;BYMONTHDAY=31,-31", "2025-03-01T00:00:00Z", "2025-04-01T00:00:00Z", kTaken},
    };
    for (const auto& c : cases) {
        const auto events =
            event("r", std::string("DTSTART:20250301T000000Z\r\nRRULE:") + c.rule + "\r\n");
        // The largest possible limit is passed so that a refusal comes from the rule itself and
        // not from the number of occurrences.
        auto list = expand(events, c.from, c.to, 65535);
        // For these rows only acceptance is checked, not the dates, and some may have no
        // occurrence in their range. The loop must go on to the next row here, because everything
        // below reads an error.
        if (c.outcome == kTaken) {
            EXPECT_TRUE(list.has_value()) << c.rule << " " << describe(list.error());
            continue;
        }
        // A fatal assertion, since the checks below read list.error(), which must not be done on a
        // result that holds a value.
        ASSERT_FALSE(list.has_value()) << c.rule;
        // This message is the same for all such rules and does not name the rule, unlike the one
        // from the reader.
        if (c.outcome == kExpansion) {
            EXPECT_EQ(describe(list.error()), "Protocol: Unsupported recurrence rule or date")
                << c.rule;
            continue;
        }
        // Outside the grammar: the reader refuses it, and the iterator's guard on its own too.
        EXPECT_EQ(describe(list.error()),
                  std::string("Protocol: Invalid recurrence rule: RRULE:") + c.rule);
        // Calls the lower function with the same rule. Its input is not a calendar but two lines
        // ended by a bare LF, with the start given as local time and TZID=UTC instead of a
        // trailing Z. It reports a RuleFailure value rather than a ProviderError, so the
        // comparison is with the enum.
        const auto alone = detail::expand_rule_set(
            std::string("DTSTART;TZID=UTC:20250301T000000\nRRULE:") + c.rule + "\n", at(c.from),
            at(c.to), 65535);
        ASSERT_FALSE(alone.has_value()) << c.rule;
        EXPECT_EQ(alone.error(), detail::RuleFailure::Unsupported) << c.rule;
    }
}

// The last argument bounds the steps taken, not the occurrences returned. Each pair of budgets
// lies closely around a cost that can be worked out by hand, so a change in what counts as work
// shows up as a failure on one side.
TEST(IcalRecurrence, OneExpansionIsBoundedByTheIteratorsWork) {
    // A window of four days. The rules start on 1 March, nine days earlier, so the hourly budgets
    // also show that an uncounted rule is not stepped from its own start: that would take more
    // than 200 hours.
    const UtcTime from = at("2025-03-10T00:00:00Z");
    const UtcTime to = at("2025-03-14T00:00:00Z");
    const auto expand_with = [&](const char* rule, std::uint64_t work) {
        const std::string text =
            std::string("DTSTART;TZID=UTC:20250301T000000\nRRULE:") + rule + "\n";
        // The occurrence limit stays at its maximum, so only work can end the expansion.
        return detail::expand_rule_set(text, from, to, 65535, work);
    };
    // Hourly from two days before the window to two days past it: 8 days of hours.
    EXPECT_TRUE(expand_with("FREQ=HOURLY", 200).has_value());
    // The 8 days are 192 hours, which fit into 200 but not into 150.
    ASSERT_FALSE(expand_with("FREQ=HOURLY", 150).has_value());
    EXPECT_EQ(expand_with("FREQ=HOURLY", 150).error(), detail::RuleFailure::LimitReached);
    // A month filter may leave a year of hours between two matches, in any window.
    EXPECT_TRUE(expand_with("FREQ=HOURLY;BYMONTH=3", 10'000).has_value());
    // A year of 365 days has 8,760 hours, above this budget and below 10,000. The failure is
    // Unsupported and not LimitReached, because the gap belongs to the rule and asking for a
    // smaller range would not shorten it.
    ASSERT_FALSE(expand_with("FREQ=HOURLY;BYMONTH=3", 8'000).has_value());
    EXPECT_EQ(expand_with("FREQ=HOURLY;BYMONTH=3", 8'000).error(),
              detail::RuleFailure::Unsupported);
    // A counted rule is stepped from its start, and stops after its count.
    const std::string counted = "DTSTART;TZID=UTC:19900301T000000\nRRULE:FREQ=MINUTELY;COUNT=5\n";
    // The start lies 35 years before the window, millions of minutes away, yet a budget of 10 is
    // enough because the rule ends after five of them. None of the five falls in the window; the
    // expansion still succeeds.
    EXPECT_TRUE(detail::expand_rule_set(counted, from, to, 65535, 10).has_value());
    // Days of a period of a day or more count: a yearly rule over a century.
    const std::string yearly = "DTSTART;TZID=UTC:19250301T000000\nRRULE:FREQ=YEARLY;COUNT=100\n";
    // The hundredth occurrence falls in 2024, 99 years after the first. That is 99 times 365 plus
    // 25 leap days, or 36,160 days, just above the lower budget and below this one.
    EXPECT_TRUE(detail::expand_rule_set(yearly, from, to, 65535, 37'000).has_value());
    EXPECT_FALSE(detail::expand_rule_set(yearly, from, to, 65535, 36'000).has_value());
}

// A weekly series on Mondays at 10:00 in Berlin. The starts move from 09:00Z to 08:00Z with the
// clock change of 30 March, while the recurrence ids keep the local time. The Mondays 17 March and
// 7 April are missing from the expected list, and the instance of 24 March is moved to 11:00 local
// but keeps the id of its original time.
TEST(IcalRecurrence, SeriesFixtureWithOverrideExdateAndCancellation) {
    auto c = parse_event_calendar(fixture("series-override-exdate.ics"), utc_zone());
    ASSERT_TRUE(c.has_value());
    auto list = expand_occurrences(*c, at("2025-03-01T00:00:00Z"), at("2025-06-01T00:00:00Z"), 100);
    ASSERT_TRUE(list.has_value()) << describe(list.error());
    std::vector<std::string> starts;
    for (const auto& o : *list)
        starts.push_back(json::format_rfc3339(o.start) + " " + o.recurrence_id_text.value_or("-"));
    EXPECT_EQ(starts,
              (std::vector<std::string>{
                  "2025-03-03T09:00:00Z RECURRENCE-ID;TZID=Europe/Berlin:20250303T100000",
                  "2025-03-10T09:00:00Z RECURRENCE-ID;TZID=Europe/Berlin:20250310T100000",
                  "2025-03-24T10:00:00Z RECURRENCE-ID;TZID=Europe/Berlin:20250324T100000",
                  "2025-03-31T08:00:00Z RECURRENCE-ID;TZID=Europe/Berlin:20250331T100000",
                  "2025-04-14T08:00:00Z RECURRENCE-ID;TZID=Europe/Berlin:20250414T100000",
                  "2025-04-21T08:00:00Z RECURRENCE-ID;TZID=Europe/Berlin:20250421T100000",
                  "2025-04-28T08:00:00Z RECURRENCE-ID;TZID=Europe/Berlin:20250428T100000",
                  "2025-05-05T08:00:00Z RECURRENCE-ID;TZID=Europe/Berlin:20250505T100000"}));
    // The moved occurrence is the third in time order. Its index and summary show that its details
    // come from the overriding event and not from the series.
    EXPECT_EQ((*list)[2].event_index, 1u);
    EXPECT_EQ((*list)[2].summary, "Weekoverleg (later)");
}

}  // namespace
}  // namespace quillmere::ical::transfer
