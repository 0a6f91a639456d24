/*
 * Checks that a calendar text holding one VTODO is turned into a ParsedTask, or refused with an
 * exact message. Each test passes a complete text to parse_task, either from a fixture or built
 * around a few property lines, and then compares the whole task, one field of it, or the described
 * error. Separate limits on size and nesting are tested at their last accepted value and one step
 * beyond it.
 */
#include "quillmere/ical/task.hpp"

#include <gtest/gtest.h>

#include <variant>

#include "ical_test_support.hpp"
#include "quillmere/ical/content.hpp"

namespace quillmere::ical::transfer {
namespace {

using namespace test_support;

// Supplies the UID that a task must have, so rows about other properties can leave it out. Rows
// about a missing UID, several tasks or broken nesting build their text without this helper. Each
// property in lines must end with its own CRLF.
std::string todo(const std::string& lines) {
    return calendar("BEGIN:VTODO\r\nUID:t-1\r\n" + lines + "END:VTODO\r\n");
}

TEST(IcalTask, FixturesGiveTheirTaskOrRefusal) {
    ParsedTask completed;
    completed.uid = "todo-completed-1";
    completed.title = "Belastingaangifte";
    completed.description = "Formulier, bijlagen\nen bonnen";
    // A due date without a time stays text, while a due timestamp becomes a UtcTime. The two are
    // different alternatives of the same field, so the kind counts in the comparison as well as
    // the value.
    completed.due = std::string("2025-03-01");
    completed.completed_at = at("2025-02-28T17:45:00Z");
    completed.status = TaskStatus::Completed;
    completed.percent_complete = 100;
    completed.priority = 5;

    ParsedTask windows;
    windows.uid = "todo-windows-due";
    windows.title = "Offerte sturen";
    // The zone is expected under this name, and the times below are already in UTC: 09:00Z is
    // 10:00 on a Berlin clock in February.
    windows.tz = "Europe/Berlin";
    windows.start = at("2025-02-24T09:00:00Z");
    windows.due = at("2025-03-01T11:00:00Z");
    windows.status = TaskStatus::InProgress;
    windows.percent_complete = 40;
    windows.priority = 1;

    const struct {
        const char* file;
        // Empty when the file must be refused; only then is error used.
        std::optional<ParsedTask> task;
        std::string error;
    } cases[] = {
        {"todo-completed.ics", completed, ""},
        {"todo-windows-due.ics", windows, ""},
        {"todo-with-event.ics", std::nullopt, "Unsupported: One VTODO per resource"},
        {"todo-number-range.ics", std::nullopt, "Protocol: Task number outside range"},
        {"todo-bad-status.ics", std::nullopt, "Protocol: Invalid task status"},
    };
    for (const auto& c : cases) {
        auto task = parse_task(fixture(c.file));
        if (c.task) {
            ASSERT_TRUE(task.has_value()) << c.file << ": " << describe(task.error());
            // Compares the whole task, so fields that were not set above must keep their defaults:
            // a value the parser fills in unexpectedly fails the row too.
            EXPECT_EQ(*task, *c.task) << c.file;
        } else {
            ASSERT_FALSE(task.has_value()) << c.file;
            EXPECT_EQ(describe(task.error()), c.error) << c.file;
        }
    }
}

// Values are matched exactly, including case, so "completed" is refused. The file format says
// IN-PROCESS where the enum says InProgress, and IN-PROGRESS is not accepted as a synonym. A
// missing STATUS and an empty one both mean NeedsAction.
TEST(IcalTask, StatusTable) {
    const struct {
        std::string line;
        // No value means that the line must be refused.
        std::optional<TaskStatus> status;
    } cases[] = {
        {"", TaskStatus::NeedsAction},
        {"STATUS:\r\n", TaskStatus::NeedsAction},
        {"STATUS:NEEDS-ACTION\r\n", TaskStatus::NeedsAction},
        {"STATUS:IN-PROCESS\r\n", TaskStatus::InProgress},
        {"STATUS:COMPLETED\r\n", TaskStatus::Completed},
        {"STATUS:CANCELLED\r\n", TaskStatus::Cancelled},
        {"STATUS:completed\r\n", std::nullopt},
        {"STATUS:IN-PROGRESS\r\n", std::nullopt},
        // Only the first STATUS counts.
        {"STATUS:CANCELLED\r\nSTATUS:bogus\r\n", TaskStatus::Cancelled},
    };
    for (const auto& c : cases) {
        auto task = parse_task(todo(c.line));
        if (c.status) {
            ASSERT_TRUE(task.has_value()) << c.line << describe(task.error());
            EXPECT_EQ(task->status, *c.status) << c.line;
        } else {
            // Stops the test before the error of a successful result could be read.
            ASSERT_FALSE(task.has_value()) << c.line;
            EXPECT_EQ(describe(task.error()), "Protocol: Invalid task status");
        }
    }
}

// The number rows separate two failures. Values are first read as a number of at most 255 and then
// checked against the range of their field, so a percentage of 256 is "invalid" while 255, even
// with leading zeros, is "outside range". The range ends at 100 for percentages and 9 for
// priorities. A completed task reports 100 percent even when its PERCENT-COMPLETE cannot be read.
// Times without a zone are taken as UTC here.
TEST(IcalTask, NumbersDatesAndStructure) {
    const struct {
        // A full calendar text, since the structure rows need to break the nesting itself. No task
        // and two tasks give the same refusal.
        std::string text;
        std::string outcome;  // a field check "percent=N", "priority=N", "due=..." or an error
    } cases[] = {
        {todo("STATUS:COMPLETED\r\nPERCENT-COMPLETE:abc\r\n"), "percent=100"},
        {todo("PERCENT-COMPLETE:100\r\n"), "percent=100"},
        {todo("PERCENT-COMPLETE:101\r\n"), "Protocol: Task number outside range"},
        {todo("PERCENT-COMPLETE:256\r\n"), "Protocol: Invalid task number"},
        {todo("PERCENT-COMPLETE:0000255\r\n"), "Protocol: Task number outside range"},
        {todo("PRIORITY:+5\r\n"), "priority=5"},
        {todo("PRIORITY:009\r\n"), "priority=9"},
        {todo("PRIORITY:10\r\n"), "Protocol: Task number outside range"},
        {todo("PRIORITY:-1\r\n"), "Protocol: Invalid task number"},
        {todo("PRIORITY:+\r\n"), "Protocol: Invalid task number"},
        {todo("PRIORITY:1.5\r\n"), "Protocol: Invalid task number"},
        {todo("DUE;VALUE=DATE:20250301\r\n"), "due=2025-03-01"},
        {todo("DUE:20250301T120000Z\r\n"), "due=2025-03-01T12:00:00Z"},
        {todo("DUE:20250301T120000\r\n"), "due=2025-03-01T12:00:00Z"},
        {todo("DUE:20250230\r\n"), "Protocol: Invalid task date"},
        {todo("DTSTART:2025-03-01\r\n"), "Protocol: Invalid iCalendar date or timestamp"},
        {todo("DUE;TZID=Mars/Olympus:20250301T120000\r\n"),
         "Protocol: Unsupported iCalendar timezone"},
        {todo("DUE;TZID=\"../../../etc/passwd\":20250301T120000\r\n"),
         "Protocol: Unsupported iCalendar timezone"},
        {todo("COMPLETED:yesterday\r\n"), "Protocol: Invalid iCalendar date or timestamp"},
        {todo("RRULE:FREQ=WEEKLY;COUNT=3\r\n"), "percent=0"},
        {todo("RRULE:COUNT=3\r\n"), "Protocol: Invalid recurrence rule: RRULE:COUNT=3"},
        {todo("EXRULE:FREQ=FORTNIGHTLY\r\n"),
         "Protocol: Invalid recurrence rule: EXRULE:FREQ=FORTNIGHTLY"},
        {calendar("BEGIN:VTODO\r\nSUMMARY:x\r\nEND:VTODO\r\n"), "Protocol: Task UID is required"},
        {calendar("BEGIN:VTODO\r\nUID:\r\nEND:VTODO\r\n"), "Protocol: Task UID is required"},
        {calendar("BEGIN:VTODO\r\nUID:a\r\nEND:VTODO\r\nBEGIN:VTODO\r\nUID:b\r\nEND:VTODO\r\n"),
         "Unsupported: One VTODO per resource"},
        {calendar(""), "Unsupported: One VTODO per resource"},
        {calendar("END:VTODO\r\n"), "Protocol: Invalid task nesting"},
        {"BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nUID:a\r\nEND:VTODO\r\n",
         "Protocol: Incomplete task calendar"},
        {"BEGIN:VTODO\r\nUID:a\r\nEND:VTODO\r\n", "Protocol: Incomplete task calendar"},
        {calendar("BEGIN:VTODO\r\nUID:a\r\nBEGIN:VALARM\r\nEND:VTODO\r\nEND:VALARM\r\n"),
         "Protocol: Invalid task calendar"},
        {"\r\n\r\n" + todo("SUMMARY:leading blanks\r\n") + "\r\n\r\n", "percent=0"},
    };
    for (const auto& c : cases) {
        auto task = parse_task(c.text);
        // Covers both a correct refusal and an unexpected one: in the second case the message is
        // compared with something like "percent=0" and the row fails with the reason in view.
        if (!task) {
            EXPECT_EQ(describe(task.error()), c.outcome) << c.text;
            continue;
        }
        // Stays empty when no field applies, so a text that parses although its row expects an
        // error cannot match.
        std::string got;
        // The prefix of the expected outcome selects the field to read. Rows for due need no
        // prefix test, because the alternative held by the variant decides how it is written: text
        // as it is, an instant in RFC 3339 form.
        if (c.outcome.starts_with("percent="))
            got = "percent=" + std::to_string(task->percent_complete);
        else if (c.outcome.starts_with("priority="))
            got = "priority=" + std::to_string(task->priority);
        else if (const auto* d = std::get_if<std::string>(&task->due))
            got = "due=" + *d;
        else if (const auto* t = std::get_if<UtcTime>(&task->due))
            got = "due=" + contracts::json::format_rfc3339(*t);
        EXPECT_EQ(got, c.outcome) << c.text;
    }
}

// Builds a text of exactly the permitted size, then adds one byte. The padding consists of
// ordinary property lines, so the text stays a valid task and only its size can be the reason for
// a refusal.
TEST(IcalTask, BoundsSizeAndNesting) {
    std::string text = todo("");
    // 108 bytes in all: 6 for the name and colon, 100 for the value and 2 for the line end.
    const std::string pad = "X-PAD:" + std::string(100, 'a') + "\r\n";
    const auto insert_at = text.find("END:VTODO");
    std::string padding;
    // Stops when one more full line would exceed the limit, which leaves a gap of 0 to 107 bytes.
    while (text.size() + padding.size() + pad.size() <= content::kMaxTextBytes)
        padding += pad;
    text.insert(insert_at, padding);
    // Fill up to exactly the limit with one last short property.
    const std::size_t missing = content::kMaxTextBytes - text.size();
    // "X-B:" and CRLF need 6 bytes, and the rest is the value. With a smaller gap the unsigned
    // subtraction below would wrap around to a huge length, so the test stops here if the
    // surrounding text ever changes to leave too little room.
    ASSERT_GE(missing, 9u);
    text.insert(text.find("END:VTODO"), "X-B:" + std::string(missing - 6, 'b') + "\r\n");
    ASSERT_EQ(text.size(), content::kMaxTextBytes);
    EXPECT_TRUE(parse_task(text).has_value());
    // Lengthens the value of an existing property, so the text is one byte over the limit but
    // otherwise just as valid as before.
    text.insert(text.find("X-B:") + 4, "b");
    EXPECT_EQ(describe(parse_task(text).error()), "TooLarge: 4194304");

    // The calendar itself is level 1, hence the count from 2: deep(16) nests X2 to X16 within it.
    // The task is closed before they begin and does not add to their depth. The closing lines run
    // backwards so that each one matches the innermost open component.
    auto deep = [](int levels) {
        std::string body;
        for (int i = 2; i <= levels; ++i)
            body += "BEGIN:X" + std::to_string(i) + "\r\n";
        for (int i = levels; i >= 2; --i)
            body += "END:X" + std::to_string(i) + "\r\n";
        return "BEGIN:VCALENDAR\r\nBEGIN:VTODO\r\nUID:d\r\nEND:VTODO\r\n" + body +
               "END:VCALENDAR\r\n";
    };
    // 16 levels read (the extra components are then refused as not a VTODO); 17 never reach
    // the parser.
    EXPECT_EQ(describe(parse_task(deep(16)).error()), "Unsupported: One VTODO per resource");
    EXPECT_EQ(describe(parse_task(deep(17)).error()), "Protocol: Task nesting exceeds limits");
}

}  // namespace
}  // namespace quillmere::ical::transfer
