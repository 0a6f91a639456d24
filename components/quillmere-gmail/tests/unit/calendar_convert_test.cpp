// Google events to and from iCalendar, without any server: small JSON and iCalendar texts,
// one row per edge case.

#include <gtest/gtest.h>

#include <algorithm>

#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/gmail/calendar.hpp"
#include "quillmere/gmail/lib.hpp"
#include "quillmere/ical/syntax.hpp"

namespace quillmere::gmail::testing {
namespace convert_cases {

using namespace calendar;

// Only for text known to be well-formed JSON: the result is unwrapped without a look at the error.
// Rows that expect a refusal therefore hold valid JSON with bad content, such as the date
// 2024-02-30.
Json json(std::string_view text) {
    return contracts::json::parse_value(text).value();
}

// The two kinds of error are kept apart in the tables. A protocol error means that the answer
// itself is malformed, such as an attendee without an address; an unsupported one means that it
// reads well but cannot be carried over, such as a series in an unknown zone.
ProviderError protocol(std::string_view text) {
    return ProviderError::protocol(text);
}
ProviderError unsupported(std::string_view text) {
    return ProviderError::unsupported(text);
}

// Compares whole lines, so a property with a further parameter does not count as present.
bool has(const std::vector<std::string>& lines, std::string_view line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Matches the beginning of a line, so the prefix "DTEND" also finds "DTEND;TZID=..." and
// "DTEND;VALUE=DATE:...".
bool has_prefix(const std::vector<std::string>& lines, std::string_view prefix) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.starts_with(prefix); });
}

// ---- Google to iCalendar ----

TEST(GoogleToIcal, MasterOfAWeeklySeriesInItsLineOrder) {
    // In January Berlin is at +01:00, so the wall clock in the JSON and the one after TZID are
    // both 09:00. The offset itself is not written, as the zone name implies it.
    const Json event = json(R"({"id": "w", "summary": "Weekly",
        "start": {"dateTime": "2024-01-08T09:00:00+01:00", "timeZone": "Europe/Berlin"},
        "end": {"dateTime": "2024-01-08T09:30:00+01:00", "timeZone": "Europe/Berlin"},
        "organizer": {"email": "boss@example.org", "displayName": "Boss"},
        "attendees": [{"email": "ann@example.org", "responseStatus": "accepted"}],
        "recurrence": ["RRULE:FREQ=WEEKLY;BYDAY=MO"],
        "reminders": {"useDefault": false, "overrides": [{"method": "popup", "minutes": 10}]}})");
    // The vectors are compared whole, so order counts: DTEND follows TRANSP instead of standing
    // beside DTSTART, and the alarm closes the list. The JSON has neither a status nor a
    // transparency; CONFIRMED and OPAQUE are what their absence gives.
    const std::vector<std::string> expected = {
        "UID:w@x",
        "DTSTART;TZID=Europe/Berlin:20240108T090000",
        "SUMMARY:Weekly",
        "STATUS:CONFIRMED",
        "TRANSP:OPAQUE",
        "DTEND;TZID=Europe/Berlin:20240108T093000",
        "ORGANIZER;CN=\"Boss\":mailto:boss@example.org",
        "ATTENDEE;ROLE=REQ-PARTICIPANT;PARTSTAT=ACCEPTED;RSVP=TRUE:mailto:ann@example.org",
        "RRULE:FREQ=WEEKLY;BYDAY=MO",
        "BEGIN:VALARM",
        "ACTION:DISPLAY",
        "DESCRIPTION:Reminder",
        "TRIGGER:-PT10M",
        "END:VALARM",
    };
    // The UID comes from the second argument, not from the event's own id, which is "w" here.
    EXPECT_EQ(google_event_to_ical(event, "w@x", {}, std::nullopt).value(), expected);
}

// The event has no start, end or summary. DTSTART is filled from originalStartTime and the same
// time is repeated as RECURRENCE-ID, which tells a reader which occurrence of the series is
// cancelled; no DTEND is made up.
TEST(GoogleToIcal, CancelledInstanceCarriesItsOriginalStartOnly) {
    const Json event = json(R"({"id": "w_1", "status": "cancelled", "recurringEventId": "w",
        "originalStartTime": {"dateTime": "2024-01-15T09:00:00+01:00",
                              "timeZone": "Europe/Amsterdam"}})");
    const std::vector<std::string> expected = {
        "UID:w@x",       "DTSTART;TZID=Europe/Amsterdam:20240115T090000",       "STATUS:CANCELLED",
        "TRANSP:OPAQUE", "RECURRENCE-ID;TZID=Europe/Amsterdam:20240115T090000",
    };
    EXPECT_EQ(google_event_to_ical(event, "w@x", {}, std::nullopt).value(), expected);
}

// What the event does not say is not written as an empty value: no SUMMARY, DESCRIPTION or
// LOCATION without text, no CN without a name.
TEST(GoogleToIcal, NoEmptyValuesWhereTheEventHasNone) {
    const std::vector<std::pair<const char*, std::vector<std::string>>> rows = {
        {R"({"start": {"dateTime": "2024-03-01T10:00:00Z"},
             "end": {"dateTime": "2024-03-01T11:00:00Z"}})",
         {"UID:u", "DTSTART:20240301T100000Z", "STATUS:CONFIRMED", "TRANSP:OPAQUE",
          "DTEND:20240301T110000Z"}},
        {R"({"summary": "", "description": "", "location": "",
             "start": {"dateTime": "2024-03-01T10:00:00Z"},
             "end": {"dateTime": "2024-03-01T11:00:00Z"},
             "organizer": {"email": "o@x.test", "displayName": ""},
             "attendees": [{"email": "a@x.test", "displayName": ""}, {"email": "b@x.test"},
                           {"email": "c@x.test", "displayName": "Cee"}]})",
         {"UID:u", "DTSTART:20240301T100000Z", "STATUS:CONFIRMED", "TRANSP:OPAQUE",
          "DTEND:20240301T110000Z", "ORGANIZER:mailto:o@x.test",
          "ATTENDEE;ROLE=REQ-PARTICIPANT;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:a@x.test",
          "ATTENDEE;ROLE=REQ-PARTICIPANT;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:mailto:b@x.test",
          "ATTENDEE;CN=\"Cee\";ROLE=REQ-PARTICIPANT;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:"
          "mailto:c@x.test"}},
        {R"({"summary": "S", "location": "Room 1", "start": {"date": "2024-03-01"},
             "end": {"date": "2024-03-02"}})",
         {"UID:u", "DTSTART;VALUE=DATE:20240301", "SUMMARY:S", "LOCATION:Room 1",
          "STATUS:CONFIRMED", "TRANSP:OPAQUE", "DTEND;VALUE=DATE:20240302"}},
    };
    for (const auto& [event, lines] : rows)
        EXPECT_EQ(google_event_to_ical(json(event), "u", {}, std::nullopt).value(), lines) << event;
}

