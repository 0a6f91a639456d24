/*
 * Pins down how text is read into a JSON value and how three strings are written as one compact
 * JSON array. The cases sit on the edges of both directions: nesting depth, repeated keys, text
 * around the value, and characters that need escaping.
 */
#include "quillmere/core/json/record_json.hpp"

#include <gtest/gtest.h>

#include <string>

#include "quillmere/contracts/json/error.hpp"

namespace quillmere::core::json {
namespace {

using contracts::json::ErrorKind;

TEST(ValueFromSlice, NestingDuplicatesAndTrailingText) {
    const std::string deep127 = std::string(127, '[') + std::string(127, ']');
    EXPECT_TRUE(value_from_slice(deep127));
    // One level more than the 127 accepted above is refused, which fixes the limit from both
    // sides.
    const std::string deep128 = std::string(128, '[') + std::string(128, ']');
    auto too_deep = value_from_slice(deep128);
    ASSERT_FALSE(too_deep);
    EXPECT_EQ(too_deep.error().message, "recursion limit exceeded");

    // The later "a" wins, so three members leave two keys.
    auto twice = value_from_slice(" {\"a\":1,\"b\":2,\"a\":3}\r\n\t");
    ASSERT_TRUE(twice);
    EXPECT_EQ((*twice)["a"], 3);
    EXPECT_EQ(twice->size(), 2U);

    auto trailing = value_from_slice("{\"a\":1} x");
    ASSERT_FALSE(trailing);
    EXPECT_EQ(trailing.error().message, "trailing characters");
    EXPECT_EQ(value_from_slice("").error().kind, ErrorKind::Syntax);
    EXPECT_FALSE(value_from_slice("\xef\xbb\xbf{}")) << "a byte-order mark is not white space";
}

TEST(StringTripleToJson, CompactAndEscapedAsEveryOwnText) {
    EXPECT_EQ(string_triple_to_json("client", "https://accounts.google.com", "123"),
              R"(["client","https://accounts.google.com","123"])");
    EXPECT_EQ(string_triple_to_json("a\"b", "c\\d/e", "\x01\t\xc3\xa9"),
              "[\"a\\\"b\",\"c\\\\d/e\",\"\\u0001\\t\xc3\xa9\"]");
    EXPECT_EQ(string_triple_to_json("", "", ""), R"(["","",""])");
}

}  // namespace
}  // namespace quillmere::core::json
