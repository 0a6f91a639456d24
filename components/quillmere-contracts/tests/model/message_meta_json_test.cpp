/*
 * Checks the JSON form of MessageMeta in both directions. Writing has one exact form: an object
 * with fixed member order, every flag spelled out and the time in UTC. Reading is wider, taking
 * objects in any member order as well as positional arrays, but it refuses missing, duplicate,
 * mistyped or trailing input.
 */
#include <gtest/gtest.h>

#include "json_test_support.hpp"
#include "quillmere/contracts/model/message_codecs.hpp"

namespace quillmere::contracts::model {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using contracts::testing::read_error;
using contracts::testing::read_ok;

// 09:30:00 UTC with no fraction; the tests add small durations to it to get each fraction width.
const Timestamp kReceived{sys_days{2024y / May / 1} + 9h + 30min};

TEST(MessageMetaJson, ExactTextAndRoundTrip) {
    // The keywords are unsorted and hold "zeta" twice, so sorting them or dropping duplicates on
    // either path would break the comparison.
    const MessageMeta meta{
        kReceived + 500ms, Flags{.seen = true, .junk = true}, {"zeta", "$label", "zeta", "alpha"}};
    const std::string text =
        R"({"received_at":"2024-05-01T09:30:00.500Z","flags":{"seen":true,"flagged":false,)"
        R"("answered":false,"forwarded":false,"draft":false,"deleted":false,"junk":true},)"
        R"("keywords":["zeta","$label","zeta","alpha"]})";
    EXPECT_EQ(json::to_json(meta), text);
    EXPECT_EQ(read_ok<MessageMeta>(text), meta);
    // Defaults are written out, not skipped: seven false flags and an empty keyword array, which
    // the reader needs because it refuses missing members.
    EXPECT_EQ(json::to_json(MessageMeta{kReceived, {}, {}}),
              R"({"received_at":"2024-05-01T09:30:00Z","flags":{"seen":false,"flagged":false,)"
              R"("answered":false,"forwarded":false,"draft":false,"deleted":false,"junk":false},)"
              R"("keywords":[]})");
}

TEST(MessageMetaJson, ReceivedAtFractionsAndOffsets) {
    struct Case {
        Timestamp at;
        std::string_view text;
    };
    // Fractions are written in groups of three digits, as few as hold the value: none, then 3, 6
    // or 9. Half a second is therefore .500, not .5, and one nanosecond needs all nine.
    const Case cases[] = {
        {kReceived, "2024-05-01T09:30:00Z"},
        {kReceived + 500ms, "2024-05-01T09:30:00.500Z"},
        {kReceived + 1us, "2024-05-01T09:30:00.000001Z"},
        {kReceived + 1ns, "2024-05-01T09:30:00.000000001Z"},
    };
    for (const Case& c : cases) {
        const std::string written = json::to_json(MessageMeta{c.at, {}, {}});
        EXPECT_NE(written.find(fmt::format("\"received_at\":\"{}\"", c.text)), std::string::npos)
            << written;
    }
    // 11:30 at +02:00 is 09:30 UTC. The offset is used up in reading, so writing the value again
    // gives the Z form. The flags here use the array form inside an outer object.
    const auto shifted = read_ok<MessageMeta>(
        R"({"received_at":"2024-05-01T11:30:00+02:00","flags":[false,false,false,false,false,false,false],"keywords":[]})");
    EXPECT_EQ(shifted.received_at, kReceived);
    EXPECT_NE(json::to_json(shifted).find(R"("2024-05-01T09:30:00Z")"), std::string::npos);
}

TEST(MessageMetaJson, ReadingForms) {
    const MessageMeta expected{kReceived, Flags{.flagged = true}, {"a"}};
    // In the array form position replaces the name: time, flags, keywords, and within the flags
    // the second place is flagged.
    EXPECT_EQ(read_ok<MessageMeta>(
                  R"(["2024-05-01T09:30:00Z",[false,true,false,false,false,false,false],["a"]])"),
              expected);
    // Members come in reverse order at both levels, and the unknown "future" member is skipped
    // together with its nested value.
    EXPECT_EQ(
        read_ok<MessageMeta>(
            R"({"future":{"x":[1]},"keywords":["a"],"flags":{"junk":false,"deleted":false,)"
            R"("draft":false,"forwarded":false,"answered":false,"flagged":true,"seen":false},)"
            R"("received_at":"2024-05-01T09:30:00Z"})"),
        expected);
}

TEST(MessageMetaJson, Refusals) {
    const std::string_view flags7 = R"([false,false,false,false,false,false,false])";
    // In the fmt strings doubled braces stand for literal ones, and the single pair takes flags7.
    // The texts cover missing members, wrong types, arrays one element short, a repeated member
    // and text after the closing brace; the last shows that 0 is not taken for false.
    const std::string refused[] = {
        // A Flags object missing one member is refused, not defaulted.
        R"({"received_at":"2024-05-01T09:30:00Z","flags":{"seen":true,"flagged":false,)"
        R"("answered":false,"forwarded":false,"draft":false,"deleted":false},"keywords":[]})",
        fmt::format(R"({{"received_at":"2024-05-01T09:30:00Z","flags":{}}})", flags7),
        fmt::format(R"({{"received_at":"yesterday","flags":{},"keywords":[]}})", flags7),
        fmt::format(R"({{"received_at":17,"flags":{},"keywords":[]}})", flags7),
        fmt::format(R"({{"received_at":"2024-05-01T09:30:00Z","flags":{},"keywords":[1]}})",
                    flags7),
        R"(["2024-05-01T09:30:00Z",[false,false,false,false,false,false],[]])",
        R"(["2024-05-01T09:30:00Z",[false,false,false,false,false,false,false]])",
        R"({"received_at":"2024-05-01T09:30:00Z","received_at":"2024-05-01T09:30:00Z"})",
        fmt::format(R"({{"received_at":"2024-05-01T09:30:00Z","flags":{},"keywords":[]}} x)",
                    flags7),
        R"(["2024-05-01T09:30:00Z",[0,false,false,false,false,false,false],[]])",
    };
    for (const std::string& text : refused) {
        EXPECT_NE(read_error<MessageMeta>(text), "") << text;
    }
    // Column 51 is the closing quote of the second name: the first member fills columns 2 to 37,
    // the comma is 38 and the name runs from 39 to 51. The duplicate is reported although flags
    // and keywords are missing too.
    EXPECT_EQ(read_error<MessageMeta>(
                  R"({"received_at":"2024-05-01T09:30:00Z","received_at":"2024-05-01T09:30:00Z"})"),
              "duplicate field `received_at` at line 1 column 51");
}

}  // namespace
}  // namespace quillmere::contracts::model
