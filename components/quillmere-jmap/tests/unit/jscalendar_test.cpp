/*
 * Checks the conversion between iCalendar text and JSCalendar events in both directions. Small
 * builders wrap property lines into a VEVENT and a VCALENDAR, or an event into a Group, and
 * to_ical and expect_round_trip run the converter on them. The tests read iCalendar text and look
 * at the JSON members, write hand-made JSON and look for content lines, or expect a refusal. What
 * has no JSON member is expected to travel in the event's "iCalendar" member and to come back as
 * it was written. A round trip settles the zones first, converts there and back, and leaves the
 * verdict to the event comparison.
 */
#include "quillmere/jmap/jscalendar.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "fixture_files.hpp"
#include "quillmere/contracts/json/value.hpp"
#include "quillmere/ical/comparison.hpp"
#include "quillmere/ical/content.hpp"
#include "quillmere/ical/syntax.hpp"

namespace quillmere::jmap::jscalendar {
namespace {

using contracts::json::Layout;
using contracts::json::MemberOrder;
using contracts::json::parse_value;
using contracts::json::to_text;

// The body must be empty or end in CRLF, since END:VCALENDAR follows it directly. An empty body
// gives a calendar without an event, which the refusal test uses.
std::string calendar(const std::string& body) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\n" + body + "END:VCALENDAR\r\n";
}

// UID and DTSTAMP are already here, so a UID among the lines makes a second one. Two calls joined
// together give two events with the same UID.
std::string vevent(const std::string& lines) {
    return "BEGIN:VEVENT\r\nUID:u-1\r\nDTSTAMP:20250101T000000Z\r\n" + lines + "END:VEVENT\r\n";
}

// The converter writes a Group and not a bare event. The prodId set here is the one the tests
// expect back as the PRODID line.
Value group_of(const Value& event) {
    return Value{{"@type", "Group"},
                 {"prodId", "-//Quillmere//JMAP//EN"},
                 {"entries", Value::array({event})}};
}

// For events that must convert. A refusal fails the test but returns empty text, so the caller's
// searches fail as well instead of reading a missing value. Tests that expect a refusal call
// group_to_icalendar themselves.
std::string to_ical(const Value& event) {
    auto text = group_to_icalendar(group_of(event));
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
}

// Whether the text holds the line, once unfolded.
bool has_line(const std::string& text, const std::string& line) {
    // The line breaks on both sides make this a match of the whole line: "SUMMARY:a" is not found
    // in "SUMMARY:ab". For the same reason the very first line of a text is never found.
    return ical::content::unfold(text).find("\r\n" + line + "\r\n") != std::string::npos;
}

// The iCalendar text, through JSCalendar and back, carries the same events.
// Zones are settled first, as every caller does before converting.
void expect_round_trip(const std::string& source) {
    // A failed ASSERT leaves only this helper, not the test that called it, so a loop over several
    // sources goes on with the next one.
    auto settled = ical::protocol::check_syntax(source);
    ASSERT_TRUE(settled.has_value()) << source;
    auto event = icalendar_to_event(*settled);
    ASSERT_TRUE(event.has_value()) << source;
    const auto back = to_ical(*event);
    // The comparison gets the source as it was before the zones were settled. A missing value
    // means that the two could not be compared, false that they differ.
    auto same = ical::transfer::event_model_from_resource(source, back);
    ASSERT_TRUE(same.has_value()) << back;
    EXPECT_TRUE(*same) << "source:\n"
                       << source << "\nafter:\n"
                       << back << "\njson:\n"
                       << event->dump(2);
}

// Each source is read into JSON, compared with the listed members and then sent through the full
// round trip. The lengths are worked out from both ends: 10:00 in Berlin is 09:00 UTC and 06:00 in
// New York is 11:00 UTC, which gives PT2H. The end of an all-day event is exclusive, so the 3rd to
// the 6th is P3D.
TEST(JsCalendarTimes, MapsStartZoneAndDuration) {
    struct Case {
        const char* lines;
        const char* json;  // expected members (others may follow)
    };
    // In the case of the spring change, 01:00 in Berlin is 00:00 UTC and 04:00 is 02:00 UTC. The
    // clock shows three hours, but two have passed.
    const Case cases[] = {
        {"DTSTART;TZID=Europe/Berlin:20250303T100000\r\nDTEND;TZID=Europe/"
         "Berlin:20250303T113000\r\n",
         R"({"start":"2025-03-03T10:00:00","timeZone":"Europe/Berlin","duration":"PT1H30M"})"},
        {"DTSTART:20250303T100000Z\r\nDURATION:PT45M\r\n",
         R"({"start":"2025-03-03T10:00:00","timeZone":"Etc/UTC","duration":"PT45M"})"},
        // A TZID naming UTC stays a TZID; only a "Z" time comes back as one.
        {"DTSTART;TZID=Etc/UTC:20250303T100000\r\nDTEND;TZID=Etc/UTC:20250303T110000\r\n",
         R"({"timeZone":"Etc/UTC","duration":"PT1H"})"},
        {"DTSTART:20250303T100000\r\nDTEND:20250303T100001\r\n",
         R"({"start":"2025-03-03T10:00:00","duration":"PT1S"})"},
        {"DTSTART;VALUE=DATE:20250303\r\nDTEND;VALUE=DATE:20250306\r\n",
         R"({"start":"2025-03-03T00:00:00","showWithoutTime":true,"duration":"P3D"})"},
        // Across the spring change: the exact length, not the wall-clock one.
        {"DTSTART;TZID=Europe/Berlin:20250330T010000\r\nDTEND;TZID=Europe/"
         "Berlin:20250330T040000\r\n",
         R"({"start":"2025-03-30T01:00:00","duration":"PT2H"})"},
        {"DTSTART;TZID=Europe/Berlin:20250303T100000\r\nDTEND;TZID=America/"
         "New_York:20250303T060000\r\n",
         R"({"timeZone":"Europe/Berlin","endTimeZone":"America/New_York","duration":"PT2H"})"},
        {"DTSTART;TZID=Europe/Berlin:20250303T100000\r\nDURATION:+P1W\r\n",
         R"({"duration":"P1W"})"},
    };
    for (const auto& c : cases) {
        const auto source = calendar(vevent(c.lines));
        auto event = icalendar_to_event(source);
        ASSERT_TRUE(event.has_value()) << c.lines;
        const auto expected = *parse_value(c.json);
        // Goes over the expected members only, so a case can leave out what it is not about.
        for (const auto& [k, v] : expected.items())
            EXPECT_EQ((*event)[k], v) << c.lines << k;
        // A floating or all-day start must not gain a zone. Cases with a TZID in the source are
        // skipped here, since some of them, such as the P1W one, leave timeZone out of their
        // expectation without meaning that it is absent.
        if (!expected.contains("timeZone") && !expected.contains("endTimeZone") &&
            std::string(c.lines).find("TZID") == std::string::npos) {
            EXPECT_FALSE(event->contains("timeZone")) << c.lines;
        }
        expect_round_trip(source);
    }
}

// The other direction, from events that never were iCalendar text: no parameters or property order
// are recorded, so the writer has to choose the form itself.
TEST(JsCalendarTimes, WritesEventsMadeElsewhere) {
    struct Case {
        const char* json;
        const char* line1;
        const char* line2;
    };
    // The end is worked out in the end zone where there is one: 10:00 in Berlin plus two hours is
    // 12:00 there, so 11:00 in London. P1D counts calendar days and keeps 10:00 over the spring
    // change, although only 23 hours pass. Etc/UTC is written as a "Z" time instead of a TZID.
    const Case cases[] = {
        {R"({"start":"2025-03-03T10:00:00","timeZone":"Europe/Berlin","duration":"PT1H"})",
         "DTSTART;TZID=Europe/Berlin:20250303T100000", "DTEND;TZID=Europe/Berlin:20250303T110000"},
        {R"({"start":"2025-03-03T00:00:00","showWithoutTime":true,"duration":"P1D"})",
         "DTSTART;VALUE=DATE:20250303", "DTEND;VALUE=DATE:20250304"},
        {R"({"start":"2025-03-03T10:00:00","timeZone":"Etc/UTC","duration":"PT30M"})",
         "DTSTART:20250303T100000Z", "DTEND:20250303T103000Z"},
        {R"({"start":"2025-03-03T10:00:00","duration":"PT30M"})", "DTSTART:20250303T100000",
         "DTEND:20250303T103000"},
        // A nominal day over the spring change keeps the wall-clock hour.
        {R"({"start":"2025-03-29T10:00:00","timeZone":"Europe/Berlin","duration":"P1D"})",
         "DTSTART;TZID=Europe/Berlin:20250329T100000", "DTEND;TZID=Europe/Berlin:20250330T100000"},
        {R"({"start":"2025-03-03T10:00:00","timeZone":"Europe/Berlin","endTimeZone":"Europe/London","duration":"PT2H"})",
         "DTSTART;TZID=Europe/Berlin:20250303T100000", "DTEND;TZID=Europe/London:20250303T110000"},
        // A zone the database lacks cannot be measured: the length stays a duration.
        {R"({"start":"2025-03-03T10:00:00","timeZone":"Mars/Olympus","duration":"PT2H"})",
         "DTSTART;TZID=Mars/Olympus:20250303T100000", "DURATION:PT2H"},
    };
    for (const auto& c : cases) {
        auto event = *parse_value(c.json);
        event["@type"] = "Event";
        event["uid"] = "u-1";
        const auto text = to_ical(event);
        EXPECT_NE(text.find(std::string("\r\n") + c.line1 + "\r\n"), std::string::npos) << text;
        EXPECT_NE(text.find(std::string("\r\n") + c.line2 + "\r\n"), std::string::npos) << text;
        EXPECT_NE(text.find("\r\nPRODID:-//Quillmere//JMAP//EN\r\n"), std::string::npos);
        // The JSON has no time stamp, but a VEVENT needs one. Its value is the writer's own, so
        // only its presence is checked.
        EXPECT_NE(text.find("\r\nDTSTAMP:"), std::string::npos);
    }
}

// The keys of the overrides are the original start times on the clock of the series; a patch holds
// only what differs from the master.
TEST(JsCalendarSeries, OverridesBecomePatchesAndComeBack) {
    const auto source = quillmere::test_support::read_file(std::string(QUILLMERE_ICAL_FIXTURE_DIR) +
                                                           "/series-override-exdate.ics");
    auto event = icalendar_to_event(source);
    ASSERT_TRUE(event.has_value());
    const auto& overrides = (*event)["recurrenceOverrides"];
    ASSERT_EQ(overrides.size(), 3u) << event->dump(2);
    EXPECT_EQ(overrides["2025-03-17T10:00:00"], (Value{{"excluded", true}}));
    // An EXDATE that became an override must not be kept in the "iCalendar" member as well, or it
    // would have two sources when written.
    EXPECT_EQ(event->dump().find("EXDATE"), std::string::npos);
    const auto& later = overrides["2025-03-24T10:00:00"];
    // The key still says 10:00, the time the rule gives, while the patch moves the start to 11:00.
    EXPECT_EQ(later["start"], "2025-03-24T11:00:00");
    EXPECT_EQ(later["title"], "Weekoverleg (later)");
    EXPECT_FALSE(later.contains("timeZone"));  // same as the master's
    ASSERT_TRUE(overrides.contains("2025-04-07T10:00:00"));
    expect_round_trip(source);
}

// Every override is written from the master alone: a series of thousands of overrides converts
// in time linear in their number, both ways.
TEST(JsCalendarSeries, ThousandsOfOverrides) {
    constexpr int kOverrides = 4000;
    Value event{{"@type", "Event"},  {"uid", "many"},      {"start", "2025-01-01T09:00:00"},
                {"timeZone", "UTC"}, {"duration", "PT1H"}, {"title", "Daily"}};
    // The daily rule covers each of the dates below, so the overrides change occurrences of the
    // series and add none.
    event["recurrenceRules"] =
        Value::array({Value{{"@type", "RecurrenceRule"}, {"frequency", "daily"}}});
    Value overrides = Value::object();
    const auto day = std::chrono::sys_days(std::chrono::year(2025) / 1 / 1);
    for (int i = 0; i < kOverrides; ++i) {
        // The date goes through the calendar type because 4000 days span several years and a leap
        // day. The key takes 19 characters and its end mark, well within the buffer.
        const std::chrono::year_month_day ymd{day + std::chrono::days(i)};
        char key[32];
        std::snprintf(key, sizeof key, "%04d-%02u-%02uT09:00:00", static_cast<int>(ymd.year()),
                      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
        // Every third day from the first on is excluded, the others get a title of their own.
        overrides[key] =
            i % 3 == 0 ? Value{{"excluded", true}} : Value{{"title", "Day " + std::to_string(i)}};
    }
    event["recurrenceOverrides"] = overrides;
    const auto text = to_ical(event);
    std::size_t vevents = 0;
    for (auto at = text.find("BEGIN:VEVENT"); at != std::string::npos;
         at = text.find("BEGIN:VEVENT", at + 1))
        ++vevents;
    // An excluded day becomes an EXDATE and no VEVENT. Of the 4000 days, (4000 + 2) / 3 = 1334 are
    // excluded, which leaves 2666 occurrences and the master: 2667 in all.
    EXPECT_EQ(vevents, 1u + kOverrides - (kOverrides + 2) / 3);
    // Day 3998 is the last one with a title, as 3999 is divisible by three.
    EXPECT_TRUE(has_line(text, "SUMMARY:Day 3998"));
    auto back = icalendar_to_event(text);
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ((*back)["recurrenceOverrides"].size(), static_cast<std::size_t>(kOverrides));
    // The second of January is day 1, which has a title, and the fourth is day 3, which is
    // excluded.
    EXPECT_EQ((*back)["recurrenceOverrides"]["2025-01-02T09:00:00"]["title"], "Day 1");
    EXPECT_EQ((*back)["recurrenceOverrides"]["2025-01-04T09:00:00"], (Value{{"excluded", true}}));
}

// The three forms of an override: "excluded" becomes an EXDATE, an empty patch an RDATE, and a
// patch with members a VEVENT with its own RECURRENCE-ID. The rule stands among the recorded
// iCalendar properties here instead of in recurrenceRules; it must be written once, with the
// master.
TEST(JsCalendarSeries, ExcludedAndAddedOccurrencesOfAServerPatch) {
    auto event = *parse_value(R"({"@type":"Event","uid":"s-1","start":"2025-03-03T10:00:00",
        "timeZone":"Europe/Berlin","duration":"PT1H","iCalendar":{"properties":[
        ["RRULE",[],"FREQ=WEEKLY;COUNT=4"]]},"recurrenceOverrides":{
        "2025-03-10T10:00:00":{"excluded":true},"2025-03-05T09:00:00":{},
        "2025-03-17T10:00:00":{"title":"Moved","start":"2025-03-17T12:00:00"}}})");
    const auto text = to_ical(event);
    for (const char* line :
         {"EXDATE;TZID=Europe/Berlin:20250310T100000", "RDATE;TZID=Europe/Berlin:20250305T090000",
          "RECURRENCE-ID;TZID=Europe/Berlin:20250317T100000",
          "DTSTART;TZID=Europe/Berlin:20250317T120000", "SUMMARY:Moved"})
        EXPECT_NE(text.find(std::string("\r\n") + line + "\r\n"), std::string::npos)
            << line << text;
    // The instance of a patch does not repeat the series rule.
    EXPECT_EQ(text.find("RRULE"), text.rfind("RRULE"));
}

// A patch may name a single value by its path. The rest of the participant then still comes from
// the master, including the recorded X-NOTE, whereas a patch of the whole "locations" member
// replaces the place and its LANGUAGE with it.
TEST(JsCalendarSeries, PatchByPathKeepsTheMastersRecords) {
    const auto source = calendar(
        vevent("DTSTART;TZID=Europe/Berlin:20250303T100000\r\nRRULE:FREQ=WEEKLY;COUNT=4\r\n"
               "SUMMARY;LANGUAGE=nl:Overleg\r\nLOCATION;LANGUAGE=nl:Zaal 1\r\n"
               "ATTENDEE;X-NOTE=extern;PARTSTAT=ACCEPTED:mailto:piet@example.test\r\n"));
    auto event = icalendar_to_event(source);
    ASSERT_TRUE(event.has_value());
    // The converter makes up the participant's id, so it is read from the event to build the path.
    const auto id = (*event)["participants"].begin().key();
    (*event)["recurrenceOverrides"]["2025-03-10T10:00:00"] =
        Value{{"participants/" + id + "/participationStatus", "declined"},
              {"locations", Value{{"a1", Value{{"@type", "Location"}, {"name", "Zaal 2"}}}}}};
    const auto text = ical::content::unfold(to_ical(*event));
    // The text is split at the RECURRENCE-ID. This relies on the master being written first and on
    // the searched lines of the occurrence following its RECURRENCE-ID.
    const auto instance = text.find("RECURRENCE-ID;TZID=Europe/Berlin:20250310T100000");
    ASSERT_NE(instance, std::string::npos) << text;
    const auto master = text.substr(0, instance);
    const auto patched = text.substr(instance);
    // The patch must work on a copy: the master still says ACCEPTED.
    EXPECT_NE(master.find("\r\nATTENDEE;X-NOTE=extern;PARTSTAT=ACCEPTED:mailto:"),
              std::string::npos);
    // The patched participant keeps its other parameters; the replaced location has none.
    for (const char* line : {"ATTENDEE;X-NOTE=extern;PARTSTAT=DECLINED:mailto:piet@example.test",
                             "SUMMARY;LANGUAGE=nl:Overleg", "LOCATION:Zaal 2"})
        EXPECT_NE(patched.find(std::string("\r\n") + line + "\r\n"), std::string::npos)
            << line << "\n"
            << patched;
}

// An EXDATE or RDATE becomes an override only if it can be put on the clock of the series without
// loss. For example, 09:00 UTC is 10:00 in Berlin in March, so the key is 2025-03-10T10:00:00.
TEST(JsCalendarSeries, OccurrenceDatesMapOnlyWhenTheyFitTheMaster) {
    struct Case {
        const char* lines;
        const char* mapped_key;  // null: the property stays in the iCalendar member
    };
    // The RDATE case holds two dates on one line and looks for the second, so a reader that stops
    // at the first fails.
    const Case cases[] = {
        {"DTSTART;TZID=Europe/Berlin:20250303T100000\r\nEXDATE:20250310T090000Z\r\n",
         "2025-03-10T10:00:00"},
        {"DTSTART;TZID=Europe/Berlin:20250303T100000\r\nRDATE;TZID=Europe/Berlin:20250305T080000,"
         "20250306T080000\r\n",
         "2025-03-06T08:00:00"},
        {"DTSTART;VALUE=DATE:20250303\r\nEXDATE;VALUE=DATE:20250310\r\n", "2025-03-10T00:00:00"},
        // A floating series cannot place a UTC date; an unknown parameter would be lost.
        {"DTSTART:20250303T100000\r\nEXDATE:20250310T100000Z\r\n", nullptr},
        {"DTSTART:20250303T100000Z\r\nRDATE;X-NOTE=1:20250305T080000Z\r\n", nullptr},
        {"DTSTART;VALUE=DATE:20250303\r\nEXDATE:20250310T100000Z\r\n", nullptr},
    };
    for (const auto& c : cases) {
        const auto source = calendar(vevent(std::string(c.lines) + "RRULE:FREQ=DAILY;COUNT=9\r\n"));
        auto event = icalendar_to_event(source);
        ASSERT_TRUE(event.has_value()) << c.lines;
        // Either way the round trip below must hold: a date that stays unmapped is carried in the
        // "iCalendar" member and may not get lost.
        if (c.mapped_key) {
            EXPECT_TRUE((*event)["recurrenceOverrides"].contains(c.mapped_key)) << event->dump(2);
        } else {
            EXPECT_FALSE(event->contains("recurrenceOverrides")) << event->dump(2);
        }
        expect_round_trip(source);
    }
}

// An override starts at its recurrence id unless its patch moves it; the end keeps the
// series' length (or the patch's own).
TEST(JsCalendarSeries, OverrideStartsAtItsRecurrenceId) {
    struct Case {
        const char* name;
        const char* zone;  // JSON members of the series' start form
        const char* patch;
        std::vector<std::string> lines;  // of the occurrence, after its RECURRENCE-ID
    };
    // The series lasts 90 minutes from 10:00, so an occurrence ends at 11:30. Moved to 14:00 it
    // ends at 15:30, and with a length of its own of PT2H it ends at 12:00.
    const Case cases[] = {
        {"zoned",
         R"("timeZone":"Europe/Berlin")",
         R"({"title":"second"})",
         {"RECURRENCE-ID;TZID=Europe/Berlin:20240302T100000",
          "DTSTART;TZID=Europe/Berlin:20240302T100000", "DTEND;TZID=Europe/Berlin:20240302T113000",
          "SUMMARY:second"}},
        {"utc",
         R"("timeZone":"Etc/UTC")",
         R"({"title":"second"})",
         {"RECURRENCE-ID:20240302T100000Z", "DTSTART:20240302T100000Z", "DTEND:20240302T113000Z"}},
        {"floating",
         R"("x":0)",
         R"({"title":"second"})",
         {"RECURRENCE-ID:20240302T100000", "DTSTART:20240302T100000", "DTEND:20240302T113000"}},
        {"zoned, longer",
         R"("timeZone":"Europe/Berlin")",
         R"({"duration":"PT2H"})",
         {"DTSTART;TZID=Europe/Berlin:20240302T100000",
          "DTEND;TZID=Europe/Berlin:20240302T120000"}},
        {"zoned, moved",
         R"("timeZone":"Europe/Berlin")",
         R"({"start":"2024-03-02T14:00:00"})",
         {"RECURRENCE-ID;TZID=Europe/Berlin:20240302T100000",
          "DTSTART;TZID=Europe/Berlin:20240302T140000",
          "DTEND;TZID=Europe/Berlin:20240302T153000"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The zone member is pasted between two commas, so it cannot be empty. The floating case
        // therefore passes a filler member "x".
        auto event = *parse_value(std::string(R"({"@type":"Event","uid":"s-1",)") + c.zone +
                                  R"(,"start":"2024-03-01T10:00:00","duration":"PT1H30M",
            "title":"first","recurrenceRules":[{"@type":"RecurrenceRule","frequency":"daily",
            "count":5}],"recurrenceOverrides":{"2024-03-02T10:00:00":)" +
                                  c.patch + "}}");
        // Takes the filler of the floating case out again; for the other cases this does nothing.
        event.erase("x");
        const auto text = ical::content::unfold(to_ical(event));
        // Only the lines after the first RECURRENCE-ID are searched, so a DTSTART of the master
        // cannot stand in for that of the occurrence.
        const auto instance = text.find("\r\nRECURRENCE-ID");
        ASSERT_NE(instance, std::string::npos) << text;
        const auto occurrence = text.substr(instance);
        for (const auto& line : c.lines)
            EXPECT_NE(occurrence.find("\r\n" + line + "\r\n"), std::string::npos) << line << "\n"
                                                                                  << occurrence;
        // The master still starts the series.
        EXPECT_NE(text.substr(0, instance).find("20240301T100000"), std::string::npos) << text;
    }
}

// Checks the rule as JSON and then as text. UNTIL is in UTC in the text but on the clock of the
// series in JSON: 23:00 UTC on 31 December is midnight of 1 January 2026 in Berlin.
TEST(JsCalendarSeries, RulesComeBackAsWritten) {
    struct Case {
        const char* start;
        const char* rrule;
        const char* rule_json;
    };
    const Case cases[] = {
        {"DTSTART;TZID=Europe/Berlin:20250303T100000", "FREQ=WEEKLY;INTERVAL=1;BYDAY=MO,WE",
         R"({"@type":"RecurrenceRule","frequency":"weekly","interval":1,"byDay":[
             {"@type":"NDay","day":"mo"},{"@type":"NDay","day":"we"}]})"},
        {"DTSTART;TZID=Europe/Berlin:20250303T100000",
         "FREQ=MONTHLY;BYDAY=-1FR;UNTIL=20251231T230000Z;WKST=SU",
         R"({"@type":"RecurrenceRule","frequency":"monthly","firstDayOfWeek":"su",
             "until":"2026-01-01T00:00:00","byDay":[{"@type":"NDay","day":"fr","nthOfPeriod":-1}]})"},
        {"DTSTART;VALUE=DATE:20250303", "FREQ=YEARLY;BYMONTH=3;BYMONTHDAY=3;COUNT=5",
         R"({"@type":"RecurrenceRule","frequency":"yearly","byMonth":["3"],"byMonthDay":[3],
             "count":5})"},
    };
    for (const auto& c : cases) {
        const auto source =
            calendar(vevent(std::string(c.start) + "\r\nRRULE:" + c.rrule + "\r\n"));
        auto event = icalendar_to_event(source);
        ASSERT_TRUE(event.has_value()) << c.rrule;
        // Both sides are written with sorted members, so the order in the expected JSON does not
        // matter.
        EXPECT_EQ(to_text((*event)["recurrenceRules"], MemberOrder::Sorted),
                  to_text(Value::array({*parse_value(c.rule_json)}), MemberOrder::Sorted))
            << event->dump(2);
        // The rule must come back letter for letter, even with the INTERVAL=1 that says nothing
        // more than the default.
        const auto back = to_ical(*event);
        EXPECT_NE(back.find(std::string("\r\nRRULE:") + c.rrule + "\r\n"), std::string::npos)
            << back;
        expect_round_trip(source);
    }
    // A rule made elsewhere: defaults are not written, UNTIL of a zoned series is in UTC.
    auto event = *parse_value(R"({"@type":"Event","uid":"r","start":"2025-03-03T10:00:00",
        "timeZone":"Europe/Berlin","recurrenceRules":[{"@type":"RecurrenceRule",
        "frequency":"daily","interval":1,"firstDayOfWeek":"mo","until":"2025-03-10T10:00:00"}]})");
    // The interval of 1 and the week start on Monday are defaults and go unwritten when no source
    // text had them. 10:00 in Berlin on 10 March is 09:00 UTC.
    const auto text = to_ical(event);
    EXPECT_NE(text.find("\r\nRRULE:FREQ=DAILY;UNTIL=20250310T090000Z\r\n"), std::string::npos)
        << text;
}

