// JMAP calendar events to iCalendar resources and back: the checks around the converter, the
// revision, the time-zone clean-up and the member strip.
#include "calendar_wire/calendar_wire.hpp"

#include <gtest/gtest.h>

#include <string>

#include "quillmere/contracts/json/value.hpp"
#include "quillmere/ical/comparison.hpp"
#include "quillmere/jmap/jscalendar.hpp"

namespace quillmere::jmap::calendar_wire {
namespace {

using contracts::identity::LocalId;
using contracts::provider::ProviderError;

// The result is dereferenced during static initialisation, before any test runs, so the row number
// has to be one that from_row_id accepts.
const LocalId kAccount = *LocalId::from_row_id(7);

// EXPECT rather than ASSERT, because the ASSERT macros return without a value and cannot be used
// in a function that returns one. On bad text the failure is recorded with the input and the
// caller goes on with a default Json.
Json parse(std::string_view text) {
    auto value = contracts::json::parse_value(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? *value : Json();
}

// Each call parses a new object, so a test can change its copy without affecting another. The
// times agree with each other: 09:00 in Berlin on 2 March is 08:00 UTC, and one hour later gives
// the utcEnd of 09:00 UTC.
Json server_event() {
    return parse(R"({"@type":"Event","id":"ev1","uid":"u-1@example.com",
        "calendarIds":{"cal1":true},"title":"Review","start":"2026-03-02T09:00:00",
        "timeZone":"Europe/Berlin","duration":"PT1H","utcStart":"2026-03-02T08:00:00Z",
        "utcEnd":"2026-03-02T09:00:00Z","isDraft":false,"isOrigin":true})");
}

// The body is followed directly by the END line, so it must finish with its own CRLF.
std::string calendar(std::string_view body) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\n" + std::string(body) +
           "END:VCALENDAR\r\n";
}

// The extra text lands after SUMMARY and directly before END:VEVENT, so it should be whole lines
// ending in CRLF. A property already written here, such as UID or DURATION, then appears twice,
// which some cases below rely on.
std::string vevent(std::string_view uid, std::string_view extra = "") {
    return "BEGIN:VEVENT\r\nUID:" + std::string(uid) +
           "\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20260302T090000Z\r\nDURATION:PT1H\r\n"
           "SUMMARY:Review\r\n" +
           std::string(extra) + "END:VEVENT\r\n";
}

// Two outputs are compared against the same edits: the revision has to react to any server member,
// while the text carries only the event. A change of calendar must therefore show up in the first
// and not in the second.
TEST(CalendarWire, RevisionFollowsEveryMemberButTheTextOnlyTheEvent) {
    auto first = jscalendar_to_icalendar(kAccount, server_event());
    auto again = jscalendar_to_icalendar(kAccount, server_event());
    ASSERT_TRUE(first.has_value()) << first.error().message();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(first->remote.remote_rev, again->remote.remote_rev);
    ASSERT_TRUE(first->remote.remote_rev.has_value());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The prefix has 8 characters and 64 more follow it, 72 in all.
    EXPECT_EQ(first->remote.remote_rev->rfind("ical-v2:", 0), 0u);
    EXPECT_EQ(first->remote.remote_rev->size(), 8u + 64u);
    EXPECT_EQ(first->remote.remote_id, "ev1");
    EXPECT_EQ(first->remote.account_id, kAccount);
    EXPECT_EQ(first->uid, "u-1@example.com");

    Json moved = server_event();
    // Filing the event in a second calendar changes nothing that iCalendar can express. Only the
    // revision tells a caller that the server object is different.
    moved["calendarIds"]["cal2"] = true;
    auto second = jscalendar_to_icalendar(kAccount, moved);
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(second->remote.remote_rev, first->remote.remote_rev);
    EXPECT_EQ(second->ical, first->ical);

    // The revision does not depend on the order members arrive in.
    Json reordered = parse(R"({"uid":"u-1@example.com","title":"Review","isOrigin":true,
        "isDraft":false,"utcEnd":"2026-03-02T09:00:00Z","utcStart":"2026-03-02T08:00:00Z",
        "duration":"PT1H","timeZone":"Europe/Berlin","start":"2026-03-02T09:00:00",
        "calendarIds":{"cal1":true},"id":"ev1","@type":"Event"})");
    // The revision is taken here from the raw server object, JMAP members included, and must equal
    // the one the converter stored. Taking it after the members were stripped would break this
    // equality.
    EXPECT_EQ(revision(reordered), *first->remote.remote_rev);
}

