// The two readers that hand text back: TZID normalisation and the meeting-line merge leave every
// byte they do not change alone, so their results are compared byte for byte.
#include <gtest/gtest.h>

#include "ical_test_support.hpp"
#include "quillmere/ical/meeting_lines.hpp"
#include "quillmere/ical/syntax.hpp"

namespace quillmere::ical {
namespace {

using namespace test_support;

// The expected output lies under golden/ with the same name as the input. Comparing the complete
// text catches changes outside the TZIDs as well.
TEST(IcalSyntaxCheck, GoldenFiles) {
    for (const char* file : {"syntax-tzids.ics", "syntax-unchanged.ics"}) {
        auto out = protocol::check_syntax(fixture(file));
        ASSERT_TRUE(out.has_value()) << file << ": " << describe(out.error());
        EXPECT_EQ(*out, fixture(std::string("golden/") + file)) << file;
    }
}

// Shows which bytes may change. A rewritten TZID loses its quotes, as the new name needs none,
// while the VTIMEZONE that defined the old name stays as it was. A folded line is joined when it
// is rewritten: unfolding removes the line break and one space, so the second space remains as the
// one between "Europe" and "Standard".
TEST(IcalSyntaxCheck, Cases) {
    // Used in the input and in the expected text alike, because the definition must come back
    // unaltered.
    const std::string windows_zone =
        "BEGIN:VTIMEZONE\r\nTZID:W. Europe Standard Time\r\nEND:VTIMEZONE\r\n";
    const struct {
        const char* why;
        std::string text;
        std::string outcome;
    } cases[] = {
        {"no TZID at all, LF only",
         "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:a\nDTSTART:20250301T090000Z\nEND:VEVENT\n"
         "END:VCALENDAR\n",
         "BEGIN:VCALENDAR\nBEGIN:VEVENT\nUID:a\nDTSTART:20250301T090000Z\nEND:VEVENT\n"
         "END:VCALENDAR\n"},
        {"a Windows TZID with its VTIMEZONE",
         calendar(windows_zone +
                  "BEGIN:VEVENT\r\nUID:a\r\nDTSTART;TZID=\"W. Europe Standard Time\":20250301T0"
                  "90000\r\nEND:VEVENT\r\n"),
         calendar(windows_zone +
                  "BEGIN:VEVENT\r\nUID:a\r\nDTSTART;TZID=Europe/Berlin:20250301T090000\r\n"
                  "END:VEVENT\r\n")},
        {"a folded rewritten line comes back as one line with its last line end",
         calendar("BEGIN:VEVENT\r\nUID:a\r\nDTSTART;TZID=W. Europe\r\n  Standard Time:20250301T0"
                  "90000\nEND:VEVENT\r\n"),
         calendar("BEGIN:VEVENT\r\nUID:a\r\nDTSTART;TZID=Europe/Berlin:20250301T090000\n"
                  "END:VEVENT\r\n")},
        {"unreadable", "BEGIN:VCALENDAR\r\nBROKEN\r\nEND:VCALENDAR\r\n",
         "Protocol: Invalid iCalendar syntax"},
        {"a settlement refusal",
         calendar("BEGIN:VTIMEZONE\r\nTZID:P\r\nEND:VTIMEZONE\r\nBEGIN:VTIMEZONE\r\nTZID:P\r\n"
                  "END:VTIMEZONE\r\n"),
         "Protocol: Duplicate embedded calendar timezone"},
    };
    for (const auto& c : cases) {
        auto out = protocol::check_syntax(c.text);
        // The returned text and the described error share one column, so a row that should be
        // refused also fails when text comes back.
        EXPECT_EQ(out ? *out : describe(out.error()), c.outcome) << c.why;
    }
}

TEST(IcalSyntaxCheck, BoundsHoldThereToo) {
    // The calendar counts as the first level, so ending at X17 makes 17 nested levels.
    std::string deep = "BEGIN:VCALENDAR\r\n";
    for (int i = 2; i <= 17; ++i)
        deep += "BEGIN:X" + std::to_string(i) + "\r\n";
    for (int i = 17; i >= 2; --i)
        deep += "END:X" + std::to_string(i) + "\r\n";
    deep += "END:VCALENDAR\r\n";
    EXPECT_EQ(describe(protocol::check_syntax(deep).error()),
              "Protocol: Calendar component limit exceeded");
    // The padding alone has the permitted size, so the lines around it push the text over the
    // limit.
    std::string big = calendar("X-PAD:" + std::string(content::kMaxTextBytes, 'a') + "\r\n");
    EXPECT_EQ(describe(protocol::check_syntax(big).error()), "TooLarge: 4194304");
}

// A record holds the unfolded text with the start and end of its raw bytes. The end is exclusive
// and includes the line break, so each record begins where the previous one ends and the original
// text can be put together again from the ranges.
TEST(IcalSyntaxCheck, LogicalLines) {
    const std::string raw = "A:1\r\n b\r\n\tc\nB;X=\"q\":2\n\n C\nD";
    auto lines = protocol::split_logical_lines(raw);
    ASSERT_EQ(lines.size(), 4u);
    // The raw pieces are 5, 4 and 3 bytes long, which gives the end at 12. The text has lost the
    // line breaks and the one blank or tab that marks each continuation.
    EXPECT_EQ(lines[0], (protocol::LogicalLine{"A:1bc", 0, 12}));
    EXPECT_EQ(lines[1], (protocol::LogicalLine{"B;X=\"q\":2", 12, 22}));
    // The empty line starts a record that the next continuation extends.
    EXPECT_EQ(lines[2], (protocol::LogicalLine{"C", 22, 26}));
    // The last line has no line break, so its range ends with the text itself.
    EXPECT_EQ(lines[3], (protocol::LogicalLine{"D", 26, 27}));
    // A continuation before any line adds nothing.
    EXPECT_TRUE(protocol::split_logical_lines(" x\n").empty());
}

// The first argument is the calendar that is written back; the second only supplies lines to it.
TEST(IcalMeetingLines, GoldenMerge) {
    auto target = transfer::parse_event_calendar(fixture("merge-target.ics"), utc_zone());
    auto source = transfer::parse_event_calendar(fixture("merge-source.ics"), utc_zone());
    ASSERT_TRUE(target.has_value()) << describe(target.error());
    ASSERT_TRUE(source.has_value()) << describe(source.error());
    auto merged = transfer::merge_meeting_lines(*target, *source);
    ASSERT_TRUE(merged.has_value()) << describe(merged.error());
    EXPECT_EQ(*merged, fixture("golden/merge-target.ics"));
    // Merging into the result again adds nothing: every event now carries CONFERENCE or has no
    // partner with one.
    auto again = transfer::parse_event_calendar(*merged, utc_zone());
    ASSERT_TRUE(again.has_value());
    // The merge takes parsed calendars, so its own output has to be parsed again before the second
    // run.
    EXPECT_EQ(transfer::merge_meeting_lines(*again, *source).value(), *merged);
}

// A nested component is reported as a single entry beside the properties, so the event has three
// entries here: UID, DTSTART and the alarm. The lines inside the alarm do not appear as entries of
// the event.
TEST(IcalMeetingLines, EventLinesAndNesting) {
    const std::string raw = calendar(
        "BEGIN:VEVENT\r\nUID:a\r\nDTSTART:20250301T090000Z\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\n"
        "END:VALARM\r\nEND:VEVENT\r\n");
    auto lines = transfer::collect_event_lines(raw, 0);
    ASSERT_TRUE(lines.has_value());
    ASSERT_EQ(lines->lines.size(), 3u);
    // For a component the text is its name alone, and the flag below tells it apart from a
    // property.
    EXPECT_EQ(lines->lines[2].text, "VALARM");
    EXPECT_TRUE(lines->lines[2].component);
    // The range runs from BEGIN to behind the line break after END, so the alarm can be copied or
    // cut as a whole.
    EXPECT_EQ(raw.substr(lines->lines[2].start, lines->lines[2].end - lines->lines[2].start),
              "BEGIN:VALARM\r\nACTION:DISPLAY\r\nEND:VALARM\r\n");
    // This offset is the position directly before the closing line, behind everything that belongs
    // to the event.
    EXPECT_EQ(raw.substr(lines->end_line_start, 12), "END:VEVENT\r\n");
    // Events are counted from 0, so index 1 asks for a second event that the text does not have.
    EXPECT_EQ(describe(transfer::collect_event_lines(raw, 1).error()),
              "Protocol: Calendar component not found for edit");
    // Here the event exists, but it is closed under another name, and that is reported as bad
    // nesting and not as a missing event.
    EXPECT_EQ(describe(transfer::collect_event_lines(
                           "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nEND:VTODO\r\n", 0)
                           .error()),
              "Protocol: Invalid calendar nesting for edit");
}

}  // namespace
}  // namespace quillmere::ical
