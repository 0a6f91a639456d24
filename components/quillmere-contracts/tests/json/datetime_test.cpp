// RFC 3339 instants: the writer's fraction rules and the lenient reader.

#include "quillmere/contracts/json/datetime.hpp"

#include <gtest/gtest.h>

#include <string>

#include "quillmere/contracts/json/codec.hpp"

namespace quillmere::contracts::json {
namespace {

using namespace std::chrono;

UtcTime at(int y, unsigned m, unsigned d, int hh, int mm, int ss, nanoseconds extra = {}) {
    return UtcTime{sys_days{year{y} / month{m} / day{d}} + hours{hh} + minutes{mm} + seconds{ss} +
                   extra};
}

TEST(DateTimeWrite, FractionOnlyWhenNeeded) {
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
        {"9999-12-31T23:59:59Z", "input is out of range"},
        {"", "premature end of input"},
    };
    for (const Case& c : cases) {
        auto instant = parse_rfc3339(c.text);
        ASSERT_FALSE(instant.has_value()) << c.text;
        EXPECT_EQ(instant.error(), c.message) << c.text;
    }
}

TEST(DateTimeKind, ReadAndWriteAsMembers) {
    EXPECT_EQ((to_json_as<Rfc3339>(at(2024, 5, 1, 9, 30, 0))), R"("2024-05-01T09:30:00Z")");
    auto read = from_json_as<Rfc3339, UtcTime>(R"("2024-05-01T10:00:00+02:00")");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, at(2024, 5, 1, 8, 0, 0));
    auto bad = from_json_as<Rfc3339, UtcTime>(R"("2024-05-01")");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().to_string(), "premature end of input at line 1 column 12");
    auto number = from_json_as<Rfc3339, UtcTime>("5");
    ASSERT_FALSE(number.has_value());
    EXPECT_EQ(number.error().to_string(),
              "invalid type: integer `5`, expected an RFC 3339 formatted date and time string at "
              "line 1 column 1");
    EXPECT_EQ((to_json_as<UnixSeconds>(sys_seconds{seconds{-1}})), "-1");
    EXPECT_EQ((from_json_as<UnixSeconds, sys_seconds>("1700000000")->time_since_epoch().count()),
              1700000000);
}

}  // namespace
}  // namespace quillmere::contracts::json
