/*
 * Pins the text layer beneath the event readers: joining folded lines, reading a calendar into
 * nested components, and writing a component back. Folded text is passed through unfold() before
 * read_calendar(), and the writer's output is read back the same way. Values and parameters stay
 * raw in the tree, with quotes and escapes, until decode_text() is called on them. The size limits
 * are tested at the limit and one step beyond it.
 */
#include "quillmere/ical/content.hpp"

#include <gtest/gtest.h>

#include <string>

namespace quillmere::ical::content {
namespace {

// A line break that is not followed by a space or tab keeps its own form, CRLF or a bare LF. In
// the last row the fold takes one CR with its line feed and leaves the other in the text; unfold()
// does not judge it, the reader refuses it later.
TEST(IcalContent, UnfoldJoinsSpaceAndTabContinuations) {
    const struct {
        std::string raw;
        std::string unfolded;
    } cases[] = {
        {"DESCRIPTION:abc\r\n def\r\n", "DESCRIPTION:abcdef\r\n"},
        {"DESCRIPTION:abc\n def\n", "DESCRIPTION:abcdef\n"},
        {"DESCRIPTION:abc\r\n\tdef\r\n", "DESCRIPTION:abcdef\r\n"},
        {"DESCRIPTION:abc\n\tdef\r\n  ghi\r\n", "DESCRIPTION:abcdef ghi\r\n"},
        // A fold splitting a UTF-8 sequence joins its bytes again.
        {"SUMMARY:caf\xC3\r\n \xA9\r\n", "SUMMARY:caf\xC3\xA9\r\n"},
        // Only the one character after the break goes; a blank line stays a line break.
        {"A:1\r\n\r\nB:2\r\n", "A:1\r\n\r\nB:2\r\n"},
        {"A:1\r\r\n x", "A:1\rx"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(unfold(c.raw), c.unfolded) << c.raw;
}

// BEGIN and END lines build the tree and are not kept as properties, so the calendar has one
// property, VERSION, and the event three.
TEST(IcalContent, ReadsComponentsPropertiesAndRawParameters) {
    const std::string text =
        "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nBEGIN:VEVENT\r\n"
        "ATTENDEE;CN=\"Doe; Jane: Ltd\";ROLE=CHAIR:mailto:jane@example.test\r\n"
        "SUMMARY:a\\, b\\nc\r\nX-EMPTY;FLAG:\r\nBEGIN:VALARM\r\nACTION:DISPLAY\r\nEND:VALARM\r\n"
        "END:VEVENT\r\nEND:VCALENDAR\r\n";
    auto cal = read_calendar(text);
    ASSERT_TRUE(cal.has_value());
    EXPECT_EQ(cal->name, "VCALENDAR");
    ASSERT_EQ(cal->properties.size(), 1u);
    ASSERT_EQ(cal->components.size(), 1u);
    const auto& event = cal->components[0];
    EXPECT_EQ(event.name, "VEVENT");
    ASSERT_EQ(event.properties.size(), 3u);
    const auto& attendee = event.properties[0];
    EXPECT_EQ(attendee.name, "ATTENDEE");
    ASSERT_EQ(attendee.parameters.size(), 2u);
    // The quotes stay in the value. The semicolon and the colon between them split nothing, so the
    // property's value starts at the colon after ROLE=CHAIR.
    EXPECT_EQ(attendee.parameters[0].value, "\"Doe; Jane: Ltd\"");
    EXPECT_EQ(attendee.value, "mailto:jane@example.test");
    // The offset counts bytes in the text that was passed in, up to the start of the property's
    // name.
    EXPECT_EQ(attendee.offset, text.find("ATTENDEE"));
    EXPECT_EQ(event.properties[1].value, "a\\, b\\nc");
    EXPECT_EQ(decode_text(event.properties[1].value), "a, b\nc");
    // FLAG has no equals sign, so its value is absent rather than empty.
    EXPECT_FALSE(event.properties[2].parameters[0].value.has_value());
    // A tab is text.
    EXPECT_TRUE(read_calendar("BEGIN:VCALENDAR\r\nX-A;X-P=\"a\tb\":c\td\r\nEND:VCALENDAR\r\n"));
    ASSERT_EQ(event.components.size(), 1u);
    EXPECT_EQ(event.components[0].name, "VALARM");
}

// Whatever is wrong with the text, a row expects the one kind Syntax; the other kinds belong to
// the limits tested in BoundsItself.
TEST(IcalContent, RefusesWhatItCannotRead) {
    const struct {
        const char* why;
        // A std::string can hold the NUL row. That row passes the length of its literal, 45 bytes,
        // because a plain conversion would stop at the NUL and test a calendar that was never
        // closed instead.
        std::string text;
        ReadFailure failure;
    } cases[] = {
        {"line without colon", "BEGIN:VCALENDAR\r\nVERSION\r\nEND:VCALENDAR\r\n",
         ReadFailure::Syntax},
        {"END closing another component",
         "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nBEGIN:VALARM\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n",
         ReadFailure::Syntax},
        {"unclosed quote", "BEGIN:VCALENDAR\r\nA;B=\"x:y\r\nEND:VCALENDAR\r\n",
         ReadFailure::Syntax},
        {"property before the calendar", "X:1\r\nBEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n",
         ReadFailure::Syntax},
        {"two calendars",
         "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\nBEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n",
         ReadFailure::Syntax},
        {"unclosed calendar", "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nEND:VEVENT\r\n",
         ReadFailure::Syntax},
        {"bad property name", "BEGIN:VCALENDAR\r\nX Y:1\r\nEND:VCALENDAR\r\n", ReadFailure::Syntax},
        {"not UTF-8", "BEGIN:VCALENDAR\r\nSUMMARY:\xFF\r\nEND:VCALENDAR\r\n", ReadFailure::Syntax},
        // Control characters but tab are never content; another reader may end a line at a
        // bare carriage return, or cut a value at a NUL.
        {"NUL", std::string("BEGIN:VCALENDAR\r\nSUMMARY:a\0b\r\nEND:VCALENDAR\r\n", 45),
         ReadFailure::Syntax},
        {"ESC", "BEGIN:VCALENDAR\r\nSUMMARY:a\x1B[31mb\r\nEND:VCALENDAR\r\n", ReadFailure::Syntax},
        {"DEL", "BEGIN:VCALENDAR\r\nX-A:a\x7F\r\nEND:VCALENDAR\r\n", ReadFailure::Syntax},
        {"VT in a parameter", "BEGIN:VCALENDAR\r\nX-A;X-P=a\vb:c\r\nEND:VCALENDAR\r\n",
         ReadFailure::Syntax},
        {"bare CR", "BEGIN:VCALENDAR\r\nSUMMARY:a\rX-EVIL:1\r\nEND:VCALENDAR\r\n",
         ReadFailure::Syntax},
        {"CRs before a fold", unfold("BEGIN:VCALENDAR\r\nSUMMARY:a\r\r\n b\r\nEND:VCALENDAR\r\n"),
         ReadFailure::Syntax},
        {"CR before the last line feed", "BEGIN:VCALENDAR\r\nX-A:a\r\r\nEND:VCALENDAR\r\n",
         ReadFailure::Syntax},
        {"no calendar at all", "\r\n", ReadFailure::Syntax},
    };
    for (const auto& c : cases) {
        auto cal = read_calendar(c.text);
        // The row must stop here when the text was accepted, as error() may not be read from an
        // expected that holds a value.
        ASSERT_FALSE(cal.has_value()) << c.why;
        EXPECT_EQ(cal.error(), c.failure) << c.why;
    }
}

// The depth includes the VCALENDAR: nested(3) opens VCALENDAR, X1 and X2. It must be at least 1.
std::string nested(std::size_t depth) {
    std::string t = "BEGIN:VCALENDAR\r\n";
    for (std::size_t i = 1; i < depth; ++i)
        t += "BEGIN:X" + std::to_string(i) + "\r\n";
    // Components close from the inside out. The loop ends when i reaches 0, before the unsigned
    // counter could wrap.
    for (std::size_t i = depth - 1; i >= 1; --i)
        t += "END:X" + std::to_string(i) + "\r\n";
    return t + "END:VCALENDAR\r\n";
}

// Here too the calendar counts as one: siblings(3) holds VCALENDAR and two events, which makes the
// argument the number of BEGIN lines.
std::string siblings(std::size_t begins) {
    std::string t = "BEGIN:VCALENDAR\r\n";
    for (std::size_t i = 1; i < begins; ++i)
        t += "BEGIN:VEVENT\r\nEND:VEVENT\r\n";
    return t + "END:VCALENDAR\r\n";
}

// Too deep and too many are reported as the same failure, so the two shapes are needed to tell the
// limits apart: one grows only in depth, the other stays two levels deep.
TEST(IcalContent, BoundsItself) {
    EXPECT_TRUE(read_calendar(nested(kMaxDepth)).has_value());
    EXPECT_EQ(read_calendar(nested(kMaxDepth + 1)).error(), ReadFailure::TooManyComponents);
    EXPECT_TRUE(read_calendar(siblings(kMaxComponents)).has_value());
    EXPECT_EQ(read_calendar(siblings(kMaxComponents + 1)).error(), ReadFailure::TooManyComponents);

    std::string big = "BEGIN:VCALENDAR\r\nX-PAD:";
    const std::string tail = "\r\nEND:VCALENDAR\r\n";
    // The padding is what remains after the head and the tail, so the whole text is exactly as
    // long as the limit.
    big.append(kMaxTextBytes - big.size() - tail.size(), 'a');
    big += tail;
    ASSERT_EQ(big.size(), kMaxTextBytes);
    EXPECT_TRUE(read_calendar(big).has_value());
    // Byte 20 lies within the name X-PAD, after the 17 bytes of the first line. The longer name is
    // still valid, so the size is the one thing left to refuse.
    big.insert(20, "a");
    EXPECT_EQ(read_calendar(big).error(), ReadFailure::TooLarge);
}

TEST(IcalContent, WriterFoldsAtSeventyFiveOctetsOutsideUtf8Sequences) {
    Component c;
    c.name = "VEVENT";
    // 9 bytes of name and colon, then two-byte characters: a cut at 75 would split one.
    std::string value;
    for (int i = 0; i < 60; ++i)
        value += "\xC3\xA9";
    // With its parameter the line starts with 16 bytes up to the colon. Octet 75 would then fall
    // after 59 bytes of two-byte characters, in the middle of one, so the first line has to end
    // earlier.
    c.properties.push_back({"SUMMARY", {{"X-A", "\"q\""}}, value, 0});
    const std::string out = write_component(c);
    std::size_t pos = 0;
    while (pos < out.size()) {
        const auto end = out.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos);
        const std::string line = out.substr(pos, end - pos);
        // The leading space of a continuation line counts towards its 75 octets, the CRLF does
        // not.
        EXPECT_LE(line.size(), 75u) << line;
        // No line may end inside a sequence: the byte after the break never continues one.
        if (end + 3 < out.size() && out[end + 2] == ' ') {
            // A byte whose top two bits are 10 continues a UTF-8 sequence. The byte at end + 2 is
            // the space of the fold, so end + 3 is the first one of the text that goes on.
            EXPECT_NE(static_cast<unsigned char>(out[end + 3]) & 0xC0, 0x80);
        }
        pos = end + 2;
    }
    // The writer gives a bare VEVENT, which the reader would not take as a calendar, so it is
    // framed first. Unfolding must give back the value byte for byte.
    auto back = read_calendar(unfold("BEGIN:VCALENDAR\r\n" + out + "END:VCALENDAR\r\n"));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->components[0].properties[0].value, value);
    EXPECT_EQ(back->components[0].properties[0].parameters[0].value, "\"q\"");
}

// The size is compared with what the writer really produced, not with fixed numbers, so a change
// to folding or parameters in one has to be matched in the other.
TEST(IcalContent, WrittenSizeIsTheWritersLength) {
    std::string accents;
    for (int i = 0; i < 60; ++i)
        accents += "\xC3\xA9";
    // One continuation byte run longer than a line: the cut falls back to 75 octets.
    const std::string run = "\xE2" + std::string(200, '\x80');
    const struct {
        const char* why;
        std::string value;
    } cases[] = {
        {"short line", "x"},
        {"exactly 75 octets with the name", std::string(67, 'a')},
        {"76 octets", std::string(68, 'a')},
        {"several continuations", std::string(400, 'b')},
        {"two-byte characters across the cut", accents},
        {"no sequence start within reach", run},
    };
    for (const auto& c : cases) {
        Component alarm;
        alarm.name = "VALARM";
        // The same value follows a name of another length here than in the event, so each row
        // meets the fold at two different places.
        alarm.properties.push_back({"DESCRIPTION", {}, c.value, 0});
        Component event;
        event.name = "VEVENT";
        // One parameter has a value and one has none, as both forms have to be counted.
        event.properties.push_back(
            {"SUMMARY", {{"X-A", "\"q\""}, {"X-B", std::nullopt}}, c.value, 0});
        // The alarm is copied into the event, so it must be complete by now.
        event.components.push_back(alarm);
        EXPECT_EQ(written_size(event), write_component(event).size()) << c.why;
    }
}

}  // namespace
}  // namespace quillmere::ical::content
