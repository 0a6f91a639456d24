/*
 * Checks UTF-8 validation of whole texts and the decoding of one sequence at a byte offset. The
 * decoder reports a code point with its length in bytes, which is what a caller adds to reach the
 * next sequence. It gives nothing when the offset is not the start of a sequence or is at the end.
 */
#include "quillmere/contracts/support/utf8.hpp"

#include <gtest/gtest.h>

namespace quillmere::contracts::support {
namespace {

TEST(Utf8, WellFormedAndIllFormedTexts) {
    struct Case {
        std::string_view text;
        bool valid;
    };
    const Case cases[] = {
        {"", true},
        {"plain ascii", true},
        {"\xC3\xA4rger", true},       // U+00E4
        {"\xE2\x82\xAC", true},       // U+20AC
        {"\xF0\x9F\x98\x80", true},   // U+1F600
        {"\xF4\x8F\xBF\xBF", true},   // U+10FFFF, the last code point
        {"\xC0\xAF", false},          // overlong '/'
        {"\xE0\x80\xAF", false},      // overlong, three bytes
        {"\xED\xA0\x80", false},      // surrogate U+D800
        {"\xF4\x90\x80\x80", false},  // past U+10FFFF
        {"\xC3", false},              // truncated
        {"ab\xE2\x82", false},        // truncated at the end
        {"\x80", false},              // lone continuation byte
        {"\xC3\x28", false},          // bad continuation byte
        {"\xFF", false},
    };
    for (const auto& c : cases) {
        // Printed through gtest, which writes unprintable bytes as escapes, so a failing
        // ill-formed text stays readable.
        EXPECT_EQ(valid_utf8(c.text), c.valid) << ::testing::PrintToString(std::string(c.text));
    }
}

TEST(Utf8, DecodesTheSequenceAtAnOffset) {
    // The sequences start at bytes 0, 1 and 3 and the text is 7 bytes long. The offsets below
    // follow from the lengths: 0 + 1 = 1, 1 + 2 = 3, 3 + 4 = 7.
    const std::string_view text = "a\xC3\xA4\xF0\x9F\x98\x80";
    auto first = decode_utf8_at(text, 0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->code_point, U'a');
    EXPECT_EQ(first->length, 1u);
    auto second = decode_utf8_at(text, 1);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->code_point, U'\u00E4');
    EXPECT_EQ(second->length, 2u);
    auto third = decode_utf8_at(text, 3);
    ASSERT_TRUE(third);
    EXPECT_EQ(third->code_point, U'\U0001F600');
    EXPECT_EQ(third->length, 4u);
    EXPECT_FALSE(decode_utf8_at(text, 2));  // inside a sequence
    // The offset one past the last byte is a valid question with an empty answer, so a loop can
    // end on it.
    EXPECT_FALSE(decode_utf8_at(text, text.size()));
}

}  // namespace
}  // namespace quillmere::contracts::support