// Runs the round trip over whole files. They hold zones that need settling first, folded lines and
// mixed line endings, which the short sources in the other tests do not have.
TEST(JsCalendarRoundTrip, EventsOfTheCalendarFixtures) {
    for (const char* name :
         {"alarms.ics", "attach-inline.ics", "attendees-rfc6868.ics", "dst-gap-berlin.ics",
          "dst-overlap-berlin.ics", "meeting-lines.ics", "series-override-exdate.ics",
          "fold-mid-utf8.ics", "fold-tab.ics", "mixed-line-endings.ics", "syntax-tzids.ics",
          "syntax-unchanged.ics", "tzid-quoted-windows.ics", "vtimezone-custom-utc.ics",
          "vtimezone-display-name.ics", "vtimezone-london-rule.ics"}) {
        // Adds the file name to failures inside the helper, which knows only the text.
        SCOPED_TRACE(name);
        expect_round_trip(quillmere::test_support::read_file(
            std::string(QUILLMERE_ICAL_FIXTURE_DIR) + "/" + name));
    }
}

// Three kinds of content without a place in the JSON members: a parameter of a mapped property, an
// unknown property and an unknown component.
TEST(JsCalendarRoundTrip, UnmappedContentTravelsUnchanged) {
    const auto source = calendar(
        vevent("DTSTART;TZID=Europe/Berlin:20250303T100000\r\nDURATION:PT1H\r\n"
               "SUMMARY;LANGUAGE=nl:Overleg\\, kort\r\nX-CUSTOM;X-P=\"a:b\";FLAG:raw\\;value\r\n"
               "BEGIN:X-THING\r\nX-IN:1\r\nEND:X-THING\r\n"));
    auto event = icalendar_to_event(source);
    ASSERT_TRUE(event.has_value());
    // A text value loses its escape in JSON and gains it again when written. The value of X-CUSTOM
    // is of no known type and keeps its backslash throughout. The quotes around a:b must stay too,
    // since a bare colon would end the parameters.
    EXPECT_EQ((*event)["title"], "Overleg, kort");
    EXPECT_EQ((*event)["iCalendar"]["convertedProperties"]["title"]["parameters"]["language"],
              "nl");
    const auto back = to_ical(*event);
    for (const char* line : {"SUMMARY;LANGUAGE=nl:Overleg\\, kort",
                             "X-CUSTOM;X-P=\"a:b\";FLAG:raw\\;value", "BEGIN:X-THING", "X-IN:1"})
        EXPECT_NE(back.find(std::string("\r\n") + line + "\r\n"), std::string::npos)
            << line << back;
    expect_round_trip(source);
}

