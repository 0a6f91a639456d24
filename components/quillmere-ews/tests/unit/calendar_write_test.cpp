/*
 * Checks how iCalendar text is turned into Exchange Web Services requests and how Exchange
 * appointments are read back as iCalendar text. The plain tests call the calendar functions
 * directly on text built by ics and vevent, so they compare XML pieces, error values and
 * occurrence numbers without a provider. The EwsCalendarTest cases drive a connected provider
 * against a seeded mailbox and then inspect the request log, where both the order and the number
 * of operations matter. Series are the hard part: the text is stripped of exclusions and overrides
 * to number occurrences the way Exchange does, and that number is what later addresses one
 * occurrence.
 */
#include "provider_fixture.hpp"
#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/ews/calendar.hpp"
#include "quillmere/ews/calendar_occurrences.hpp"
#include "quillmere/ews/items.hpp"
#include "quillmere/ical/recurrence.hpp"
#include "quillmere/ical/zone.hpp"

namespace quillmere::ews {
namespace {

using contracts::identity::LocalId;
using contracts::identity::RemoteRef;
using contracts::provider::ImportReceipt;
using contracts::provider::ProviderError;
using ical::transfer::ParsedCalendar;
using testing::account_seven;
using testing::ProviderFixture;

// The body is joined directly to the closing line, so it has to end in CRLF itself; an empty body
// gives a calendar with no components.
std::string ics(const std::string& body) {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\n" + body + "END:VCALENDAR\r\n";
}

// Each property in lines must end in CRLF, or the last one would run into END:VEVENT. The default
// UID is the one the tests pass on when a UID has to match, and giving another makes a resource
// with mixed UIDs.
std::string vevent(const std::string& lines, const std::string& uid = "e-1@example.test") {
    return "BEGIN:VEVENT\r\nUID:" + uid + "\r\nDTSTAMP:20240101T000000Z\r\n" + lines +
           "END:VEVENT\r\n";
}

ParsedCalendar parsed(const std::string& text) {
    auto calendar = ical::transfer::parse_event_calendar(text, ical::utc_zone());
    // A text that does not parse is printed after the reason, since the tables call this with many
    // different inputs.
    EXPECT_TRUE(calendar.has_value()) << (calendar ? "" : calendar.error().message()) << text;
    return *calendar;
}

// A one-hour event on a Monday, in UTC. The tests append further properties to it, which works
// because it ends in CRLF.
const std::string kTimes = "DTSTART:20240311T090000Z\r\nDTEND:20240311T100000Z\r\n";

TEST(EwsCalendarItem, FieldsOfANewItem) {
    struct Case {
        std::string lines;
        std::string want;  // a piece the content holds, or "!" and a piece it lacks
    };
    // Several rows settle a precedence. TRANSP:TRANSPARENT wins over STATUS:TENTATIVE and gives
    // Free, while a cancelled event still shows as Busy. A chair and a non-participant both land
    // among the required attendees. With alarms at 15 and 5 minutes, the one reminder written is
    // 15. An all-day event keeps its exclusive end: 11 March ends at midnight on 12 March.
    const Case cases[] = {
        {kTimes,
         "<t:Subject></t:Subject><t:Body BodyType=\"Text\"></t:Body><t:ReminderIsSet>"
         "false</t:ReminderIsSet>"},
        {kTimes, "<t:Location></t:Location>"},
        {kTimes + "TRANSP:TRANSPARENT\r\nSTATUS:TENTATIVE\r\n",
         "<t:LegacyFreeBusyStatus>Free</t:LegacyFreeBusyStatus>"},
        {kTimes + "STATUS:TENTATIVE\r\n",
         "<t:LegacyFreeBusyStatus>Tentative</t:LegacyFreeBusyStatus>"},
        {kTimes + "STATUS:CANCELLED\r\n", "<t:LegacyFreeBusyStatus>Busy</t:LegacyFreeBusyStatus>"},
        // Names are written on create as on update.
        {kTimes + "ATTENDEE;ROLE=CHAIR;CN=Bo:mailto:bo@example.test\r\n"
                  "ATTENDEE;ROLE=NON-PARTICIPANT:mailto:cy@example.test\r\n"
                  "ATTENDEE;ROLE=OPT-PARTICIPANT:mailto:di@example.test\r\n",
         "<t:RequiredAttendees><t:Attendee><t:Mailbox><t:Name>Bo</t:Name><t:EmailAddress>"
         "bo@example.test</t:EmailAddress></t:Mailbox></t:Attendee><t:Attendee><t:Mailbox>"
         "<t:EmailAddress>cy@example.test</t:EmailAddress></t:Mailbox></t:Attendee>"
         "</t:RequiredAttendees><t:OptionalAttendees><t:Attendee><t:Mailbox><t:EmailAddress>"
         "di@example.test</t:EmailAddress></t:Mailbox></t:Attendee></t:OptionalAttendees>"},
        {kTimes + "ATTENDEE;ROLE=REQ-PARTICIPANT:mailto:bo@example.test\r\n",
         "!<t:OptionalAttendees>"},
        {kTimes + "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n"
                  "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT5M\r\nEND:VALARM\r\n",
         "<t:ReminderIsSet>true</t:ReminderIsSet><t:ReminderMinutesBeforeStart>15"
         "</t:ReminderMinutesBeforeStart>"},
        {kTimes, "<t:StartTimeZone Id=\"UTC\"/><t:EndTimeZone Id=\"UTC\"/>"},
        {"DTSTART;VALUE=DATE:20240311\r\nDTEND;VALUE=DATE:20240312\r\n",
         "<t:Start>2024-03-11T00:00:00+00:00</t:Start><t:End>2024-03-12T00:00:00+00:00</t:End>"
         "<t:IsAllDayEvent>true</t:IsAllDayEvent>"},
        {"DTSTART;TZID=Europe/Amsterdam:20240311T090000\r\nDURATION:PT1H\r\n",
         "<t:StartTimeZone Id=\"W. Europe Standard Time\"/>"},
        {kTimes + "SUMMARY:Fish & \"chips\" <now>\r\nLOCATION:A&B\r\n",
         "<t:Subject>Fish &amp; &quot;chips&quot; &lt;now&gt;</t:Subject>"},
        {kTimes + "RRULE:FREQ=WEEKLY;BYDAY=MO;COUNT=3\r\n",
         "<t:Recurrence><t:WeeklyRecurrence><t:Interval>1</t:Interval><t:DaysOfWeek>Monday"},
    };
    // The content is searched for a piece rather than compared whole, so a row fails only for the
    // field it is about.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        auto content = calendar::write_calendar_item(ics(vevent(c.lines)), "e-1@example.test");
        ASSERT_TRUE(content.has_value()) << content.error().message();
        // The leading mark is cut off before the search, so "!<t:OptionalAttendees>" passes when
        // that element is absent, instead of being written empty.
        if (c.want.starts_with("!"))
            EXPECT_EQ(content->find(c.want.substr(1)), std::string::npos) << *content;
        else
            EXPECT_NE(content->find(c.want), std::string::npos) << *content;
    }
    // An event with a RECURRENCE-ID is an override, so a text holding just that has no master to
    // build the item from, even though its times are complete.
    EXPECT_EQ(calendar::write_calendar_item(
                  ics(vevent("RECURRENCE-ID:20240311T090000Z\r\n" + kTimes)), "e"),
              std::unexpected(ProviderError::protocol("Appointment master is missing")));
    // A zone without an Exchange name has to be an error and not a fallback to UTC, which would
    // move the appointment. The result is this error although "e" is not the UID of the event.
    EXPECT_EQ(
        calendar::write_calendar_item(
            ics(vevent("DTSTART;TZID=Antarctica/Troll:20240311T090000\r\nDURATION:PT1H\r\n")), "e"),
        std::unexpected(ProviderError::unsupported("This time zone has no Exchange mapping")));
}

// The new event comes first and the stored one second; swapping them would turn removals into
// additions. A failure is folded into the returned string behind "error: ", so one comparison can
// cover both outcomes.
std::string updates(const std::string& changed, const std::string& before) {
    auto a = parsed(ics(vevent(changed)));
    auto b = parsed(ics(vevent(before)));
    auto out = calendar::calendar_item_updates(a.events.front(), b.events.front());
    return out ? *out : "error: " + out.error().message();
}

TEST(EwsCalendarItem, UpdatesOfAnItem) {
    const std::string alarm = "BEGIN:VALARM\r\nACTION:DISPLAY\r\nTRIGGER:-PT15M\r\nEND:VALARM\r\n";
    const std::string opt = "ATTENDEE;ROLE=OPT-PARTICIPANT:mailto:di@example.test\r\n";
    // The three texts are always set, empty or not.
    EXPECT_TRUE(
        updates(kTimes, kTimes)
            .starts_with(
                "<t:SetItemField><t:FieldURI FieldURI=\"item:Subject\"/><t:CalendarItem><t:Subject>"
                "</t:Subject></t:CalendarItem></t:SetItemField><t:SetItemField><t:FieldURI "
                "FieldURI=\"item:Body\"/><t:CalendarItem><t:Body BodyType=\"Text\"></t:Body>"
                "</t:CalendarItem></t:SetItemField><t:SetItemField><t:FieldURI "
                "FieldURI=\"calendar:Location\"/>"));
    // A list that had attendees and now has none is removed with DeleteItemField. Leaving the
    // field out of the update would keep the old attendees on the server.
    EXPECT_NE(updates(kTimes, kTimes + opt)
                  .find("<t:DeleteItemField><t:FieldURI FieldURI=\"calendar:OptionalAttendees\"/>"),
              std::string::npos);
    const std::string rule = "RRULE:FREQ=DAILY;COUNT=3\r\n";
    EXPECT_NE(updates(kTimes, kTimes + rule)
                  .find("<t:DeleteItemField><t:FieldURI FieldURI=\"calendar:Recurrence\"/>"),
              std::string::npos);
    // A rule that is equal on both sides produces no recurrence field at all, neither set nor
    // delete, so an edit of the subject alone does not rewrite the series pattern.
    EXPECT_EQ(updates(kTimes + rule, kTimes + rule).find("calendar:Recurrence"), std::string::npos);
    // Taking the alarm away switches the reminder off explicitly, and the minutes are left out
    // since there is no value to send.
    const auto no_alarm = updates(kTimes, kTimes + alarm);
    EXPECT_NE(no_alarm.find("<t:ReminderIsSet>false</t:ReminderIsSet>"), std::string::npos);
    EXPECT_EQ(no_alarm.find("ReminderMinutesBeforeStart"), std::string::npos);
    // The rule that cannot be represented is the stored one here, while the new one is a plain
    // daily rule. The update is refused all the same, so both sides have to be expressible before
    // the two can be compared.
    EXPECT_EQ(updates(kTimes + "RRULE:FREQ=DAILY\r\n", kTimes + "RRULE:FREQ=SECONDLY\r\n"),
              "error: Not supported: This recurrence cannot be represented by Exchange");
    // The address is the same and just the display name differs. That still counts as a change,
    // and the list is written with the new name. An attendee without a ROLE is a required one.
    EXPECT_NE(updates(kTimes + "ATTENDEE;CN=New:mailto:bo@example.test\r\n",
                      kTimes + "ATTENDEE;CN=Old:mailto:bo@example.test\r\n")
                  .find("<t:RequiredAttendees><t:Attendee><t:Mailbox><t:Name>New</t:Name>"),
              std::string::npos);
    // A zone without a Windows name is refused only when the zone changes.
    const std::string troll = "DTSTART;TZID=Antarctica/Troll:20240311T090000\r\nDURATION:PT1H\r\n";
    EXPECT_EQ(updates(troll, kTimes),
              "error: Not supported: This time zone has no Exchange mapping");
    EXPECT_EQ(updates(troll, troll).find("TimeZone"), std::string::npos);
}

TEST(EwsCalendarSeries, UidsSeriesTextAndOverrides) {
    // Daily at 09:00 UTC from 11 to 15 March. The exclusions take out the 12th in UTC and the 13th
    // and 14th in Amsterdam time, where 10:00 is 09:00 UTC in winter. The second EXDATE is folded
    // over two lines on purpose: the continuation starts with a space.
    const std::string master = vevent(kTimes +
                                      "RRULE:FREQ=DAILY;COUNT=5\r\nEXDATE:20240312T090000Z"
                                      "\r\nEXDATE;TZID=Europe/Amsterdam:20240313T100000,\r\n"
                                      " 20240314T100000\r\nSUMMARY:Daily\r\n");
    // Overrides the last occurrence, moving 15 March from 09:00 to 11:00. It has the same UID as
    // the master, as one calendar resource requires.
    const std::string moved = vevent(
        "RECURRENCE-ID:20240315T090000Z\r\nDTSTART:20240315T110000Z\r\nDTEND:20240315T120000Z\r\n");
    const std::string zone = "BEGIN:VTIMEZONE\r\nTZID:X\r\nEND:VTIMEZONE\r\n";
    EXPECT_EQ(calendar::parse_ical_event(ics(master + moved)), std::string("e-1@example.test"));
    // The override alone has the UID "other". One stray component is enough to refuse the whole
    // resource, so no UID is picked from a mix.
    EXPECT_EQ(calendar::parse_ical_event(ics(master + vevent("RECURRENCE-ID:20240315T090000Z\r\n"
                                                             "DTSTART:20240315T110000Z\r\n",
                                                             "other"))),
              std::unexpected(ProviderError::protocol("Calendar resource contains mixed UIDs")));
    // What remains is the series as its rule alone describes it: exclusions and the override are
    // gone, while the time zone block, the rule and the other properties keep their order.
    // Occurrences can then be counted without gaps.
    EXPECT_EQ(calendar::scan_series_lines(ics(zone + master + moved)),
              ics(zone + vevent(kTimes + "RRULE:FREQ=DAILY;COUNT=5\r\nSUMMARY:Daily\r\n")));
    // Bare line feeds come back as CRLF; a folded EXDATE continuation goes with it, a line
    // starting with a letter does not; a lower-case recurrence-id is no override.
    EXPECT_EQ(
        calendar::scan_series_lines("BEGIN:VEVENT\nEXDATE;TZID=X:1\n 2\nSUMMARY:a\nEND:VEVENT\n"
                                    "BEGIN:VEVENT\nrecurrence-id:1\nEND:VEVENT"),
        "BEGIN:VEVENT\r\nSUMMARY:a\r\nEND:VEVENT\r\nBEGIN:VEVENT\r\nrecurrence-id:1\r\n"
        "END:VEVENT\r\n");

    // A changed answer from the same attendee makes the content differ, even though times, address
    // and the other properties agree.
    const auto a = parsed(ics(vevent(kTimes + "ATTENDEE;PARTSTAT=ACCEPTED:mailto:bo@x.test\r\n")));
    const auto b = parsed(ics(vevent(kTimes + "ATTENDEE;PARTSTAT=DECLINED:mailto:bo@x.test\r\n")));
    EXPECT_EQ(calendar::same_event_content(a.events[0], b.events[0]), false);
    // The recurrence rule is not part of this comparison: daily and weekly events with otherwise
    // equal fields count as the same content. A caller that cares about the rule has to compare it
    // separately.
    const auto c = parsed(ics(vevent(kTimes + "RRULE:FREQ=DAILY\r\n")));
    const auto d = parsed(ics(vevent(kTimes + "RRULE:FREQ=WEEKLY\r\n")));
    EXPECT_EQ(calendar::same_event_content(c.events[0], d.events[0]), true);

    // Both texts share the master and the override of 15 March; the changed one adds an override
    // of 16 March, moved from 09:00 to 13:00.
    const auto before = parsed(ics(vevent(kTimes + "RRULE:FREQ=DAILY;COUNT=9\r\n") + moved));
    const auto changed =
        parsed(ics(vevent(kTimes + "RRULE:FREQ=DAILY;COUNT=9\r\n") + moved +
                   vevent("RECURRENCE-ID:20240316T090000Z\r\nDTSTART:20240316T130000Z\r\n"
                          "DTEND:20240316T140000Z\r\n")));
    auto fresh = calendar::changed_overrides(changed, before);
    ASSERT_TRUE(fresh.has_value());
    // The 15 March override is equal on both sides and drops out, so an occurrence that is already
    // right on the server is not written again.
    ASSERT_EQ(fresh->size(), 1u);
    EXPECT_EQ(fresh->front()->start, *contracts::json::parse_rfc3339("2024-03-16T13:00:00Z"));
    // Against a stored event without overrides, both the 15 and 16 March ones count as changed.
    const auto bare = parsed(ics(vevent(kTimes)));
    auto all = calendar::changed_overrides(changed, bare);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(all->size(), 2u);
}

// The start moves only when it is no occurrence: not for a series without FirstOccurrence,
// one that starts on it, or one whose first occurrence Exchange lists as deleted or changed.
TEST(EwsCalendarSeries, StartAtTheFirstOccurrence) {
    // 2 January 2024 is a Tuesday, while the rule names Monday and Wednesday, so DTSTART lies
    // before the first date the rule yields, Wednesday 3 January.
    const std::string series =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//T//EN\r\nBEGIN:VEVENT\r\nUID:s@x\r\n"
        "DTSTAMP:20240101T000000Z\r\nDTSTART:20240102T080000Z\r\nDTEND:20240102T083000Z\r\n"
        "RRULE:FREQ=WEEKLY;BYDAY=MO,WE;COUNT=4\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    const std::string first =
        "<t:FirstOccurrence><t:Start>2024-01-03T08:00:00Z</t:Start>"
        "<t:OriginalStart>2024-01-03T08:00:00Z</t:OriginalStart>"
        "</t:FirstOccurrence>";
    struct Case {
        std::string fields;
        bool moved;
    };
    // The last two rows carry the same FirstOccurrence as the first but list the 2 January start
    // as deleted or modified, which shows it was an occurrence after all. In the modified row the
    // match is on OriginalStart at 08:00, since Start has already moved to 09:00.
    const Case cases[] = {
        {first, true},
        {"", false},
        {"<t:FirstOccurrence><t:OriginalStart>2024-01-02T08:00:00Z</t:OriginalStart>"
         "</t:FirstOccurrence>",
         false},
        {first + "<t:DeletedOccurrences><t:DeletedOccurrence><t:Start>2024-01-02T08:00:00Z"
                 "</t:Start></t:DeletedOccurrence></t:DeletedOccurrences>",
         false},
        {first + "<t:ModifiedOccurrences><t:Occurrence><t:Start>2024-01-02T09:00:00Z</t:Start>"
                 "<t:OriginalStart>2024-01-02T08:00:00Z</t:OriginalStart></t:Occurrence>"
                 "</t:ModifiedOccurrences>",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fields);
        auto text = calendar::start_at_first_occurrence(
            series, testing::element_of("<t:CalendarItem>" + c.fields + "</t:CalendarItem>"));
        ASSERT_TRUE(text.has_value()) << text.error().message();
        // Start and end have to move together: 08:00 to 08:30 on 2 January becomes 08:00 to 08:30
        // on 3 January, so the length stays 30 minutes.
        EXPECT_EQ(text->find("DTSTART:20240103T080000Z\r\nDTEND:20240103T083000Z\r\n") !=
                      std::string::npos,
                  c.moved)
            << *text;
        // When nothing moves, the text must come back byte for byte, not merely with the same
        // meaning.
        if (!c.moved) {
            EXPECT_EQ(*text, series);
        }
    }
    // The date fits here but the hour does not: the series starts at 08:00 and Exchange reports
    // 14:00. Moving by days cannot bridge that, so it is an error and no guess is made.
    EXPECT_EQ(calendar::start_at_first_occurrence(
                  series, testing::element_of("<t:CalendarItem><t:FirstOccurrence><t:OriginalStart>"
                                              "2024-01-03T14:00:00Z</t:OriginalStart>"
                                              "</t:FirstOccurrence></t:CalendarItem>")),
              std::unexpected(
                  ProviderError::protocol("Exchange series starts apart from its occurrences")));
}

TEST(EwsOccurrences, InstanceIndexes) {
    const auto at = [](const char* t) { return *contracts::json::parse_rfc3339(t); };
    struct Case {
        std::string series;
        const char* recurrence_id;
        // Holds either the expected number as text or the reason of the error without its common
        // prefix.
        std::string want;
    };
    // Starts on Monday 1 January 2024 and has no end, so 15 January is number 3 after the 1st and
    // the 8th. Numbers count from 1, and an instant one minute off is refused, not rounded.
    const std::string weekly = vevent(
        "DTSTART:20240101T090000Z\r\nDURATION:PT1H\r\n"
        "RRULE:FREQ=WEEKLY\r\n");
    // The monthly row counts 18 January, 15 February, 21 March and 18 April, giving 4. The
    // Amsterdam row counts 18 and 25 March, then 1 and 8 April; its last date is 07:30 UTC because
    // summer time has begun, so stepping by whole weeks in UTC would miss it.
    const Case cases[] = {
        {weekly, "2024-01-15T09:00:00Z", "3"},
        {weekly, "2024-01-01T09:00:00Z", "1"},
        {weekly, "2024-01-15T09:01:00Z", "Occurrence does not belong to the recurrence"},
        // Third Thursday of each month.
        {vevent("DTSTART:20240118T140000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=MONTHLY;BYDAY=3TH\r\n"),
         "2024-04-18T14:00:00Z", "4"},
        // Across the change to summer time the local time stays: 09:30 CET, then CEST.
        {vevent("DTSTART;TZID=Europe/Amsterdam:20240318T093000\r\nDURATION:PT1H\r\n"
                "RRULE:FREQ=WEEKLY;BYDAY=MO\r\n"),
         "2024-04-08T07:30:00Z", "4"},
        // A Monday start of a Tuesday series: Exchange numbers from the first Tuesday.
        {vevent("DTSTART:20240101T090000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=WEEKLY;BYDAY=TU\r\n"),
         "2024-01-09T09:00:00Z", "2"},
        {vevent("DTSTART:20240101T090000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=WEEKLY;BYDAY=TU\r\n"),
         "2024-01-02T09:00:00Z", "1"},
        {vevent("DTSTART:20240101T090000Z\r\nDURATION:PT1H\r\nRRULE:FREQ=WEEKLY;BYDAY=TU\r\n"),
         "2024-01-01T09:00:00Z", "Occurrence does not belong to the recurrence"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.series);
        auto index =
            calendar_occurrences::instance_index(parsed(ics(c.series)), at(c.recurrence_id));
        // The length tells the two kinds of expectation apart: up to two characters is a number,
        // anything longer is an error reason that gets the prefix of protocol errors. A row
        // expecting an index of 100 or more would be taken for a reason.
        EXPECT_EQ(index ? std::to_string(*index) : index.error().message(),
                  c.want.size() > 2 ? "Invalid data or provider response: " + c.want : c.want);
    }
    // The master id goes into an XML attribute, so both the ampersand and the quote in it have to
    // be escaped. The request asks for the id alone.
    EXPECT_EQ(calendar_occurrences::occurrence_request("m&\"1", 3),
              std::string("<m:GetItem><m:ItemShape><t:BaseShape>IdOnly</t:BaseShape></m:ItemShape>"
                          "<m:ItemIds><t:OccurrenceItemId RecurringMasterId=\"m&amp;&quot;1\" "
                          "InstanceIndex=\"3\"/></m:ItemIds></m:GetItem>"));
}

class EwsCalendarTest : public ProviderFixture {
  protected:
    // The base fixture has to be set up before a provider can connect. Tests rely on the request
    // log being empty once this returns: they address their first request as index 0 or expect no
    // requests at all.
    void SetUp() override {
        ProviderFixture::SetUp();
        provider_ = connected();
        reset(R"({"auth": "basic", "seed": "pim.json"})");
    }
    // Refers to the calendar without a change key, the optional third part of a reference.
    RemoteRef calendar() const { return {account_seven(), "folder-calendar", std::nullopt}; }
    std::shared_ptr<provider::EwsProvider> provider_;
};

TEST_F(EwsCalendarTest, OccurrencesOfAStoredSeries) {
    const std::string text = testing::read_text_file(
        std::filesystem::path(QUILLMERE_EWS_FIXTURE_DIR) / "mailbox" / "series.ics");
    // Exclusions are stripped before parsing. With them left in, 15 January would not be counted
    // and 22 January would become number 2, which addresses another occurrence in Exchange.
    auto series = parsed(calendar::scan_series_lines(text));
    const auto at = [](const char* t) { return *contracts::json::parse_rfc3339(t); };
    // The excluded 15 January is still numbered (2); the 22nd is the third.
    auto third = run(calendar_occurrences::get_occurrence_ids(*provider_, "AAMkAGI1-cal-series",
                                                              series, at("2024-01-22T08:30:00Z")));
    ASSERT_TRUE(third.has_value()) << third.error().message();
    EXPECT_EQ(third->remote_id, "AAMkAGI1-cal-series:occ:3");
    expect_request(0, "get-occurrence-3.xml");
    // Numbering succeeds for the excluded date, so the request does go out, and the refusal comes
    // from the server as a protocol error with its error code.
    auto excluded = run(calendar_occurrences::get_occurrence_ids(
        *provider_, "AAMkAGI1-cal-series", series, at("2024-01-15T08:30:00Z")));
    EXPECT_EQ(excluded,
              std::unexpected(ProviderError::protocol(
                  "EWS rejected the operation: ErrorCalendarOccurrenceIsDeletedFromRecurrence")));
    // The log length is kept to show that a time matching no occurrence is refused locally, before
    // any request is sent.
    const auto sent = requests().size();
    auto off = run(calendar_occurrences::get_occurrence_ids(*provider_, "AAMkAGI1-cal-series",
                                                            series, at("2024-01-22T08:31:00Z")));
    EXPECT_EQ(off, std::unexpected(
                       ProviderError::protocol("Occurrence does not belong to the recurrence")));
    EXPECT_EQ(requests().size(), sent);
    // An empty calendar has no master to count from, which must be an error before the first event
    // is touched.
    EXPECT_EQ(run(calendar_occurrences::get_occurrence_ids(*provider_, "x", ParsedCalendar{},
                                                           at("2024-01-22T08:30:00Z"))),
              std::unexpected(ProviderError::protocol("Missing recurring master")));
}

TEST_F(EwsCalendarTest, ListedAppointmentsAndTheirReaders) {
    auto calendars = run(provider_->list_calendars());
    ASSERT_TRUE(calendars.has_value());
    ASSERT_EQ(calendars->size(), 2u);
    EXPECT_TRUE((*calendars)[0].is_default);
    EXPECT_FALSE((*calendars)[1].is_default);
    EXPECT_FALSE((*calendars)[1].can_write);
    EXPECT_EQ((*calendars)[0].owner, std::optional<std::string>("ann@example.test"));

    auto page = run(provider_->list_events(calendar(), std::nullopt, {}));
    ASSERT_TRUE(page.has_value()) << page.error().message();
    ASSERT_EQ(page->changed.size(), 4u);
    // Listing and exporting the same appointment have to yield identical text, otherwise an
    // unchanged event would look edited depending on how it was fetched.
    for (const auto& e : page->changed) {
        EXPECT_FALSE(e.uid.empty());
        EXPECT_EQ(run(provider_->export_event(e.remote)), e.ical);
    }
    // A Monday and Wednesday series entered on a Tuesday starts on its first occurrence, the
    // Wednesday, and keeps its count: Exchange's four occurrences, not the Tuesday and three.
    const auto& offday = page->changed[1];
    // Pins the entry by id, so a changed order in the mailbox fails here and not as a puzzling
    // text difference below.
    ASSERT_EQ(offday.remote.remote_id, "AAMkAGI1-cal-offday");
    std::string want = testing::read_text_file(std::filesystem::path(QUILLMERE_EWS_FIXTURE_DIR) /
                                               "mailbox" / "offday-series.ics");
    // Only the two date lines differ from the stored file, so the comparison also proves that the
    // rest is untouched. If the file loses one of these lines, find returns npos and replace
    // throws std::out_of_range.
    for (const auto& [from, to] :
         {std::pair<std::string, std::string>{"DTSTART;TZID=Europe/Amsterdam:20240102T090000",
                                              "DTSTART;TZID=Europe/Amsterdam:20240103T090000"},
          {"DTEND;TZID=Europe/Amsterdam:20240102T093000",
           "DTEND;TZID=Europe/Amsterdam:20240103T093000"}})
        want.replace(want.find(from), from.size(), to);
    EXPECT_EQ(offday.ical, want);
    auto expanded = ical::transfer::expand_occurrences(
        parsed(offday.ical), *contracts::json::parse_rfc3339("2024-01-01T00:00:00Z"),
        *contracts::json::parse_rfc3339("2024-02-01T00:00:00Z"), 100);
    ASSERT_TRUE(expanded.has_value()) << expanded.error().message();
    std::vector<std::string> starts;
    for (const auto& o : *expanded)
        starts.push_back(contracts::json::format_rfc3339(o.start));
    EXPECT_EQ(starts, (std::vector<std::string>{"2024-01-03T08:00:00Z", "2024-01-08T08:00:00Z",
                                                "2024-01-10T08:00:00Z", "2024-01-15T08:00:00Z"}));
    // Written by another client: Exchange's MIME byte for byte.
    EXPECT_EQ(page->changed[0].ical,
              testing::read_text_file(std::filesystem::path(QUILLMERE_EWS_FIXTURE_DIR) / "mailbox" /
                                      "allday.ics"));

    const RemoteRef team{account_seven(), "folder-team", std::nullopt};
    // One appointment that cannot be read must not fail the whole listing: the call succeeds and
    // both entries appear with an empty UID.
    auto bad = run(provider_->list_events(team, std::nullopt, {}));
    ASSERT_TRUE(bad.has_value()) << bad.error().message();
    ASSERT_EQ(bad->changed.size(), 2u);
    for (const auto& e : bad->changed)
        EXPECT_EQ(e.uid, "");
    // The reader's own reason travels with the item that does not read.
    // MIME that is not UTF-8 travels as it is; the engine refuses it as such.
    EXPECT_EQ(bad->changed[0].unreadable, std::nullopt);
    EXPECT_FALSE(bad->changed[0].ical.empty());
    EXPECT_EQ(bad->changed[1].ical, "");
    EXPECT_EQ(bad->changed[1].unreadable,
              "Exchange appointment could not be read: " +
                  ProviderError::protocol(
                      "Exchange appointment text lacks the exception of 2024-01-09T10:00:00Z")
                      .message());
    // Fetching one of these appointments directly is stricter than listing it. There is no list to
    // carry the problem, so the same reasons come back as errors.
    EXPECT_EQ(run(provider_->get_event(bad->changed[0].remote)),
              std::unexpected(ProviderError::protocol("Exchange calendar is not UTF-8")));
    EXPECT_EQ(run(provider_->get_event(bad->changed[1].remote)),
              std::unexpected(ProviderError::protocol(
                  "Exchange appointment text lacks the exception of 2024-01-09T10:00:00Z")));
    // The item id exists in the mailbox but the reference belongs to another account. It has to be
    // refused before a request is made, as the unchanged log length shows.
    const RemoteRef foreign{*LocalId::parse("8"), "AAMkAGI1-cal-series", std::nullopt};
    const auto sent = requests().size();
    EXPECT_FALSE(run(provider_->get_event(foreign)).has_value());
    EXPECT_EQ(requests().size(), sent);
}

TEST_F(EwsCalendarTest, WritesImportsAndSeriesRepair) {
    const std::string text =
        ics(vevent(kTimes + "SUMMARY:Plan\r\nCONFERENCE;VALUE=URI:https://meet.example/1\r\n"
                            "ATTENDEE;CN=Bo;ROLE=REQ-PARTICIPANT:mailto:bo@example.test\r\n"));
    auto first = run(provider_->import_event(calendar(), text, "e-1@example.test"));
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_EQ(first->kind(), ImportReceipt::Kind::Created);
    // Index 1, because one request precedes the creation.
    expect_request(1, "create-calendar-item.xml");
    // Importing the same text and UID again reports the existing event and makes no duplicate, so
    // a repeated import can be retried.
    auto again = run(provider_->import_event(calendar(), text, "e-1@example.test"));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->kind(), ImportReceipt::Kind::Existing);
    // The UID argument has to agree with the one in the text; otherwise the event would be stored
    // under an identity the caller did not ask for.
    EXPECT_EQ(run(provider_->import_event(calendar(), text, "other")),
              std::unexpected(ProviderError::protocol("Calendar UID mismatch")));
    // Read back: the stored MIME, with the conference line it already has.
    auto back = run(provider_->get_event(first->remote()));
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_NE(back->find("CONFERENCE;VALUE=URI:https://meet.example/1"), std::string::npos);