// One row of the table below. With error set, the conversion must fail with exactly that error and
// the two lists are not looked at. Otherwise each line in present must occur and no line may begin
// with an entry of absent_prefixes; further lines are ignored, so a row fixes only its own point.
struct LineCase {
    const char* name;
    // A borrowed pointer into the texts vector, which has to outlive the rows.
    const char* event;
    std::vector<std::string> present;
    std::vector<std::string> absent_prefixes;
    std::optional<ProviderError> error;
    // Passed on as the converter's last argument. Rows set it where the UNTIL of an all-day series
    // is to be judged against the calendar's zone.
    std::optional<std::string> calendar_zone = std::nullopt;
    // No row fills this, which is why the useDefault row ends without an alarm.
    std::vector<Json> defaults = {};
};

TEST(GoogleToIcal, EdgeCases) {
    const char* ams = R"("timeZone": "Europe/Amsterdam")";
    // Puts an event together around a start and an end. The extra text lands after the end object
    // and must bring its own leading comma; zone is a whole "timeZone" member, not a bare name,
    // and Amsterdam is used when none is given.
    auto timed = [&](std::string start, std::string end, std::string extra = "",
                     std::string zone = "") {
        const std::string z = zone.empty() ? ams : zone;
        return R"({"start": {"dateTime": ")" + start + "\", " + z + R"(}, "end": {"dateTime": ")" +
               end + "\", " + z + "}" + extra + "}";
    };
    // Filled completely before the rows take c_str() from it: a later push_back could move the
    // strings and leave the rows with dangling pointers. Rows refer to entries by position,
    // texts[0] to texts[27], so a new text goes at the end, or the positions after it shift.
    std::vector<std::string> texts;
    // 10:00 at +01:00 and 09:00Z are one instant. The ends are compared as instants, not as texts,
    // and an event of no length gets no DTEND.
    texts.push_back(timed("2024-03-01T10:00:00+01:00", "2024-03-01T09:00:00Z"));
    // Equal dates are treated unlike equal instants: the end is written although it repeats the
    // start.
    texts.push_back(R"({"start": {"date": "2024-03-01"}, "end": {"date": "2024-03-01"}})");
    // The end lies an hour after the start and would normally be written; the flag alone leaves it
    // out.
    texts.push_back(timed("2024-03-01T10:00:00+01:00", "2024-03-01T11:00:00+01:00",
                          R"(, "endTimeUnspecified": true)"));
    // The offset still fixes the instant of a single event, so 10:00+01:00 can be written as
    // 090000Z and only the zone's name is lost.
    texts.push_back(timed("2024-03-01T10:00:00+01:00", "2024-03-01T11:00:00+01:00", "",
                          R"("timeZone": "Mars/Olympus")"));
    // A series has no such way out. Its occurrences follow the wall clock of the zone, and without
    // the zone's rules the offsets of later ones are unknown, so the event is refused.
    texts.push_back(timed("2024-03-01T10:00:00+01:00", "2024-03-01T11:00:00+01:00",
                          R"(, "recurrence": ["RRULE:FREQ=DAILY"])",
                          R"("timeZone": "Mars/Olympus")"));
    // 02:30 happens twice in Amsterdam on 27 October 2024: first at +02:00, then at +01:00.
    texts.push_back(timed("2024-10-27T02:30:00+02:00", "2024-10-27T04:00:00+01:00"));
    // iCalendar reads a local time that occurs twice as the first of the two. The second 02:30
    // would move an hour earlier in the TZID form, so it is written as an instant: 02:30 less one
    // hour is 013000Z.
    texts.push_back(timed("2024-10-27T02:30:00+01:00", "2024-10-27T04:00:00+01:00"));
    // The same start for a series has no right form: with TZID it would begin an hour early, and
    // in UTC it would repeat by the UTC clock instead of Amsterdam's.
    texts.push_back(timed("2024-10-27T02:30:00+01:00", "2024-10-27T04:00:00+01:00",
                          R"(, "recurrence": ["RRULE:FREQ=DAILY;COUNT=2"])"));
    // Names of the Etc zones carry the opposite sign: three hours behind UTC is Etc/GMT+3. Copying
    // the sign would move the event by six hours, from 13:00Z to 07:00Z.
    texts.push_back(timed("2024-03-01T10:00:00-03:00", "2024-03-01T11:00:00-03:00", "",
                          R"("timeZone": "GMT-03:00")"));
    // The other sign, so that turning it is checked both ways: +05:00 becomes Etc/GMT-5.
    texts.push_back(timed("2024-03-01T10:00:00+05:00", "2024-03-01T11:00:00+05:00", "",
                          R"("timeZone": "GMT+05:00")"));
    // Stops inside the recurrence array; each use appends one rule and the closing brackets.
    const std::string all_day = R"({"start": {"date": "2024-01-01"}, "end": {"date": "2024-01-02"},
        "recurrence": [)";
    // An all-day start needs an UNTIL that is a date as well. This one already is, and passes
    // unchanged.
    texts.push_back(all_day + R"("RRULE:FREQ=DAILY;UNTIL=20240131"]})");
    // Without Z the time names no instant, so it is refused even though its row supplies a
    // calendar zone.
    texts.push_back(all_day + R"("RRULE:FREQ=DAILY;UNTIL=20240131T225959"]})");
    // In January 22:59:59Z is 23:59:59 in Berlin, still the 31st, so the rule ends with
    // UNTIL=20240131.
    texts.push_back(all_day + R"("RRULE:FREQ=DAILY;UNTIL=20240131T225959Z"]})");
    // The same rule as in the row before, but its row gives no calendar zone, and without one
    // there is no telling which day the instant falls on.
    texts.push_back(all_day + R"("RRULE:FREQ=DAILY;UNTIL=20240131T225959Z"]})");
    // Takes the overrides as the text of a JSON array and sets useDefault beside them, so a row
    // can have both at once.
    auto reminders = [&](std::string overrides, bool use_default = false) {
        return timed("2024-03-01T10:00:00+01:00", "2024-03-01T11:00:00+01:00",
                     std::string(R"(, "reminders": {"useDefault": )") +
                         (use_default ? "true" : "false") + R"(, "overrides": )" + overrides + "}");
    };
    // 40320 minutes are 28 days and the largest value that passes. The email entry produces no
    // alarm and does not fail the event either.
    texts.push_back(reminders(R"([{"method": "email", "minutes": 10},
                                  {"method": "popup", "minutes": 40320}])"));
    // One minute over the limit fails the whole event instead of being cut down to 40320.
    texts.push_back(reminders(R"([{"method": "popup", "minutes": 40321}])"));
    // JSON keeps 10.0 as a floating-point number; a reminder needs an integer, even though this
    // value is whole.
    texts.push_back(reminders(R"([{"method": "popup", "minutes": 10.0}])"));
    // With useDefault the overrides are not read: the popup at 5 minutes must not appear, and as
    // the row has no defaults there is no alarm at all.
    texts.push_back(reminders(R"([{"method": "popup", "minutes": 5}])", true));
    // A quoted parameter value can hold neither a quote nor a line break, so they become ^' and
    // ^n, with CR LF counted as one break. The optional flag shows up as ROLE=OPT-PARTICIPANT.
    texts.push_back(timed("2024-03-01T10:00:00+01:00", "2024-03-01T11:00:00+01:00",
                          R"(, "attendees": [{"email": "a@example.org",
                              "displayName": "Say \"hi\"\r\nthere", "optional": true,
                              "responseStatus": "declined"}])"));
    // Property text is escaped with backslashes, not carets: CR LF turns into one backslash and n,
    // and semicolon, comma and backslash each get a backslash in front.
    texts.push_back(timed("2024-03-01T10:00:00+01:00", "2024-03-01T11:00:00+01:00",
                          R"(, "description": "one\r\ntwo; three, four\\")"));
    // The first URL has a line break that would split its ATTACH line, so that attachment is left
    // out and the event still converts. The second keeps text/plain and loses the charset
    // parameter; hangoutLink is written as URL.
    texts.push_back(timed("2024-03-01T10:00:00+01:00", "2024-03-01T11:00:00+01:00",
                          R"(, "attachments": [{"fileUrl": "https://x.test/a\nb"},
                              {"fileUrl": "https://x.test/c", "mimeType": "text/plain; charset=utf-8"}],
                              "hangoutLink": "https://meet.test/x")"));
    // Far longer than the 75 octets at which iCalendar text is folded. The converter hands out
    // logical lines, so has() can compare them in one piece.
    const std::string long_summary(200, 'a');
    texts.push_back(timed("2024-03-01T10:00:00+01:00", "2024-03-01T11:00:00+01:00",
                          R"(, "summary": ")" + long_summary + "\""));
    // An attendee who cannot be addressed fails the event; dropping the entry would silently
    // change who is invited.
    texts.push_back(timed("2024-03-01T10:00:00+01:00", "2024-03-01T11:00:00+01:00",
                          R"(, "attendees": [{"displayName": "nobody"}])"));
    // Written as it stands, the part after the break would become an ATTACH line of its own.
    texts.push_back(timed("2024-03-01T10:00:00+01:00", "2024-03-01T11:00:00+01:00",
                          R"(, "attendees": [{"email": "a@x\r\nATTACH:evil"}])"));
    // The error text ends with the offending line, so the row expects the constant, a colon and
    // that line.
    texts.push_back(timed("2024-03-01T10:00:00+01:00", "2024-03-01T11:00:00+01:00",
                          R"(, "recurrence": ["X-RULE:FREQ=DAILY"])"));
    // Well-formed as a date, but February 2024 ends on the 29th. The shape alone is not enough.
    texts.push_back(R"({"start": {"date": "2024-02-30"}})");
    texts.push_back(R"({"start": {"dateTime": "soon"}})");
    // A missing start gives the same error as an attendee without an address: the answer lacks
    // something that an event must have.
    texts.push_back(R"({"summary": "no start"})");

    // An empty fifth member means that the conversion has to succeed. The sixth, where present, is
    // the calendar's zone.
    const std::vector<LineCase> cases = {
        {"same instant in other offsets: no DTEND", texts[0].c_str(), {}, {"DTEND"}, {}},
        {"equal dates keep DTEND", texts[1].c_str(), {"DTEND;VALUE=DATE:20240301"}, {}, {}},
        {"end unspecified: no DTEND", texts[2].c_str(), {}, {"DTEND"}, {}},
        {"unknown zone of a single event: UTC form",
         texts[3].c_str(),
         {"DTSTART:20240301T090000Z", "DTEND:20240301T100000Z"},
         {},
         {}},
        {"unknown zone of a series", texts[4].c_str(), {}, {}, unsupported(kUnknownSeriesZone)},
        {"first 02:30 of the overlap keeps its zone",
         texts[5].c_str(),
         {"DTSTART;TZID=Europe/Amsterdam:20241027T023000"},
         {},
         {}},
        {"second 02:30 of a single event: UTC form",
         texts[6].c_str(),
         {"DTSTART:20241027T013000Z"},
         {},
         {}},
        {"second 02:30 starting a series", texts[7].c_str(), {}, {}, unsupported(kSeriesInOverlap)},
        {"GMT-03:00", texts[8].c_str(), {"DTSTART;TZID=Etc/GMT+3:20240301T100000"}, {}, {}},
        {"GMT+05:00", texts[9].c_str(), {"DTSTART;TZID=Etc/GMT-5:20240301T100000"}, {}, {}},
        {"all-day UNTIL already a date",
         texts[10].c_str(),
         {"RRULE:FREQ=DAILY;UNTIL=20240131"},
         {},
         {},
         "Europe/Berlin"},
        {"all-day UNTIL without Z",
         texts[11].c_str(),
         {},
         {},
         protocol(kInvalidAllDayEnd),
         "Europe/Berlin"},
        {"all-day UNTIL as the date in the calendar's zone",
         texts[12].c_str(),
         {"RRULE:FREQ=DAILY;UNTIL=20240131"},
         {},
         {},
         "Europe/Berlin"},
        {"all-day UNTIL without any zone", texts[13].c_str(), {}, {}, protocol(kUnknownAllDayZone)},
        {"email reminders make nothing; 40320 minutes pass",
         texts[14].c_str(),
         {"TRIGGER:-PT40320M"},
         {"TRIGGER:-PT10M"},
         {}},
        {"40321 minutes", texts[15].c_str(), {}, {}, protocol(kInvalidReminder)},
        {"10.0 minutes", texts[16].c_str(), {}, {}, protocol(kInvalidReminder)},
        {"useDefault with no defaults", texts[17].c_str(), {}, {"BEGIN:VALARM"}, {}},
        {"display name with a quote and a line break",
         texts[18].c_str(),
         {"ATTENDEE;CN=\"Say ^'hi^'^nthere\";ROLE=OPT-PARTICIPANT;PARTSTAT=DECLINED;RSVP=TRUE:"
          "mailto:a@example.org"},
         {},
         {}},
        {"description line breaks and separators",
         texts[19].c_str(),
         {"DESCRIPTION:one\\ntwo\\; three\\, four\\\\"},
         {},
         {}},
        {"attachment with a line break skipped, type without its parameters",
         texts[20].c_str(),
         {"ATTACH;FMTTYPE=text/plain:https://x.test/c", "URL:https://meet.test/x"},
         {"ATTACH;FMTTYPE=:"},
         {}},
        {"long lines unfolded", texts[21].c_str(), {"SUMMARY:" + long_summary}, {}, {}},
        {"attendee without email", texts[22].c_str(), {}, {}, protocol(lib::kIncompleteResponse)},
        {"attendee address with a line break",
         texts[23].c_str(),
         {},
         {},
         protocol(kInvalidAttendee)},
        {"unknown recurrence line",
         texts[24].c_str(),
         {},
         {},
         protocol(std::string(kInvalidRecurrence) + ": X-RULE:FREQ=DAILY")},
        {"impossible date", texts[25].c_str(), {}, {}, protocol(kInvalidDate)},
        {"unreadable time", texts[26].c_str(), {}, {}, protocol(kInvalidTime)},
        {"no start", texts[27].c_str(), {}, {}, protocol(lib::kIncompleteResponse)},
    };
    for (const auto& c : cases) {
        auto lines = google_event_to_ical(json(c.event), "u", c.defaults, c.calendar_zone);
        if (c.error) {
            // ASSERT and not EXPECT, since error() may be read only from a failed result and the
            // lines further down only from a successful one. A failing ASSERT ends the whole test,
            // so the rows after it do not run.
            ASSERT_FALSE(lines) << c.name;
            EXPECT_EQ(lines.error(), *c.error) << c.name;
            continue;
        }
        ASSERT_TRUE(lines) << c.name << ": " << lines.error().message();
        // The row's name leads each message, because one event can break several expectations at
        // once.
        for (const auto& line : c.present)
            EXPECT_TRUE(has(*lines, line)) << c.name << ": " << line;
        for (const auto& prefix : c.absent_prefixes)
            EXPECT_FALSE(has_prefix(*lines, prefix)) << c.name << ": " << prefix;
    }
}