// A parameter written twice comes back twice, on mapped and unmapped properties alike.
TEST(JsCalendarRoundTrip, RepeatedParametersAreKept) {
    const auto source = calendar(
        vevent("DTSTART;X-A=1;X-A=2;TZID=Europe/Berlin:20250303T100000\r\nDURATION:PT1H\r\n"
               "SUMMARY;X-A=1;X-A=2:Overleg\r\nX-CUSTOM;X-P=a;X-P=b;X-P:raw\r\n"
               "ATTENDEE;CN=Jo;X-A=1;X-A=2:mailto:jo@example.test\r\n"
               "LOCATION;X-A=x;X-A=y:Kamer 1\r\n"));
    auto event = icalendar_to_event(source);
    ASSERT_TRUE(event.has_value());
    const auto back = to_ical(*event);
    // The DTSTART line is expected with TZID in front, although the source has it last: the zone
    // is written from the member and the recorded parameters follow.
    for (const char* line :
         {"SUMMARY;X-A=1;X-A=2:Overleg", "X-CUSTOM;X-P=a;X-P=b;X-P:raw",
          "DTSTART;TZID=Europe/Berlin;X-A=1;X-A=2:20250303T100000", "LOCATION;X-A=x;X-A=y:Kamer 1"})
        EXPECT_TRUE(has_line(back, line)) << line << "\n" << back;
    const auto unfolded = ical::content::unfold(back);
    // Cuts out the ATTENDEE line alone. The search for its end starts two characters on, past the
    // line break that was found in front of it. Only the X-A pair is compared, so the place of CN
    // is left open.
    const auto attendee = unfolded.find("\r\nATTENDEE;");
    ASSERT_NE(attendee, std::string::npos) << back;
    EXPECT_NE(unfolded.substr(attendee, unfolded.find("\r\n", attendee + 2) - attendee)
                  .find(";X-A=1;X-A=2"),
              std::string::npos)
        << back;
    expect_round_trip(source);
}