    // A non-recurring update: one UpdateItem, no second read.
    const auto before = requests().size();
    auto saved = run(provider_->save_event(calendar(), ics(vevent(kTimes + "SUMMARY:Plan B\r\n")),
                                           first->remote(), false));
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
    // The log runs on through the whole test, so the operations of one call are cut out from the
    // mark taken before it.
    auto ops = operations();
    EXPECT_EQ(std::vector<std::string>(ops.begin() + before, ops.end()),
              (std::vector<std::string>{"GetItem", "UpdateItem"}));

    // The stored series: one more excluded date deletes exactly that occurrence, and a new
    // exception updates its occurrence with the new master as its counterpart.
    const std::string series = testing::read_text_file(
        std::filesystem::path(QUILLMERE_EWS_FIXTURE_DIR) / "mailbox" / "series.ics");
    const RemoteRef master{account_seven(), "AAMkAGI1-cal-series", std::nullopt};
    // The new exclusion is 5 February and the new exception moves 12 February from 09:30 to 14:00.
    // The event is inserted before the last END:VCALENDAR, so it stays inside the calendar.
    std::string more = series;
    more.replace(more.find("EXDATE;TZID=Europe/Amsterdam:20240115T093000"),
                 std::string("EXDATE;TZID=Europe/Amsterdam:20240115T093000").size(),
                 "EXDATE;TZID=Europe/Amsterdam:20240115T093000,20240205T093000");
    const std::string moved =
        "BEGIN:VEVENT\r\nUID:series-1@example.test\r\nDTSTAMP:20240101T090000Z\r\n"
        "RECURRENCE-ID;TZID=Europe/Amsterdam:20240212T093000\r\n"
        "DTSTART;TZID=Europe/Amsterdam:20240212T140000\r\n"
        "DTEND;TZID=Europe/Amsterdam:20240212T150000\r\nSUMMARY:Later\r\nEND:VEVENT\r\n";
    more.insert(more.rfind("END:VCALENDAR"), moved);
    const auto start = requests().size();
    auto repaired = run(provider_->save_event(calendar(), more, master, true));
    ASSERT_TRUE(repaired.has_value()) << repaired.error().message();
    ops = operations();
    // The master is updated first, and the occurrences follow one at a time, each looked up before
    // it is changed: the pair at offsets 3 and 4 deletes 5 February, the pair at 5 and 6 updates
    // 12 February.
    EXPECT_EQ(std::vector<std::string>(ops.begin() + start, ops.end()),
              (std::vector<std::string>{"GetItem", "GetItem", "UpdateItem", "GetItem", "DeleteItem",
                                        "GetItem", "UpdateItem", "GetItem"}));
    const auto logged = requests();
    // Counting weekly from 22 January as number 3 gives 29 January 4, 5 February 5 and 12 February
    // 6. The excluded 15 January keeps its place in the count.
    EXPECT_NE(body(logged[start + 3].index).find("InstanceIndex=\"5\""), std::string::npos);
    EXPECT_NE(
        body(logged[start + 4].index).find("SendMeetingCancellations=\"SendToAllAndSaveCopy\""),
        std::string::npos);
    EXPECT_NE(body(logged[start + 5].index).find("InstanceIndex=\"6\""), std::string::npos);
    EXPECT_NE(body(logged[start + 6].index).find("<t:Subject>Later</t:Subject>"),
              std::string::npos);