// Controls from the server never reach the written text, a type with separators is left out,
// and what is written is a calendar the iCalendar reader takes.
TEST(GoogleToIcal, ServerControlsAndSeparatorsMakeReadableLines) {
    // Of the three attachments the first two have types with separators and are written without
    // FMTTYPE; the third has an escape character in its URL and is left out whole.
    Json event = json(R"({"start": {"dateTime": "2024-03-01T10:00:00Z"},
        "organizer": {"email": "o@example.org"},
        "attendees": [{"email": "a@example.org"}],
        "attachments": [{"fileUrl": "https://x.test/a", "mimeType": "text/plain, x"},
                        {"fileUrl": "https://x.test/b", "mimeType": "text/\"plain\""},
                        {"fileUrl": "https://x.test/c\u001b[2J"}]})");
    // The length is passed because the text begins with a NUL, at which a constructor taking only
    // a C string would stop. The other three are ESC, DEL and 0x01.
    const std::string controls("\0\x1B\x7F\x01", 4);
    // The tab is a control character as well, but iCalendar text allows it, and the expected
    // SUMMARY keeps it.
    event["summary"] = "Sum" + controls + "mary\tend";
    event["location"] = "Room" + controls + " 1";
    // Here the controls stand right before the line break; they go, while the break itself
    // survives as an escaped one.
    event["description"] = "a" + controls + "\r\nb";
    event["organizer"]["displayName"] = "O" + controls;
    // Controls are dropped and the rest is escaped for a parameter: the break gives ^n and each
    // quote ^', so the value reads A^n^'B^'.
    event["attendees"][0]["displayName"] = "A" + controls + "\n\"B\"";
    // A link is not repaired like a text: with controls in it there is no URL line in the expected
    // list at all.
    event["hangoutLink"] = "https://meet.test/x" + controls;
    // The UID argument is cleaned too and comes out as "UID:u".
    auto lines = google_event_to_ical(event, "u" + controls, {}, std::nullopt);
    ASSERT_TRUE(lines) << lines.error().message();
    const std::vector<std::string> expected = {
        "UID:u",
        "DTSTART:20240301T100000Z",
        "SUMMARY:Summary\tend",
        "DESCRIPTION:a\\nb",
        "LOCATION:Room 1",
        "STATUS:CONFIRMED",
        "TRANSP:OPAQUE",
        "ORGANIZER;CN=\"O\":mailto:o@example.org",
        "ATTENDEE;CN=\"A^n^'B^'\";ROLE=REQ-PARTICIPANT;PARTSTAT=NEEDS-ACTION;RSVP=TRUE:"
        "mailto:a@example.org",
        "ATTACH:https://x.test/a",
        "ATTACH:https://x.test/b",
    };
    EXPECT_EQ(*lines, expected);
    // Equality with the expected lines does not show that they are good iCalendar, so the wrapped
    // text also goes through the syntax check.
    auto read = ical::protocol::check_syntax(lib::wrap_vcalendar(*lines, "VEVENT"));
    EXPECT_TRUE(read) << read.error().message();

    // An address is refused rather than changed; so is a recurrence line.
    for (const char* bad : {"a@x\x1B.example", "a@x\x7F", "a\t@x.example"}) {
        Json with_attendee = json(R"({"start": {"date": "2024-03-01"}, "attendees": [{}]})");
        with_attendee["attendees"][0]["email"] = bad;
        EXPECT_EQ(google_event_to_ical(with_attendee, "u", {}, std::nullopt).error(),
                  protocol(kInvalidAttendee))
            << bad;
    }
    const Json rule =
        json(R"({"start": {"date": "2024-03-01"}, "recurrence": ["RRULE:FREQ=DAILY\u0000"]})");
    EXPECT_EQ(google_event_to_ical(rule, "u", {}, std::nullopt).error(),
              protocol(kInvalidRecurrence));
}