// Three spellings of zero are tried, so the converter has to judge the value of the duration and
// not compare against one string. An iCalendar event with a start time and neither DTEND nor
// DURATION ends when it starts, so leaving both out loses nothing.
TEST(CalendarWire, TimedEventOfNoLengthHasNoEnd) {
    for (const char* length : {"PT0S", "PT0H0M0S", "P0DT0S"}) {
        Json event = server_event();
        event["duration"] = length;
        auto item = jscalendar_to_icalendar(kAccount, event);
        ASSERT_TRUE(item.has_value()) << length << ": " << item.error().message();
        EXPECT_EQ(item->ical.find("DTEND"), std::string::npos) << item->ical;
        EXPECT_EQ(item->ical.find("DURATION"), std::string::npos) << item->ical;
        auto back = icalendar_to_jscalendar(item->ical);
        ASSERT_TRUE(back.has_value()) << back.error().message();
        // A missing duration means zero in JSCalendar, so the way back need not restore the member
        // for the event to mean the same.
        EXPECT_FALSE(back->contains("duration")) << back->dump();
        EXPECT_EQ((*back)["start"], event["start"]);
    }
}

TEST(CalendarWire, GroupCarriesTheProductIdentifierAndOneEvent) {
    auto item = jscalendar_to_icalendar(kAccount, server_event());
    ASSERT_TRUE(item.has_value());
    // The line breaks on both sides make this match a complete content line and not part of a
    // longer value.
    EXPECT_NE(item->ical.find("\r\nPRODID:-//Quillmere//JMAP//EN\r\n"), std::string::npos);
    std::size_t events = 0;
    // The search resumes one character past the last hit; starting at the hit itself would find it
    // again forever.
    for (std::size_t at = item->ical.find("BEGIN:VEVENT"); at != std::string::npos;
         at = item->ical.find("BEGIN:VEVENT", at + 1))
        ++events;
    EXPECT_EQ(events, 1u);
    // JMAP members never reach the resource.
    for (const char* member : {"calendarIds", "utcStart", "isDraft", "cal1"})
        EXPECT_EQ(item->ical.find(member), std::string::npos) << member;
}

TEST(CalendarWire, EventsThatCannotBecomeResources) {
    struct Case {
        const char* name;
        // Each change edits a new server_event, so a case has just the one defect that its
        // expected error describes.
        std::function<void(Json&)> change;
        ProviderError expected;
    };
    // One repeated harmless letter leaves the length as the only reason for refusal.
    const std::string long_id(256, 'x');
    // The expected errors separate the stages. An id or uid that is absent, or an id that is not a
    // string, counts as a missing field; an id that is a string but unacceptable is an invalid
    // item ID. The huge description fills the whole limit alone, so the lines around it push the
    // resource over. The title with a NUL passes its length of 3, since a plain literal would end
    // at the NUL and give just "a".
    const Case cases[] = {
        {"task", [](Json& e) { e["@type"] = "Task"; },
         ProviderError::protocol("Invalid JSCalendar event")},
        {"group", [](Json& e) { e["@type"] = "Group"; },
         ProviderError::protocol("Invalid JSCalendar event")},
        {"no type", [](Json& e) { e.erase("@type"); },
         ProviderError::protocol("Invalid JSCalendar event")},
        {"no id", [](Json& e) { e.erase("id"); },
         ProviderError::protocol("JMAP result field is missing")},
        {"numeric id", [](Json& e) { e["id"] = 5; },
         ProviderError::protocol("JMAP result field is missing")},
        {"no uid", [](Json& e) { e.erase("uid"); },
         ProviderError::protocol("JMAP result field is missing")},
        {"empty uid", [](Json& e) { e["uid"] = ""; },
         ProviderError::protocol("Invalid JSCalendar event")},
        {"long id", [&](Json& e) { e["id"] = long_id; },
         ProviderError::protocol("Invalid remote item ID")},
        {"control in id", [](Json& e) { e["id"] = "a\nb"; },
         ProviderError::protocol("Invalid remote item ID")},
        {"huge description", [](Json& e) { e["description"] = std::string(kMaxResource, 'd'); },
         ProviderError::protocol("Calendar resource exceeds 4 MiB")},
        {"NUL in the title", [](Json& e) { e["title"] = std::string("a\0b", 3); },
         ProviderError::protocol("Cannot convert JSCalendar event")},
        {"lone carriage return", [](Json& e) { e["description"] = "line1\rATTENDEE:x"; },
         ProviderError::protocol("Cannot convert JSCalendar event")},
    };
    for (const auto& c : cases) {
        Json event = server_event();
        c.change(event);
        auto item = jscalendar_to_icalendar(kAccount, event);
        // A case that converts by mistake ends the whole test here, because there would be no
        // error to read on the next line.
        ASSERT_FALSE(item.has_value()) << c.name;
        EXPECT_EQ(item.error(), c.expected) << c.name << ": " << item.error().message();
    }
    // Not an object at all.
    auto array = jscalendar_to_icalendar(kAccount, Json::array());
    // An array has no members to look up, so it fails like an object without an id and not like
    // one of the wrong type.
    ASSERT_FALSE(array.has_value());
    EXPECT_EQ(array.error(), ProviderError::protocol("JMAP result field is missing"));
}

