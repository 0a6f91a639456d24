#include "quillmere/contracts/support/text_escape.hpp"

#include <gtest/gtest.h>

namespace quillmere::contracts::support {
namespace {

TEST(TextEscape, TextValues) {
    struct Case {
        std::string_view text;
        std::string_view dropped;     // every carriage return dropped
        std::string_view kept_alone;  // a lone carriage return kept
    };
    const Case cases[] = {
        {"", "", ""},
        {"plain text", "plain text", "plain text"},
        {"a;b,c", "a\\;b\\,c", "a\\;b\\,c"},
        {"back\\slash", "back\\\\slash", "back\\\\slash"},
        {"\\n", "\\\\n", "\\\\n"},  // an escape already written is text, escaped again
        {"a\\b\r\nc;d,e", "a\\\\b\\nc\\;d\\,e", "a\\\\b\\nc\\;d\\,e"},
        {"one\ntwo", "one\\ntwo", "one\\ntwo"},
        {"a\rb", "ab", "a\rb"},
        {"end\r", "end", "end\r"},
        {"\r\r\n", "\\n", "\r\\n"},
        {"tab\there \xC3\xA4", "tab\there \xC3\xA4", "tab\there \xC3\xA4"},
        {":\"^", ":\"^", ":\"^"},  // colon, quote and caret need no escape in a value
    };
    for (const auto& c : cases) {
        EXPECT_EQ(escape_text(c.text), c.dropped) << c.text;
        EXPECT_EQ(escape_text(c.text, CarriageReturn::KeptAlone), c.kept_alone) << c.text;
    }
}

TEST(TextEscape, TextValuesReadBackAsWritten) {
    for (std::string_view text : {"a;b,c\\d", "line\nbreak", "\\;\\,", ";;,,\\\\"}) {
        EXPECT_EQ(decode_text(escape_text(text)), text) << text;
        EXPECT_EQ(decode_text(escape_text(text), OtherEscape::Dropped), text) << text;
    }
}

TEST(TextEscape, DecodedTextValues) {
    struct Case {
        std::string_view raw;
        std::string_view kept;     // an unknown escape stays as written
        std::string_view dropped;  // its backslash goes
    };
    const Case cases[] = {
        {"plain", "plain", "plain"},    {"a\\nb\\Nc", "a\nb\nc", "a\nb\nc"},
        {"\\\\\\;\\,", "\\;,", "\\;,"}, {"mailto\\:ann", "mailto\\:ann", "mailto:ann"},
        {"\\\\n", "\\n", "\\n"},      // an escaped backslash before n is no line break
        {"end\\", "end\\", "end\\"},  // a backslash at the very end stays
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_text(c.raw), c.kept) << c.raw;
        EXPECT_EQ(decode_text(c.raw, OtherEscape::Dropped), c.dropped) << c.raw;
    }
}

TEST(TextEscape, ParameterValues) {
    struct Case {
        std::string_view text;
        std::string_view escaped;
    };
    const Case cases[] = {
        {"", ""},
        {"Ann Example", "Ann Example"},
        {"a^b\"c\r\nd", "a^^b^'c^nd"},
        {"^\"x\"\r\ny", "^^^'x^'^ny"},
        {"lone\rcr", "lonecr"},
        {"a;b,c:d\\e", "a;b,c:d\\e"},  // the TEXT escapes have no place in a parameter
    };
    for (const auto& c : cases)
        EXPECT_EQ(escape_param_value(c.text), c.escaped) << c.text;
}

}  // namespace
}  // namespace quillmere::contracts::support