// FMTTYPE carries a type/subtype or nothing: a destination stores whatever it is given.
TEST(GoogleToIcal, AttachmentTypeOnlyForAMediaType) {
    // A type or subtype may have at most 127 characters. substr(1) makes exactly 127 and is kept;
    // the full 128 make the type disappear.
    const std::string long_name(128, 'a');
    // The second value is the whole start of the ATTACH line up to the colon, to which the URL is
    // added below. An unusable type never fails the event, not even the number 42: the attachment
    // is written without FMTTYPE. Parameters after the semicolon and the spaces around the type
    // are cut, so " image/svg+xml ;x=1" gives image/svg+xml.
    const std::vector<std::pair<Json, std::string>> cases = {
        {Json(), "ATTACH:"},
        {Json(""), "ATTACH:"},
        {Json(42), "ATTACH:"},
        {Json("text/plain; charset=utf-8"), "ATTACH;FMTTYPE=text/plain:"},
        {Json(" image/svg+xml ;x=1"), "ATTACH;FMTTYPE=image/svg+xml:"},
        {Json("application/vnd.ms-excel.sheet.macroEnabled.12"),
         "ATTACH;FMTTYPE=application/vnd.ms-excel.sheet.macroEnabled.12:"},
        {Json("text/" + long_name.substr(1)), "ATTACH;FMTTYPE=text/" + long_name.substr(1) + ":"},
        {Json("text/" + long_name), "ATTACH:"},
        {Json("text"), "ATTACH:"},
        {Json("text/"), "ATTACH:"},
        {Json("/plain"), "ATTACH:"},
        {Json("text/plain/x"), "ATTACH:"},
        {Json("text/pl ain"), "ATTACH:"},
        {Json("text/plain, x"), "ATTACH:"},
        {Json("text/\"plain\""), "ATTACH:"},
        {Json("text:x/plain"), "ATTACH:"},
        {Json("-text/plain"), "ATTACH:"},
        {Json("text/pl\u00e4in"), "ATTACH:"},
    };
    for (const auto& [mime, prefix] : cases) {
        Json event = json(R"({"start": {"dateTime": "2024-03-01T10:00:00Z"},
                              "attachments": [{"fileUrl": "https://x.test/a"}]})");
        // A null row means that the key is absent, which is not the same as sending null.
        if (!mime.is_null())
            event["attachments"][0]["mimeType"] = mime;
        auto lines = google_event_to_ical(event, "u", {}, std::nullopt);
        ASSERT_TRUE(lines) << mime.dump();
        // This event has nothing that would be written after its attachment, so the last line is
        // the ATTACH line.
        EXPECT_EQ(lines->back(), prefix + "https://x.test/a") << mime.dump();
        auto read = ical::protocol::check_syntax(lib::wrap_vcalendar(*lines, "VEVENT"));
        EXPECT_TRUE(read) << mime.dump();
    }
}