// A value maps only when its member can say all of it. An unknown class, a status with an extra
// parameter and a priority of 12, above the highest of 9, give no member and stay as written. In
// both groups the same line must come back.
TEST(JsCalendarRoundTrip, EnumeratedProperties) {
    struct Case {
        const char* line;
        const char* member;
        Value expected;  // null: kept as written in the iCalendar member
    };
    const Case cases[] = {
        {"STATUS:TENTATIVE", "status", "tentative"},
        {"STATUS:CANCELLED", "status", "cancelled"},
        {"TRANSP:TRANSPARENT", "freeBusyStatus", "free"},
        {"CLASS:CONFIDENTIAL", "privacy", "secret"},
        {"PRIORITY:5", "priority", 5},
        {"CLASS:X-TEAM", "privacy", nullptr},
        {"STATUS;X-P=1:CONFIRMED", "status", nullptr},
        {"PRIORITY:12", "priority", nullptr},
    };
    for (const auto& c : cases) {
        const auto source =
            calendar(vevent(std::string("DTSTART:20250303T100000Z\r\n") + c.line + "\r\n"));
        auto event = icalendar_to_event(source);
        ASSERT_TRUE(event.has_value()) << c.line;
        if (c.expected.is_null()) {
            EXPECT_FALSE(event->contains(c.member)) << c.line;
        } else {
            EXPECT_EQ((*event)[c.member], c.expected) << c.line;
        }
        const auto back = to_ical(*event);
        EXPECT_NE(back.find(std::string("\r\n") + c.line + "\r\n"), std::string::npos) << back;
        expect_round_trip(source);
    }
    // In JSON an unknown status is refused: there is no STATUS value to write for it, and leaving
    // it out would lose it silently.
    auto bad = *parse_value(R"({"@type":"Event","uid":"u","start":"2025-03-03T10:00:00",
                               "status":"maybe"})");
    EXPECT_FALSE(group_to_icalendar(group_of(bad)).has_value());
}