    // Saved again: the occurrence is already out of its series, which is what was asked for.
    auto twice = run(provider_->save_event(calendar(), more, master, false));
    ASSERT_TRUE(twice.has_value()) << twice.error().message();

    // Dropping an excluded date or an exception would leave the series otherwise on the
    // server: refused before anything is written.
    for (const auto& dropped :
         {series.substr(0, series.find("EXDATE")) + series.substr(series.find("SUMMARY:Weekstart")),
          series.substr(0, series.find("BEGIN:VEVENT", series.find("END:VEVENT"))) +
              "END:VCALENDAR\r\n"}) {
        // The first text loses its exclusions, the second its exception: it is cut at the second
        // BEGIN:VEVENT and closed again. The mark limits the check to requests made for this text.
        const auto mark = requests().size();
        auto refused = run(provider_->save_event(calendar(), dropped, master, false));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind(), ProviderError::Kind::Unsupported)
            << refused.error().message();
        // Reads are allowed, since the stored series is needed to notice what was dropped; an
        // UpdateItem is not.
        for (std::size_t i = mark; i < requests().size(); ++i)
            EXPECT_NE(requests()[i].operation, "UpdateItem");
    }
}

TEST_F(EwsCalendarTest, RepliesAndAvailability) {
    using contracts::provider::ParticipationStatus;
    const RemoteRef meeting{account_seven(), "AAMkAGI1-cal-series", "DwAAABYA-s"};
    // These two statuses have no matching reply in Exchange, so they are refused before anything
    // is sent.
    for (const auto status : {ParticipationStatus::NeedsAction, ParticipationStatus::Delegated})
        EXPECT_EQ(run(provider_->reply_to_invitation(meeting, status, std::nullopt)),
                  std::unexpected(ProviderError::protocol("Choose accept, tentative or decline")));
    EXPECT_TRUE(requests().empty());
    (void)run(provider_->reply_to_invitation(meeting, ParticipationStatus::Tentative, ""));
    // An empty comment still writes an empty Body. The reference names the exact version of the
    // invitation, with the change key taken from the third part of the RemoteRef.
    EXPECT_NE(body(requests().back().index)
                  .find("<m:CreateItem MessageDisposition=\"SendAndSaveCopy\"><m:Items><t:"
                        "TentativelyAcceptItem><t:Body BodyType=\"Text\"></t:Body><t:"
                        "ReferenceItemId Id=\"AAMkAGI1-cal-series\" ChangeKey=\"DwAAABYA-s\"/>"),
              std::string::npos);
    // A value-initialised range has equal ends and so no length. The error concerns the range even
    // though the list of people is empty as well.
    const contracts::provider::TimeRange same{};
    EXPECT_EQ(run(provider_->free_busy({}, same)),
              std::unexpected(ProviderError::protocol("Invalid availability range")));
}

}  // namespace
}  // namespace quillmere::ews