// Each recurrence line is read by the calendar grammar: one the reader would refuse fails the
// event here with the line named, so that it never reaches a destination.
TEST(GoogleToIcal, RecurrenceLinesReadByTheCalendarGrammar) {
    // The flag says whether this reader takes the line, which is narrower than the standard: RDATE
    // with VALUE=PERIOD is valid iCalendar and still refused. Other refusals are matters of value,
    // such as 31 February in UNTIL, hour 24 or a BYDAY of 0MO, or of combination, such as COUNT
    // together with UNTIL. A trailing comma in EXDATE leaves an empty value behind.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"RRULE:FREQ=WEEKLY;INTERVAL=2;BYDAY=MO,-1FR;WKST=SU", true},
        {"RRULE:FREQ=MONTHLY;BYMONTHDAY=-1;BYSETPOS=1;UNTIL=20241231T230000Z", true},
        {"RRULE:FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=29;COUNT=3", true},
        {"EXRULE:FREQ=WEEKLY;COUNT=2", true},
        {"RDATE;TZID=Europe/Berlin:20240105T090000,20240106T090000", true},
        {"RDATE;VALUE=DATE:20240105", true},
        {"EXDATE:20240115T080000Z", true},
        {"RRULE:FREQ=NEVER", false},
        {"RRULE:", false},
        {"RRULE:COUNT=3", false},
        {"RRULE:FREQ=DAILY;COUNT=abc", false},
        {"RRULE:FREQ=DAILY;COUNT=0", false},
        {"RRULE:FREQ=DAILY;INTERVAL=-1", false},
        {"RRULE:FREQ=DAILY;UNTIL=2024-01-31", false},
        {"RRULE:FREQ=DAILY;UNTIL=20240231T000000Z", false},
        {"RRULE:FREQ=DAILY;COUNT=2;UNTIL=20240131T000000Z", false},
        {"RRULE:FREQ=DAILY;FREQ=WEEKLY", false},
        {"RRULE:FREQ=DAILY;;COUNT=2", false},
        {"RRULE:FREQ=DAILY;BYHOUR=24", false},
        {"RRULE:FREQ=MONTHLY;BYDAY=0MO", false},
        {"RRULE:FREQ=WEEKLY;BYDAY=MON", false},
        {"RRULE:FREQ=DAILY;X-NAME=1", false},
        {"EXRULE:FREQ=SOMETIMES", false},
        {"EXDATE:garbage", false},
        {"EXDATE:20240115T080000Z,", false},
        {"RDATE;VALUE=PERIOD:20240105T090000Z/PT1H", false},
        {"RDATE;VALUE=DATE:20240105T090000", false},
        {"EXDATE;TZID=Mars/Olympus:20240105T090000", false},
    };
    for (const auto& [line, readable] : cases) {
        // The start is the same for each row, timed and in Berlin, so the outcome depends on the
        // recurrence line alone. An RDATE holding a plain date passes beside it.
        Json event = json(R"({"start": {"dateTime": "2024-01-01T09:00:00+01:00",
                                        "timeZone": "Europe/Berlin"},
                              "end": {"dateTime": "2024-01-01T10:00:00+01:00",
                                      "timeZone": "Europe/Berlin"}})");
        event["recurrence"] = Json::array({line});
        auto lines = google_event_to_ical(event, "u", {}, std::nullopt);
        if (!readable) {
            ASSERT_FALSE(lines) << line;
            // The line is quoted in the error unchanged, which lets a user find the rule among
            // several.
            EXPECT_EQ(lines.error(), protocol(std::string(kInvalidRecurrence) + ": " + line));
            continue;
        }
        ASSERT_TRUE(lines) << line << ": " << lines.error().message();
        // An accepted line comes out character for character, neither reordered nor normalised.
        EXPECT_TRUE(has(*lines, line)) << line;
        // Being accepted is not enough: the finished calendar must also get through the event
        // parser, or the two would disagree about what is readable.
        auto read = ical::transfer::parse_event_calendar(lib::wrap_vcalendar(*lines, "VEVENT"),
                                                         ical::utc_zone());
        EXPECT_TRUE(read) << line << ": " << read.error().message();
    }
}

