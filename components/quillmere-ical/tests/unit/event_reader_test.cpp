/*
 * Feeds small calendars to the event reader and compares what comes out as text: start and end
 * instants, or the wording of the refusal. Errors arrive in two ways. Some make the whole parse
 * fail, which outcome() shows, while others are kept in the properties of an event that was
 * otherwise read, which mapped() tells apart. Further tests cover the normalised recurrence text,
 * VTIMEZONE definitions found in the calendar, and the matching of a definition against the
 * built-in European rules.
 */
#include <gtest/gtest.h>

#include "ical_test_support.hpp"
#include "quillmere/ical/embedded_zones.hpp"
#include "quillmere/ical/event.hpp"

namespace quillmere::ical::transfer {
namespace {

using namespace test_support;
namespace json = contracts::json;
namespace model = contracts::model;

// DTSTART is left to the caller, since several rows test its absence or its form. Two events made
// with the default UID collide unless a RECURRENCE-ID tells them apart.
std::string event(const std::string& lines, const std::string& uid = "e-1") {
    return "BEGIN:VEVENT\r\nUID:" + uid + "\r\n" + lines + "END:VEVENT\r\n";
}

// UTC is handed in as the zone, which is why a floating DTSTART:20250301T090000 shows up below
// with TZID=UTC.
std::expected<ParsedCalendar, ProviderError> parse(const std::string& text) {
    return parse_event_calendar(text, utc_zone());
}

// Events are listed in the reader's order as "start end", joined by " | ". An event without length
// prints the same instant twice.
std::string outcome(const std::expected<ParsedCalendar, ProviderError>& c) {
    if (!c)
        return describe(c.error());
    std::string s;
    for (const auto& e : c->events) {
        if (!s.empty())
            s += " | ";
        s += json::format_rfc3339(e.start) + " " + json::format_rfc3339(e.end);
    }
    return s;
}

// Both parts have to fit the built-in rule exactly, including the first changeovers of 1996 as
// DTSTART. EuropeanRuleMatching shows that the same STANDARD rule starting in 1997 is no longer
// recognised.
const std::string kBerlinRule =
    "BEGIN:STANDARD\r\nDTSTART:19961027T030000\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\n"
    "BEGIN:DAYLIGHT\r\nDTSTART:19960331T020000\r\nTZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\n"
    "RRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\nEND:DAYLIGHT\r\n";

// The TZID is written as raw property text, so a caller with a comma in the name escapes it. An
// empty body gives a definition without any STANDARD or DAYLIGHT part.
std::string vtimezone(const std::string& tzid, const std::string& body) {
    return "BEGIN:VTIMEZONE\r\nTZID:" + tzid + "\r\n" + body + "END:VTIMEZONE\r\n";
}

// A single STANDARD part with zero offsets on both sides is read as UTC. The same part twice is
// not, which one of the rows for embedded zones relies on.
const std::string kUtcStandard =
    "BEGIN:STANDARD\r\nDTSTART:19700101T000000\r\nTZOFFSETFROM:+0000\r\nTZOFFSETTO:+0000\r\n"
    "END:STANDARD\r\n";

// The rows follow a text through several stages. A first scan wants one VCALENDAR with as many
// ENDs as BEGINs, the parser then matches their names, and after that come the checks of each
// event. The wording tells which stage refused: a wrongly named END gives "Invalid iCalendar
// syntax", an unbalanced one speaks of nesting.
TEST(IcalEventReader, WholeTextAndEventChecks) {
    // On its own this gives an event that ends when it starts, while a start that is a date lasts
    // one day. An explicit DTEND at the very same instant is refused all the same.
    const std::string at9 = "DTSTART:20250301T090000Z\r\n";
    const struct {
        const char* why;
        std::string text;
        // A quoted rule is cut at 200 bytes: "RRULE:FREQ=DAILY;BYHOUR=" takes 24 and 176 of the
        // 300 digits follow, then the dots.
        std::string outcome;
    } cases[] = {
        {"leading blank lines and spaces, trailing line break",
         "\r\n  \r\n" + calendar(event(at9)) + "\r\n", "2025-03-01T09:00:00Z 2025-03-01T09:00:00Z"},
        {"no frame", event(at9), "Protocol: Expected one complete VCALENDAR"},
        {"END with nothing open", "BEGIN:VCALENDAR\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
         "Protocol: Invalid calendar nesting"},
        {"BEGIN left open", calendar("BEGIN:VEVENT\r\nUID:x\r\n" + at9),
         "Protocol: Incomplete calendar nesting"},
        {"END:VEVENT closing a VALARM passes the scan, not the parser",
         calendar("BEGIN:VEVENT\r\nUID:x\r\n" + at9 +
                  "BEGIN:VALARM\r\nEND:VEVENT\r\nEND:VALARM\r\n"),
         "Protocol: Invalid iCalendar syntax"},
        {"empty UID", calendar("BEGIN:VEVENT\r\nUID:\r\n" + at9 + "END:VEVENT\r\n"),
         "Protocol: Event UID is required"},
        {"no DTSTART", calendar(event("SUMMARY:x\r\n")), "Protocol: Event DTSTART is required"},
        {"DTEND equal to DTSTART", calendar(event(at9 + "DTEND:20250301T090000Z\r\n")),
         "Protocol: DTEND must follow DTSTART"},
        {"DTEND and DURATION", calendar(event(at9 + "DTEND:20250301T100000Z\r\nDURATION:PT1H\r\n")),
         "Protocol: Use either DTEND or DURATION"},
        {"date and date-time", calendar(event(at9 + "DTEND;VALUE=DATE:20250302\r\n")),
         "Protocol: DTSTART and DTEND must use the same value type"},
        {"all-day without end", calendar(event("DTSTART;VALUE=DATE:20250301\r\n")),
         "2025-03-01T00:00:00Z 2025-03-02T00:00:00Z"},
        {"all-day with DTEND",
         calendar(event("DTSTART;VALUE=DATE:20250301\r\nDTEND;VALUE=DATE:20250303\r\n")),
         "2025-03-01T00:00:00Z 2025-03-03T00:00:00Z"},
        {"all-day with PT1H", calendar(event("DTSTART;VALUE=DATE:20250301\r\nDURATION:PT1H\r\n")),
         "Protocol: Invalid event duration"},
        {"all-day with P2D", calendar(event("DTSTART;VALUE=DATE:20250301\r\nDURATION:P2D\r\n")),
         "2025-03-01T00:00:00Z 2025-03-03T00:00:00Z"},
        {"RDATE period", calendar(event(at9 + "RDATE;VALUE=PERIOD:20250302T090000Z/PT1H\r\n")),
         "Protocol: Invalid iCalendar date or timestamp"},
        {"same UID twice", calendar(event(at9) + event(at9)),
         "Protocol: Duplicate event UID and recurrence ID"},
        {"same instant as RECURRENCE-ID in two zones",
         calendar(event(at9 + "RECURRENCE-ID:20250301T090000Z\r\n") +
                  event(at9 + "RECURRENCE-ID;TZID=Europe/Berlin:20250301T100000\r\n")),
         "Protocol: Duplicate event UID and recurrence ID"},
        {"same UID, two RECURRENCE-IDs",
         calendar(event(at9 + "RECURRENCE-ID:20250301T090000Z\r\n") +
                  event(at9 + "RECURRENCE-ID:20250302T090000Z\r\n")),
         "2025-03-01T09:00:00Z 2025-03-01T09:00:00Z | 2025-03-01T09:00:00Z 2025-03-01T09:00:00Z"},
        {"only a VTODO", calendar("BEGIN:VTODO\r\nUID:t\r\nEND:VTODO\r\n"),
         "Protocol: Calendar contains no events"},
        {"a VEVENT inside another component is not read",
         calendar("BEGIN:X-WRAP\r\n" + event(at9) + "END:X-WRAP\r\n"),
         "Protocol: Calendar contains no events"},
        {"a Z start wins over an unknown TZID, the recurrence zone does not",
         calendar(event("DTSTART;TZID=No/Such:20250301T090000Z\r\n")),
         "Protocol: Unsupported recurrence timezone"},
        {"all-day UNTIL as a date-time",
         calendar(
             event("DTSTART;VALUE=DATE:20250301\r\nRRULE:FREQ=DAILY;UNTIL=20250310T000000Z\r\n")),
         "Protocol: UNTIL must use the DTSTART value type"},
        {"floating start, UTC UNTIL",
         calendar(event("DTSTART:20250301T090000\r\nRRULE:FREQ=DAILY;UNTIL=20250310T090000Z\r\n")),
         "Protocol: UNTIL must use the DTSTART value type"},
        {"RRULE whose FREQ is no frequency", calendar(event(at9 + "RRULE:FREQ=NEVER\r\n")),
         "Protocol: Invalid recurrence rule: RRULE:FREQ=NEVER"},
        {"RRULE without FREQ", calendar(event(at9 + "RRULE:COUNT=2\r\n")),
         "Protocol: Invalid recurrence rule: RRULE:COUNT=2"},
        {"RRULE with a COUNT that is no number",
         calendar(event(at9 + "RRULE:FREQ=DAILY;COUNT=abc\r\n")),
         "Protocol: Invalid recurrence rule: RRULE:FREQ=DAILY;COUNT=abc"},
        {"UNTIL of a zoned start that is no date",
         calendar(event("DTSTART;TZID=Europe/Berlin:20250301T090000\r\n"
                        "RRULE:FREQ=DAILY;UNTIL=soon\r\n")),
         "Protocol: Invalid recurrence rule: RRULE:FREQ=DAILY;UNTIL=soon"},
        {"EXRULE is read by the same grammar", calendar(event(at9 + "EXRULE:FREQ=DAILY;X=1\r\n")),
         "Protocol: Invalid recurrence rule: EXRULE:FREQ=DAILY;X=1"},
        {"a long rule is quoted cut short",
         calendar(event(at9 + "RRULE:FREQ=DAILY;BYHOUR=" + std::string(300, '1') + "\r\n")),
         "Protocol: Invalid recurrence rule: RRULE:FREQ=DAILY;BYHOUR=" + std::string(176, '1') +
             "..."},
        {"the DST gap is read, not refused",
         calendar(event("DTSTART;TZID=Europe/Berlin:20250330T023000\r\n"
                        "DTEND;TZID=Europe/Berlin:20250330T040000\r\n")),
         "2025-03-30T01:30:00Z 2025-03-30T02:00:00Z"},
    };
    // In the last row 02:30 does not exist in Berlin on 30 March 2025. It is read with the offset
    // from before the change, +01:00, giving 01:30Z; the end at 04:00 has +02:00 and gives 02:00Z,
    // so the event lasts half an hour.
    for (const auto& c : cases)
        EXPECT_EQ(outcome(parse(c.text)), c.outcome) << c.why;
}

// Wrappers are added from level 3 on: nested_calendar(5) puts X-L3, X-L4 and X-L5 into the event.
// Fewer than three levels leave the event as it is.
std::string nested_calendar(int levels) {
    std::string inner = event("DTSTART:20250301T090000Z\r\n");
    // The VCALENDAR and the VEVENT are two levels; the rest wrap the event in an alarm chain.
    std::string open, close;
    for (int i = 3; i <= levels; ++i) {
        open += "BEGIN:X-L" + std::to_string(i) + "\r\n";
        // Each END goes in front of the earlier ones, so that the innermost wrapper closes first.
        close = "END:X-L" + std::to_string(i) + "\r\n" + close;
    }
    inner.insert(inner.find("END:VEVENT"), open + close);
    return calendar(inner);
}

// As in the content tests, each limit is met exactly and then passed by one, but here the reader's
// own wording is expected. Depth and number share one message.
TEST(IcalEventReader, Bounds) {
    EXPECT_TRUE(parse(nested_calendar(16)).has_value());
    EXPECT_EQ(describe(parse(nested_calendar(17)).error()),
              "Protocol: Calendar component limit exceeded");

    std::string many;
    // The calendar itself counts as a component, so 4095 events fill the limit of 4096 and the
    // next one breaks it. Each needs its own UID, or the duplicate check would refuse the calendar
    // first.
    for (int i = 1; i < 4096; ++i)
        many += event("DTSTART:20250301T090000Z\r\n", "u" + std::to_string(i));
    EXPECT_EQ(parse(calendar(many))->events.size(), 4095u);
    many += event("DTSTART:20250301T090000Z\r\n", "u4096");
    EXPECT_EQ(describe(parse(calendar(many)).error()),
              "Protocol: Calendar component limit exceeded");

    std::string big = calendar(event("DTSTART:20250301T090000Z\r\nX-PAD:\r\n"));
    // The padding goes right after the colon, into the value. Its length is worked out before the
    // insertion, from the text that is still short.
    big.insert(big.find("X-PAD:") + 6, std::string(content::kMaxTextBytes - big.size(), 'a'));
    ASSERT_EQ(big.size(), content::kMaxTextBytes);
    EXPECT_TRUE(parse(big).has_value());
    big.insert(big.find("X-PAD:") + 6, "a");
    // The refusal carries the limit, not the size of the text that broke it.
    EXPECT_EQ(describe(parse(big).error()), "TooLarge: 4194304");
}

// The recurrence text is a normal form with bare line feeds: a DTSTART with a TZID, a rule, and
// further dates in UTC. Each block shows what one kind of start turns into.
TEST(IcalEventReader, RecurrenceTextAndPresentation) {
    auto c = parse(
        calendar(event("DTSTART;TZID=Europe/Berlin:20250301T090000\r\nRRULE:FREQ=WEEKLY;COUNT=3\r\n"
                       "EXDATE;TZID=Europe/Berlin:20250308T090000\r\n")));
    ASSERT_TRUE(c.has_value());
    // The start keeps its local time and zone, but the EXDATE is converted: 09:00 in Berlin is
    // 08:00Z on 8 March, before summer time.
    EXPECT_EQ(c->events[0].recurrence_text,
              "DTSTART;TZID=Europe/Berlin:20250301T090000\nRRULE:FREQ=WEEKLY;COUNT=3\n"
              "EXDATE:20250308T080000Z\n");
    EXPECT_TRUE(c->events[0].series);
    // The prefix takes the form of the event's own start, zone included, and ends at the colon,
    // where the time of an occurrence can follow.
    EXPECT_EQ(c->events[0].recurrence_id_prefix, "RECURRENCE-ID;TZID=Europe/Berlin:");

    c = parse(calendar(event("DTSTART:20250301T090000Z\r\n")));
    // An event that does not repeat still gets a rule, with COUNT=1, so its text has the same
    // shape as that of a series. The flag below is what tells the two apart.
    EXPECT_EQ(c->events[0].recurrence_text,
              "DTSTART;TZID=UTC:20250301T090000\nRRULE:FREQ=DAILY;COUNT=1\n");
    EXPECT_FALSE(c->events[0].series);
    EXPECT_EQ(c->events[0].recurrence_id_prefix, "RECURRENCE-ID:");
    EXPECT_EQ(c->events[0].recurrence_id_format, "%Y%m%dT%H%M%SZ");

    c = parse(
        calendar(event("DTSTART;VALUE=DATE:20250301\r\nRRULE:FREQ=DAILY;UNTIL=20250310\r\n")));
    // Dates become midnight in UTC, and UNTIL is widened in the same way, from 20250310 to
    // 20250310T000000Z. The prefix still remembers that the start was a date.
    EXPECT_EQ(c->events[0].recurrence_text,
              "DTSTART;TZID=UTC:20250301T000000\nRRULE:FREQ=DAILY;UNTIL=20250310T000000Z\n");
    EXPECT_EQ(c->events[0].recurrence_id_prefix, "RECURRENCE-ID;VALUE=DATE:");

    c = parse(
        calendar(event("DTSTART:20250301T090000\r\nRRULE:FREQ=DAILY;UNTIL=20250310T090000\r\n")));
    // A floating start is placed in UTC, so its floating UNTIL gains a Z.
    EXPECT_EQ(c->events[0].recurrence_text,
              "DTSTART;TZID=UTC:20250301T090000\nRRULE:FREQ=DAILY;UNTIL=20250310T090000Z\n");

    c =
        parse(calendar(event("DTSTART:20250301T090000Z\r\nRECURRENCE-ID;TZID=Europe/Berlin:"
                             "20250301T100000\r\n")));
    // The line keeps the zone and the local time it was written with, even though the event starts
    // in UTC.
    EXPECT_EQ(c->events[0].recurrence_id_line, "RECURRENCE-ID;TZID=Europe/Berlin:20250301T100000");

    c = parse(calendar(event("DTSTART:20250301T090000Z\r\nRECURRENCE-ID;RANGE=THISANDFUTURE:"
                             "20250301T090000Z\r\n") +
                       event("DTSTART:20250301T090000Z\r\nEXRULE:FREQ=WEEKLY\r\n", "e-2")));
    // Neither RANGE nor EXRULE makes the reader fail; it reads the event and sets this flag. The
    // refusal comes later, in the comparison.
    EXPECT_TRUE(c->events[0].range_or_exrule);
    EXPECT_TRUE(c->events[1].range_or_exrule);
}

// A name the reader knows, Windows names included, wins over a definition in the calendar:
// Europe/Paris stays at +01:00 although its VTIMEZONE says UTC. For an unknown name the definition
// has to be plain UTC or a known European rule. Duplicates are refused even when no event uses
// them, but definitions without TZID do not count as such.
TEST(IcalEventReader, EmbeddedZoneDefinitions) {
    // Within this test the name hides the at() of the test support. The text starts with the colon
    // because it follows a TZID parameter.
    const std::string at = ":20250301T090000\r\n";
    const struct {
        const char* why;
        std::string text;
        std::string outcome;
    } cases[] = {
        {"a known zone needs no definition, whatever its rules",
         calendar(vtimezone("Europe/Paris", kUtcStandard) +
                  event("DTSTART;TZID=Europe/Paris" + at)),
         "2025-03-01T08:00:00Z 2025-03-01T08:00:00Z"},
        {"a Windows name is known",
         calendar(vtimezone("W. Europe Standard Time", kUtcStandard) +
                  event("DTSTART;TZID=W. Europe Standard Time" + at)),
         "2025-03-01T08:00:00Z 2025-03-01T08:00:00Z"},
        {"always-UTC definition",
         calendar(vtimezone("Custom/Zone", kUtcStandard) + event("DTSTART;TZID=Custom/Zone" + at)),
         "2025-03-01T09:00:00Z 2025-03-01T09:00:00Z"},
        {"two STANDARD parts are not UTC",
         calendar(vtimezone("Custom/Zone", kUtcStandard + kUtcStandard) +
                  event("DTSTART;TZID=Custom/Zone" + at)),
         "Protocol: Unsupported iCalendar timezone"},
        {"the Berlin rule",
         calendar(vtimezone("Custom/Zone", kBerlinRule) + event("DTSTART;TZID=Custom/Zone" + at)),
         "2025-03-01T08:00:00Z 2025-03-01T08:00:00Z"},
        {"the Berlin rule before 1996",
         calendar(vtimezone("Custom/Zone", kBerlinRule) +
                  event("DTSTART;TZID=Custom/Zone:19950301T090000\r\n")),
         "Unsupported: Embedded European timezone before 1996"},
        {"an EXDATE value before 1996",
         calendar(vtimezone("Custom/Zone", kBerlinRule) +
                  event("DTSTART;TZID=Custom/Zone:19970101T100000\r\n"
                        "EXDATE;TZID=Custom/Zone:19970101T100000,19950101T100000\r\n")),
         "Unsupported: Embedded European timezone before 1996"},
        {"a quoted TZID finds the entry",
         calendar(vtimezone("Custom/Zone", kBerlinRule) +
                  event("DTSTART;TZID=\"Custom/Zone\"" + at)),
         "2025-03-01T08:00:00Z 2025-03-01T08:00:00Z"},
        {"an escaped TZID text finds the unescaped parameter",
         calendar(vtimezone("Amsterdam\\, Berlin", kBerlinRule) +
                  event("DTSTART;TZID=\"Amsterdam, Berlin\"" + at)),
         "2025-03-01T08:00:00Z 2025-03-01T08:00:00Z"},
        {"duplicate unsupported definitions, unused",
         calendar(vtimezone("X", "") + vtimezone("X", "") + event("DTSTART:20250301T090000Z\r\n")),
         "Protocol: Duplicate embedded calendar timezone"},
        {"a VTIMEZONE without TZID is ignored",
         calendar("BEGIN:VTIMEZONE\r\nEND:VTIMEZONE\r\nBEGIN:VTIMEZONE\r\nEND:VTIMEZONE\r\n" +
                  event("DTSTART:20250301T090000Z\r\n")),
         "2025-03-01T09:00:00Z 2025-03-01T09:00:00Z"},
    };
    // The limit of 1996 holds for each value, not just for the start: the EXDATE row starts in
    // 1997 and is refused for the second date of its list, in 1995.
    for (const auto& c : cases)
        EXPECT_EQ(outcome(parse(c.text)), c.outcome) << c.why;

    // 1 March 1996 lies before the first changeover of the rule, on 31 March, and is accepted, so
    // the limit is the year and not the first DTSTART.
    auto c = parse(calendar(vtimezone("Custom/Zone", kBerlinRule) +
                            event("DTSTART;TZID=Custom/Zone:19960301T090000\r\n")));
    ASSERT_TRUE(c.has_value());
    // The event ends up with the name of the zone whose rule matched, not with the name used in
    // the calendar.
    EXPECT_EQ(c->events[0].tzid, "Europe/Berlin");
}

// The order of the properties is relied on below: index 0 is DTSTART and index 3 the RRULE.
content::Component observance(const std::string& name, const std::string& dtstart,
                              const std::string& from, const std::string& to,
                              const std::string& rrule) {
    content::Component c;
    c.name = name;
    c.properties = {{"DTSTART", {}, dtstart, 0},
                    {"TZOFFSETFROM", {}, from, 0},
                    {"TZOFFSETTO", {}, to, 0},
                    {"RRULE", {}, rrule, 0}};
    return c;
}

// The match is strict. Another first year, another hour, an UNTIL, a further BY part or a trailing
// semicolon each spoil it. INTERVAL=1 passes because it is the default and changes nothing, while
// INTERVAL=2 does not.
TEST(IcalZones, EuropeanRuleMatching) {
    using embedded_zones::kEuropeanRules;
    using embedded_zones::matches_european_rule;
    using embedded_zones::Observance;
    // The rows are written for the entry at index 0, with +01:00 in winter and +02:00 in summer,
    // so they depend on the order of that table.
    const auto& berlin = kEuropeanRules[0];
    const struct {
        content::Component c;
        // The part asked for is checked as well: the last row is a correct DAYLIGHT part and fails
        // because it is offered as STANDARD.
        Observance which;
        bool matches;
    } cases[] = {
        {observance("STANDARD", "19961027T030000", "+0200", "+0100",
                    "FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU"),
         Observance::Standard, true},
        {observance("STANDARD", "19971026T030000", "+0200", "+0100",
                    "FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU"),
         Observance::Standard, false},
        {observance("STANDARD", "19961027T030000", "+0200", "+0100",
                    "FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU;UNTIL=20300101T000000Z"),
         Observance::Standard, false},
        {observance("STANDARD", "19961027T030000", "+0200", "+0100",
                    "FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU;BYMONTHDAY=25"),
         Observance::Standard, false},
        {observance("STANDARD", "19961027T030000", "+0200", "+0100",
                    "FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU;"),
         Observance::Standard, false},
        {observance("STANDARD", "19961027T020000", "+0200", "+0100",
                    "FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU"),
         Observance::Standard, false},
        {observance("DAYLIGHT", "19960331T020000", "+0100", "+0200",
                    "FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU;INTERVAL=1"),
         Observance::Daylight, true},
        {observance("DAYLIGHT", "19960331T020000", "+0100", "+0200",
                    "FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU;INTERVAL=2"),
         Observance::Daylight, false},
        {observance("DAYLIGHT", "19960331T020000", "+0100", "+0200",
                    "FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU"),
         Observance::Standard, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(matches_european_rule(c.c, c.which, berlin), c.matches)
            << c.c.properties[0].value << " " << c.c.properties[3].value;
    // Starting from the row that matches, a second copy of its RRULE is enough to lose the match,
    // even though both copies say the same.
    auto twice = cases[0].c;
    twice.properties.push_back(twice.properties[3]);
    EXPECT_FALSE(matches_european_rule(twice, Observance::Standard, berlin));
}

// Three answers are possible. "reader: ..." means the whole calendar was refused, a bare refusal
// means that the event was read but its properties were not, and "ok" means both went well.
std::string mapped(const std::string& lines) {
    auto c = parse(calendar(event("DTSTART:20250301T090000Z\r\n" + lines)));
    if (!c)
        return "reader: " + describe(c.error());
    const auto& p = c->events[0].properties;
    // The events exist even when this holds an error, so start and end of such an event are still
    // there to use.
    if (!p)
        return describe(p.error());
    return "ok";
}

// Values are compared with their case, so chair, confirmed and transparent are refused in small
// letters. A space in an address passes. U+0085 is valid UTF-8 that gets through the reader and is
// stopped by the address check, unlike the byte 01, which the reader itself refuses.
TEST(IcalEventProperties, RefusalsAreKeptInTheEvent) {
    // Two of the texts are split in the middle because a b right after \x01 or \x85 would be taken
    // as another hex digit of the escape.
    const struct {
        std::string lines;
        std::string outcome;
    } cases[] = {
        {"ORGANIZER:urn:uuid:1234\r\n", "Unsupported: Calendar addresses other than mailto"},
        {"ORGANIZER:mailto:\r\n", "Protocol: Invalid calendar address"},
        // A control character is refused by the reader before any mapping.
        {"ATTENDEE:mailto:a\x01"
         "b@example.test\r\n",
         "reader: Protocol: Invalid iCalendar syntax"},
        {"ATTENDEE:mailto:a\xC2\x85"
         "b@example.test\r\n",
         "Protocol: Invalid calendar address"},
        {"ATTENDEE:mailto:with space@example.test\r\n", "ok"},
        {"ATTENDEE;ROLE=chair:mailto:a@example.test\r\n", "Unsupported: Calendar attendee role"},
        {"ATTENDEE;PARTSTAT=COMPLETED:mailto:a@example.test\r\n",
         "Unsupported: Calendar participation status"},
        {"ATTENDEE;RSVP=yes:mailto:a@example.test\r\n", "Protocol: Invalid calendar RSVP"},
        {"STATUS:confirmed\r\n", "Unsupported: Calendar event status"},
        {"TRANSP:transparent\r\n", "Unsupported: Calendar transparency"},
        // Recurrence dates are read by the reader itself first.
        {"RDATE:20250230T090000Z\r\n", "reader: Protocol: Invalid iCalendar timestamp"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(mapped(c.lines), c.outcome) << c.lines;
}

// Going through mapped() shows where an alarm fails: a bare refusal, as in the table below, means
// that the calendar itself was still read.
std::string alarm(const std::string& lines) {
    return mapped("BEGIN:VALARM\r\n" + lines + "END:VALARM\r\n");
}

// An accepted trigger is a time before the start in whole minutes: 90 seconds are refused, and so
// is a trigger in days. Zero passes with a minus sign, as -PT0H, but not as +PT0S.
TEST(IcalEventProperties, AlarmTriggers) {
    // The two overflow rows hit different limits. The first has the largest signed 64-bit number
    // as its seconds and fails as an event duration. The second, 9000000000000 minutes or
    // 540000000000000 seconds, gets past that check and fails at the narrower one for alarms.
    const struct {
        std::string lines;
        std::string outcome;
    } cases[] = {
        {"ACTION:DISPLAY\r\nTRIGGER:+PT0S\r\n", "Protocol: Event duration must be positive"},
        {"ACTION:DISPLAY\r\nTRIGGER:-P1D\r\n", "Unsupported: Calendar-day alarm trigger"},
        {"ACTION:DISPLAY\r\nTRIGGER:-PT90S\r\n", "Unsupported: Sub-minute calendar alarm"},
        {"ACTION:DISPLAY\r\nTRIGGER;RELATED=END:-PT5M\r\n",
         "Unsupported: Non-relative calendar alarm"},
        {"ACTION:DISPLAY\r\nTRIGGER;VALUE=DATE-TIME:20250301T090000Z\r\n",
         "Unsupported: Non-relative calendar alarm"},
        {"ACTION:AUDIO\r\nTRIGGER:-PT5M\r\n",
         "Unsupported: Non-display or repeating calendar alarm"},
        {"ACTION:DISPLAY\r\nTRIGGER:-PT5M\r\nREPEAT:2\r\n",
         "Unsupported: Non-display or repeating calendar alarm"},
        {"ACTION:DISPLAY\r\n", "Protocol: Missing alarm trigger"},
        {"ACTION:DISPLAY\r\nTRIGGER:\r\n", "Protocol: Invalid event duration"},
        {"ACTION:DISPLAY\r\nTRIGGER:-PT9223372036854775807S\r\n",
         "Protocol: Event duration overflow"},
        {"ACTION:DISPLAY\r\nTRIGGER:-PT9000000000000M\r\n", "Protocol: Alarm duration overflow"},
        {"ACTION:DISPLAY\r\nTRIGGER:-PT0H\r\n", "ok"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(alarm(c.lines), c.outcome) << c.lines;
}

TEST(IcalEventProperties, MeetingLinkAndLists) {
    // Meant for lines that map without error, since the result is taken out unchecked.
    const auto props = [](const std::string& lines) {
        auto c = parse(calendar(event("DTSTART:20250301T090000Z\r\n" + lines)));
        // The properties are returned by value, so they outlive the parsed calendar, which ends
        // with this call.
        return *c->events[0].properties;
    };
    // The room property decides the provider. With it the link carries the room; the same
    // CONFERENCE without it becomes Other with an empty room.
    auto p = props("CONFERENCE;VALUE=URI:https://x.test/c\r\nX-TARVEXO-MEET-ROOM:r1\r\n");
    EXPECT_EQ(p.meet, (model::MeetLink{model::MeetProvider::Tarvexo, "https://x.test/c", "r1"}));
    p = props("CONFERENCE;VALUE=URI:https://x.test/c\r\n");
    EXPECT_EQ(p.meet, (model::MeetLink{model::MeetProvider::Other, "https://x.test/c", {}}));
    // Without a CONFERENCE the URL is used, and it comes before the LOCATION.
    p = props("X-TARVEXO-MEET-ROOM:r1\r\nURL:https://x.test/u\r\nLOCATION:Zaal\r\n");
    EXPECT_EQ(p.meet, (model::MeetLink{model::MeetProvider::Tarvexo, "https://x.test/u", "r1"}));
    // LOCATION is the last resort and is taken as decoded text, so the escaped comma arrives as a
    // plain one.
    p = props("X-TARVEXO-MEET-ROOM:r1\r\nLOCATION:Zaal 1\\, boven\r\n");
    EXPECT_EQ(p.meet, (model::MeetLink{model::MeetProvider::Tarvexo, "Zaal 1, boven", "r1"}));
    // A room alone makes no link, as there is nothing to open. The same bare event shows the
    // defaults for a missing STATUS and TRANSP.
    p = props("X-TARVEXO-MEET-ROOM:r1\r\n");
    EXPECT_EQ(p.meet, std::nullopt);
    EXPECT_EQ(p.status, model::EventStatus::Confirmed);
    EXPECT_EQ(p.transparency, model::Transparency::Busy);

    // Dates from all RDATE lines go into one list, sorted and without repeats: three values are
    // written and two remain.
    p = props("RDATE:20250302T090000Z,20250301T090000Z\r\nRDATE:20250301T090000Z\r\n");
    ASSERT_TRUE(p.recurrence.has_value());
    EXPECT_EQ(p.recurrence->rdates,
              (std::vector<UtcTime>{at("2025-03-01T09:00:00Z"), at("2025-03-02T09:00:00Z")}));
    // An EXDATE is enough to give the event a recurrence, which then has no rule and no extra
    // dates.
    p = props("EXDATE:20250302T090000Z\r\n");
    ASSERT_TRUE(p.recurrence.has_value());
    EXPECT_EQ(p.recurrence->rrule, std::nullopt);
    EXPECT_TRUE(p.recurrence->rdates.empty());
    EXPECT_EQ(p.recurrence->exdates, std::vector<UtcTime>{at("2025-03-02T09:00:00Z")});

    // The first ORGANIZER counts. The second is not even looked at, since its address on its own
    // would be refused as not mailto. The scheme may be in capitals, and the address keeps its
    // case.
    p = props("ORGANIZER;CN=A:MAILTO:Anna@Example.test\r\nORGANIZER:urn:uuid:ignored\r\n");
    EXPECT_EQ(p.organizer, (model::Address{"A", "Anna@Example.test"}));
}

}  // namespace
}  // namespace quillmere::ical::transfer
