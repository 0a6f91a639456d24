#include "quillmere/jmap/jscalendar.hpp"

#include <gtest/gtest.h>

#include <string>

#include "fixture_files.hpp"
#include "quillmere/contracts/json/value.hpp"
#include "quillmere/ical/comparison.hpp"
#include "quillmere/ical/syntax.hpp"

namespace quillmere::jmap::jscalendar {
namespace {

using contracts::json::MemberOrder;
using contracts::json::parse_value;
using contracts::json::to_text;

std::string calendar(const std::string& body) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\n" + body + "END:VCALENDAR\r\n";
}

std::string vevent(const std::string& lines) {
    return "BEGIN:VEVENT\r\nUID:u-1\r\nDTSTAMP:20250101T000000Z\r\n" + lines + "END:VEVENT\r\n";
}

Value group_of(const Value& event) {
    return Value{{"@type", "Group"},
                 {"prodId", "-//Quillmere//JMAP//EN"},
                 {"entries", Value::array({event})}};
}

std::string to_ical(const Value& event) {
    auto text = group_to_icalendar(group_of(event));
    EXPECT_TRUE(text.has_value());
    return text.value_or("");
}

// The iCalendar text, through JSCalendar and back, carries the same events.
// Zones are settled first, as every caller does before converting.
void expect_round_trip(const std::string& source) {
    auto settled = ical::protocol::check_syntax(source);
    ASSERT_TRUE(settled.has_value()) << source;
    auto event = icalendar_to_event(*settled);
    ASSERT_TRUE(event.has_value()) << source;
    const auto back = to_ical(*event);
    auto same = ical::transfer::event_model_from_resource(source, back);
    ASSERT_TRUE(same.has_value()) << back;
    EXPECT_TRUE(*same) << "source:\n"
                       << source << "\nafter:\n"
                       << back << "\njson:\n"
                       << event->dump(2);
}

TEST(JsCalendarTimes, MapsStartZoneAndDuration) {
    struct Case {
        const char* lines;
        const char* json;  // expected members (others may follow)
    };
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
        for (const auto& [k, v] : expected.items())
            EXPECT_EQ((*event)[k], v) << c.lines << k;
        if (!expected.contains("timeZone") && !expected.contains("endTimeZone") &&
            std::string(c.lines).find("TZID") == std::string::npos) {
            EXPECT_FALSE(event->contains("timeZone")) << c.lines;
        }
        expect_round_trip(source);
    }
}

TEST(JsCalendarTimes, WritesEventsMadeElsewhere) {
    struct Case {
        const char* json;
        const char* line1;
        const char* line2;
    };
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
        EXPECT_NE(text.find("\r\nDTSTAMP:"), std::string::npos);
    }
}

TEST(JsCalendarSeries, OverridesBecomePatchesAndComeBack) {
    const auto source = quillmere::test_support::read_file(std::string(QUILLMERE_ICAL_FIXTURE_DIR) +
                                                           "/series-override-exdate.ics");
    auto event = icalendar_to_event(source);
    ASSERT_TRUE(event.has_value());
    const auto& overrides = (*event)["recurrenceOverrides"];
    ASSERT_EQ(overrides.size(), 3u) << event->dump(2);
    EXPECT_EQ(overrides["2025-03-17T10:00:00"], (Value{{"excluded", true}}));
    EXPECT_EQ(event->dump().find("EXDATE"), std::string::npos);
    const auto& later = overrides["2025-03-24T10:00:00"];
    EXPECT_EQ(later["start"], "2025-03-24T11:00:00");
    EXPECT_EQ(later["title"], "Weekoverleg (later)");
    EXPECT_FALSE(later.contains("timeZone"));  // same as the master's
    ASSERT_TRUE(overrides.contains("2025-04-07T10:00:00"));
    expect_round_trip(source);
}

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