// Three different minute values show where an alarm came from. 30 is the default popup and must
// appear; 1 belongs to the overrides, which useDefault sets aside; 60 is a default by email and
// makes no alarm.
TEST(GoogleToIcal, DefaultRemindersServeUseDefault) {
    const Json event = json(R"({"start": {"date": "2024-01-01"},
        "reminders": {"useDefault": true, "overrides": [{"method": "popup", "minutes": 1}]}})");
    const std::vector<Json> defaults = {json(R"({"method": "popup", "minutes": 30})"),
                                        json(R"({"method": "email", "minutes": 60})")};
    auto lines = google_event_to_ical(event, "u", defaults, std::nullopt).value();
    EXPECT_TRUE(has(lines, "TRIGGER:-PT30M"));
    EXPECT_FALSE(has(lines, "TRIGGER:-PT1M"));
    EXPECT_FALSE(has(lines, "TRIGGER:-PT60M"));
}

TEST(GoogleToIcal, ZoneNamesAndParameterEscapes) {
    // The sign is turned even for a zero offset, hence Etc/GMT-0.
    EXPECT_EQ(std::string(resolve_time_zone("GMT+00:00")->name()), "Etc/GMT-0");
    EXPECT_EQ(std::string(resolve_time_zone("GMT-10:00")->name()), "Etc/GMT+10");
    EXPECT_TRUE(resolve_time_zone("US/Eastern")) << "backward links are zones of their own";
    // Zone names are matched exactly, including their case. The GMT form needs two digits for the
    // hours as well as the minutes, and it must be a whole hour, because the Etc zones have no
    // half hours. A path is no zone name.
    for (const char* bad : {"europe/amsterdam", "GMT+5", "GMT+05:30", "../../etc/passwd", ""})
        EXPECT_FALSE(resolve_time_zone(bad)) << bad;
    // The caret is the escape sign, so it is doubled; otherwise a name that really contains ^n
    // would be read back with a line break.
    EXPECT_EQ(escape_param_value("a^b\"c\r\nd"), "a^^b^'c^nd");
    // Without lines the component is still complete. Each line ends in CR LF, the last one
    // included.
    EXPECT_EQ(lib::wrap_vcalendar({}, "VTODO"),
              "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quillmere//Google//EN\r\n"
              "BEGIN:VTODO\r\nEND:VTODO\r\nEND:VCALENDAR\r\n");
}

// ---- iCalendar to Google ----

std::string ics(std::string_view body) {
    // The body is set in as it is, so it must consist of whole components that end in CR LF;
    // otherwise END:VCALENDAR would run into their last line.
    std::string text = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//t//t//EN\r\n";
    text += body;
    text += "END:VCALENDAR\r\n";
    return text;
}

// The extra lines must each end in CR LF, while start must not, as its line end is added here. A
// start may therefore carry a second property after a break, as the all-day row does with
// DURATION. DTEND stays at 10:00Z whatever the start is.
std::string vevent(std::string_view extra, std::string_view start = "DTSTART:20240517T090000Z") {
    std::string text = "BEGIN:VEVENT\r\nUID:e1@test\r\nDTSTAMP:20240101T000000Z\r\n";
    text += start;
    text += "\r\nDTEND:20240517T100000Z\r\n";
    text += extra;
    text += "END:VEVENT\r\n";
    return text;
}

// The triggers rise by one minute each, so no two alarms are alike: alarms(4, 1) gives 1, 2, 3 and
// 4 minutes before the start.
std::string alarms(int count, int minutes) {
    std::string out;
    for (int i = 0; i < count; ++i)
        out += "BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:r\r\nTRIGGER:-PT" +
               std::to_string(minutes + i) + "M\r\nEND:VALARM\r\n";
    return out;
}

// The %X marks the place for one more zone property and is not iCalendar itself, so the text is
// used only through zone_with. Each DTSTART is in the local time valid before the change: 03:00 at
// +02:00 in October, 02:00 at +01:00 in March.
const std::string kZone =
    "BEGIN:VTIMEZONE\r\nTZID:Europe/Amsterdam\r\n%X"
    "BEGIN:STANDARD\r\nDTSTART:19701025T030000\r\nRRULE:FREQ=YEARLY;BYMONTH=10;BYDAY=-1SU\r\n"
    "TZOFFSETFROM:+0200\r\nTZOFFSETTO:+0100\r\nEND:STANDARD\r\n"
    "BEGIN:DAYLIGHT\r\nDTSTART:19700329T020000\r\nRRULE:FREQ=YEARLY;BYMONTH=3;BYDAY=-1SU\r\n"
    "TZOFFSETFROM:+0100\r\nTZOFFSETTO:+0200\r\nEND:DAYLIGHT\r\nEND:VTIMEZONE\r\n";

std::string zone_with(std::string_view line) {
    // Works on a copy, so that kZone keeps its marker for the next call.
    std::string z = kZone;
    // The 2 is the length of the marker. A line passed in has to end in CR LF, and an empty one
    // just removes the marker.
    z.replace(z.find("%X"), 2, line);
    return z;
}