// A tzid parameter is redundant once the event names a zone that is known, and is the only record
// of the zone otherwise. The start depends on timeZone, the duration on endTimeZone, and an
// override takes the zone of its event.
TEST(CalendarWire, TzidParametersGoOnlyWhereTheZoneIsKnown) {
    Json event = parse(R"({"@type":"Event","uid":"u","timeZone":"Europe/Berlin",
        "endTimeZone":"Private/Nowhere","start":"2026-03-02T09:00:00","duration":"PT1H",
        "iCalendar":{"convertedProperties":{
            "start":{"parameters":{"tzid":"Europe/Berlin","TZID":"x","x-keep":"1"}},
            "duration":{"parameters":{"tzid":"Private/Nowhere"}}}},
        "recurrenceOverrides":{"2026-03-09T09:00:00":{"start":"2026-03-09T10:00:00",
            "iCalendar":{"convertedProperties":{
                "start":{"parameters":{"TzId":"Europe/Berlin"}},
                "recurrenceId":{"parameters":{"tzid":"Europe/Berlin"}}}}}}})");
    // The event is edited in place; the second argument is the zone inherited from outside, here
    // none.
    convert_event_members(event, std::nullopt);
    const Json& converted = event["iCalendar"]["convertedProperties"];
    // Both "tzid" and "TZID" go, so names are matched without regard to case, and the unrelated
    // parameter stays.
    EXPECT_EQ(converted["start"]["parameters"], parse(R"({"x-keep":"1"})"));
    // The end zone is not a known one, so its parameter has to survive.
    EXPECT_EQ(converted["duration"]["parameters"], parse(R"({"tzid":"Private/Nowhere"})"));
    const Json& patch = event["recurrenceOverrides"]["2026-03-09T09:00:00"];
    // Removing the last parameter leaves an empty object behind; the parameters member itself is
    // not erased.
    EXPECT_EQ(patch["iCalendar"]["convertedProperties"]["start"]["parameters"], Json::object());
    EXPECT_EQ(patch["iCalendar"]["convertedProperties"]["recurrenceId"]["parameters"],
              Json::object());

    // Without any zone nothing is touched; an inherited one counts like the event's own.
    Json floating = parse(R"({"start":"2026-03-02T09:00:00",
        "iCalendar":{"convertedProperties":{"start":{"parameters":{"tzid":"Europe/Berlin"}}}}})");
    // A copy is needed for the comparison because the call works on its argument.
    Json untouched = floating;
    convert_event_members(floating, std::nullopt);
    EXPECT_EQ(floating, untouched);
    // The same object that was left alone a moment ago is now cleaned, so the inherited zone alone
    // makes the difference.
    convert_event_members(floating, std::string("Europe/Berlin"));
    EXPECT_EQ(floating["iCalendar"]["convertedProperties"]["start"]["parameters"], Json::object());
    // Records of another shape are left as they are.
    Json odd = parse(R"({"timeZone":"Europe/Berlin","iCalendar":{"convertedProperties":
        {"start":{"parameters":"tzid"}}}})");
    // The zone is known here, so the only thing that can stop the clean-up is that parameters is a
    // string and not an object.
    Json odd_before = odd;
    convert_event_members(odd, std::nullopt);
    EXPECT_EQ(odd, odd_before);
}

