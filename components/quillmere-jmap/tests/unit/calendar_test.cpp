#include "calendar/calendar.hpp"

#include <gtest/gtest.h>

#include "jmap_test_ids.hpp"
#include "quillmere/contracts/json/value.hpp"

namespace quillmere::jmap::calendar_tests {
namespace {

namespace cp = contracts::provider;
using contracts::identity::RemoteRef;
using cp::ProviderError;
using testing::account;
using transport::Json;

Json parse(std::string_view text) {
    auto value = contracts::json::parse_value(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : Json();
}

std::string describe(const ProviderError& e) {
    if (const auto* p = e.get_if<ProviderError::Protocol>())
        return p->text;
    return "<" + std::string(cp::kind_name(e.kind())) + ">";
}

// ---- pure parts: catalog entries, JSON equality, replacement patch ----

TEST(CalendarCatalogTest, DecodesReadableEntries) {
    struct Case {
        std::string entries;
        bool read_only;
        std::vector<cp::RemoteCalendar> expected;
    };
    const auto cal = [](std::string id, std::string name, std::string colour, bool is_default,
                        bool can_write, bool is_shared) {
        return cp::RemoteCalendar{
            std::move(name), std::move(colour), RemoteRef{account(1), std::move(id), std::nullopt},
            is_default,      can_write,         is_shared,
            std::nullopt};
    };
    const Case cases[] = {
        // Left out without counting as seen: no rights, rights false, not an object.
        {R"([{"id":"a","name":"A","myRights":{"mayReadItems":false}},
             {"id":"a","name":"A"}, 7, "x", null,
             {"id":"a","name":"A","myRights":{"mayReadItems":"yes"}},
             {"id":"a","name":"A","myRights":{"mayReadItems":true}}])",
         false,
         {cal("a", "A", "#0865b9", false, false, false)}},
        // Colour only when a string; isDefault and mayWriteAll only when booleans; shareWith
        // counts only as a non-empty object.
        {R"([{"id":"a","name":"A","color":null,"isDefault":"true","shareWith":{},
              "myRights":{"mayReadItems":true,"mayWriteAll":1}},
             {"id":"b","name":"B","color":"#ff0000","isDefault":true,"shareWith":{"x":{}},
              "myRights":{"mayReadItems":true,"mayWriteAll":true}},
             {"id":"c","name":"C","shareWith":["x"],"myRights":{"mayReadItems":true}}])",
         false,
         {cal("a", "A", "#0865b9", false, false, false), cal("b", "B", "#ff0000", true, true, true),
          cal("c", "C", "#0865b9", false, false, false)}},
        // A read-only account writes nowhere, whatever the rights say.
        {R"([{"id":"b","name":"B","myRights":{"mayReadItems":true,"mayWriteAll":true}}])",
         true,
         {cal("b", "B", "#0865b9", false, false, false)}},
    };
    for (const auto& c : cases) {
        transport::JmapSession session;
        session.read_only = c.read_only;
        std::set<std::string> seen;
        auto decoded = calendar::decode_calendar_list(account(1), session, seen, parse(c.entries));
        ASSERT_TRUE(decoded) << c.entries << ": " << describe(decoded.error());
        EXPECT_EQ(*decoded, c.expected) << c.entries;
    }
}

