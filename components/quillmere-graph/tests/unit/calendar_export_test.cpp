// The export of Graph events to iCalendar: golden texts read back by the iCalendar reader,
// every value rule of the writer, and the refusals.

#include "graph_write_support.hpp"
#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/graph/calendar.hpp"
#include "quillmere/ical/event.hpp"

namespace quillmere::graph::testing {
namespace {

using contracts::json::Value;
using cp::ProviderError;

// A timed event with every member the writer reads at its plain value.
Value base_event() {
    // The start lies at 15.5 seconds, a fraction that iCalendar's date-times, which end at whole
    // seconds, have no room for.
    return parse_json(R"({
      "id": "AAMkAGI2-evt-1_=", "changeKey": "EZck1", "iCalUId": "xyz",
      "start": {"dateTime": "2024-03-01T09:30:15.5000000", "timeZone": "UTC"},
      "end": {"dateTime": "2024-03-01T10:00:00.0000000", "timeZone": "UTC"},
      "isAllDay": false, "subject": "Overleg", "body": {"contentType": "text", "content": "Agenda"},
      "location": {"displayName": "Kamer 4"}, "showAs": "busy", "sensitivity": "normal",
      "type": "singleInstance"})");
}

class CalendarExportTest : public GraphTest {
  protected:
    // The last argument gives the provider full access; it is read-only without it.
    std::shared_ptr<GraphProvider> full() {
        return provider(std::make_shared<CountingTokens>(), DefaultUser(), true);
    }
};

// Converts each patched event, reads the text back and joins all texts under "## name" headings
// for one comparison. Names and order of the cases are therefore part of export_golden.ics:
// renaming, moving or adding one means the golden file must change too.
TEST_F(CalendarExportTest, GoldenTexts) {
    auto p = full();
    struct Case {
        const char* name;
        const char* patch;  // merged into the base event
    };
    // A reminder's minutes count only while it is on, so 99999 passes with the reminder off. With
    // it on, 40320 (28 days of 1440 minutes) is accepted here, and RefusedEvents shows 40321
    // failing. A uid property whose value is not a string does not fail the event, and neither
    // does an attendee without type or status.
    const std::vector<Case> cases{
        {"plain timed event", "{}"},
        {"uid from the property",
         R"({"singleValueExtendedProperties": [{"id": "other", "value": "no"},
             {"id": "String {bf1f8742-cb4b-4b2b-b350-55902e4712b9} Name QuillmereCalendarUid",
              "value": "abc"}]})"},
        {"property value not a string",
         R"({"singleValueExtendedProperties": [
             {"id": "String {bf1f8742-cb4b-4b2b-b350-55902e4712b9} Name QuillmereCalendarUid",
              "value": 7}]})"},
        {"escaped subject", R"({"subject": "a,b;c\\d\ne\r"})"},
        {"all-day", R"({"isAllDay": true, "start": {"dateTime": "2024-03-01T00:00:00",
             "timeZone": "Etc/UTC"}, "end": {"dateTime": "2024-03-02T00:00:00", "timeZone": "UTC"}})"},
        {"cancelled and free", R"({"isCancelled": true, "showAs": "free"})"},
        {"tentative", R"({"showAs": "tentative"})"},
        {"private", R"({"sensitivity": "private"})"},
        {"confidential", R"({"sensitivity": "confidential"})"},
        {"upper-case sensitivity", R"({"sensitivity": "Private"})"},
        {"people", R"({"organizer": {"emailAddress": {"name": "Ann \"A\" ^", "address":
             "ann@contoso.example"}}, "attendees": [
             {"emailAddress": {"name": "Bo", "address": "bo@example.test"}, "type": "optional",
              "status": {"response": "accepted"}},
             {"emailAddress": {"address": "cy@example.test"}, "type": "required",
              "status": {"response": "tentativelyAccepted"}},
             {"emailAddress": {"name": "Di", "address": "di@example.test"}, "type": "resource",
              "status": {"response": "declined"}},
             {"emailAddress": {"name": "Ed", "address": "ed@example.test"}}]})"},
        {"reminder of 0 minutes", R"({"isReminderOn": true, "reminderMinutesBeforeStart": 0})"},
        {"reminder of 40320 minutes",
         R"({"isReminderOn": true, "reminderMinutesBeforeStart": 40320})"},
        {"reminder off", R"({"isReminderOn": false, "reminderMinutesBeforeStart": 99999})"},
        {"both meeting links", R"({"onlineMeeting": {"joinUrl": "https://meet.example/j/1"},
             "onlineMeetingUrl": "https://meet.example/old"})"},
        {"only the old meeting link", R"({"onlineMeetingUrl": "https://meet.example/old"})"},
        {"occurrence", R"({"type": "occurrence"})"},
        {"exception", R"({"type": "exception"})"},
        {"html body", R"({"body": {"contentType": "HTML", "content":
             "<html><body><p>Eerste <b>punt</b></p></body></html>"}})"},
        {"long description", R"({"body": {"contentType": "text", "content":
             "Een beschrijving die veel langer is dan vijfenzeventig octetten, en toch op een regel blijft staan."}})"},
    };
    std::string rendered;
    for (const auto& c : cases) {
        // A fresh base for each case keeps patches from adding up. merge_patch merges objects
        // member by member, replaces arrays whole and removes a member given as null.
        Value event = base_event();
        event.merge_patch(parse_json(c.patch));
        auto converted = calendar::event_to_ical(*p, event);
        ASSERT_TRUE(converted) << c.name << ": " << converted.error().message();
        // No patch touches the event's own id or change key, so one expectation fits all cases;
        // the ids inside the extended properties are a different thing.
        EXPECT_EQ(converted->remote.remote_id, "AAMkAGI2-evt-1_=");
        EXPECT_EQ(converted->remote.remote_rev, std::optional<std::string>("EZck1"));
        // Every text reads back, with the UID the record names.
        auto read = ical::transfer::parse_event_calendar(converted->ical, ical::utc_zone());
        ASSERT_TRUE(read) << c.name << ": " << read.error().message();
        // Checks the uid returned beside the text against the one a reader finds inside it, so the
        // two cannot drift apart.
        EXPECT_EQ(read->events.at(0).uid, converted->uid) << c.name;
        rendered += std::string("## ") + c.name + "\n" + converted->ical + "\n";
    }
    // Reached only when every case has converted and read back, since the ASSERT lines above end
    // the test at the first failure.
    expect_file("export_golden.ics", rendered);

    // A change key that is an empty string is still the revision; none without one.
    Value keyless = base_event();
    keyless.erase("changeKey");
    EXPECT_EQ(calendar::event_to_ical(*p, keyless)->remote.remote_rev, std::nullopt);
    Value empty_key = base_event();
    empty_key["changeKey"] = "";
    EXPECT_EQ(calendar::event_to_ical(*p, empty_key)->remote.remote_rev,
              std::optional<std::string>(""));
}

