// Syntax failures of the text reader: exact message and the position where reading stopped.

#include <gtest/gtest.h>

#include <string>

#include "quillmere/contracts/json/codec.hpp"
#include "quillmere/contracts/json/value.hpp"

namespace quillmere::contracts::json {
namespace {

// One refused text with its expected error. Message and position are kept apart so that each is
// compared alone before the combined text is checked.
struct SyntaxCase {
    // Becomes the suffix of the generated test name, so it must be unique and hold only characters
    // GoogleTest accepts there.
    const char* name;
    std::string text;
    std::string message;
    std::size_t line;
    // Counts what has been read on the current line, so it is 0 when input ends before the line
    // has any character, as for the empty text or right after a line feed.
    std::size_t column;
};

class ReaderSyntax : public ::testing::TestWithParam<SyntaxCase> {};

TEST_P(ReaderSyntax, ReportsMessageAndPosition) {
    const SyntaxCase& c = GetParam();
    auto value = parse_value(c.text);
    // Must come first and stop the test, since the checks below call error().
    ASSERT_FALSE(value.has_value()) << c.text;
    EXPECT_EQ(value.error().kind, ErrorKind::Syntax);
    EXPECT_EQ(value.error().message, c.message);
    EXPECT_EQ(value.error().line, c.line);
    EXPECT_EQ(value.error().column, c.column);
    // Rebuilds the display form from the row, which fixes the wording that the tests comparing
    // whole error strings depend on.
    EXPECT_EQ(value.error().to_string(), c.message + " at line " + std::to_string(c.line) +
                                             " column " + std::to_string(c.column));
}

INSTANTIATE_TEST_SUITE_P(
    Messages, ReaderSyntax,
    ::testing::Values(
        SyntaxCase{"Empty", "", "EOF while parsing a value", 1, 0},
        SyntaxCase{"Blank", "  \n ", "EOF while parsing a value", 2, 1},
        SyntaxCase{"UnclosedList", "[1,2", "EOF while parsing a list", 1, 4},
        SyntaxCase{"UnclosedObject", "{\"a\":1", "EOF while parsing an object", 1, 6},
        SyntaxCase{"UnclosedString", "\"abc", "EOF while parsing a string", 1, 4},
        SyntaxCase{"CommaThenEnd", "[1,", "EOF while parsing a value", 1, 3},
        SyntaxCase{"MissingColon", "{\"a\" 1}", "expected `:`", 1, 6},
        SyntaxCase{"ListWithoutComma", "[1 2]", "expected `,` or `]`", 1, 4},
        SyntaxCase{"ObjectWithoutComma", "{\"a\":1 \"b\":2}", "expected `,` or `}`", 1, 8},
        SyntaxCase{"ShortLiteral", "nul", "EOF while parsing a value", 1, 3},
        SyntaxCase{"MisspeltLiteral", "nulx", "expected ident", 1, 4},
        SyntaxCase{"MisspeltTrue", "[tru]", "expected ident", 1, 5},
        SyntaxCase{"NoValue", "x", "expected value", 1, 1},
        SyntaxCase{"ValueMissingInList", "[,1]", "expected value", 1, 2},
        SyntaxCase{"BadEscape", "\"\\x\"", "invalid escape", 1, 3},
        SyntaxCase{"BadHexEscape", "\"\\u12G4\"", "invalid escape", 1, 7},
        SyntaxCase{"ShortHexEscape", "\"\\u12\"", "EOF while parsing a string", 1, 6},
        SyntaxCase{"LeadingZero", "01", "invalid number", 1, 2},
        SyntaxCase{"FractionWithoutDigits", "1.x", "invalid number", 1, 3},
        SyntaxCase{"FractionAtEnd", "1.", "EOF while parsing a value", 1, 2},
        SyntaxCase{"ExponentAtEnd", "1e+", "EOF while parsing a value", 1, 3},
        SyntaxCase{"ExponentWithoutDigits", "1ex", "invalid number", 1, 3},
        SyntaxCase{"SignOnly", "-", "EOF while parsing a value", 1, 1},
        SyntaxCase{"SignThenLetter", "-a", "invalid number", 1, 2},
        SyntaxCase{"HugeNumber", "[1e400]", "number out of range", 1, 6},
        SyntaxCase{"ControlCharacter", std::string("\"a\x01\""),
                   "control character (\\u0000-\\u001F) found while parsing a string", 1, 3},
        SyntaxCase{"NumberKey", "{1:2}", "key must be a string", 1, 2},
        SyntaxCase{"TrailingSurrogate", "\"\\udc00\"", "lone leading surrogate in hex escape", 1,
                   7},
        SyntaxCase{"UnpairedSurrogate", "\"\\ud800\\u0041\"",
                   "lone leading surrogate in hex escape", 1, 13},
        SyntaxCase{"SurrogateThenText", "\"\\ud800x\"", "unexpected end of hex escape", 1, 8},
        SyntaxCase{"TrailingCommaInList", "[1,]", "trailing comma", 1, 4},
        SyntaxCase{"TrailingCommaInObject", "{\"a\":1,}", "trailing comma", 1, 8},
        SyntaxCase{"SecondValue", "1 2", "trailing characters", 1, 3},
        SyntaxCase{"TextAfterObject", "{}x", "trailing characters", 1, 3},
        SyntaxCase{"NestingLimit", std::string(128, '['), "recursion limit exceeded", 1, 128},
        SyntaxCase{"InvalidUtf8", std::string("\"\xff\""), "invalid unicode code point", 1, 3},
        SyntaxCase{"SecondLine", "{\n  \"a\": x\n}", "expected value", 2, 8},
        SyntaxCase{"AfterLineFeed", "[1,\n", "EOF while parsing a value", 2, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ReaderValue, NestingUpToTheLimitIsRead) {
    // 127 open arrays is the deepest accepted text; the NestingLimit row above fails on the 128th
    // bracket.
    const std::string deepest = std::string(127, '[') + std::string(127, ']');
    EXPECT_TRUE(parse_value(deepest).has_value());
    // Builds the same depth from objects, to show that both container kinds count alike. The
    // lambda is called on the spot so that the result can be const.
    const std::string objects = [] {
        std::string text;
        for (int i = 0; i < 127; ++i)
            text += "{\"a\":";
        text += "1";
        for (int i = 0; i < 127; ++i)
            text += "}";
        return text;
    }();
    EXPECT_TRUE(parse_value(objects).has_value());
    // One more object around the 127 makes 128 levels, which is refused.
    EXPECT_EQ(parse_value("{\"a\":" + objects + "}").error().message, "recursion limit exceeded");
}

TEST(ReaderValue, KeepsNumberFormsAndLastOfRepeatedMembers) {
    // The values sit on the edges of the number forms: the largest unsigned and the smallest
    // signed 64-bit integer, then 2^64, which fits neither. The name u appears twice, first with
    // the largest value and last with 1.
    auto value = parse_value(
        " {\"u\":18446744073709551615,\"s\":-9223372036854775808,\"f\":5.0,\"z\":-0,"
        "\"big\":18446744073709551616,\"e\":\"\\u00e9\\ud83d\\ude00\\/\",\"u\":1} ");
    ASSERT_TRUE(value.has_value()) << value.error().to_string();
    EXPECT_TRUE((*value)["u"].is_number_unsigned());
    EXPECT_EQ((*value)["u"].get<std::uint64_t>(), 1u);
    // The second half rules out the unsigned form, as the first check alone does not tell the two
    // apart.
    EXPECT_TRUE((*value)["s"].is_number_integer() && !(*value)["s"].is_number_unsigned());
    EXPECT_EQ((*value)["s"].get<std::int64_t>(), INT64_MIN);
    // A fraction keeps the number a float even when its value is whole, so 5.0 is not turned into
    // the integer 5.
    EXPECT_TRUE((*value)["f"].is_number_float());
    // An integer cannot hold a negative zero, so -0 is stored as a double to keep its sign.
    EXPECT_TRUE((*value)["z"].is_number_float());
    EXPECT_TRUE(std::signbit((*value)["z"].get<double>()));
    // 18446744073709551616 is one above the unsigned maximum and falls back to a double instead of
    // being refused.
    EXPECT_TRUE((*value)["big"].is_number_float());
    EXPECT_EQ((*value)["e"].get<std::string>(), "\xc3\xa9\xf0\x9f\x98\x80/");
    // The text has seven members but six distinct names, as u is repeated.
    EXPECT_EQ(value->size(), 6u);
}

// A repeated name keeps the place of its first occurrence and the last value, in small
// objects and in wide ones alike.
TEST(ReaderValue, RepeatedNamesKeepTheFirstPlaceAndTheLastValue) {
    struct Case {
        std::string text;
        // The expected tree as compact text, so one comparison checks both the order and the
        // values.
        std::string stored;
    };
    std::string wide_text = "{";
    std::string wide_stored = "{";
    // Names run downwards from m39 to m0, so the order of arrival differs from any sorted order
    // and a reader that sorts would be noticed. At i = 2 the name is m37 and at i = 39 it is m0;
    // these two are repeated later, so their stored values differ from the first ones written.
    for (int i = 0; i < 40; ++i) {
        const std::string name = "\"m" + std::to_string(39 - i) + "\":";
        wide_text += name + std::to_string(i) + ",";
        wide_stored += name +
                       (i == 2    ? "\"last\""
                        : i == 39 ? "null"
                                  : std::to_string(i)) +
                       (i < 39 ? "," : "}");
    }
    // The loop leaves a trailing comma, which this tail relies on. m37 goes from 2 to "middle" to
    // "last", yet stays in third place.
    wide_text += R"("m37":"middle","m0":null,"m37":"last"})";
    // In the third row the second object replaces the first as a whole; the x members are not
    // merged into it.
    const Case cases[] = {
        {R"({"b":1,"a":2,"b":3,"c":4,"a":5})", R"({"b":3,"a":5,"c":4})"},
        {R"({"a":1,"a":2,"a":3})", R"({"a":3})"},
        {R"({"a":{"x":1,"x":2},"a":{"y":3}})", R"({"a":{"y":3}})"},
        {wide_text, wide_stored},
    };
    for (const Case& c : cases) {
        auto value = parse_value(c.text);
        ASSERT_TRUE(value.has_value()) << c.text << ": " << value.error().to_string();
        EXPECT_EQ(to_text(*value), c.stored) << c.text;
        // Look-ups still find every member once the object is complete.
        for (const auto& [name, member] : value->items())
            EXPECT_EQ(value->find(name).value(), member) << name;
    }
}

// A tree built in memory may be nested deeper than any text we accept: writing it must not
// exhaust the stack, and reading it back meets the same limit as a text.
TEST(TreeDepth, DeepTreesAreWrittenAndTheirReadingIsLimited) {
    // `depth` containers, arrays and objects in turn: [{"k":[{"k":...}]}]
    auto nested = [](int depth) {
        // inner points at the innermost container. Only that container is changed on each pass, so
        // the pointer stays valid until it moves one level down.
        Value root = Value::array();
        Value* inner = &root;
        for (int level = 1; level < depth; ++level) {
            // The root is an array, so odd levels add objects and even levels add arrays. The last
            // container stays empty.
            Value child = level % 2 == 1 ? Value::object() : Value::array();
            if (inner->is_array()) {
                inner->push_back(std::move(child));
                inner = &inner->back();
            } else {
                (*inner)["k"] = std::move(child);
                inner = &(*inner)["k"];
            }
        }
        return root;
    };
    // Far deeper than a recursive writer's stack allows.
    const Value deep = nested(100'000);
    // No object here has more than one member, so sorting cannot change the text.
    const std::string text = to_text(deep, MemberOrder::Sorted);
    // 50,000 arrays "[]", 49,999 objects {"k":} and the innermost, empty object.
    EXPECT_EQ(text.size(), 50'000u * 2 + 49'999u * 6 + 2);
    EXPECT_EQ(text.substr(0, 12), R"([{"k":[{"k":)");
    // Reading a tree as a Value goes through the same depth count as a text, so this is refused
    // although the tree already exists in memory.
    auto read = from_value<Value>(deep);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message, "recursion limit exceeded");
    // A tree has no lines or columns, so its errors carry no position.
    EXPECT_FALSE(read.error().has_position());

    // The limit matches that of the text reader exactly: 127 containers pass and 128 fail.
    EXPECT_TRUE(from_value<Value>(nested(127)).has_value());
    auto over = from_value<Value>(nested(128));
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().message, "recursion limit exceeded");
}

TEST(ReaderValue, TinyNumbersBecomeZero) {
    // 1e-400 lies below the smallest double and rounds to zero, unlike 1e400, which is refused as
    // out of range.
    auto value = parse_value("[1e-400,-1e-400]");
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ((*value)[0].get<double>(), 0.0);
    // A plain comparison treats -0.0 and 0.0 as equal, so the kept sign has to be checked through
    // signbit.
    EXPECT_TRUE(std::signbit((*value)[1].get<double>()));
}

}  // namespace
}  // namespace quillmere::contracts::json