// Read means that the text is no readable calendar, Convert that it was read but does not hold
// exactly one event that can be carried over whole.
TEST(JsCalendarRefusals, BadInputIsRefused) {
    struct Case {
        std::string text;
        Failure failure;
    };
    // Among the refused are an occurrence without its master, two masters with one UID, an all-day
    // start with a timed end, and an event with both DTEND and DURATION. The case with u-2 has two
    // UIDs, because vevent() already writes one.
    const Case cases[] = {
        {"not a calendar", Failure::Read},
        {calendar(""), Failure::Convert},
        {calendar(vevent("SUMMARY:no start\r\n")), Failure::Convert},
        {calendar(vevent("DTSTART:20250303T100000Z\r\n") + vevent("DTSTART:20250304T100000Z\r\n")),
         Failure::Convert},
        {calendar(vevent("RECURRENCE-ID:20250303T100000Z\r\nDTSTART:20250303T100000Z\r\n")),
         Failure::Convert},
        {calendar(vevent("DTSTART;VALUE=DATE:20250303\r\nDTEND:20250303T100000\r\n")),
         Failure::Convert},
        // What a copy could not carry as one event, and items beside the event that only
        // events would be converted of.
        {calendar("BEGIN:VEVENT\r\nDTSTAMP:20250101T000000Z\r\nDTSTART:20250303T100000Z\r\n"
                  "END:VEVENT\r\n"),
         Failure::Convert},
        {calendar(vevent("UID:u-2\r\nDTSTART:20250303T100000Z\r\n")), Failure::Convert},
        {calendar(vevent("DTSTART:20250303T100000Z\r\nDTSTART:20250303T110000Z\r\n")),
         Failure::Convert},
        {calendar(vevent("DTSTART:20250303T100000Z\r\nDTEND:20250303T110000Z\r\n"
                         "DTEND:20250303T120000Z\r\n")),
         Failure::Convert},
        {calendar(vevent("DTSTART:20250303T100000Z\r\nDTEND:20250303T110000Z\r\n"
                         "DURATION:PT1H\r\n")),
         Failure::Convert},
        {calendar(vevent("DTSTART:20250303T100000Z\r\n") +
                  "BEGIN:VTODO\r\nUID:t-1\r\nDTSTAMP:20250101T000000Z\r\nEND:VTODO\r\n"),
         Failure::Convert},
        {calendar(vevent("DTSTART:20250303T100000Z\r\nBEGIN:VJOURNAL\r\nUID:j\r\n"
                         "END:VJOURNAL\r\n")),
         Failure::Convert},
        {calendar(vevent("DTSTART:20250303T100000Z\r\nSUMMARY:a\x7F\r\n")), Failure::Read},
    };
    for (const auto& c : cases) {
        auto r = icalendar_to_event(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error(), c.failure) << c.text;
    }
    // From the JSON side: a start without a time, an object that is not an Event, an empty uid,
    // and an override key that is not a date and time.
    for (const char* json : {R"({"@type":"Event","uid":"u","start":"2025-03-03"})",
                             R"({"@type":"Task","uid":"u","start":"2025-03-03T10:00:00"})",
                             R"({"@type":"Event","uid":"","start":"2025-03-03T10:00:00"})",
                             R"({"@type":"Event","uid":"u","start":"2025-03-03T10:00:00",
                                 "recurrenceOverrides":{"bad":{"title":"x"}}})"}) {
        auto r = group_to_icalendar(group_of(*parse_value(json)));
        EXPECT_FALSE(r.has_value()) << json;
    }
    // Texts that would write other content lines than the event holds.
    for (const char* members :
         {R"("links":{"l":{"href":"https://x.test/\r\nATTENDEE:mailto:evil@example.test"}})",
          R"("virtualLocations":{"v":{"uri":"https://x.test/\nEND:VEVENT"}})",
          R"("replyTo":{"imip":"mailto:a@example.test\r\nX-EVIL:1"})",
          R"("title":"t","iCalendar":{"convertedProperties":{"title":{"parameters":
              {"x-p":"a:b"}}}})",
          R"("iCalendar":{"properties":[["X-A",[],"v\r\nBEGIN:VALARM"]]})",
          R"("iCalendar":{"properties":[["X-A",[["X;Y","1"]],"v"]]})",
          R"("iCalendar":{"properties":[["X-A:B",[],"v"]]})"}) {
        // URIs, names and recorded parameters have no escape for a line break or a separator, so
        // the whole event is refused. The parameter a:b is one of these: written without quotes,
        // its colon would start the value early.
        auto event = *parse_value(std::string(R"({"@type":"Event","uid":"u","start":)") +
                                  R"("2025-03-03T10:00:00",)" + members + "}");
        EXPECT_FALSE(group_to_icalendar(group_of(event)).has_value()) << members;
    }
    // A line break in a text value is an escape, not a new line.
    auto titled = *parse_value(R"({"@type":"Event","uid":"u","start":"2025-03-03T10:00:00",
                                   "title":"a\r\nX-EVIL:1"})");
    // The CRLF becomes a single "\n" of two characters inside the value, so the rest stays part of
    // the SUMMARY.
    const auto titled_text = to_ical(titled);
    EXPECT_TRUE(has_line(titled_text, "SUMMARY:a\\nX-EVIL:1")) << titled_text;
    // Control characters but tab are refused wherever they would be written, never passed on
    // nor dropped.
    for (const char* members :
         {R"("title":"a\u0000b")", R"("title":"a\u001b[31mb")", R"("description":"a\u007fb")",
          R"("title":"a\u000bb")", R"("description":"line1\rEMAIL:evil@x.test")",
          R"("description":"a\r\r\nb")", R"("locations":{"l":{"name":"a\u0000"}})",
          R"("participants":{"p":{"name":"a\u0007","sendTo":{"imip":"mailto:a@x.test"}}})",
          R"("iCalendar":{"properties":[["X-A",[],"a\u0000b"]]})",
          R"("iCalendar":{"properties":[["X-A",[["X-P","a\u001fb"]],"v"]]})",
          R"("title":"t","iCalendar":{"convertedProperties":{"title":{"parameters":
              {"x-p":"a\rb"}}}})"}) {
        // A carriage return counts as part of a line break only directly before a line feed. On
        // its own, or doubled as in "a\r\r\nb", it is a control character like the others here.
        auto event = *parse_value(std::string(R"({"@type":"Event","uid":"u","start":)") +
                                  R"("2025-03-03T10:00:00",)" + members + "}");
        EXPECT_FALSE(group_to_icalendar(group_of(event)).has_value()) << members;
    }
    auto tabbed = *parse_value(R"({"@type":"Event","uid":"u","start":"2025-03-03T10:00:00",
                                   "title":"a\tb"})");
    EXPECT_TRUE(has_line(to_ical(tabbed), "SUMMARY:a\tb"));
    // A group must say that it is one and its entries must be objects, but an empty list of
    // entries is accepted.
    EXPECT_FALSE(read_group(R"({"@type":"Event","entries":[]})").has_value());
    EXPECT_FALSE(read_group(R"({"@type":"Group","entries":[1]})").has_value());
    EXPECT_TRUE(read_group(R"({"@type":"Group","entries":[]})").has_value());
}

// Members in sorted order make two objects comparable as text, and a failure then prints both in
// full.
std::string sorted(const Value& v) {
    return to_text(v, MemberOrder::Sorted);
}

// The one member value of a map member (participants, alerts, ...) that holds one entry.
Value only_entry(const Value& event, const char* name) {
    // With the member missing, this falls back to an empty object. The size check then fails, and
    // a null value is returned instead of reading the first entry of an empty map.
    const auto& map = event.value(name, Value::object());
    EXPECT_EQ(map.size(), 1u) << name << event.dump(2);
    return map.empty() ? Value() : map.begin().value();
}

// Compares the whole participant, so a member too many fails as well as one too few. The written
// line must then equal the source, with its parameters in their original order.
TEST(JsCalendarParticipants, AttendeeParametersBecomeMembers) {
    struct Case {
        const char* line;
        const char* participant;  // the whole participant
    };
    // In a quoted parameter ^' stands for a double quote. A chair or optional attendee is still an
    // attendee, while NON-PARTICIPANT gives only "informational". The address keeps its spelling,
    // MAILTO included, in sendTo, and an EMAIL parameter takes precedence over it for "email".
    const Case cases[] = {
        {"ATTENDEE;CN=\"Piet ^'de Baas^'\";ROLE=CHAIR;PARTSTAT=ACCEPTED;RSVP=TRUE:mailto:piet@"
         "example.test",
         R"({"@type":"Participant","name":"Piet \"de Baas\"","roles":{"attendee":true,
             "chair":true},"participationStatus":"accepted","expectReply":true,
             "email":"piet@example.test","sendTo":{"imip":"mailto:piet@example.test"}})"},
        // No CN, no ROLE: a required attendee without a name.
        {"ATTENDEE:mailto:zonder@example.test",
         R"({"@type":"Participant","roles":{"attendee":true},"email":"zonder@example.test",
             "sendTo":{"imip":"mailto:zonder@example.test"}})"},
        {"ATTENDEE;RSVP=FALSE;ROLE=OPT-PARTICIPANT;PARTSTAT=DECLINED:MAILTO:Jan@Example.test",
         R"({"@type":"Participant","roles":{"attendee":true,"optional":true},
             "participationStatus":"declined","expectReply":false,"email":"Jan@Example.test",
             "sendTo":{"imip":"MAILTO:Jan@Example.test"}})"},
        {"ATTENDEE;CUTYPE=ROOM;ROLE=NON-PARTICIPANT;CN=\"Zaal 2, boven\":mailto:zaal@example.test",
         R"({"@type":"Participant","kind":"location","roles":{"informational":true},
             "name":"Zaal 2, boven","email":"zaal@example.test",
             "sendTo":{"imip":"mailto:zaal@example.test"}})"},
        // Parameters the members do not cover stay recorded; an unknown status is no member.
        {"ATTENDEE;EMAIL=kees@elders.test;DELEGATED-FROM=\"mailto:a@example.test\";"
         "PARTSTAT=X-MAYBE;X-NOTE=extern:mailto:kees@example.test",
         R"({"@type":"Participant","roles":{"attendee":true},"email":"kees@elders.test",
             "sendTo":{"imip":"mailto:kees@example.test"}})"},
    };
    for (const auto& c : cases) {
        const auto source =
            calendar(vevent(std::string("DTSTART:20250303T100000Z\r\n") + c.line + "\r\n"));
        auto event = icalendar_to_event(source);
        ASSERT_TRUE(event.has_value()) << c.line;
        EXPECT_EQ(sorted(only_entry(*event, "participants")), sorted(*parse_value(c.participant)))
            << c.line;
        // There is no ORGANIZER in these sources, so no reply address may be made up from an
        // attendee.
        EXPECT_FALSE(event->contains("replyTo"));
        const auto back = to_ical(*event);
        EXPECT_TRUE(has_line(back, c.line)) << back;
        // The unknown status is checked by its written line alone and not by the event comparison.
        if (std::string(c.line).find("X-MAYBE") == std::string::npos)
            expect_round_trip(source);
    }
}