TEST(CalendarCatalogTest, FirstRefusalEndsTheWalk) {
    const std::pair<std::string, std::string> cases[] = {
        {R"([{"name":"A","myRights":{"mayReadItems":true}}])", "JMAP result field is missing"},
        {R"([{"id":5,"name":"A","myRights":{"mayReadItems":true}}])",
         "JMAP result field is missing"},
        {R"([{"id":"","name":"A","myRights":{"mayReadItems":true}}])", "Invalid remote item ID"},
        {R"([{"id":"a\u0001","name":"A","myRights":{"mayReadItems":true}}])",
         "Invalid remote item ID"},
        {R"([{"id":"a","name":"A","myRights":{"mayReadItems":true}},
             {"id":"a","name":"B","myRights":{"mayReadItems":true}}])",
         "Duplicate calendar ID"},
        {R"([{"id":"a","myRights":{"mayReadItems":true}}])", "JMAP result field is missing"},
        {R"([{"id":"a","name":null,"myRights":{"mayReadItems":true}}])",
         "JMAP result field is missing"},
        // An id seen in an earlier call is a duplicate too.
        {R"([{"id":"seen","name":"A","myRights":{"mayReadItems":true}}])", "Duplicate calendar ID"},
    };
    const std::string long_id(256, 'x');
    transport::JmapSession session;
    for (const auto& [entries, text] : cases) {
        std::set<std::string> seen{"seen"};
        auto decoded = calendar::decode_calendar_list(account(1), session, seen, parse(entries));
        ASSERT_FALSE(decoded) << entries;
        EXPECT_EQ(describe(decoded.error()), text) << entries;
    }
    std::set<std::string> seen;
    auto too_long = calendar::decode_calendar_list(
        account(1), session, seen,
        parse(R"([{"id":")" + long_id + R"(","name":"A","myRights":{"mayReadItems":true}}])"));
    ASSERT_FALSE(too_long);
    EXPECT_EQ(describe(too_long.error()), "Invalid remote item ID");
}

TEST(CalendarJsonTest, EqualityKeepsNumberKindsApart) {
    struct Case {
        Json a;
        Json b;
        bool equal;
    };
    const Case cases[] = {
        {parse("1"), parse("1.0"), false},
        {parse("1.5"), parse("1.5"), true},
        {parse("-2"), parse("-2"), true},
        {parse("-2"), parse("-2.0"), false},
        {parse("3"), Json(3), true},  // read as unsigned, built as signed: both non-negative whole
        {parse("3"), Json(3u), true},
        {parse("0"), parse("-0.0"), false},
        {parse("18446744073709551615"), parse("-1"), false},
        {parse(R"("é")"), parse(R"("\u00e9")"), true},
        {parse(R"("e\u0301")"), parse(R"("\u00e9")"), false},
        {parse("null"), parse("false"), false},
        {parse("[]"), parse("{}"), false},
        {parse("[1,2]"), parse("[2,1]"), false},
        {parse("[1,[1]]"), parse("[1,[1.0]]"), false},
        {parse(R"({"a":1,"b":{"c":[true]}})"), parse(R"({"b":{"c":[true]},"a":1})"), true},
        {parse(R"({"a":1})"), parse(R"({"a":1,"b":null})"), false},
        {parse(R"({"a":{"interval":1}})"), parse(R"({"a":{"interval":1.0}})"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(calendar::json_equal(c.a, c.b), c.equal) << c.a.dump() << " vs " << c.b.dump();
        EXPECT_EQ(calendar::json_equal(c.b, c.a), c.equal) << c.b.dump() << " vs " << c.a.dump();
    }
}

TEST(CalendarJsonTest, ReplacementPatchNullsWhatTheNewEventDropped) {
    const Json server = parse(R"({"@type":"Event","uid":"u","title":"Old","description":"D",
        "locations":{"l":{}},"id":"e1","calendarIds":{"c":true},"utcStart":"x","utcEnd":"y",
        "isOrigin":true,"baseEventId":"b","isDraft":false})");
    struct Case {
        std::string new_event;
        std::string patch;
    };
    const Case cases[] = {
        {R"({"@type":"Event","uid":"u","title":"New"})",
         R"({"@type":"Event","uid":"u","title":"New","description":null,"locations":null})"},
        // Members the new event names itself are sent as they are, the stripped ones included.
        {R"({"@type":"Event","uid":"u","description":"E","locations":{},"calendarIds":{"d":true}})",
         R"({"@type":"Event","uid":"u","description":"E","locations":{},"calendarIds":{"d":true},
             "title":null})"},
    };
    for (const auto& c : cases) {
        const Json patch = calendar::replacement_patch(parse(c.new_event), server);
        EXPECT_TRUE(calendar::json_equal(patch, parse(c.patch))) << patch.dump();
    }
}

}  // namespace
}  // namespace quillmere::jmap::calendar_tests