TEST(JsCalendarSeries, OccurrenceDatesMapOnlyWhenTheyFitTheMaster) {
    struct Case {
        const char* lines;
        const char* mapped_key;  // null: the property stays in the iCalendar member
    };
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
        if (c.mapped_key) {
            EXPECT_TRUE((*event)["recurrenceOverrides"].contains(c.mapped_key)) << event->dump(2);
        } else {
            EXPECT_FALSE(event->contains("recurrenceOverrides")) << event->dump(2);
        }
        expect_round_trip(source);
    }
}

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
        EXPECT_EQ(to_text((*event)["recurrenceRules"], MemberOrder::Sorted),
                  to_text(Value::array({*parse_value(c.rule_json)}), MemberOrder::Sorted))
            << event->dump(2);
        const auto back = to_ical(*event);
        EXPECT_NE(back.find(std::string("\r\nRRULE:") + c.rrule + "\r\n"), std::string::npos)
            << back;
        expect_round_trip(source);
    }
    // A rule made elsewhere: defaults are not written, UNTIL of a zoned series is in UTC.
    auto event = *parse_value(R"({"@type":"Event","uid":"r","start":"2025-03-03T10:00:00",
        "timeZone":"Europe/Berlin","recurrenceRules":[{"@type":"RecurrenceRule",
        "frequency":"daily","interval":1,"firstDayOfWeek":"mo","until":"2025-03-10T10:00:00"}]})");
    const auto text = to_ical(event);
    EXPECT_NE(text.find("\r\nRRULE:FREQ=DAILY;UNTIL=20250310T090000Z\r\n"), std::string::npos)
        << text;
}

TEST(JsCalendarRoundTrip, EventsOfTheCalendarFixtures) {
    for (const char* name :
         {"alarms.ics", "attach-inline.ics", "attendees-rfc6868.ics", "dst-gap-berlin.ics",
          "dst-overlap-berlin.ics", "meeting-lines.ics", "series-override-exdate.ics",
          "fold-mid-utf8.ics", "fold-tab.ics", "mixed-line-endings.ics", "tzid-quoted-windows.ics",
          "vtimezone-custom-utc.ics", "vtimezone-display-name.ics", "vtimezone-london-rule.ics"}) {
        SCOPED_TRACE(name);
        expect_round_trip(quillmere::test_support::read_file(
            std::string(QUILLMERE_ICAL_FIXTURE_DIR) + "/" + name));
    }
}

TEST(JsCalendarRoundTrip, UnmappedContentTravelsUnchanged) {
    const auto source = calendar(
        vevent("DTSTART;TZID=Europe/Berlin:20250303T100000\r\nDURATION:PT1H\r\n"
               "SUMMARY;LANGUAGE=nl:Overleg\\, kort\r\nX-CUSTOM;X-P=\"a:b\";FLAG:raw\\;value\r\n"
               "BEGIN:X-THING\r\nX-IN:1\r\nEND:X-THING\r\n"));
    auto event = icalendar_to_event(source);
    ASSERT_TRUE(event.has_value());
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
    auto bad = *parse_value(R"({"@type":"Event","uid":"u","start":"2025-03-03T10:00:00",
                               "status":"maybe"})");
    EXPECT_FALSE(group_to_icalendar(group_of(bad)).has_value());
}

TEST(JsCalendarRefusals, BadInputIsRefused) {
    struct Case {
        std::string text;
        Failure failure;
    };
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
    };
    for (const auto& c : cases) {
        auto r = icalendar_to_event(c.text);
        ASSERT_FALSE(r.has_value()) << c.text;
        EXPECT_EQ(r.error(), c.failure) << c.text;
    }
    for (const char* json : {R"({"@type":"Event","uid":"u","start":"2025-03-03"})",
                             R"({"@type":"Task","uid":"u","start":"2025-03-03T10:00:00"})",
                             R"({"@type":"Event","uid":"","start":"2025-03-03T10:00:00"})",
                             R"({"@type":"Event","uid":"u","start":"2025-03-03T10:00:00",
                                 "recurrenceOverrides":{"bad":{"title":"x"}}})"}) {
        auto r = group_to_icalendar(group_of(*parse_value(json)));
        EXPECT_FALSE(r.has_value()) << json;
    }
    EXPECT_FALSE(read_group(R"({"@type":"Event","entries":[]})").has_value());
    EXPECT_FALSE(read_group(R"({"@type":"Group","entries":[1]})").has_value());
    EXPECT_TRUE(read_group(R"({"@type":"Group","entries":[]})").has_value());
}

TEST(JsCalendarZones, KnownZoneNames) {
    EXPECT_TRUE(known_zone("Europe/Berlin"));
    EXPECT_TRUE(known_zone("UTC"));
    EXPECT_FALSE(known_zone("W. Europe Standard Time"));
    EXPECT_FALSE(known_zone("Mars/Olympus"));
}

}  // namespace
}  // namespace quillmere::jmap::jscalendar