// Some texts give more than one reason for a refusal, and the row then fixes which is reported.
// The ATTACH row also carries a CLASS, a property that another row refuses with kUnsafeProperty,
// yet kAttachments is expected.
TEST(IcalToGoogle, RefusalsAndTheirOrder) {
    // An occurrence moved from 09:00Z to 11:00Z. It is refused both next to its series and alone,
    // because RECURRENCE-ID marks it as an exception either way.
    const std::string override_event =
        "BEGIN:VEVENT\r\nUID:e1@test\r\nRECURRENCE-ID:20240524T090000Z\r\n"
        "DTSTART:20240524T110000Z\r\nDTEND:20240524T120000Z\r\nEND:VEVENT\r\n";
    // kTooManyReminders covers three things: a sixth alarm, one more than 40320 minutes ahead and
    // one after the start. Properties inside VTIMEZONE are checked like those of the event, so
    // TZURL there is enough to refuse the text. Names are taken in upper case, which is why
    // "summary" is refused.
    const std::vector<std::pair<std::string, ProviderError>> cases = {
        {ics(vevent("RRULE:FREQ=WEEKLY\r\n") + override_event), unsupported(kDetachedExceptions)},
        {ics(override_event), unsupported(kDetachedExceptions)},
        {ics(vevent(alarms(6, 1))), unsupported(kTooManyReminders)},
        {ics(vevent(alarms(1, 40321))), unsupported(kTooManyReminders)},
        {ics(zone_with("TZURL:http://tz.test/ams\r\n") +
             vevent("", "DTSTART;TZID=Europe/Amsterdam:20240517T090000")),
         unsupported(kUnsafeProperty)},
        {ics(zone_with("X-LIC-LOCATION:Europe/Amsterdam\r\n") +
             vevent("", "DTSTART;TZID=Europe/Amsterdam:20240517T090000")),
         unsupported(kUnsafeProperty)},
        {ics(vevent("CLASS:PRIVATE\r\n")), unsupported(kUnsafeProperty)},
        {ics(vevent("PRIORITY:1\r\n")), unsupported(kUnsafeProperty)},
        {ics(vevent("CATEGORIES:Work\r\n")), unsupported(kUnsafeProperty)},
        {ics(vevent("X-FOO:bar\r\n")), unsupported(kUnsafeProperty)},
        {ics(vevent("summary:lower case\r\n")), unsupported(kUnsafeProperty)},
        {ics(vevent("ATTACH:https://x.test/a.pdf\r\nCLASS:PUBLIC\r\n")), unsupported(kAttachments)},
        {ics(vevent("ATTENDEE;PARTSTAT=DELEGATED:mailto:a@example.org\r\n")),
         unsupported(kDelegated)},
        // An RRULE with a parameter is not copied by the recurrence filter: refused rather than
        // letting a series arrive as one event.
        {ics(vevent("RRULE;X-P=1:FREQ=DAILY;COUNT=3\r\n")), unsupported(kUnsafeProperty)},
        // Google has no reminder after the start.
        {ics(vevent("BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:r\r\nTRIGGER:PT5M\r\n"
                    "END:VALARM\r\n")),
         unsupported(kTooManyReminders)},
    };
    for (const auto& [text, error] : cases) {
        auto converted = ical_to_google_event(text);
        ASSERT_FALSE(converted) << text;
        EXPECT_EQ(converted.error(), error) << text;
    }
}

TEST(IcalToGoogle, ConvertedMembers) {
    // A row names just the members it is about, and others in the event are not compared. An entry
    // in missing must not exist at all; a null such as displayName for an attendee without CN
    // counts as present and belongs in members.
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::pair<std::string, std::string>> members;  // JSON pointer, JSON text
        std::vector<std::string> missing = {};
    };
    // Without alarms the event says useDefault false with an empty list, since silence would let
    // the calendar's own reminders apply. NON-PARTICIPANT becomes optional like OPT-PARTICIPANT,
    // while CHAIR does not. The zone's two RRULE lines must stay out of recurrence, and unfolding
    // removes the break with the one space after it, giving MO,TU. 09:00 in Amsterdam in May is at
    // +02:00, so it is sent as 07:00+00:00 with the zone beside it.
    const std::vector<Case> cases = {
        {"no VALARM: no reminders at all, not the defaults",
         ics(vevent("")),
         {{"/reminders", R"({"useDefault":false,"overrides":[]})"}, {"/summary", R"("")"}}},
        {"five reminders and 40320 minutes pass",
         ics(vevent(alarms(4, 1) + alarms(1, 40320))),
         {{"/reminders/overrides/4", R"({"method":"popup","minutes":40320})"},
          {"/reminders/overrides/0", R"({"method":"popup","minutes":1})"}}},
        {"attendees and roles",
         ics(vevent(
             "ATTENDEE:mailto:a@example.org\r\n"
             "ATTENDEE;CN=Opt;ROLE=OPT-PARTICIPANT;PARTSTAT=ACCEPTED:mailto:b@example.org\r\n"
             "ATTENDEE;ROLE=NON-PARTICIPANT;PARTSTAT=DECLINED:mailto:c@example.org\r\n"
             "ATTENDEE;ROLE=CHAIR;PARTSTAT=TENTATIVE;RSVP=TRUE:mailto:d@example.org\r\n")),
         {{"/attendees/0",
           R"({"email":"a@example.org","displayName":null,"optional":false,"responseStatus":"needsAction"})"},
          {"/attendees/1",
           R"({"email":"b@example.org","displayName":"Opt","optional":true,"responseStatus":"accepted"})"},
          {"/attendees/2/optional", "true"},
          {"/attendees/2/responseStatus", R"("declined")"},
          {"/attendees/3/optional", "false"},
          {"/attendees/3/responseStatus", R"("tentative")"}},
         {"/organizer"}},
        {"recurrence lines of the VEVENT only, folded ones joined",
         ics(zone_with("") + vevent("RRULE:FREQ=WEEKLY;BYDAY=MO,\r\n TU;COUNT=4\r\n"
                                    "EXDATE;TZID=Europe/Amsterdam:20240520T090000\r\n" +
                                        alarms(1, 5),
                                    "DTSTART;TZID=Europe/Amsterdam:20240517T090000")),
         {{"/recurrence",
           R"(["RRULE:FREQ=WEEKLY;BYDAY=MO,TU;COUNT=4","EXDATE;TZID=Europe/Amsterdam:20240520T090000"])"},
          {"/start", R"({"dateTime":"2024-05-17T07:00:00+00:00","timeZone":"Europe/Amsterdam"})"}}},
        {"bookkeeping properties accepted and left out",
         ics(vevent("SEQUENCE:3\r\nCREATED:20240101T000000Z\r\nLAST-MODIFIED:20240101T000000Z\r\n"
                    "STATUS:TENTATIVE\r\nTRANSP:TRANSPARENT\r\nSUMMARY:S\\, t\r\n")),
         {{"/status", R"("tentative")"},
          {"/transparency", R"("transparent")"},
          {"/summary", R"("S, t")"},
          {"/end", R"({"dateTime":"2024-05-17T10:00:00+00:00","timeZone":"UTC"})"}},
         {"/sequence", "/created", "/dtstamp"}},
        {"organizer without CN",
         ics(vevent("ORGANIZER:mailto:boss@example.org\r\n")),
         {{"/organizer", R"({"email":"boss@example.org","displayName":null})"}}},
        {"all-day dates",
         ics(vevent("", "DTSTART;VALUE=DATE:20240517\r\nDURATION:P1D")),
         {{"/start", R"({"date":"2024-05-17"})"}, {"/end", R"({"date":"2024-05-18"})"}}},
    };
    for (const auto& c : cases) {
        // A copy, because the row with DURATION loses its DTEND; iCalendar allows just one of the
        // two. The 24 characters cut are the name with its colon (6), the time (16) and CR LF (2).
        // One day from 17 May then gives the end date 2024-05-18.
        std::string text = c.text;
        // The all-day row has no DTEND of its own.
        if (text.find("DURATION:P1D") != std::string::npos)
            text.erase(text.find("DTEND:20240517T100000Z\r\n"), 24);
        auto converted = ical_to_google_event(text);
        ASSERT_TRUE(converted) << c.name << ": " << converted.error().message();
        EXPECT_EQ(converted->uid, "e1@test");
        for (const auto& [pointer, expected] : c.members) {
            const Json::json_pointer at(pointer);
            // Asked before the subscript, which would add an absent member as null and so hide
            // that it was missing.
            ASSERT_TRUE(converted->event.contains(at)) << c.name << ": " << pointer;
            // Compared as printed text, which tells 10 from 10.0; JSON equality would treat the
            // two as the same number.
            EXPECT_EQ(converted->event[at].dump(), json(expected).dump()) << c.name << pointer;
        }
        for (const auto& name : c.missing)
            EXPECT_FALSE(converted->event.contains(Json::json_pointer(name))) << c.name << name;
    }
}