// Each patch breaks one rule of an otherwise good event. The whole event must be refused with the
// same error, rather than written with the bad value left out.
TEST_F(CalendarExportTest, RefusedEvents) {
    auto p = full();
    const auto invalid = lib::invalid_response_error();
    const std::vector<std::pair<const char*, const char*>> cases{
        {"no iCalUId though the property is there",
         R"({"iCalUId": null, "singleValueExtendedProperties": [
             {"id": "String {bf1f8742-cb4b-4b2b-b350-55902e4712b9} Name QuillmereCalendarUid",
              "value": "abc"}]})"},
        {"empty id", R"({"id": ""})"},
        {"another zone", R"({"start": {"dateTime": "2024-03-01T09:30:00",
             "timeZone": "Pacific Standard Time"}})"},
        {"zone in lower case",
         R"({"end": {"dateTime": "2024-03-01T09:30:00", "timeZone": "utc"}})"},
        {"date with an offset",
         R"({"end": {"dateTime": "2024-03-01T09:30:00Z", "timeZone": "UTC"}})"},
        {"all-day flag as text", R"({"isAllDay": "false"})"},
        {"reminder of 40321 minutes",
         R"({"isReminderOn": true, "reminderMinutesBeforeStart": 40321})"},
        {"reminder with a fraction",
         R"({"isReminderOn": true, "reminderMinutesBeforeStart": 5.0})"},
        {"negative reminder", R"({"isReminderOn": true, "reminderMinutesBeforeStart": -5})"},
        {"reminder without minutes", R"({"isReminderOn": true})"},
        {"attendee without address", R"({"attendees": [{"emailAddress": {"name": "X"}}]})"},
        {"attendee address with a line break",
         R"({"attendees": [{"emailAddress": {"address": "x@example.test\r\nATTENDEE:mailto:y@z"}}]})"},
        {"organizer address with a control character",
         R"({"organizer": {"emailAddress": {"address": "ann@contoso.example\u0085"}}})"},
        {"meeting link with a line break",
         R"({"onlineMeeting": {"joinUrl": "https://meet.example/j\nX-EVIL:1"}})"},
        // Written as it stands, a tab or another control character in the link still makes a
        // content line no reader keeps as the link it was.
        {"meeting link with a tab", R"({"onlineMeetingUrl": "https://meet.example/j\t1"})"},
    };
    for (const auto& [name, patch] : cases) {
        Value event = base_event();
        event.merge_patch(parse_json(patch));
        auto converted = calendar::event_to_ical(*p, event);
        // Must be an ASSERT: error() may only be read from a result that failed.
        ASSERT_FALSE(converted) << name;
        EXPECT_EQ(converted.error(), invalid) << name;
    }
    // An array is no event object at all, and it too must come back as an error.
    EXPECT_EQ(calendar::event_to_ical(*p, Value::array()).error(), invalid);
}