// An ORGANIZER and an ATTENDEE with the same address become one participant if their names agree.
// Even then both lines must come back as they were, so the parameters of each are kept apart.
TEST(JsCalendarParticipants, OrganizerIsTheOwner) {
    struct Case {
        const char* lines;
        std::size_t participants;
        const char* owner;  // the owner participant
    };
    const Case cases[] = {
        {"ORGANIZER;CN=Anna:mailto:anna@example.test\r\nATTENDEE:mailto:b@example.test\r\n", 2,
         R"({"@type":"Participant","name":"Anna","roles":{"owner":true},
             "email":"anna@example.test","sendTo":{"imip":"mailto:anna@example.test"}})"},
        // The organizer who attends is one participant with both roles.
        {"ORGANIZER;CN=Anna:mailto:anna@example.test\r\n"
         "ATTENDEE;CN=Anna;PARTSTAT=ACCEPTED:mailto:anna@example.test\r\n",
         1,
         R"({"@type":"Participant","name":"Anna","roles":{"owner":true,"attendee":true},
             "participationStatus":"accepted","email":"anna@example.test",
             "sendTo":{"imip":"mailto:anna@example.test"}})"},
        // Different names: two participants, so that neither name is lost.
        {"ORGANIZER;CN=Anna:mailto:anna@example.test\r\n"
         "ATTENDEE;CN=A. de Vries:mailto:anna@example.test\r\n",
         2,
         R"({"@type":"Participant","name":"Anna","roles":{"owner":true},
             "email":"anna@example.test","sendTo":{"imip":"mailto:anna@example.test"}})"},
    };
    for (const auto& c : cases) {
        const auto source = calendar(vevent(std::string("DTSTART:20250303T100000Z\r\n") + c.lines));
        auto event = icalendar_to_event(source);
        ASSERT_TRUE(event.has_value()) << c.lines;
        EXPECT_EQ((*event)["replyTo"], (Value{{"imip", "mailto:anna@example.test"}}));
        const auto& all = (*event)["participants"];
        EXPECT_EQ(all.size(), c.participants) << event->dump(2);
        std::size_t owners = 0;
        for (const auto& [id, p] : all.items()) {
            // The ids are made by the converter; only their length of 32 characters is fixed here.
            EXPECT_EQ(id.size(), 32u);
            if (p["roles"].contains("owner")) {
                ++owners;
                EXPECT_EQ(sorted(p), sorted(*parse_value(c.owner))) << c.lines;
            }
        }
        EXPECT_EQ(owners, 1u);
        const auto back = to_ical(*event);
        // Walks over the CRLF-ended lines of the case: "from" is the start of a line and "at" its
        // end. "from" must move past the break before the next search, which starts there.
        std::size_t from = 0;
        for (auto at = std::string_view(c.lines).find("\r\n"); at != std::string_view::npos;
             from = at + 2, at = std::string_view(c.lines).find("\r\n", from))
            EXPECT_TRUE(has_line(back, std::string(c.lines + from, at - from))) << back;
        // First and last place are the same, so the merged participant does not bring a second
        // ORGANIZER.
        EXPECT_EQ(back.find("ORGANIZER"), back.rfind("ORGANIZER"));
        expect_round_trip(source);
    }
}

// The recorded parameters keep the layout of a line, while the values come from the members as
// they are now. A changed name or status is replaced in its old place, and X-O and X-A stay where
// they were.
TEST(JsCalendarParticipants, MembersWinOverRecordedParameters) {
    const auto source = calendar(vevent(
        "DTSTART:20250303T100000Z\r\nORGANIZER;CN=Anna;X-O=1:mailto:anna@example.test\r\n"
        "ATTENDEE;X-A=2;PARTSTAT=NEEDS-ACTION;CN=Piet;RSVP=TRUE:mailto:piet@example.test\r\n"));
    auto event = icalendar_to_event(source);
    ASSERT_TRUE(event.has_value());
    for (auto& [id, p] : (*event)["participants"].items()) {
        if (p["roles"].contains("owner")) {
            p["name"] = "Anna de Vries";
        } else {
            p["participationStatus"] = "accepted";
            // A member that was removed must take its parameter along: RSVP=TRUE is still in the
            // record but may not be written again.
            p.erase("expectReply");
            // The address in sendTo stays, so the new e-mail address can only be told by an EMAIL
            // parameter. The source had none, and it goes at the end.
            p["email"] = "piet@elders.test";
        }
    }
    const auto back = to_ical(*event);
    EXPECT_TRUE(has_line(back, "ORGANIZER;CN=Anna de Vries;X-O=1:mailto:anna@example.test"))
        << back;
    EXPECT_TRUE(has_line(back,
                         "ATTENDEE;X-A=2;PARTSTAT=ACCEPTED;CN=Piet;EMAIL=piet@elders.test:mailto:"
                         "piet@example.test"))
        << back;
}

TEST(JsCalendarParticipants, ParticipantsMadeElsewhere) {
    struct Case {
        const char* json;  // the event's participants and replyTo
        std::vector<std::string> lines;
    };
    // The semicolon in the first name would end the parameter, so the name is quoted. A
    // participant who is only the owner gives no ATTENDEE line. In the second case the chair has
    // no sendTo, and the mailto address is made from "email".
    const Case cases[] = {
        {R"({"replyTo":{"imip":"mailto:org@example.test"},"participants":{
             "o":{"@type":"Participant","name":"Org; Baas","roles":{"owner":true},
                  "sendTo":{"imip":"mailto:org@example.test"}},
             "p":{"@type":"Participant","name":"Ann","roles":{"attendee":true,"optional":true},
                  "participationStatus":"tentative","expectReply":true,"kind":"individual",
                  "sendTo":{"imip":"mailto:ann@example.test"}}}})",
         {"ORGANIZER;CN=\"Org; Baas\":mailto:org@example.test",
          "ATTENDEE;CN=Ann;PARTSTAT=TENTATIVE;RSVP=TRUE;CUTYPE=INDIVIDUAL;ROLE=OPT-PARTICIPANT:"
          "mailto:ann@example.test"}},
        // Only an e-mail address; a chair; the organizer without a participant of its own.
        {R"({"replyTo":{"imip":"mailto:org@example.test"},"participants":{
             "c":{"@type":"Participant","email":"chair@example.test","roles":{"chair":true}}}})",
         {"ORGANIZER:mailto:org@example.test", "ATTENDEE;ROLE=CHAIR:mailto:chair@example.test"}},
    };
    for (const auto& c : cases) {
        auto event = *parse_value(c.json);
        event["@type"] = "Event";
        event["uid"] = "u-1";
        event["start"] = "2025-03-03T10:00:00";
        const auto text = to_ical(event);
        for (const auto& line : c.lines)
            EXPECT_TRUE(has_line(text, line)) << line << "\n" << text;
        // Reading the text back counts two participants in both cases. In the second, the
        // organizer was only a reply address and becomes a participant on the way.
        auto again = icalendar_to_event(text);
        ASSERT_TRUE(again.has_value()) << text;
        // Read again, each of the lines is one participant (the organizer gains one).
        EXPECT_EQ((*again)["participants"].size(), c.lines.size());
    }
    // These have no iCalendar form: a participant without an address, a reply address that is not
    // for mail, and a participant that is no object.
    for (const char* json :
         {R"({"participants":{"x":{"@type":"Participant","name":"No address"}}})",
          R"({"replyTo":{"web":"https://example.test/"}})",
          R"({"participants":{"x":"mailto:a@example.test"}})"}) {
        auto event = *parse_value(json);
        event["@type"] = "Event";
        event["uid"] = "u-1";
        event["start"] = "2025-03-03T10:00:00";
        EXPECT_FALSE(group_to_icalendar(group_of(event)).has_value()) << json;
    }
}