TEST(CalendarWire, StripRemovesOnlyTheJmapMembers) {
    Json stripped = strip_jmap_members(server_event());
    for (const char* member :
         {"id", "baseEventId", "calendarIds", "isOrigin", "utcStart", "utcEnd", "isDraft"})
        EXPECT_FALSE(stripped.contains(member)) << member;
    for (const char* member : {"@type", "uid", "title", "start", "timeZone", "duration"})
        EXPECT_TRUE(stripped.contains(member)) << member;
    // Values that are not objects have no members to strip and come back unchanged.
    EXPECT_EQ(strip_jmap_members(Json("text")), Json("text"));
    EXPECT_EQ(strip_jmap_members(Json::array({1})), Json::array({1}));
}

TEST(CalendarWire, ResourcesOfOneSeriesOnly) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<ProviderError> expected;  // none: converted
    };
    // Nested inside the event, so it must not be counted as a component beside it.
    const std::string alarm =
        "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:x\r\n"
        "TRIGGER:-PT5M\r\nEND:VALARM\r\n";
    // The event it accompanies is given in UTC and does not refer to this zone. The case shows
    // that a VTIMEZONE beside the event is accepted and does not count towards the series.
    const std::string zone =
        "BEGIN:VTIMEZONE\r\nTZID:Europe/Berlin\r\nBEGIN:STANDARD\r\n"
        "DTSTART:19701025T030000\r\nTZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\n"
        "RRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\nEND:STANDARD\r\n"
        "BEGIN:DAYLIGHT\r\nDTSTART:19700329T020000\r\nTZOFFSETFROM:+0100\r\n"
        "TZOFFSETTO:+0200\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\n"
        "END:DAYLIGHT\r\nEND:VTIMEZONE\r\n";
    // Placed after a valid event in its case, so a walk that stopped at the first event would miss
    // it.
    const std::string todo =
        "BEGIN:VTODO\r\nUID:t-1\r\nDTSTAMP:20260101T000000Z\r\n"
        "SUMMARY:Task\r\nEND:VTODO\r\n";
    // Four weekly occurrences fall on 2, 9, 16 and 23 March. The two overrides share the UID and
    // name the second and third; a RECURRENCE-ID is what sets them apart from the master.
    const std::string master = vevent("s-1", "RRULE:FREQ=WEEKLY;COUNT=4\r\n");
    const std::string override1 = vevent("s-1", "RECURRENCE-ID:20260309T090000Z\r\n");
    const std::string override2 = vevent("s-1", "RECURRENCE-ID:20260316T090000Z\r\n");
    // In this table, unsupported marks calendars that are well formed but not of the one-series
    // shape, and protocol marks content that is refused as faulty. The repeated UID and DURATION
    // come from the extra text, as vevent already writes one of each.
    const Case cases[] = {
        {"master and two overrides", calendar(master + override1 + override2), std::nullopt},
        {"zone and alarm", calendar(zone + vevent("s-2", alarm)), std::nullopt},
        {"two series", calendar(vevent("a") + vevent("b")),
         ProviderError::unsupported("One calendar series per resource is required")},
        {"task after an event", calendar(vevent("a") + todo),
         ProviderError::unsupported("Only calendar events can be imported here")},
        {"overrides only", calendar(override1 + override2),
         ProviderError::unsupported("One master event per resource is required")},
        // The reader refuses this before the series walk sees it.
        {"two masters", calendar(vevent("s-1") + vevent("s-1")),
         ProviderError::protocol("Duplicate event UID and recurrence ID")},
        {"two UID lines", calendar(vevent("a", "UID:a\r\n")),
         ProviderError::protocol("Calendar event must have one UID")},
        // The reader reads the first; a copy would carry both.
        {"two DURATION lines", calendar(vevent("a", "DURATION:PT2H\r\n")),
         ProviderError::protocol("Cannot convert calendar resource")},
        {"ESC in a text", calendar(vevent("a", "DESCRIPTION:a\x1B[2Jb\r\n")),
         ProviderError::protocol("Invalid iCalendar syntax")},
    };
    for (const auto& c : cases) {
        auto event = icalendar_to_jscalendar(c.text);
        // An empty expectation means the text must convert. The continue keeps such a case away
        // from the lines below, which dereference the expected error.
        if (!c.expected) {
            ASSERT_TRUE(event.has_value()) << c.name << ": " << event.error().message();
            EXPECT_EQ((*event)["@type"], "Event") << c.name;
            continue;
        }
        ASSERT_FALSE(event.has_value()) << c.name;
        EXPECT_EQ(event.error(), *c.expected) << c.name << ": " << event.error().message();
    }
}