TEST(IcalToGoogle, EventTimes) {
    struct Case {
        bool all_day;
        std::optional<std::string> zone;
        const char* instant;
        // Unset means that the zone must be refused with kNonIanaZone.
        std::optional<std::string> json_text;
    };
    // In the first row 22:00Z on 17 May is already 18 May in Amsterdam, yet the date expected is
    // the 17th: an all-day event takes the day from the instant in UTC and does not apply the
    // zone. A timed event without a zone is labelled UTC. The Windows name and the lower-case one
    // are refused because neither is an exact IANA name.
    const std::vector<Case> cases = {
        {true, "Europe/Amsterdam", "2024-05-17T22:00:00Z", R"({"date":"2024-05-17"})"},
        {false, "Europe/Amsterdam", "2024-07-01T07:00:00Z",
         R"({"dateTime":"2024-07-01T07:00:00+00:00","timeZone":"Europe/Amsterdam"})"},
        {false, std::nullopt, "2024-07-01T07:00:00Z",
         R"({"dateTime":"2024-07-01T07:00:00+00:00","timeZone":"UTC"})"},
        {false, "W. Europe Standard Time", "2024-07-01T07:00:00Z", std::nullopt},
        {false, "europe/amsterdam", "2024-07-01T07:00:00Z", std::nullopt},
    };
    for (const auto& c : cases) {
        ical::transfer::ParsedEvent event;
        event.all_day = c.all_day;
        event.tzid = c.zone;
        auto made = event_time_to_json(event, contracts::json::parse_rfc3339(c.instant).value());
        if (!c.json_text) {
            EXPECT_EQ(made.error(), unsupported(kNonIanaZone)) << c.zone.value_or("-");
            continue;
        }
        ASSERT_TRUE(made) << c.instant;
        EXPECT_EQ(made->dump(), json(*c.json_text).dump());
    }
}

TEST(IcalToGoogle, ListedSeriesTextsConvertBack) {
    // What the reader hands out for a single event is a text the writer takes unchanged.
    const Json event = json(R"({"summary": "Round trip",
        "start": {"dateTime": "2024-03-01T10:00:00+01:00", "timeZone": "Europe/Amsterdam"},
        "end": {"dateTime": "2024-03-01T11:00:00+01:00", "timeZone": "Europe/Amsterdam"},
        "attendees": [{"email": "a@example.org", "displayName": "A", "responseStatus": "accepted"}],
        "recurrence": ["RRULE:FREQ=DAILY;COUNT=3"],
        "reminders": {"useDefault": false, "overrides": [{"method": "popup", "minutes": 15}]}})");
    // The two converters meet only through this text, so whatever the first one writes has to be
    // among the properties that the second accepts.
    const std::string text = lib::wrap_vcalendar(
        google_event_to_ical(event, "rt@test", {}, std::nullopt).value(), "VEVENT");
    auto back = ical_to_google_event(text);
    ASSERT_TRUE(back) << back.error().message();
    // The instant survives but not its spelling: 10:00+01:00 returns as 09:00+00:00, and the
    // zone's name keeps the local time.
    EXPECT_EQ(back->event["start"], json(R"({"dateTime":"2024-03-01T09:00:00+00:00",
                                             "timeZone":"Europe/Amsterdam"})"));
    EXPECT_EQ(back->event["recurrence"], json(R"(["RRULE:FREQ=DAILY;COUNT=3"])"));
    // The popup travelled as a DISPLAY alarm with TRIGGER:-PT15M and comes back as the same method
    // and minutes.
    EXPECT_EQ(back->event["reminders"]["overrides"], json(R"([{"method":"popup","minutes":15}])"));
    EXPECT_EQ(back->event["attendees"][0]["responseStatus"], "accepted");
}

}  // namespace convert_cases
}  // namespace quillmere::gmail::testing