// Calls the calendar helpers directly, with no provider and no request to the service.
TEST_F(CalendarExportTest, SmallFunctions) {
    // A number, or a document that is not an object, reads as empty text just like a missing
    // member, so callers cannot tell these cases apart.
    EXPECT_EQ(calendar::string_member(parse_json(R"({"a": 1, "b": "t"})"), "a"), "");
    EXPECT_EQ(calendar::string_member(parse_json(R"({"a": 1, "b": "t"})"), "b"), "t");
    EXPECT_EQ(calendar::string_member(parse_json(R"(["b"])"), "b"), "");
    // Twelve fraction digits are accepted although nanoseconds hold nine; the last three are
    // dropped, as the rfc3339 text below shows.
    const auto when = calendar::read_date_time(
        parse_json(R"({"dateTime": "2024-03-01T09:30:15.123456789123", "timeZone": "UTC"})"));
    ASSERT_TRUE(when);
    // The flag picks the form: false gives a UTC time without its fraction, true a bare date that
    // ignores the 09:30.
    EXPECT_EQ(calendar::write_date_line("DTSTART", *when, false), "DTSTART:20240301T093015Z");
    EXPECT_EQ(calendar::write_date_line("DTEND", *when, true), "DTEND;VALUE=DATE:20240301");
    EXPECT_EQ(calendar::rfc3339(*when), "2024-03-01T09:30:15.123456789+00:00");
    // The fraction is written with three, six or nine digits, the shortest that holds the value:
    // .5 becomes .500 and .000001 keeps six. A whole second gets none.
    const auto milli = calendar::read_date_time(
        parse_json(R"({"dateTime": "2024-03-01T09:30:15.5", "timeZone": "UTC"})"));
    EXPECT_EQ(calendar::rfc3339(*milli), "2024-03-01T09:30:15.500+00:00");
    const auto micro = calendar::read_date_time(
        parse_json(R"({"dateTime": "2024-03-01T09:30:15.000001", "timeZone": "UTC"})"));
    EXPECT_EQ(calendar::rfc3339(*micro), "2024-03-01T09:30:15.000001+00:00");
    // Year 1 checks that the year is padded to four digits and that so early a date survives the
    // conversion.
    const auto whole = calendar::read_date_time(
        parse_json(R"({"dateTime": "0001-01-01T00:00:00", "timeZone": "UTC"})"));
    EXPECT_EQ(calendar::rfc3339(*whole), "0001-01-01T00:00:00+00:00");
    // In turn: a point without digits, a space in place of the T, a day February 2024 lacks (it
    // ends on the 29th), hour 24, and empty text.
    for (const char* bad : {"2024-03-01T09:30:15.", "2024-03-01 09:30:15", "2024-02-30T09:30:15",
                            "2024-03-01T24:00:00", ""}) {
        // The zone is valid here, so only the date text can be the cause of the refusal.
        Value value = parse_json(R"({"timeZone": "UTC"})");
        value["dateTime"] = bad;
        EXPECT_FALSE(calendar::read_date_time(value)) << bad;
    }
    // An HTML body is rendered as text; any other type is taken as it is.
    EXPECT_EQ(calendar::body_text(
                  parse_json(R"({"body": {"contentType": "text", "content": "<b>x</b>"}})"))
                  .value(),
              "<b>x</b>");
    // Shows that the content type is matched without regard to case. It only requires that the
    // markup did not pass through unchanged, not what the rendered text is.
    EXPECT_NE(calendar::body_text(
                  parse_json(R"({"body": {"contentType": "hTmL", "content": "<b>x</b>"}})"))
                  .value(),
              "<b>x</b>");
    // An event without a body gives empty text and no error.
    EXPECT_EQ(calendar::body_text(parse_json("{}")).value(), "");
}

}  // namespace
}  // namespace quillmere::graph::testing