TEST(CalendarWire, SizeBoundIsExactlyFourMebibytes) {
    std::string text = calendar(vevent("big", "X-PAD:"));
    const std::string tail = "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    // The extra text had no CRLF, so END:VEVENT is glued to X-PAD: and the text ends in 27
    // characters to be cut. The tail string has 29 because of its leading CRLF, hence the 2 added
    // back.
    text.resize(text.size() - std::string("\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n").size() + 2);
    ASSERT_EQ(text.substr(text.size() - 6), "X-PAD:");
    // The padding fills what the head and tail leave free, which makes the total exactly
    // kMaxResource.
    std::string padded = text + std::string(kMaxResource - text.size() - tail.size(), 'p') + tail;
    ASSERT_EQ(padded.size(), kMaxResource);
    auto at_bound = icalendar_to_jscalendar(padded);
    // The reader may still refuse a single line this long for reasons of its own; the bound only
    // requires that size is not the reason given.
    if (!at_bound) {
        EXPECT_NE(at_bound.error(), ProviderError::protocol("Calendar resource exceeds 4 MiB"));
    }
    // One more byte is enough to cross the bound, so the limit itself is inclusive.
    auto over = icalendar_to_jscalendar(padded + " ");
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), ProviderError::protocol("Calendar resource exceeds 4 MiB"));
    // Refused before reading: not even a calendar.
    auto garbage = icalendar_to_jscalendar(std::string(kMaxResource + 1, '\0'));
    ASSERT_FALSE(garbage.has_value());
    EXPECT_EQ(garbage.error(), ProviderError::protocol("Calendar resource exceeds 4 MiB"));
}

TEST(CalendarWire, ResourceComesBackAsTheSameEvents) {
    const std::string text =
        calendar(vevent("s-1", "RRULE:FREQ=WEEKLY;COUNT=4\r\nX-KEEP;A=1:value\r\n") +
                 vevent("s-1", "RECURRENCE-ID:20260309T090000Z\r\nSUMMARY:Moved\r\n"));
    auto event = icalendar_to_jscalendar(text);
    ASSERT_TRUE(event.has_value()) << event.error().message();
    (*event)["id"] = "srv-1";
    (*event)["calendarIds"] = parse(R"({"cal":true})");
    // A resource holds no JMAP id, so it is set first, as a server would; without it the converter
    // stops with a missing field.
    auto item = jscalendar_to_icalendar(kAccount, *event);
    ASSERT_TRUE(item.has_value()) << item.error().message();
    // The events are compared as models, since the bytes cannot match: the input names the Test
    // product and the output carries the converter's own PRODID.
    auto same = ical::transfer::event_model_from_resource(text, item->ical);
    // Two results are checked in turn: that the comparison could be made at all, and then that it
    // found the events equal.
    ASSERT_TRUE(same.has_value()) << same.error().message();
    EXPECT_TRUE(*same) << item->ical;
}

}  // namespace
}  // namespace quillmere::jmap::calendar_wire
