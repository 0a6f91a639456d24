// The writer: string escapes, numbers, layouts and free-form values.

#include "quillmere/contracts/json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "quillmere/contracts/json/value.hpp"

namespace quillmere::contracts::json {
namespace {

std::string escaped(std::string_view text) {
    std::string out;
    append_string(out, text);
    return out;
}

TEST(WriterString, EscapesOnlyQuoteBackslashAndControlBytes) {
    EXPECT_EQ(escaped(std::string("\"\\\b\t\n\f\r\x01\x1f", 9)), R"("\"\\\b\t\n\f\r\u0001\u001f")");
    // The explicit length keeps what follows the NUL. Built from the bare literal, the string
    // would end after "a".
    EXPECT_EQ(escaped(std::string("a\0b", 3)), R"("a\u0000b")");
    // Solidus, DEL and non-ASCII pass unchanged.
    EXPECT_EQ(escaped("/\x7f\xc3\xa9\xe2\x82\xac"), "\"/\x7f\xc3\xa9\xe2\x82\xac\"");
    EXPECT_EQ(escaped("tab\there \xc3\xa9"), "\"tab\\there \xc3\xa9\"");
    EXPECT_EQ(escaped(""), R"("")");
}

// The size a writer reserves for a text must be what escaping it writes, for every kind of byte.
TEST(WriterString, EscapedSizeIsTheWrittenLength) {
    const std::string texts[] = {
        "",
        "plain text",
        std::string("\"\\\b\t\n\f\r\x01\x1f", 9),
        std::string("a\0b", 3),
        "/\x7f\xc3\xa9\xe2\x82\xac",
        "line one\r\nline two\r\n",
    };
    for (const auto& text : texts)
        EXPECT_EQ(escaped_size(text), escaped(text).size()) << escaped(text);
}

TEST(WriterNumber, IntegersAndShortestDoubles) {
    struct Case {
        double value;
        const char* text;
    };
    // Whole values keep a ".0" until the exponent form takes over: 1e15 is written out, 1e16 is
    // not. The two literals beside the 64-bit integer limits are stored as the doubles 2^64 and
    // -2^63 and get the shortest digits that identify them.
    const Case cases[] = {
        {1.5, "1.5"},
        {5.0, "5.0"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {0.1, "0.1"},
        {123.456, "123.456"},
        {0.001, "0.001"},
        {1e-7, "1e-7"},
        {1.5e-7, "1.5e-7"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e16"},
        {1e20, "1e20"},
        {18446744073709551616.0, "1.8446744073709552e19"},
        {-9223372036854775809.0, "-9.223372036854776e18"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {5e-324, "5e-324"},
    };
    for (const Case& c : cases) {
        std::string out;
        append_double(out, c.value);
        // Comparing texts also tells -0.0 from 0.0, which are equal as doubles.
        EXPECT_EQ(out, c.text);
    }
    Writer writer;
    writer.begin_array();
    writer.unsigned_integer(0);
    writer.unsigned_integer(UINT64_MAX);
    writer.signed_integer(INT64_MIN);
    // JSON has no NaN or infinity, so both come out as null.
    writer.floating(std::nan(""));
    writer.floating(-std::numeric_limits<double>::infinity());
    writer.boolean(true);
    writer.null();
    writer.end_array();
    EXPECT_EQ(writer.text(), "[0,18446744073709551615,-9223372036854775808,null,null,true,null]");
}

TEST(WriterLayout, CompactAndIndented) {
    // Only names, values and brackets are issued here. Separators and line breaks come from the
    // writer, so one sequence serves both layouts.
    auto fill = [](Writer& w) {
        w.begin_object();
        w.key("a");
        w.begin_array();
        w.begin_object();
        w.key("b");
        w.signed_integer(-1);
        w.end_object();
        w.begin_array();
        w.end_array();
        w.end_array();
        w.key("c");
        w.begin_object();
        w.end_object();
        w.key("d");
        w.string("x");
        w.end_object();
    };
    Writer compact;
    fill(compact);
    EXPECT_EQ(compact.text(), R"({"a":[{"b":-1},[]],"c":{},"d":"x"})");
    Writer indented(Layout::Indented);
    fill(indented);
    EXPECT_EQ(indented.text(),
              "{\n  \"a\": [\n    {\n      \"b\": -1\n    },\n    []\n  ],\n  \"c\": {},\n"
              "  \"d\": \"x\"\n}");
    // An empty container stays on one line in the indented layout, at the root as well as nested.
    Writer empty(Layout::Indented);
    empty.begin_array();
    empty.end_array();
    EXPECT_EQ(empty.text(), "[]");
}

TEST(WriterValue, StoredOrderOrSortedNames) {
    auto value = parse_value(R"({"b":1,"a":{"d":[true,null],"c":-2.5},"B":"x"})");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(to_text(*value), R"({"b":1,"a":{"d":[true,null],"c":-2.5},"B":"x"})");
    // Names sort by byte, so "B" (0x42) precedes "a" (0x61). Sorting reaches nested objects, where
    // c moves before d, but array elements keep their order.
    EXPECT_EQ(to_text(*value, MemberOrder::Sorted),
              R"({"B":"x","a":{"c":-2.5,"d":[true,null]},"b":1})");
    Value built = Value::object();
    built["b"] = 1;
    built["a"] = 2;
    // Assigning to an existing name replaces its value, so a single "a" holding 3 remains.
    built["a"] = 3;
    EXPECT_EQ(to_text(built, MemberOrder::Sorted), R"({"a":3,"b":1})");
    EXPECT_EQ(to_text(Value(std::nan(""))), "null");
}

}  // namespace
}  // namespace quillmere::contracts::json
