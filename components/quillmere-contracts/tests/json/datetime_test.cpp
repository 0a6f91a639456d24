// RFC 3339 instants: the writer's fraction rules and the lenient reader.

#include "quillmere/contracts/json/datetime.hpp"

#include <gtest/gtest.h>

#include <string>

#include "quillmere/contracts/json/codec.hpp"

namespace quillmere::contracts::json {
namespace {

using namespace std::chrono;

// The fraction is added to the wide instant: in 64-bit nanoseconds far years would overflow.
UtcTime at(int y, unsigned m, unsigned d, int hh, int mm, int ss, nanoseconds extra = {}) {
    return UtcTime{sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss}} +
           extra;
}

TEST(DateTimeWrite, FractionOnlyWhenNeeded) {
    // The fraction is written in groups of three digits, using the fewest that hold the value:
    // half a second gives .500 and not .5, one microsecond needs six digits and one nanosecond
    // nine.
    const UtcTime base = at(2024, 3, 5, 6, 7, 8);
    EXPECT_EQ(format_rfc3339(base), "2024-03-05T06:07:08Z");
    EXPECT_EQ(format_rfc3339(base + milliseconds{500}), "2024-03-05T06:07:08.500Z");
    EXPECT_EQ(format_rfc3339(base + microseconds{1}), "2024-03-05T06:07:08.000001Z");
    EXPECT_EQ(format_rfc3339(base + nanoseconds{1}), "2024-03-05T06:07:08.000000001Z");
    EXPECT_EQ(format_rfc3339(base + nanoseconds{123456789}), "2024-03-05T06:07:08.123456789Z");
    EXPECT_EQ(format_rfc3339(at(1969, 12, 31, 23, 59, 59)), "1969-12-31T23:59:59Z");
}

TEST(DateTimeRead, AcceptedForms) {
    struct Case {
        const char* text;
        const char* utc;
    };
    // An offset is taken away to reach UTC: 11:30 at +02:00 is 09:30, and 00:30 at -0130 is 02:00.
    // An offset of -23:59 moves 23:59:59 on the last day of 2024 to 23:58:59 on the first day of
    // 2025. The tenth fraction digit is dropped, and second 60 reads as the start of the next
    // minute.
    const Case cases[] = {
        {"2024-05-01T11:30:00+02:00", "2024-05-01T09:30:00Z"},
        {"2024-05-01 09:30:00.5Z", "2024-05-01T09:30:00.500Z"},
        {"2024-05-01t09:30:00z", "2024-05-01T09:30:00Z"},
        {"2024-05-01T09:30:00utc", "2024-05-01T09:30:00Z"},
        {"2024-05-01T09:30:00 UTC ", "2024-05-01T09:30:00Z"},
        {"2024-05-01T00:30:00-0130", "2024-05-01T02:00:00Z"},
        {"2024-05-01T09:30:00.1234567891Z", "2024-05-01T09:30:00.123456789Z"},
        {"2024-12-31T23:59:59-23:59", "2025-01-01T23:58:59Z"},
        {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z"},
    };
    for (const Case& c : cases) {
        auto instant = parse_rfc3339(c.text);
        ASSERT_TRUE(instant.has_value()) << c.text << ": " << instant.error();
        EXPECT_EQ(format_rfc3339(*instant), c.utc) << c.text;
    }
}

TEST(DateTimeRead, Refusals) {
    struct Case {
        const char* text;
        const char* message;
    };
    // The four messages separate text that ends too early, a wrong character, input left over
    // after a complete instant, and well-formed numbers outside their range. Hour 24 is refused,
    // as are an offset of 24 hours or of 60 minutes. 1900 was not a leap year, so its 29 February
    // is out of range.
    const Case cases[] = {
        {"2024-05-01T09:30:00", "premature end of input"},
        {"2024-05-01", "premature end of input"},
        {"2024-05-01X09:30:00Z", "input contains invalid characters"},
        {"2024/05/01T09:30:00Z", "input contains invalid characters"},
        {"2024-05-01T09:30:00Zx", "trailing input"},
        {"2024-13-01T09:30:00Z", "input is out of range"},
        {"2023-02-29T09:30:00Z", "input is out of range"},
        {"2024-05-01T24:00:00Z", "input is out of range"},
        {"2024-05-01T09:30:00+24:00", "input is out of range"},
        {"2024-05-01T09:30:00+01:60", "input is out of range"},
        {"2024-05-01T09:30:00.Z", "input contains invalid characters"},
        {"+400001-01-01T00:00:00Z", "input is out of range"},
        {"1900-02-29T00:00:00Z", "input is out of range"},
        {"", "premature end of input"},
    };
    for (const Case& c : cases) {
        auto instant = parse_rfc3339(c.text);
        ASSERT_FALSE(instant.has_value()) << c.text;
        EXPECT_EQ(instant.error(), c.message) << c.text;
    }
}

// Servers mark "never" and "always" with years far from today; such instants must read, write
// back unchanged and keep their distance from the epoch.
TEST(DateTimeRange, SentinelYearsRoundTrip) {
    struct Case {
        const char* text;
        std::int64_t unix_seconds;
    };
    // The 1677 and 2262 rows lie just past what a signed 64-bit nanosecond count can hold, about
    // 9223372036.85 seconds either side of the epoch, so a narrower instant type would fail on
    // them. Year 0 exists, earlier years take a minus sign, and years above 9999 need a plus sign.
    const Case cases[] = {
        {"0001-01-01T00:00:00Z", -62135596800},  {"1601-01-01T00:00:00Z", -11644473600},
        {"1677-09-21T00:12:43Z", -9223372037},   {"2262-04-11T23:47:17Z", 9223372037},
        {"9999-12-31T23:59:59Z", 253402300799},  {"0000-03-01T00:00:00Z", -62162035200},
        {"-0001-12-31T00:00:00Z", -62167305600}, {"+10000-01-01T00:00:00Z", 253402300800},
    };
    for (const Case& c : cases) {
        auto instant = parse_rfc3339(c.text);
        ASSERT_TRUE(instant.has_value()) << c.text << ": " << instant.error();
        EXPECT_EQ(floor<seconds>(*instant).time_since_epoch().count(), c.unix_seconds) << c.text;
        EXPECT_EQ(format_rfc3339(*instant), c.text);
    }
    const UtcTime last = at(9999, 12, 31, 23, 59, 59, nanoseconds{999'999'999});
    EXPECT_EQ(format_rfc3339(last), "9999-12-31T23:59:59.999999999Z");
    // One nanosecond before year 1 falls in year 0. The fraction counts forward from the second
    // below, so it is written as .999999999 and not as a negative part.
    EXPECT_EQ(format_rfc3339(at(1, 1, 1, 0, 0, 0) - nanoseconds{1}),
              "0000-12-31T23:59:59.999999999Z");
    // Second 60 still reads as the following second, across the year 9999 as well.
    EXPECT_EQ(format_rfc3339(*parse_rfc3339("9999-12-31T23:59:60Z")), "+10000-01-01T00:00:00Z");
    // An offset, a fraction and a far year are combined here: 23:59:59.5 at +01:00 is 22:59:59.5
    // UTC.
    auto member = from_json_as<Rfc3339, UtcTime>(R"("9999-12-31T23:59:59.5+01:00")");
    ASSERT_TRUE(member.has_value()) << member.error().to_string();
    EXPECT_EQ(*member, at(9999, 12, 31, 22, 59, 59, milliseconds{500}));
}

TEST(DateTimeKind, ReadAndWriteAsMembers) {
    EXPECT_EQ((to_json_as<Rfc3339>(at(2024, 5, 1, 9, 30, 0))), R"("2024-05-01T09:30:00Z")");
    auto read = from_json_as<Rfc3339, UtcTime>(R"("2024-05-01T10:00:00+02:00")");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, at(2024, 5, 1, 8, 0, 0));
    auto bad = from_json_as<Rfc3339, UtcTime>(R"("2024-05-01")");
    ASSERT_FALSE(bad.has_value());
    // The position counts the JSON text with its quotes: ten characters of date and two quotes
    // make twelve, so the error points at the closing quote.
    EXPECT_EQ(bad.error().to_string(), "premature end of input at line 1 column 12");
    // A number fails on its JSON type before any date parsing, with the position at its first
    // character.
    auto number = from_json_as<Rfc3339, UtcTime>("5");
    ASSERT_FALSE(number.has_value());
    EXPECT_EQ(number.error().to_string(),
              "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at "
              "line 1 column 1");
    // UnixSeconds writes a bare JSON integer, not a string, and instants before 1970 are negative.
    EXPECT_EQ((to_json_as<UnixSeconds>(sys_seconds{seconds{-1}})), "-1");
    // The extra parentheses keep the macro from splitting its arguments at the comma in the
    // template list.
    EXPECT_EQ((from_json_as<UnixSeconds, sys_seconds>("1700000000")->time_since_epoch().count()),
              1700000000);
}

}  // namespace
}  // namespace quillmere::contracts::json
