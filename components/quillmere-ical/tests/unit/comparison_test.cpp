/*
 * Checks how two event calendars are judged to be the same event, and the texts behind such a
 * judgement. Each table row builds a source and a destination from event() and calendar(), and
 * verdict() turns the result of the comparison into one string, so that answers and refusals share
 * a column. The other two tests parse a calendar themselves and pin the exact JSON text and the
 * exact list of preserved lines, including how both are sorted.
 */
#include "quillmere/ical/comparison.hpp"

#include <gtest/gtest.h>

#include "ical_test_support.hpp"

namespace quillmere::ical::transfer {
namespace {

using namespace test_support;

// DTSTART is fixed here, so a row that needs another start or zone writes its whole VEVENT out.
// Each line passed in must bring its own CRLF, or END:VEVENT would be glued to it. With the
// default UID both sides of a row describe the same event.
std::string event(const std::string& lines, const std::string& uid = "c-1") {
    return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTART:20250301T090000Z\r\n" + lines +
           "END:VEVENT\r\n";
}

// The order of the arguments matters: an X-property added in the destination is "equal", while one
// dropped from the source is "different".
std::string verdict(const std::string& source, const std::string& destination) {
    auto same = event_model_from_resource(calendar(source), calendar(destination));
    if (!same)
        return describe(same.error());
    // The expected says whether the calendars could be compared at all; the answer itself is the
    // bool inside it.
    return *same ? "equal" : "different";
}

// Neighbouring rows mark where a tolerance ends. Rule parts may change order but not case, and
// trailing line breaks of a description are ignored but a trailing space is not. Attendees may be
// reordered, reminders may not.
TEST(IcalComparison, WhatCountsAsTheSameEvent) {
    // The row about time stamps cuts this text at END:VALARM to slip a DTSTAMP inside the alarm,
    // so that line must come once and last. Other rows reorder the TRIGGER parameters or leave out
    // X-A.
    const std::string alarm =
        "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER;RELATED=START;"
        "VALUE=DURATION:-PT5M\r\nX-A:1\r\nEND:VALARM\r\n";
    // The two EXRULE rows show that the sides are not treated alike: in the destination an EXRULE
    // is refused even when the summaries differ, while in the source it gives way to "different".
    const struct {
        const char* why;
        std::string source;
        std::string destination;
        std::string outcome;
    } cases[] = {
        {"events in another order", event("", "a") + event("", "b"),
         event("", "b") + event("", "a"), "equal"},
        {"attendees in another order",
         event("ATTENDEE:mailto:a@x.test\r\nATTENDEE;CN=B:mailto:b@x.test\r\n"),
         event("ATTENDEE;CN=B:mailto:b@x.test\r\nATTENDEE:mailto:a@x.test\r\n"), "equal"},
        {"rule parts in another order", event("RRULE:FREQ=DAILY;COUNT=5\r\n"),
         event("RRULE:COUNT=5;FREQ=DAILY\r\n"), "equal"},
        {"rule part names are not case folded", event("RRULE:FREQ=DAILY;COUNT=5\r\n"),
         event("RRULE:FREQ=DAILY;count=5\r\n"), "different"},
        {"trailing line breaks of the description", event("DESCRIPTION:tekst\\n\\N\r\n"),
         event("DESCRIPTION:tekst\r\n"), "equal"},
        {"a trailing space of the description", event("DESCRIPTION:tekst \r\n"),
         event("DESCRIPTION:tekst\r\n"), "different"},
        {"reminders in another order",
         event("BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT5M\r\nEND:VALARM\r\n"
               "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT10M\r\nEND:VALARM\r\n"),
         event("BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT10M\r\nEND:VALARM\r\n"
               "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT5M\r\nEND:VALARM\r\n"),
         "different"},
        {"time stamps rewritten, in the event and its alarms",
         event("DTSTAMP:20250101T000000Z\r\nSEQUENCE:1\r\n" + alarm),
         event("DTSTAMP:20250202T000000Z\r\nLAST-MODIFIED:20250202T000000Z\r\nCREATED:20250202T0"
               "00000Z\r\nSEQUENCE:4\r\n" +
               alarm.substr(0, alarm.find("END:VALARM")) +
               "DTSTAMP:20250202T000000Z\r\nEND:VALARM\r\n"),
         "equal"},
        {"an added X-property", event(""), event("X-ADDED:1\r\n"), "equal"},
        {"a dropped X-property", event("X-KEPT:1\r\n"), event(""), "different"},
        {"parameters in another order", event("X-P;A=1;B=2:v\r\n"), event("X-P;B=2;A=1:v\r\n"),
         "equal"},
        {"a parameter value in other case", event("X-P;A=abc:v\r\n"), event("X-P;A=ABC:v\r\n"),
         "different"},
        {"a value escaped differently", event("CATEGORIES:a\\,b\r\n"), event("CATEGORIES:a,b\r\n"),
         "different"},
        {"alarm trigger parameters in another order", event(alarm),
         event("BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER;VALUE=DURATION;RELATED=START:-PT5M\r\n"
               "X-A:1\r\nEND:VALARM\r\n"),
         "equal"},
        {"an alarm that lost its X-property", event(alarm),
         event("BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER;RELATED=START;VALUE=DURATION:-PT5M\r\n"
               "END:VALARM\r\n"),
         "different"},
        {"the same instant written in another zone", event("DTEND:20250301T100000Z\r\n"),
         "BEGIN:VEVENT\r\nUID:c-1\r\nDTSTART:20250301T090000Z\r\nDTEND;TZID=Europe/Berlin:"
         "20250301T110000\r\nEND:VEVENT\r\n",
         "equal"},
        {"another start zone", event(""),
         "BEGIN:VEVENT\r\nUID:c-1\r\nDTSTART;TZID=Europe/London:20250301T090000\r\nEND:VEVENT\r\n",
         "different"},
        {"inline attachment data cut short",
         event("ATTACH;VALUE=BINARY;ENCODING=BASE64:QUJDRA==\r\n"),
         event("ATTACH;VALUE=BINARY;ENCODING=BASE64:QUJD\r\n"), "different"},
        {"an attachment dropped", event("ATTACH:https://x.test/a\r\nATTACH:https://x.test/b\r\n"),
         event("ATTACH:https://x.test/a\r\n"), "different"},
        {"a property error in the source", event("STATUS:confirmed\r\n"), event(""),
         "Unsupported: Calendar event status"},
        {"EXRULE in the destination wins even when texts differ", event("SUMMARY:a\r\n"),
         event("SUMMARY:b\r\nEXRULE:FREQ=WEEKLY\r\n"),
         "Unsupported: Transferring this recurrence rule"},
        {"EXRULE in the source only matters when the texts agree",
         event("SUMMARY:a\r\nEXRULE:FREQ=WEEKLY\r\n"), event("SUMMARY:b\r\n"), "different"},
        {"a range override in the source",
         event("RECURRENCE-ID;RANGE=THISANDFUTURE:20250301T090000Z\r\n"),
         event("RECURRENCE-ID:20250301T090000Z\r\n"),
         "Unsupported: Transferring this recurrence rule"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(verdict(c.source, c.destination), c.outcome) << c.why;
}

// The input is out of order on purpose. FREQ, BYDAY, INTERVAL comes out as BYDAY, FREQ, INTERVAL,
// and the EXDATE of 17 March follows that of 10 March, so the order in the source does not show in
// the text. The attendee is a JSON text held as a string, hence its escaped quotes.
TEST(IcalComparison, ComparisonTextForms) {
    auto c = parse_event_calendar(
        calendar(event("DTEND:20250301T100000Z\r\nRRULE:FREQ=WEEKLY;BYDAY=MO;INTERVAL=2\r\n"
                       "EXDATE:20250317T090000Z,20250310T090000Z\r\nRDATE:20250305T090000Z\r\n"
                       "ATTENDEE:mailto:solo@x.test\r\n")),
        utc_zone());
    ASSERT_TRUE(c.has_value());
    auto texts = write_event_json(c->events);
    ASSERT_TRUE(texts.has_value());
    EXPECT_EQ(
        (*texts)[0],
        R"(["c-1","","","","2025-03-01T09:00:00Z","2025-03-01T10:00:00Z",false,null,false,)"
        R"(null,["{\"address\":{\"name\":null,\"email\":\"solo@x.test\"},\"role\":\"Required\",)"
        R"(\"partstat\":\"NeedsAction\",\"rsvp\":false}"],[],"Confirmed","Busy",null,[],)"
        R"({"exdates":["2025-03-10T09:00:00Z","2025-03-17T09:00:00Z"],)"
        R"("rdates":["2025-03-05T09:00:00Z"],"rrule":"BYDAY=MO;FREQ=WEEKLY;INTERVAL=2"},)"
        R"(null,[]])");

    // Sub-second instants keep the fewest exact digits.
    c->events[0].start += std::chrono::nanoseconds(1'500'000);
    // The calendar has no RECURRENCE-ID, so one is set by hand: the end, 10:00, plus 250 ns, which
    // needs all nine digits. The 1.5 ms added to the start need more than three digits and are
    // written with six, as .001500.
    c->events[0].recurrence_id = c->events[0].end + std::chrono::nanoseconds(250);
    // The texts are plain strings made from the events as they were, so they have to be written
    // again after the change.
    texts = write_event_json(c->events);
    // The quotes belong to the pattern, so a fraction with more digits or a missing Z would not be
    // found.
    EXPECT_NE((*texts)[0].find(R"("2025-03-01T09:00:00.001500Z")"), std::string::npos);
    EXPECT_NE((*texts)[0].find(R"("2025-03-01T10:00:00.000000250Z")"), std::string::npos);
}

// Both events carry the UID a1; the RECURRENCE-ID of the second keeps them from being duplicates
// and becomes the Some(...) part of its line, where the first has None.
TEST(IcalComparison, PreservedLines) {
    auto c = parse_event_calendar(
        calendar(event("X-NONE:v\r\nCATEGORIES;B=2;A=1;FLAG:w\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\n"
                       "TRIGGER:-PT5M\r\nDTSTAMP:20250101T000000Z\r\nEND:VALARM\r\n",
                       "a1") +
                 event("RECURRENCE-ID:20250308T090000Z\r\nX-I:1\r\n", "a1")),
        utc_zone());
    ASSERT_TRUE(c.has_value());
    auto lines = check_series_transferable(*c);
    ASSERT_TRUE(lines.has_value());
    // The lines are sorted, so CATEGORIES comes before X-NONE although it was written after it.
    // Parameters are sorted by name too, a parameter without value gets an empty one (FLAG=), and
    // a line without parameters keeps its semicolon. UID, DTSTART, RECURRENCE-ID and the alarm's
    // DTSTAMP are not listed.
    EXPECT_EQ(*lines, (std::vector<std::string>{
                          "a1:None/CATEGORIES;A=1;B=2;FLAG=:w",
                          "a1:None/VALARM/ACTION;:DISPLAY",
                          "a1:None/VALARM/TRIGGER;:-PT5M",
                          "a1:None/X-NONE;:v",
                          "a1:Some(2025-03-08T09:00:00Z)/X-I;:1",
                      }));
}

}  // namespace
}  // namespace quillmere::ical::transfer
