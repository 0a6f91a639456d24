/*
 * Pins the rules for a local ID: a positive signed 64-bit number that comes from decimal text or
 * from a row ID. The tests cover the limits and refusal texts of both sources, then the text form,
 * ordering and hashing of the resulting values.
 */
#include "quillmere/contracts/identity/local_id.hpp"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>

namespace quillmere::contracts::identity {
namespace {

struct ParseCase {
    std::string text;
    // Zero can mark a refusal because it is never a valid ID.
    std::int64_t value;  // 0: refused with `error`
    std::string_view error;
};

TEST(LocalId, ParseAcceptsDigitsOnlyAndRefusesWithExactText) {
    // The refusals depend on two limits. From 2^63 up to 2^64 - 1 the number fits 64 unsigned bits
    // but not a positive row ID, so it is "not positive"; from 2^64 on it is out of range. Forty
    // leading zeros do no harm, so the value counts and not the length.
    const ParseCase cases[] = {
        ParseCase{"1", 1, {}},
        ParseCase{"0001", 1, {}},
        ParseCase{"9223372036854775807", 9223372036854775807, {}},
        ParseCase{std::string(40, '0') + "5", 5, {}},
        ParseCase{"0", 0, kIdNotPositive},
        ParseCase{"000", 0, kIdNotPositive},
        ParseCase{"9223372036854775808", 0, kIdNotPositive},
        ParseCase{"18446744073709551615", 0, kIdNotPositive},
        ParseCase{"18446744073709551616", 0, kIdOutOfRange},
        ParseCase{"99999999999999999999999", 0, kIdOutOfRange},
        ParseCase{"", 0, kIdNotDecimal},
        ParseCase{"+1", 0, kIdNotDecimal},
        ParseCase{"-1", 0, kIdNotDecimal},
        ParseCase{" 1", 0, kIdNotDecimal},
        ParseCase{"1 ", 0, kIdNotDecimal},
        ParseCase{"1.0", 0, kIdNotDecimal},
        ParseCase{"1a", 0, kIdNotDecimal},
        // Arabic-Indic digit one: not an ASCII digit.
        ParseCase{"\xd9\xa1", 0, kIdNotDecimal},
        // A bad byte after an overlong run is still reported as not decimal.
        ParseCase{"99999999999999999999999x", 0, kIdNotDecimal},
    };
    for (const ParseCase& c : cases) {
        SCOPED_TRACE(c.text);
        auto id = LocalId::parse(c.text);
        if (c.value != 0) {
            ASSERT_TRUE(id.has_value()) << id.error();
            EXPECT_EQ(id->value(), c.value);
        } else {
            ASSERT_FALSE(id.has_value());
            EXPECT_EQ(id.error(), c.error);
        }
    }
}

TEST(LocalId, ExactRefusalTexts) {
    EXPECT_EQ(kIdNotDecimal, "ID must contain decimal digits");
    EXPECT_EQ(kIdOutOfRange, "ID out of range");
    EXPECT_EQ(kIdNotPositive, "ID must be a positive SQLite row ID");
}

TEST(LocalId, TextFormHasNoLeadingZeros) {
    EXPECT_EQ(LocalId::parse("0001")->to_string(), "1");
    EXPECT_EQ(LocalId::parse("9223372036854775807")->to_string(), "9223372036854775807");
    // The leading zero does not mean octal: "042" is 42. This also covers formatting an ID
    // directly through fmt.
    EXPECT_EQ(fmt::format("account-{}", *LocalId::parse("042")), "account-42");
}

TEST(LocalId, FromRowIdRefusesZeroAndNegative) {
    EXPECT_EQ(LocalId::from_row_id(0).error(), kIdNotPositive);
    EXPECT_EQ(LocalId::from_row_id(-1).error(), kIdNotPositive);
    EXPECT_EQ(LocalId::from_row_id(INT64_MIN).error(), kIdNotPositive);
    ASSERT_TRUE(LocalId::from_row_id(1).has_value());
    EXPECT_EQ(LocalId::from_row_id(1)->value(), 1);
}

TEST(LocalId, ComparesAndHashesByValue) {
    // The same number from text and from a row ID must be equal.
    auto a = *LocalId::parse("7");
    auto b = *LocalId::from_row_id(7);
    auto c = *LocalId::from_row_id(8);
    EXPECT_EQ(a, b);
    EXPECT_LT(a, c);
    // Three inserts leave two entries, since a and b hash and compare alike.
    std::unordered_set<LocalId> set{a, b, c};
    EXPECT_EQ(set.size(), 2u);
}

}  // namespace
}  // namespace quillmere::contracts::identity