// An alarm becomes an alert only when both its action and its trigger can be expressed; if not,
// the whole VALARM stays as a recorded component. Its lines must come back in either case.
TEST(JsCalendarAlerts, AlarmsBecomeAlerts) {
    struct Case {
        const char* alarm;      // the VALARM's lines
        const char* alert;      // the alert less its "iCalendar" record; null: not mapped
        bool compares = false;  // the event comparison takes the alarm
    };
    // The members follow the spelling of the source, so that it can be written again: the plus
    // sign of +PT10M stays, and relativeTo appears only where RELATED was given. The last trigger
    // is a date and time without VALUE=DATE-TIME, so it is not read as one.
    const Case cases[] = {
        {"ACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nDESCRIPTION:Kwartier\r\n",
         R"({"@type":"Alert","action":"display",
             "trigger":{"@type":"OffsetTrigger","offset":"-PT15M"}})",
         true},
        {"ACTION:DISPLAY\r\nTRIGGER;RELATED=START:+PT10M\r\n",
         R"({"@type":"Alert","action":"display",
             "trigger":{"@type":"OffsetTrigger","offset":"+PT10M","relativeTo":"start"}})",
         true},
        {"ACTION:DISPLAY\r\nTRIGGER;RELATED=END:PT5M\r\nX-SNOOZE:1\r\n",
         R"({"@type":"Alert","action":"display",
             "trigger":{"@type":"OffsetTrigger","offset":"PT5M","relativeTo":"end"}})"},
        {"TRIGGER;VALUE=DATE-TIME:20250303T083000Z\r\nACTION:DISPLAY\r\nDESCRIPTION:Nu\r\n",
         R"({"@type":"Alert","action":"display",
             "trigger":{"@type":"AbsoluteTrigger","when":"2025-03-03T08:30:00Z"}})"},
        {"ACTION:EMAIL\r\nTRIGGER:-P1D\r\nSUMMARY:Morgen\r\nDESCRIPTION:Overleg "
         "morgen\r\nATTENDEE:mailto:a@example.test\r\n",
         R"({"@type":"Alert","action":"email",
             "trigger":{"@type":"OffsetTrigger","offset":"-P1D"}})"},
        // Kept as written: an action the alerts lack, a trigger they cannot read.
        {"ACTION:AUDIO\r\nTRIGGER:-PT5M\r\n", nullptr},
        {"ACTION:DISPLAY\r\nTRIGGER:-PT5Q\r\n", nullptr},
        {"ACTION:DISPLAY\r\nTRIGGER;RELATED=MIDDLE:PT5M\r\n", nullptr},
        {"ACTION:DISPLAY\r\nTRIGGER:20250303T083000Z\r\n", nullptr},
    };
    for (const auto& c : cases) {
        const auto source =
            calendar(vevent("DTSTART:20250303T100000Z\r\nDURATION:PT1H\r\n"
                            "BEGIN:VALARM\r\n" +
                            std::string(c.alarm) + "END:VALARM\r\n"));
        auto event = icalendar_to_event(source);
        ASSERT_TRUE(event.has_value()) << c.alarm;
        if (c.alert) {
            auto alert = only_entry(*event, "alerts");
            // The record holds what the alert members do not cover. It is taken off here, and
            // checked by the lines below.
            alert.erase("iCalendar");
            EXPECT_EQ(sorted(alert), sorted(*parse_value(c.alert))) << c.alarm;
            // A mapped alarm may not be kept as a component too, or it would be written twice.
            EXPECT_FALSE((*event)["iCalendar"].contains("components")) << event->dump(2);
        } else {
            EXPECT_FALSE(event->contains("alerts")) << event->dump(2);
        }
        const auto back = to_ical(*event);
        std::string_view lines = c.alarm;
        // Takes one line at a time off the front of the view until no line break is left.
        for (auto at = lines.find("\r\n"); at != lines.npos; at = lines.find("\r\n")) {
            EXPECT_TRUE(has_line(back, std::string(lines.substr(0, at)))) << back;
            lines.remove_prefix(at + 2);
        }
        if (c.compares)
            expect_round_trip(source);
    }
}

TEST(JsCalendarAlerts, ManyAlarmsKeepTheirOrder) {
    // Past nine entries the keys must still sort in document order.
    std::string alarms;
    // The minutes run 7, 1, 8, 2 and so on up to 6, each of 1 to 12 once, so sorting by time would
    // show as a change of order. Keys numbered as plain text would fail from the tenth on, as "10"
    // sorts before "2".
    for (int i = 1; i <= 12; ++i)
        alarms += "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT" + std::to_string(i * 7 % 13) +
                  "M\r\nEND:VALARM\r\n";
    const auto source = calendar(vevent("DTSTART:20250303T100000Z\r\n" + alarms));
    auto event = icalendar_to_event(source);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ((*event)["alerts"].size(), 12u);
    expect_round_trip(source);
}

TEST(JsCalendarAlerts, AlertsMadeElsewhere) {
    struct Case {
        const char* alert;
        const char* trigger_line;  // null: refused
        // An alert without an action is a display alarm, so most of the cases need not say it.
        const char* action_line = "ACTION:DISPLAY";
    };
    // An offset from the start is the default of a trigger, so "relativeTo":"start" gives a plain
    // TRIGGER line when nothing was recorded. An offset that is no duration, an unknown trigger
    // type and an unknown action are refused.
    const Case cases[] = {
        {R"({"@type":"Alert","trigger":{"@type":"OffsetTrigger","offset":"-PT1H",
             "relativeTo":"end"}})",
         "TRIGGER;RELATED=END:-PT1H"},
        {R"({"@type":"Alert","action":"email","trigger":{"@type":"OffsetTrigger",
             "offset":"PT0S","relativeTo":"start"}})",
         "TRIGGER:PT0S", "ACTION:EMAIL"},
        {R"({"@type":"Alert","trigger":{"@type":"AbsoluteTrigger","when":"2025-03-03T08:00:00Z"}})",
         "TRIGGER;VALUE=DATE-TIME:20250303T080000Z"},
        {R"({"@type":"Alert","trigger":{"@type":"OffsetTrigger","offset":"15 minutes"}})", nullptr},
        {R"({"@type":"Alert","trigger":{"@type":"UnknownTrigger"}})", nullptr},
        {R"({"@type":"Alert","action":"sms","trigger":{"@type":"OffsetTrigger",
             "offset":"-PT1H"}})",
         nullptr},
    };
    for (const auto& c : cases) {
        auto event = *parse_value(R"({"@type":"Event","uid":"u-1","start":"2025-03-03T10:00:00",
                                      "timeZone":"Europe/Berlin"})");
        event["alerts"]["k"] = *parse_value(c.alert);
        auto text = group_to_icalendar(group_of(event));
        if (!c.trigger_line) {
            EXPECT_FALSE(text.has_value()) << c.alert;
            continue;
        }
        ASSERT_TRUE(text.has_value()) << c.alert;
        EXPECT_TRUE(has_line(*text, c.trigger_line)) << *text;
        EXPECT_TRUE(has_line(*text, c.action_line)) << *text;
    }
    // Several alerts come back in the order of their keys, as the reminders were.
    const auto source =
        quillmere::test_support::read_file(std::string(QUILLMERE_ICAL_FIXTURE_DIR) + "/alarms.ics");
    auto event = icalendar_to_event(source);
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ((*event)["alerts"].size(), 4u);
    std::vector<std::string> keys;
    for (const auto& [k, v] : (*event)["alerts"].items())
        keys.push_back(k);
    // Puts the same alerts into a new object from last to first, as a server that does not keep
    // the order might return them.
    Value reversed = Value::object();
    for (auto k = keys.rbegin(); k != keys.rend(); ++k)
        reversed[*k] = (*event)["alerts"][*k];
    // Makes sure that the object keeps the order of insertion. If it sorted its keys, the reversal
    // would be undone here and the comparison below would prove nothing.
    ASSERT_EQ(reversed.begin().key(), keys.back());
    (*event)["alerts"] = reversed;
    auto same = ical::transfer::event_model_from_resource(source, to_ical(*event));
    ASSERT_TRUE(same.has_value());
    EXPECT_TRUE(*same);
}

