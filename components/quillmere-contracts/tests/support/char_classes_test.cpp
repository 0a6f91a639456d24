/*
 * Checks the tests for control characters at three levels: one code point, raw bytes, and text
 * read as UTF-8. The levels disagree on purpose about U+0080 to U+009F, which count as controls
 * when decoded but go unseen by the byte check. The text checks also take a choice of what an
 * ill-formed byte means, so the tables hold a column for each reading.
 */
#include "quillmere/contracts/support/char_classes.hpp"

#include <gtest/gtest.h>

namespace quillmere::contracts::support {
namespace {

TEST(CharClasses, WhichCodePointsAreControls) {
    struct Case {
        char32_t c;
        bool control;
    };
    // The rows sit on both sides of each edge: 1F and 20, 7E and 7F, 9F and A0.
    const Case cases[] = {
        {0x00, true},  {0x09, true},  {0x0A, true},    {0x1F, true},    {0x20, false},
        {0x7E, false}, {0x7F, true},  {0x80, true},    {0x85, true},    {0x9F, true},
        {0xA0, false}, {0xFF, false}, {0x2028, false}, {0xFFFD, false},
    };
    // The cast makes a failure print the code point as a hexadecimal number, as char32_t has no
    // usable stream output of its own.
    for (const auto& c : cases)
        EXPECT_EQ(is_control(c.c), c.control) << std::hex << static_cast<std::uint32_t>(c.c);
}

TEST(CharClasses, ByteChecksSeeC0AndDelOnly) {
    struct Case {
        std::string_view text;
        bool control;
    };
    const Case cases[] = {
        {"", false},
        {"plain text ~", false},
        {"tab\there", true},
        {"line\r\n", true},
        {std::string_view("nul\0", 4), true},
        {"del\x7F", true},
        {"\x1F", true},
        {"nel \xC2\x85", false},  // C1 in UTF-8 is two bytes that are not C0 controls
        {"\xC3\xA4", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(has_ascii_control(c.text), c.control) << c.text;
}

TEST(CharClasses, TextChecksReadUtf8) {
    struct Case {
        std::string_view text;
        bool skipped;     // has_control with ill-formed bytes passed over
        bool byte_value;  // has_control with ill-formed bytes read as their value
        bool or_space;    // has_control_or_white_space
    };
    // Where the columns part, the row shows why: a lone \x85 is no valid sequence, so it is a
    // control only when read as its value, while \xC2\x85 decodes to U+0085 and counts in all
    // three.
    const Case cases[] = {
        {"", false, false, false},
        {"Inbox", false, false, false},
        {"In box", false, false, true},
        {"a\tb", true, true, true},
        {"a\x7F", true, true, true},
        {"nel \xC2\x85", true, true, true},      // U+0085
        {"\xC2\x9F", true, true, true},          // U+009F
        {"\xC2\xA0", false, false, true},        // U+00A0 NO-BREAK SPACE
        {"x\xE2\x80\xA8y", false, false, true},  // U+2028 LINE SEPARATOR
        {"\xE3\x80\x80", false, false, true},    // U+3000
        {"\x85", false, true, false},            // a lone C1 byte
        {"\x9F"
         "abc",
         false, true, false},
        {"\xC3\xA4rger", false, false, false},
        {"\xFF\xFE", false, false, false},  // ill-formed, but not a C1 value
        {"\xC2", false, false, false},      // truncated
    };
    for (const auto& c : cases) {
        EXPECT_EQ(has_control(c.text), c.skipped) << c.text;
        EXPECT_EQ(has_control(c.text, IllFormed::ByteValue), c.byte_value) << c.text;
        EXPECT_EQ(has_control_or_white_space(c.text), c.or_space) << c.text;
    }
    // The same byte gives false in the table, where ill-formed bytes are passed over.
    EXPECT_TRUE(has_control_or_white_space("\x85", IllFormed::ByteValue));
}

}  // namespace
}  // namespace quillmere::contracts::support
