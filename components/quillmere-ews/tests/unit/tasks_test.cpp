/*
 * Checks the conversion between iCalendar VTODO text and Exchange task XML in both directions,
 * first through direct calls to the converters and then through a provider working on seeded data.
 * Small helpers build the inputs: one wraps property lines in a calendar, one wraps fields in a
 * task element, and one packs a whole calendar into the extended property that travels with the
 * item. The export tests combine the last two to show which values come from Exchange's own fields
 * and which from the stored text. The provider tests share the seeded tasks and a request log, so
 * their calls depend on order: a task must be written before it can be found again, and requests
 * are checked by position.
 */
#include "quillmere/ews/tasks.hpp"

#include "provider_fixture.hpp"
#include "quillmere/ews/items.hpp"
#include "quillmere/ical/task.hpp"

namespace quillmere::ews {
namespace {

using contracts::identity::LocalId;
using contracts::identity::RemoteRef;
using contracts::provider::AuthKind;
using contracts::provider::ImportReceipt;
using contracts::provider::ProviderError;
using testing::account_seven;
using testing::element_of;
using testing::ProviderFixture;

// The property text must be empty or end in CRLF, because END:VTODO is joined straight on. The
// fixed DTSTAMP also serves as a marker: the export tests look for 20250101T000000Z to tell a
// stored stamp from one made from the item's own time.
std::string vtodo(const std::string& lines, const std::string& uid = "t-1@example.test") {
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nBEGIN:VTODO\r\nUID:" + uid +
           "\r\nDTSTAMP:20250101T000000Z\r\n" + lines + "END:VTODO\r\nEND:VCALENDAR\r\n";
}

// Keeps two kinds of absence apart: "(none)" is a field that is listed but has no XML, while
// "(missing)" is a field that is not listed at all. The date rows below expect the first, so
// dropping the field from the list would fail them.
std::string field_of(const std::vector<tasks::TaskField>& fields, std::string_view uri) {
    for (const auto& f : fields)
        if (f.uri == uri)
            return f.xml.value_or("(none)");
    return "(missing)";
}

TEST(EwsTaskFields, PrioritiesStatusesNumbersAndDates) {
    struct Case {
        std::string lines;
        std::string uri;
        std::string want;
    };
    // The priority rows sit on the edges of the bands: 1 and 4 give High, 5 gives Normal, 6 and 9
    // give Low, and no PRIORITY counts as Normal. A completed task reports 100 even when its text
    // says 40, whereas one in process keeps its 40. A date-only DUE becomes midnight with Z, and a
    // date-time is written with +00:00.
    const Case cases[] = {
        {"PRIORITY:1\r\n", "item:Importance", "<t:Importance>High</t:Importance>"},
        {"PRIORITY:4\r\n", "item:Importance", "<t:Importance>High</t:Importance>"},
        {"PRIORITY:5\r\n", "item:Importance", "<t:Importance>Normal</t:Importance>"},
        {"PRIORITY:6\r\n", "item:Importance", "<t:Importance>Low</t:Importance>"},
        {"PRIORITY:9\r\n", "item:Importance", "<t:Importance>Low</t:Importance>"},
        {"", "item:Importance", "<t:Importance>Normal</t:Importance>"},
        {"STATUS:CANCELLED\r\n", "task:Status", "<t:Status>Deferred</t:Status>"},
        {"", "task:Status", "<t:Status>NotStarted</t:Status>"},
        {"STATUS:IN-PROCESS\r\n", "task:Status", "<t:Status>InProgress</t:Status>"},
        {"STATUS:COMPLETED\r\nPERCENT-COMPLETE:40\r\n", "task:PercentComplete",
         "<t:PercentComplete>100</t:PercentComplete>"},
        {"STATUS:IN-PROCESS\r\nPERCENT-COMPLETE:40\r\n", "task:PercentComplete",
         "<t:PercentComplete>40</t:PercentComplete>"},
        {"", "task:PercentComplete", "<t:PercentComplete>0</t:PercentComplete>"},
        {"DUE;VALUE=DATE:20250331\r\n", "task:DueDate",
         "<t:DueDate>2025-03-31T00:00:00Z</t:DueDate>"},
        {"DUE:20250331T143000Z\r\n", "task:DueDate",
         "<t:DueDate>2025-03-31T14:30:00+00:00</t:DueDate>"},
        {"", "task:DueDate", "(none)"},
        {"", "task:StartDate", "(none)"},
        {"SUMMARY:Fish & <chips>\r\n", "item:Subject",
         "<t:Subject>Fish &amp; &lt;chips&gt;</t:Subject>"},
        {"", "item:Body", "<t:Body BodyType=\"Text\"></t:Body>"},
    };
    for (const auto& c : cases) {
        // Several rows have no property lines at all, so the URI is added to tell them apart in a
        // failure.
        SCOPED_TRACE(c.lines + c.uri);
        auto fields = tasks::task_fields_xml(vtodo(c.lines));
        ASSERT_TRUE(fields.has_value()) << fields.error().message();
        // The count stays at seven whatever the input holds: subject, body, importance, status,
        // percentage, start and due. A task without dates still lists both date fields, just
        // without a value.
        ASSERT_EQ(fields->size(), 7u);
        EXPECT_EQ(field_of(*fields, c.uri), c.want);
    }
    // 30 February has the right shape for a date but is not in the calendar, so checking the
    // digits and dashes alone would let it through.
    EXPECT_EQ(tasks::task_date_text(std::string("2025-02-30")),
              std::unexpected(ProviderError::protocol("Invalid task date")));
    // A calendar without a VTODO is an error, not a task made of defaults.
    EXPECT_FALSE(tasks::task_fields_xml("BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n").has_value());
}

// The item id is fixed because the UID of a task with no stored one is derived from it, and the
// exact comparison below hashes the same id.
std::string task_item(const std::string& fields, const std::string& markers = "") {
    return "<t:Task><t:ItemId Id=\"AAMk-task-9\" ChangeKey=\"k\"/>" + fields + markers +
           "</t:Task>";
}

// A carriage return has to go in as a character reference: an XML parser turns a literal CRLF into
// a bare LF, and the stored calendar would lose its line endings. The ampersand and the less-than
// sign are escaped so that the text stays one value.
std::string canonical(const std::string& text) {
    std::string escaped;
    for (char c : text)
        escaped += c == '&'    ? std::string("&amp;")
                   : c == '<'  ? std::string("&lt;")
                   : c == '\r' ? std::string("&#13;")
                               : std::string(1, c);
    return "<t:ExtendedProperty><t:ExtendedFieldURI "
           "PropertySetId=\"bfb67090-9b0f-4f80-884b-8c2631941e64\" PropertyName=\"Canonical\" "
           "PropertyType=\"String\"/><t:Value>" +
           escaped + "</t:Value></t:ExtendedProperty>";
}

TEST(EwsTaskExport, ExchangeFieldsBackToVtodo) {
    const std::string head =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quillmere//Exchange//EN\r\n"
        "BEGIN:VTODO\r\n";
    // Percentages and statuses as Exchange may hold them.
    const std::pair<std::string, std::string> percents[] = {
        {"150", "100"}, {"-3", "0"}, {"x", "0"}, {"33.3", "33"}, {"0.5", "0"}, {"1.5", "2"}};
    // Held values are brought into the range 0 to 100, so 150 gives 100 and -3 gives 0, and text
    // that is no number gives 0. Fractions are rounded with halves going to the even neighbour:
    // 0.5 gives 0 but 1.5 gives 2.
    for (const auto& [held, want] : percents) {
        auto text = tasks::task_to_ical(
            element_of(task_item("<t:PercentComplete>" + held + "</t:PercentComplete>")));
        ASSERT_TRUE(text.has_value()) << held;
        EXPECT_NE(text->find("\r\nPERCENT-COMPLETE:" + want + "\r\n"), std::string::npos) << held;
    }
    const std::pair<std::string, std::string> statuses[] = {
        {"NotStarted", "NEEDS-ACTION"}, {"WaitingOnOthers", "NEEDS-ACTION"},
        {"", "NEEDS-ACTION"},           {"Deferred", "NEEDS-ACTION"},
        {"Completed", "COMPLETED"},     {"InProgress", "IN-PROCESS"}};
    for (const auto& [held, want] : statuses) {
        // The empty row leaves the Status element out altogether instead of sending an empty one,
        // so it covers an item that has no status.
        auto text = tasks::task_to_ical(
            element_of(task_item(held.empty() ? "" : "<t:Status>" + held + "</t:Status>")));
        ASSERT_TRUE(text.has_value()) << held;
        EXPECT_NE(text->find("\r\nSTATUS:" + want + "\r\n"), std::string::npos) << held;
    }

    // Written by another client: exactly the six lines and its date lines.
    auto plain = tasks::task_to_ical(element_of(task_item(
        "<t:Subject>Rent; gas, water\r\nand more</t:Subject><t:Importance>Low</t:Importance>"
        "<t:DueDate>2025-03-01T00:30:00+01:00</t:DueDate>")));
    ASSERT_TRUE(plain.has_value()) << plain.error().message();
    // The whole text is compared, so line order and extra lines count. With no stored UID, one is
    // built from the SHA-256 of the item id, which gives the same item the same UID on each
    // export. The due time 00:30 at +01:00 falls at 23:30 UTC on the day before. With neither a
    // stored stamp nor a modification time, DTSTAMP falls back to the epoch.
    EXPECT_EQ(*plain,
              head + "UID:urn:quillmere:ews:" +
                  contracts::support::hex_encode_digest(contracts::support::sha256("AAMk-task-9")) +
                  "\r\nSUMMARY:Rent\\; gas\\, water\\nand more\r\n"
                  "STATUS:NEEDS-ACTION\r\nPRIORITY:9\r\nPERCENT-COMPLETE:0\r\n"
                  "DUE:20250228T233000Z\r\nDTSTAMP:19700101T000000Z\r\nEND:VTODO\r\n"
                  "END:VCALENDAR\r\n");

    // Held as a date in the stored text: the date as Exchange wrote it, the 1st, not the UTC
    // day before; the VALARM and the unknown property come back, the stored SUMMARY does not.
    const std::string stored = vtodo(
        "SUMMARY:Old title\r\nDUE;VALUE=DATE:20250301\r\nX-COLOUR:red\r\nBEGIN:VALARM\r\n"
        "ACTION:DISPLAY\r\nSUMMARY:inner\r\nDESCRIPTION:Rent\r\nTRIGGER:-PT1H\r\nEND:VALARM\r\n",
        "rent@example.test");
    auto merged = tasks::task_to_ical(element_of(task_item(
        "<t:Subject>Pay the rent</t:Subject><t:DueDate>2025-03-01T00:30:00+01:00</t:DueDate>",
        canonical(stored) +
            "<t:ExtendedProperty><t:ExtendedFieldURI "
            "PropertySetId=\"bfb67090-9b0f-4f80-884b-8c2631941e64\" PropertyName=\"Uid\" "
            "PropertyType=\"String\"/><t:Value>rent@example.test</t:Value></t:ExtendedProperty>")));
    ASSERT_TRUE(merged.has_value()) << merged.error().message();
    // The SUMMARY inside the alarm survives while the task's own is replaced, so replacement has
    // to follow component nesting and not just the property name. PRIORITY:5 comes from the item
    // having no importance, and DTSTAMP from the stored text.
    EXPECT_EQ(*merged, head +
                           "UID:rent@example.test\r\nSUMMARY:Pay the rent\r\n"
                           "STATUS:NEEDS-ACTION\r\nPRIORITY:5\r\nPERCENT-COMPLETE:0\r\n"
                           "DUE;VALUE=DATE:20250301\r\nDTSTAMP:20250101T000000Z\r\nX-COLOUR:red\r\n"
                           "BEGIN:VALARM\r\nACTION:DISPLAY\r\nSUMMARY:inner\r\nDESCRIPTION:Rent\r\n"
                           "TRIGGER:-PT1H\r\nEND:VALARM\r\nEND:VTODO\r\nEND:VCALENDAR\r\n");

    // Deferred is still to do; only a task stored as cancelled comes back so.
    auto cancelled = tasks::task_to_ical(element_of(
        task_item("<t:Status>Deferred</t:Status><t:LastModifiedTime>2025-01-05T10:00:00+01:00"
                  "</t:LastModifiedTime>",
                  canonical(vtodo("STATUS:CANCELLED\r\nX-EMPTY:\r\nX-FOLDED:\r\n  on\r\n")))));
    ASSERT_TRUE(cancelled.has_value()) << cancelled.error().message();
    EXPECT_NE(cancelled->find("\r\nSTATUS:CANCELLED\r\n"), std::string::npos);
    // The stored DTSTAMP, not the item's time; an empty stored line is left out.
    EXPECT_NE(cancelled->find("\r\nDTSTAMP:20250101T000000Z\r\n"), std::string::npos);
    EXPECT_EQ(cancelled->find("DTSTAMP:20250105"), std::string::npos);
    EXPECT_EQ(cancelled->find("X-EMPTY"), std::string::npos);
    // The first physical line of X-FOLDED ends right after the colon, yet its value continues on
    // the next line. Emptiness must therefore be judged on the unfolded value; judged line by
    // line, this property would be lost like X-EMPTY.
    EXPECT_NE(cancelled->find("\r\nX-FOLDED:\r\n  on\r\n"), std::string::npos);
    // With no stored text the modification time supplies DTSTAMP, converted to UTC: 10:00 at
    // +01:00 becomes 09:00Z.
    auto stamped = tasks::task_to_ical(element_of(
        task_item("<t:LastModifiedTime>2025-01-05T10:00:00+01:00</t:LastModifiedTime>")));
    ASSERT_TRUE(stamped.has_value());
    EXPECT_NE(stamped->find("\r\nDTSTAMP:20250105T090000Z\r\n"), std::string::npos);

    // An unreadable date fails the whole export; the task does not come back with its due date
    // quietly dropped.
    EXPECT_EQ(tasks::task_to_ical(element_of(task_item("<t:DueDate>soon</t:DueDate>"))),
              std::unexpected(ProviderError::protocol("Invalid Exchange task date")));
    EXPECT_EQ(tasks::task_to_ical(element_of("<t:Message><t:ItemId Id=\"m\"/></t:Message>")),
              std::unexpected(ProviderError::protocol("Expected an Exchange task")));
}

// DUE shares DTSTART's value type; Exchange's categories and reminder arrive.
TEST(EwsTaskExport, DueTypeCategoriesAndReminder) {
    // The range start is a plain date. For an item without a StartDate of its own it becomes the
    // DTSTART, as a date value, and that in turn makes DUE a date.
    const std::string endless =
        "<t:Recurrence><t:DailyRecurrence><t:Interval>1</t:Interval></t:DailyRecurrence>"
        "<t:NoEndRecurrence><t:StartDate>2025-01-06</t:StartDate></t:NoEndRecurrence>"
        "</t:Recurrence>";
    // Entries in lines and absent are whole content lines: the checks put CRLF on both sides, so a
    // mere prefix does not match. Their order in the output is not checked.
    struct Case {
        std::string name;
        std::string fields;
        std::string markers;
        std::vector<std::string> lines;
        std::vector<std::string> absent = {};
    };
    // In the first row, 23:00Z on 7 March is 00:00 on 8 March in Berlin, so the start must read
    // 20240308 and not the UTC day. The third row goes the other way: the stored DUE is a date,
    // but the start is a date-time, so DUE becomes one too and midnight at +01:00 turns into
    // 23:00Z on 28 February. In the categories row the comma inside a name is escaped, while the
    // one between the two names is not.
    const Case cases[] = {
        // Whole days as Exchange holds them: the mailbox's midnight, here Berlin's, in UTC.
        {"a date start takes a date due",
         "<t:DueDate>2024-03-08T23:00:00Z</t:DueDate><t:StartDate>2024-03-07T23:00:00Z"
         "</t:StartDate>",
         canonical(vtodo("DTSTART;VALUE=DATE:20240308\r\n")),
         {"DTSTART;VALUE=DATE:20240308", "DUE;VALUE=DATE:20240309"}},
        {"a rule's date start takes a date due",
         "<t:DueDate>2025-01-07T00:00:00Z</t:DueDate>" + endless,
         "",
         {"DTSTART;VALUE=DATE:20250106", "DUE;VALUE=DATE:20250107"},
         {"DUE:20250107T000000Z"}},
        {"a date-time start takes a date-time due",
         "<t:DueDate>2025-03-01T00:00:00+01:00</t:DueDate><t:StartDate>2025-02-01T08:00:00Z"
         "</t:StartDate>",
         canonical(vtodo("DUE;VALUE=DATE:20250301\r\n")),
         {"DTSTART:20250201T080000Z", "DUE:20250228T230000Z"}},
        {"categories and a reminder",
         "<t:Categories><t:String>Home</t:String><t:String>Errands, weekly</t:String>"
         "</t:Categories><t:ReminderDueBy>2025-03-01T08:00:00Z</t:ReminderDueBy>"
         "<t:ReminderIsSet>true</t:ReminderIsSet>",
         canonical(vtodo("CATEGORIES:Old\r\n")),
         {"CATEGORIES:Home,Errands\\, weekly", "BEGIN:VALARM", "ACTION:DISPLAY",
          "TRIGGER;VALUE=DATE-TIME:20250301T080000Z", "END:VALARM"},
         {"CATEGORIES:Old"}},
        {"a reminder that is not set",
         "<t:ReminderDueBy>2025-03-01T08:00:00Z</t:ReminderDueBy>"
         "<t:ReminderIsSet>false</t:ReminderIsSet>",
         "",
         {"PRIORITY:5"},
         {"BEGIN:VALARM"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto text = tasks::task_to_ical(element_of(task_item(c.fields, c.markers)));
        ASSERT_TRUE(text.has_value()) << text.error().message();
        for (const auto& line : c.lines)
            EXPECT_NE(text->find("\r\n" + line + "\r\n"), std::string::npos) << line << "\n"
                                                                             << *text;
        for (const auto& line : c.absent)
            EXPECT_EQ(text->find("\r\n" + line + "\r\n"), std::string::npos) << line;
    }
    // A stored text with alarms of its own speaks for them: one VALARM, not two.
    auto stored = tasks::task_to_ical(element_of(
        task_item("<t:ReminderDueBy>2025-03-01T08:00:00Z</t:ReminderDueBy>"
                  "<t:ReminderIsSet>true</t:ReminderIsSet>",
                  canonical(vtodo("BEGIN:VALARM\r\nACTION:DISPLAY\r\nDESCRIPTION:Rent\r\n"
                                  "TRIGGER:-PT1H\r\nEND:VALARM\r\n")))));
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
    // Equal first and last positions rule out a second alarm, but they are also equal when there
    // is none at all. The TRIGGER check that follows shows that the stored alarm is really there.
    EXPECT_EQ(stored->find("BEGIN:VALARM"), stored->rfind("BEGIN:VALARM")) << *stored;
    EXPECT_NE(stored->find("TRIGGER:-PT1H"), std::string::npos);
}

TEST(EwsTaskExport, RecurrenceAsRule) {
    struct Case {
        std::string recurrence;
        std::string fields;
        // The RRULE line and, when the item has no start, the DTSTART made from the range.
        std::string want;
    };
    const std::string numbered =
        "<t:NumberedRecurrence><t:StartDate>2025-01-06</t:StartDate><t:NumberOfOccurrences>10"
        "</t:NumberOfOccurrences></t:NumberedRecurrence>";
    // The offset on the end date does not move the day. UNTIL takes the form of DTSTART, as
    // iCalendar requires: 20250630T235959Z beside a date-time start, so that the last day is still
    // included, and plain 20250630 beside a date start.
    const std::string until =
        "<t:EndDateRecurrence><t:StartDate>2025-01-06</t:StartDate><t:EndDate>2025-06-30-07:00"
        "</t:EndDate></t:EndDateRecurrence>";
    const std::string endless =
        "<t:NoEndRecurrence><t:StartDate>2025-01-06Z</t:StartDate></t:NoEndRecurrence>";
    const std::string start = "<t:StartDate>2025-01-06T08:00:00Z</t:StartDate>";
    // An interval of 1 is left out because it is the default in RRULE. A single weekday takes its
    // position as a prefix, as in 2TU. A group such as Weekday needs BYSETPOS instead: -1 picks
    // the last working day of the month, whereas a -1 on each of the five days would pick five
    // dates. The last three rows hold an unknown weekday, an interval of zero and a pattern
    // without a range, and each must fail.
    const Case cases[] = {
        {"<t:WeeklyRecurrence><t:Interval>1</t:Interval><t:DaysOfWeek>Monday Thursday"
         "</t:DaysOfWeek></t:WeeklyRecurrence>" +
             numbered,
         start, "\r\nRRULE:FREQ=WEEKLY;COUNT=10;BYDAY=MO,TH\r\n"},
        {"<t:DailyRecurrence><t:Interval>3</t:Interval></t:DailyRecurrence>" + until, start,
         "\r\nRRULE:FREQ=DAILY;UNTIL=20250630T235959Z;INTERVAL=3\r\n"},
        {"<t:DailyRecurrence><t:Interval>1</t:Interval></t:DailyRecurrence>" + until, "",
         "\r\nDTSTART;VALUE=DATE:20250106\r\nRRULE:FREQ=DAILY;UNTIL=20250630\r\n"},
        {"<t:AbsoluteMonthlyRecurrence><t:Interval>2</t:Interval><t:DayOfMonth>31</t:DayOfMonth>"
         "</t:AbsoluteMonthlyRecurrence>" +
             endless,
         start, "\r\nRRULE:FREQ=MONTHLY;INTERVAL=2;BYMONTHDAY=31\r\n"},
        {"<t:RelativeMonthlyRecurrence><t:Interval>1</t:Interval><t:DaysOfWeek>Tuesday"
         "</t:DaysOfWeek><t:DayOfWeekIndex>Second</t:DayOfWeekIndex>"
         "</t:RelativeMonthlyRecurrence>" +
             endless,
         start, "\r\nRRULE:FREQ=MONTHLY;BYDAY=2TU\r\n"},
        {"<t:RelativeMonthlyRecurrence><t:Interval>1</t:Interval><t:DaysOfWeek>Weekday"
         "</t:DaysOfWeek><t:DayOfWeekIndex>Last</t:DayOfWeekIndex>"
         "</t:RelativeMonthlyRecurrence>" +
             endless,
         start, "\r\nRRULE:FREQ=MONTHLY;BYDAY=MO,TU,WE,TH,FR;BYSETPOS=-1\r\n"},
        {"<t:AbsoluteYearlyRecurrence><t:DayOfMonth>29</t:DayOfMonth><t:Month>February</t:Month>"
         "</t:AbsoluteYearlyRecurrence>" +
             endless,
         start, "\r\nRRULE:FREQ=YEARLY;BYMONTHDAY=29;BYMONTH=2\r\n"},
        {"<t:RelativeYearlyRecurrence><t:DaysOfWeek>Sunday</t:DaysOfWeek><t:DayOfWeekIndex>First"
         "</t:DayOfWeekIndex><t:Month>October</t:Month></t:RelativeYearlyRecurrence>" +
             numbered,
         start, "\r\nRRULE:FREQ=YEARLY;COUNT=10;BYDAY=1SU;BYMONTH=10\r\n"},
        // Counted from each completion: no rule says that, and the task fails naming it rather
        // than arriving as one that never comes back.
        {"<t:DailyRegeneration><t:Interval>2</t:Interval></t:DailyRegeneration>" + endless, start,
         "no rule"},
        {"<t:WeeklyRecurrence><t:Interval>1</t:Interval><t:DaysOfWeek>Funday</t:DaysOfWeek>"
         "</t:WeeklyRecurrence>" +
             numbered,
         start, "Invalid Exchange task recurrence"},
        {"<t:DailyRecurrence><t:Interval>0</t:Interval></t:DailyRecurrence>" + numbered, start,
         "Invalid Exchange task recurrence"},
        {"<t:DailyRecurrence><t:Interval>1</t:Interval></t:DailyRecurrence>", start,
         "Invalid Exchange task recurrence"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.recurrence);
        auto text = tasks::task_to_ical(
            element_of(task_item(c.fields + "<t:Recurrence>" + c.recurrence + "</t:Recurrence>")));
        // This value is a marker, not expected output: it selects the unsupported error, which is
        // a different kind from the protocol error for malformed recurrences.
        if (c.want == "no rule") {
            EXPECT_EQ(text, std::unexpected(ProviderError::unsupported(
                                "Exchange tasks that repeat counted from their completion "
                                "(regenerating)")));
            continue;
        }
        // For a failed conversion the expected text is read as the error message. A row that
        // expects a rule but fails therefore stops here with a mismatch, and a row that expects an
        // error but converts fails at the search below.
        if (!text) {
            EXPECT_EQ(text.error(), ProviderError::protocol(c.want));
            continue;
        }
        EXPECT_NE(text->find(c.want), std::string::npos) << *text;
        // The search above has already found a rule, so equal positions here mean exactly one
        // RRULE.
        EXPECT_EQ(text->find("RRULE"), text->rfind("RRULE")) << *text;
    }
    // Exchange's rule, not the stored one.
    auto merged = tasks::task_to_ical(element_of(task_item(
        start + "<t:Recurrence><t:DailyRecurrence><t:Interval>1</t:Interval></t:DailyRecurrence>" +
            endless + "</t:Recurrence>",
        canonical(vtodo("RRULE:FREQ=YEARLY\r\n")))));
    ASSERT_TRUE(merged.has_value()) << merged.error().message();
    // No end, no count and an interval of 1 leave nothing but the frequency.
    EXPECT_NE(merged->find("\r\nRRULE:FREQ=DAILY\r\n"), std::string::npos);
    EXPECT_EQ(merged->find("FREQ=YEARLY"), std::string::npos);
}

// The base set-up runs first, then the provider is connected, and the seed is loaded last. A test
// that needs fresh data can call reset again and go on using the same provider.
class EwsTasksTest : public ProviderFixture {
  protected:
    void SetUp() override {
        ProviderFixture::SetUp();
        provider_ = connected();
        reset(R"({"auth": "basic", "seed": "pim.json"})");
    }
    RemoteRef list() const { return {account_seven(), "folder-tasks", std::nullopt}; }
    std::shared_ptr<provider::EwsProvider> provider_;
};

TEST_F(EwsTasksTest, ListedTasksExportAndParse) {
    auto lists = run(provider_->list_task_lists());
    ASSERT_TRUE(lists.has_value()) << lists.error().message();
    ASSERT_EQ(lists->size(), 1u);
    EXPECT_EQ(lists->front().name, "Tasks");
    EXPECT_EQ(lists->front().colour, std::optional<std::string>("#3366cc"));

    auto page = run(provider_->list_tasks(list(), std::nullopt));
    ASSERT_TRUE(page.has_value()) << page.error().message();
    // The two tasks that cannot be converted are counted here as well: a bad item takes its place
    // in the page with a reason and does not fail the listing.
    ASSERT_EQ(page->changed.size(), 8u);
    // Both maps are keyed by title, one holding parsed values and the other the raw text. A
    // repeated title would keep its first entry, and a task that never arrived makes the later
    // at() calls throw.
    std::map<std::string, ical::transfer::ParsedTask> by_title;
    std::map<std::string, std::string> texts;
    for (const auto& t : page->changed) {
        // A recurrence no rule can carry fails the task, named.
        if (t.remote.remote_id == "AAMkAGI1-task-lawn") {
            EXPECT_EQ(t.unreadable, "Exchange task could not be read: " +
                                        ProviderError::unsupported(
                                            "Exchange tasks that repeat counted from their "
                                            "completion (regenerating)")
                                            .message());
            continue;
        }
        // The task that does not read is an item of its own with the reader's reason.
        if (t.remote.remote_id == "AAMkAGI1-task-broken") {
            EXPECT_EQ(t.ical, "");
            EXPECT_EQ(t.unreadable,
                      "Exchange task could not be read: " +
                          ProviderError::protocol("Invalid Exchange task date").message());
            // Exporting the item directly returns the reader's error itself; the listing carries
            // the same message behind a prefix, as text.
            EXPECT_EQ(run(provider_->export_task(t.remote)),
                      std::unexpected(ProviderError::protocol("Invalid Exchange task date")));
            continue;
        }
        EXPECT_EQ(t.unreadable, std::nullopt);
        // No empty-valued line, and a DTSTAMP in every task.
        EXPECT_EQ(t.ical.find(":\r\n"), std::string::npos) << t.ical;
        EXPECT_NE(t.ical.find("\r\nDTSTAMP:"), std::string::npos) << t.ical;
        auto parsed = ical::transfer::parse_task(t.ical);
        ASSERT_TRUE(parsed.has_value()) << t.ical;
        by_title.emplace(parsed->title, *parsed);
        texts.emplace(parsed->title, t.ical);
        // Listing and single export must give identical text, so a change to one path has to reach
        // the other.
        EXPECT_EQ(run(provider_->export_task(t.remote)), t.ical);
    }
    // The rule's date start takes a date DUE, the day Exchange's midnight in Berlin stands for.
    EXPECT_NE(texts.at("Plan the trip").find("\r\nDUE;VALUE=DATE:20250107\r\n"), std::string::npos)
        << texts.at("Plan the trip");
    EXPECT_NE(texts.at("Plan the trip").find("\r\nDTSTART;VALUE=DATE:20250106\r\n"),
              std::string::npos);
    EXPECT_NE(texts.at("File the taxes").find("\r\nCATEGORIES:Money\r\n"), std::string::npos);
    EXPECT_NE(texts.at("File the taxes").find("\r\nTRIGGER;VALUE=DATE-TIME:20250330T070000Z\r\n"),
              std::string::npos)
        << texts.at("File the taxes");
    // A whole-day date is compared as a date string with no time or zone, so it cannot slip to a
    // neighbouring day.
    EXPECT_EQ(by_title.at("Pay the rent").due, ical::transfer::TaskDate(std::string("2025-03-01")));
    EXPECT_EQ(by_title.at("Write the report").status, ical::transfer::TaskStatus::InProgress);
    EXPECT_EQ(by_title.at("Write the report").percent_complete, 40);
    EXPECT_EQ(by_title.at("Book the hall").status, ical::transfer::TaskStatus::Completed);
    EXPECT_EQ(by_title.at("Water the plants").status, ical::transfer::TaskStatus::NeedsAction);

    // Nothing since: an empty page with the synchronization's checkpoint.
    auto again = run(provider_->list_tasks(list(), page->checkpoint));
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(again->changed.empty());
    EXPECT_FALSE(again->checkpoint.empty());
}

TEST_F(EwsTasksTest, WrittenTasksReadBackAndRepeatsFindThem) {
    const std::string text = vtodo(
        "SUMMARY:Fish & chips\r\nDESCRIPTION:Two\r\nPRIORITY:1\r\nSTATUS:IN-PROCESS\r\n"
        "PERCENT-COMPLETE:30\r\nDTSTART;VALUE=DATE:20250301\r\nDUE;VALUE=DATE:20250310\r\n"
        "X-KEPT:yes\r\n");
    auto first = run(provider_->import_task(list(), text));
    ASSERT_TRUE(first.has_value()) << first.error().message();
    EXPECT_EQ(first->kind(), ImportReceipt::Kind::Created);
    // Positions count from zero, so one request is expected before the create. An added or removed
    // round trip shifts the position and fails this check.
    expect_request(1, "create-task-written.xml");
    auto exported = run(provider_->export_task(first->remote()));
    ASSERT_TRUE(exported.has_value()) << exported.error().message();
    auto back = ical::transfer::parse_task(*exported);
    auto want = ical::transfer::parse_task(text);
    ASSERT_TRUE(back && want);
    // Parsed values are compared because the export writes its own PRODID and line order, so the
    // texts would differ. The unknown property is then looked for in the raw text.
    EXPECT_EQ(*back, *want);
    EXPECT_NE(exported->find("X-KEPT:yes"), std::string::npos);

    auto repeated = run(provider_->import_task(list(), text));
    ASSERT_TRUE(repeated.has_value());
    // The same UID leads back to the item already written, both for a second import and for the
    // save below that is given no reference. Neither may leave a duplicate.
    EXPECT_EQ(repeated->kind(), ImportReceipt::Kind::Existing);
    EXPECT_EQ(repeated->remote().remote_id, first->remote().remote_id);
    auto saved = run(provider_->save_task(list(), text, std::nullopt));
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(saved->remote_id, first->remote().remote_id);

    // An update without dates deletes both date fields.
    const std::string bare = vtodo("SUMMARY:Fish\r\n");
    // Starts from the seed again, so that the next save creates the task and does not find the one
    // written above under the same UID.
    reset(R"({"auth": "basic", "seed": "pim.json"})");
    auto created = run(provider_->save_task(list(), text, std::nullopt));
    ASSERT_TRUE(created.has_value());
    auto updated = run(provider_->save_task(list(), bare, *created));
    ASSERT_TRUE(updated.has_value()) << updated.error().message();
    const auto ops = operations();
    ASSERT_EQ(ops.back(), "UpdateItem");
    // The position is taken from the end of the log, so this holds however many requests precede
    // the update.
    expect_request(ops.size() - 1, "update-task-no-dates.xml");
    auto after = ical::transfer::parse_task(*run(provider_->export_task(*updated)));
    ASSERT_TRUE(after.has_value());
    // A default TaskDate means no date. The task was created with 1 March and 10 March, and
    // UpdateItem leaves fields it does not name as they were, so both dates would still be here
    // had the update merely omitted them.
    EXPECT_EQ(after->due, ical::transfer::TaskDate());
    EXPECT_EQ(after->start, ical::transfer::TaskDate());

    // Another UID: refused before any UpdateItem.
    const auto before = requests().size();
    EXPECT_EQ(run(provider_->save_task(list(), vtodo("", "other@example.test"), *updated)),
              std::unexpected(ProviderError::protocol("Task UID cannot change")));
    // Other requests are allowed during the refused save; what must not appear among the new ones
    // is an update.
    for (std::size_t i = before; i < requests().size(); ++i)
        EXPECT_NE(requests()[i].operation, "UpdateItem");

    // A list of another account: refused before the text is read.
    const RemoteRef foreign{*LocalId::parse("8"), "folder-tasks", std::nullopt};
    // The text is no calendar, so reading it first would give a different error. Getting the
    // permission error shows that the account is checked before the content. The folder id matches
    // the one used above, which leaves the account as the difference.
    EXPECT_EQ(run(provider_->import_task(foreign, "not a calendar")),
              std::unexpected(ProviderError::auth(AuthKind::PermissionDenied)));
}

}  // namespace
}  // namespace quillmere::ews