// Checks the member built from the lines, then that each line comes back, and in the same order
// where the order counts.
TEST(JsCalendarPlaces, LocationsLinksAndKeywords) {
    struct Case {
        const char* lines;
        const char* member;
        const char* expected;  // the member's value; null: nothing mapped
        bool compares = true;
    };
    // ATTACH and URL share one member and one numbering, and "rel" tells them apart. FILENAME has
    // no member but must return on its line. Keywords are a set, so the second "Werk" disappears
    // there, and "a\,b" is one keyword with a comma. The empty name in "Werk,,Leeg" cannot be a
    // keyword, so that line is not mapped at all.
    const Case cases[] = {
        {"LOCATION;LANGUAGE=nl:Zaal 1\\, gebouw B\r\nLOCATION:Parkeerplaats\r\n", "locations",
         R"({"a1":{"@type":"Location","name":"Zaal 1, gebouw B"},
             "a2":{"@type":"Location","name":"Parkeerplaats"}})"},
        {"CONFERENCE;VALUE=URI:https://meet.example.test/abc\r\n", "virtualLocations",
         R"({"a1":{"@type":"VirtualLocation","uri":"https://meet.example.test/abc"}})"},
        {"CONFERENCE;VALUE=URI;FEATURE=AUDIO,VIDEO;LABEL=\"Video, code 1\":https://m.example.test/"
         "x\r\nCONFERENCE:tel:+31-20-555-0100\r\n",
         "virtualLocations",
         R"({"a1":{"@type":"VirtualLocation","uri":"https://m.example.test/x",
                   "name":"Video, code 1","features":{"audio":true,"video":true}},
             "a2":{"@type":"VirtualLocation","uri":"tel:+31-20-555-0100"}})"},
        {"ATTACH;FMTTYPE=application/pdf;FILENAME=a.pdf:https://files.example.test/a.pdf\r\n"
         "URL:https://wiki.example.test/x\r\n",
         "links",
         R"({"a1":{"@type":"Link","href":"https://files.example.test/a.pdf","rel":"enclosure",
                   "contentType":"application/pdf"},
             "a2":{"@type":"Link","href":"https://wiki.example.test/x","rel":"describedby"}})"},
        // Inline content stays in the iCalendar member, and so does every later ATTACH.
        {"ATTACH;ENCODING=BASE64;VALUE=BINARY;FMTTYPE=text/plain:SGFsbG8=\r\n", "links", nullptr},
        {"ATTACH:https://files.example.test/1\r\nATTACH;VALUE=BINARY;ENCODING=BASE64:SGFsbG8="
         "\r\nATTACH:https://files.example.test/3\r\n",
         "links",
         R"({"a1":{"@type":"Link","href":"https://files.example.test/1","rel":"enclosure"}})"},
        {"CATEGORIES:Werk,Overleg\r\nCATEGORIES;LANGUAGE=nl:Team\r\nCATEGORIES:a\\,b,Werk\r\n",
         "keywords", R"({"Werk":true,"Overleg":true,"Team":true,"a,b":true})"},
        {"CATEGORIES:Werk,,Leeg\r\n", "keywords", nullptr},
    };
    for (const auto& c : cases) {
        const auto source = calendar(
            vevent(std::string("DTSTART:20250303T100000Z\r\nDURATION:PT1H\r\n") + c.lines));
        auto event = icalendar_to_event(source);
        ASSERT_TRUE(event.has_value()) << c.lines;
        if (c.expected) {
            EXPECT_EQ(sorted((*event)[c.member]), sorted(*parse_value(c.expected))) << c.lines;
        } else {
            EXPECT_FALSE(event->contains(c.member)) << event->dump(2);
        }
        // Unfolded because some of these lines, such as the CONFERENCE with a label, are longer
        // than the 75 octets at which lines are folded.
        const auto back = ical::content::unfold(to_ical(*event));
        std::string_view lines = c.lines;
        std::size_t last = 0;
        for (auto at = lines.find("\r\n"); at != lines.npos; at = lines.find("\r\n")) {
            const auto line = "\r\n" + std::string(lines.substr(0, at)) + "\r\n";
            const auto found = back.find(line);
            EXPECT_NE(found, std::string::npos) << line << back;
            // Properties whose order counts come back in their order.
            if (std::string(c.member) != "keywords") {
                // Each line must be found at or after the place of the one before it, which pins
                // the order without asking that the lines be neighbours.
                EXPECT_GE(found, last) << line << back;
                last = found;
            }
            lines.remove_prefix(at + 2);
        }
        if (c.compares)
            expect_round_trip(source);
    }
}

// First the keywords of a converted event are changed, then places, links and keywords are written
// that have no recorded lines to go by.
TEST(JsCalendarPlaces, ChangedKeywordsAndPlacesMadeElsewhere) {
    const auto source = calendar(vevent(
        "DTSTART:20250303T100000Z\r\nCATEGORIES:Werk,Overleg\r\nCATEGORIES;LANGUAGE=nl:Team\r\n"));
    auto event = icalendar_to_event(source);
    ASSERT_TRUE(event.has_value());
    (*event)["keywords"].erase("Overleg");
    (*event)["keywords"]["Nieuw, later"] = true;
    // What is left is written on the lines it came from, so "Team" keeps its LANGUAGE. The removed
    // keyword goes from its line, and the new one gets a line of its own with its comma escaped.
    const auto back = to_ical(*event);
    for (const char* line :
         {"CATEGORIES:Werk", "CATEGORIES;LANGUAGE=nl:Team", "CATEGORIES:Nieuw\\, later"})
        EXPECT_TRUE(has_line(back, line)) << line << back;
    EXPECT_EQ(back.find("Overleg"), std::string::npos) << back;

    // Without recorded lines, keywords and features are written in sorted order, and a keyword set
    // to false is left out. A link without "rel" becomes an ATTACH, and "describedby" a URL.
    auto made = *parse_value(R"({"@type":"Event","uid":"u-1","start":"2025-03-03T10:00:00",
        "locations":{"l":{"@type":"Location","name":"Kamer 3; boven"}},
        "virtualLocations":{"v":{"@type":"VirtualLocation","uri":"https://m.example.test/1",
            "name":"Bel in","features":{"video":true,"screen":true}}},
        "links":{"x":{"@type":"Link","href":"https://f.example.test/b.png","contentType":"image/png"},
                 "y":{"@type":"Link","href":"https://w.example.test/","rel":"describedby"}},
        "keywords":{"b":true,"a":true,"off":false}})");
    const auto text = to_ical(made);
    for (const char* line :
         {"LOCATION:Kamer 3\\; boven",
          "CONFERENCE;LABEL=Bel in;FEATURE=SCREEN,VIDEO;VALUE=URI:https://m.example.test/1",
          "ATTACH;FMTTYPE=image/png:https://f.example.test/b.png", "URL:https://w.example.test/",
          "CATEGORIES:a,b"})
        EXPECT_TRUE(has_line(text, line)) << line << "\n" << text;
    // A place without a name, a virtual one without an address, a link without a target and
    // keywords that are no object are refused, not skipped.
    for (const char* json : {R"({"locations":{"l":{"@type":"Location"}}})",
                             R"({"virtualLocations":{"v":{"name":"no uri"}}})",
                             R"({"links":{"x":{"rel":"enclosure"}}})", R"({"keywords":["a"]})"}) {
        auto bad = *parse_value(json);
        bad["@type"] = "Event";
        bad["uid"] = "u-1";
        bad["start"] = "2025-03-03T10:00:00";
        EXPECT_FALSE(group_to_icalendar(group_of(bad)).has_value()) << json;
    }
}

// Pins the complete JSON and not just some members. A change to what the converter writes has to
// be made in the .json files as well.
TEST(JsCalendarGolden, EventsMatchTheirJsonFiles) {
    for (const char* name : {"series-people-alerts", "windows-zone"}) {
        SCOPED_TRACE(name);
        const auto dir = std::string(QUILLMERE_JSCALENDAR_FIXTURE_DIR) + "/" + name;
        const auto source = quillmere::test_support::read_file(dir + ".ics");
        // The zones are settled before the conversion, so the JSON file holds the event as it is
        // after that step.
        auto settled = ical::protocol::check_syntax(source);
        ASSERT_TRUE(settled.has_value());
        auto event = icalendar_to_event(*settled);
        ASSERT_TRUE(event.has_value());
        auto expected = parse_value(quillmere::test_support::read_file(dir + ".json"));
        ASSERT_TRUE(expected.has_value());
        // Sorted and indented text makes a failure readable line by line and leaves the member
        // order of the file free.
        EXPECT_EQ(to_text(*event, MemberOrder::Sorted, Layout::Indented),
                  to_text(*expected, MemberOrder::Sorted, Layout::Indented));
        // The golden JSON, as a server would hand it back, makes the same events.
        auto same = ical::transfer::event_model_from_resource(source, to_ical(*expected));
        ASSERT_TRUE(same.has_value()) << same.error().message();
        EXPECT_TRUE(*same) << to_ical(*expected);
    }
}

// Only names of the zone database count. A Windows name is unknown until the zones are settled,
// and so is a name that merely looks right; the length of an event in such a zone is written as a
// DURATION.
TEST(JsCalendarZones, KnownZoneNames) {
    EXPECT_TRUE(known_zone("Europe/Berlin"));
    EXPECT_TRUE(known_zone("UTC"));
    EXPECT_FALSE(known_zone("W. Europe Standard Time"));
    EXPECT_FALSE(known_zone("Mars/Olympus"));
}

}  // namespace
}  // namespace quillmere::jmap::jscalendar
