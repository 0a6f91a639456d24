/*
 * Checks the calendar side of a JMAP provider, first its pure helpers on literal JSON, then the
 * provider against a scripted server that records the calls it gets. A server test begins with
 * open(), which resets the server shared by the suite, seeds a calendar, normally connects, and
 * notes how many calls are already recorded. The test then seeds or scripts the server, blocks on
 * a provider task through run(), and compares both the typed result and the calls that sent()
 * returns. Seeds and scripts must follow open(), because its reset comes first.
 */
#include "calendar/calendar.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "calendar_wire/calendar_wire.hpp"
#include "jmap_calendars.hpp"
#include "jmap_test_ids.hpp"
#include "provider/jmap_provider.hpp"
#include "quillmere/contracts/json/value.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/ical/comparison.hpp"
#include "quillmere/runtime/timeout.hpp"

namespace quillmere::jmap::calendar_tests {
namespace {

namespace cp = contracts::provider;
using contracts::identity::RemoteRef;
using cp::ProviderError;
using testing::account;
using transport::Json;

// Malformed text is reported as a non-fatal failure and yields a null Json, so the calling test
// goes on with null. A fatal ASSERT cannot be used in a function that returns a value, because it
// expands to a bare return.
Json parse(std::string_view text) {
    auto value = contracts::json::parse_value(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : Json();
}

// Flattens an error to one string so that case tables can hold expectations as plain text. A
// protocol error gives its own text and an unsupported feature gets a prefix. Other errors become
// their kind name in angle brackets, so "<Conflict>" in a table means the Conflict kind and not a
// protocol message with that wording.
std::string describe(const ProviderError& e) {
    if (const auto* p = e.get_if<ProviderError::Protocol>())
        return p->text;
    if (const auto* u = e.get_if<ProviderError::Unsupported>())
        return "unsupported: " + u->feature;
    return "<" + std::string(cp::kind_name(e.kind())) + ">";
}

// ---- pure parts: catalog entries, JSON equality, replacement patch ----

TEST(CalendarCatalogTest, DecodesReadableEntries) {
    // The expected list is compared whole, so it must give the calendars in the order of their
    // entries and spell out the defaults for what an entry leaves out, such as the colour
    // "#0865b9".
    struct Case {
        std::string entries;
        bool read_only;
        std::vector<cp::RemoteCalendar> expected;
    };
    // The aggregate is filled by position, so the three booleans must stay in the order default,
    // writable, shared; swapping two of them would still compile. The reference has no revision,
    // since the decoded calendars are expected without one.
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
        // A fresh set for each case, because the ids "a" and "b" come back in several cases and
        // would otherwise count as duplicates. In the first case "a" stands in four unreadable
        // entries before the readable one, so the case passes only if skipped entries never enter
        // this set.
        std::set<std::string> seen;
        auto decoded = calendar::decode_calendar_list(account(1), session, seen, parse(c.entries));
        ASSERT_TRUE(decoded) << c.entries << ": " << describe(decoded.error());
        EXPECT_EQ(*decoded, c.expected) << c.entries;
    }
}

// One bad entry fails the whole list, unlike an unreadable calendar, which is just left out. An
// absent field and one of the wrong type (id 5, name null) give the same "missing" text, while an
// id that is a string but empty, too long or holding a control character has its own message.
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
    // 256 characters is one case of an id refused for its length alone: the character used is a
    // plain letter, and the rest of the entry is readable and well formed.
    const std::string long_id(256, 'x');
    transport::JmapSession session;
    for (const auto& [entries, text] : cases) {
        // The set starts with one id, as if an earlier call with the same set had already listed
        // that calendar. No other case uses this id, so it affects just the last row.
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

// The JSON library's own == treats 1 and 1.0 as equal, so json_equal has to be stricter about
// numbers. What counts is whole against fractional notation, not how the value is stored: a 3
// parsed as unsigned equals a 3 built as signed, but 3 and 3.0 would differ.
TEST(CalendarJsonTest, EqualityKeepsNumberKindsApart) {
    struct Case {
        Json a;
        Json b;
        bool equal;
    };
    // Some rows guard against particular shortcuts. 18446744073709551615 is 2^64-1, which becomes
    // -1 when cast to a signed 64-bit integer, so a plain cast would call that pair equal. An
    // escaped and a literal "é" are the same string once parsed, but "e" plus a combining accent
    // is not, so no Unicode normalisation takes place. Member order is ignored, array order is
    // not, and a null member differs from an absent one.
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
    // Each pair is compared in both directions, because the branches for mixed number kinds could
    // easily treat the left and the right operand differently.
    for (const auto& c : cases) {
        EXPECT_EQ(calendar::json_equal(c.a, c.b), c.equal) << c.a.dump() << " vs " << c.b.dump();
        EXPECT_EQ(calendar::json_equal(c.b, c.a), c.equal) << c.b.dump() << " vs " << c.a.dump();
    }
}

// In a JMAP patch a null value removes a property, so sending only the new event would leave old
// properties standing. Here the server has "description" and "locations" and the new event has
// neither, so both appear as null. The server's id, calendarIds, utcStart, utcEnd, isOrigin,
// baseEventId and isDraft are not nulled although the new event lacks them too.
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
        // The new event is the first argument and the server's copy the second. Swapped, the call
        // would still compile but build a patch that restores the old title.
        const Json patch = calendar::replacement_patch(parse(c.new_event), server);
        EXPECT_TRUE(calendar::json_equal(patch, parse(c.patch))) << patch.dump();
    }
}

// ---- against the scripted calendar server ----

std::string ics(std::string_view uid, std::string_view extra = "") {
    // The extra text is spliced in just before END:VEVENT, so it must consist of complete content
    // lines, each ending in CRLF. Start, length and summary match what event_of() seeds: 2 March
    // 2026, 09:00 UTC, one hour, "Review".
    return "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nBEGIN:VEVENT\r\nUID:" +
           std::string(uid) +
           "\r\nDTSTAMP:20260101T000000Z\r\nDTSTART:20260302T090000Z\r\nDURATION:PT1H\r\n"
           "SUMMARY:Review\r\n" +
           std::string(extra) + "END:VEVENT\r\nEND:VCALENDAR\r\n";
}

// The server lives as long as the suite, while the other fields are new for each test, because
// GoogleTest builds a fresh fixture object per test. The members are public so that lambdas in the
// case tables can use them through a CalendarProviderTest reference; a derived test class could
// not reach protected members that way.
class CalendarProviderTest : public ::testing::Test {
  public:
    static void SetUpTestSuite() { server_ = new testing::JmapCalendarsServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    // A fresh account with one writable calendar, and a provider connected to it.
    std::shared_ptr<provider::JmapProvider> open(Json options = Json::object(),
                                                 bool connect = true) {
        // The reset has to come before the seeding, or it would wipe the new calendar.
        // calendar_id_ is set here too, so calendar(), event_of() and seed() give useful results
        // only after open().
        server_->reset(std::move(options));
        calendar_id_ = server_->seed_calendar(
            Json{{"name", "Work"}, {"myRights", {{"mayReadItems", true}, {"mayWriteAll", true}}}});
        auto settings = std::make_shared<contracts::support::AccountSettings>();
        settings->kind = contracts::model::AccountKind::Tarvexo;
        settings->endpoints["jmap_session_url"] = server_->session_url();
        auto p =
            std::make_shared<provider::JmapProvider>(account(1), settings, JmapProviderOptions{});
        if (connect) {
            auto connected = rt_.block_on(p->connect(
                contracts::support::Credentials::password(server_->kUser, server_->kPassword),
                *settings));
            // The message is streamed only when the expectation fails, so error() is not read from
            // a successful result. The check is non-fatal because open() returns a value, which
            // means a failed connect still hands back a provider and the test's own checks will
            // fail after it.
            EXPECT_TRUE(connected) << connected.error().message();
        }
        // Taken last, so that calls recorded during seeding and connecting do not show up in
        // sent(). Tests that expect an empty or exact call list depend on this.
        mark_ = server_->requests().size();
        return p;
    }

    RemoteRef calendar() const { return RemoteRef{account(1), calendar_id_, std::nullopt}; }

    // Members of extra replace the defaults whole, with no deep merge: an extra "calendarIds"
    // would drop the seeded calendar instead of adding to it. Passing {"@type": "Task"} turns the
    // same event into something that is not an event.
    Json event_of(std::string uid, Json extra = Json::object()) const {
        Json event = {{"@type", "Event"},
                      {"uid", std::move(uid)},
                      {"calendarIds", {{calendar_id_, true}}},
                      {"title", "Review"},
                      {"start", "2026-03-02T09:00:00"},
                      {"timeZone", "Etc/UTC"},
                      {"duration", "PT1H"}};
        for (auto& item : extra.items())
            event[item.key()] = item.value();
        return event;
    }
    std::string seed(std::string uid, Json extra = Json::object()) {
        return server_->seed_event(event_of(std::move(uid), std::move(extra)));
    }

    // The calls made since the provider was opened (or since the last `mark()`).
    Json sent() {
        // Reads the server's full log and copies the tail that starts at mark_. The index is valid
        // only for the log it was taken from, so a server reset needs a new mark, which open()
        // takes care of.
        Json all = server_->requests();
        Json out = Json::array();
        for (std::size_t i = mark_; i < all.size(); ++i)
            out.push_back(all[i]);
        return out;
    }
    std::vector<std::string> methods() {
        std::vector<std::string> out;
        for (const auto& r : sent())
            out.push_back(r["method"].get<std::string>());
        return out;
    }
    // Counts calls since the mark, not since the start of the test. A check for zero calls
    // therefore says nothing about what was sent before the last mark().
    std::size_t count(std::string_view method) {
        auto m = methods();
        return static_cast<std::size_t>(std::count(m.begin(), m.end(), method));
    }
    // Later matches overwrite earlier ones, so the newest call wins. The result is null when the
    // method was not called since the mark, so a test that must tell "not sent" from "sent without
    // this member" should check count() or contains() as well.
    Json last(std::string_view method) {
        Json found;
        for (const auto& r : sent())
            if (r["method"] == method)
                found = r["arguments"];
        return found;
    }
    void mark() { mark_ = server_->requests().size(); }

    auto run(auto task) { return rt_.block_on(std::move(task)); }

    runtime::Runtime rt_;
    std::string calendar_id_;
    std::size_t mark_ = 0;
    static testing::JmapCalendarsServer* server_;
};

testing::JmapCalendarsServer* CalendarProviderTest::server_ = nullptr;

// The limit of 1000 applies to the raw entries. With 1001 entries of which 5 are unreadable, only
// 996 calendars would be left after decoding, yet the list is refused. Exactly 1000 entries still
// pass.
TEST_F(CalendarProviderTest, CatalogIsBoundedBeforeItIsDecoded) {
    // The first `unreadable` entries get mayReadItems false and the rest true; with unreadable = 5
    // those are c0 to c4.
    const auto entries = [](std::size_t n, std::size_t unreadable) {
        Json list = Json::array();
        for (std::size_t i = 0; i < n; ++i)
            list.push_back(Json{{"id", "c" + std::to_string(i)},
                                {"name", "N"},
                                {"myRights", {{"mayReadItems", i >= unreadable}}}});
        return list;
    };
    struct Case {
        std::size_t entries;
        std::size_t unreadable;
        std::optional<std::size_t> listed;  // none: refused
    };
    const Case cases[] = {{1000, 0, 1000}, {1001, 0, std::nullopt}, {1001, 5, std::nullopt}};
    auto p = open();
    for (const auto& c : cases) {
        // A script stands in for one matching call and is then used up. That is why each round
        // scripts again, and why the unscripted list_calendars() at the end of the test reaches
        // the calendar that open() seeded.
        server_->script(Json{{"method", "Calendar/get"},
                             {"override", {{"list", entries(c.entries, c.unreadable)}}}});
        auto listed = run(p->list_calendars());
        if (c.listed) {
            ASSERT_TRUE(listed) << listed.error().message();
            EXPECT_EQ(listed->size(), *c.listed);
        } else {
            ASSERT_FALSE(listed);
            EXPECT_EQ(describe(listed.error()), "Calendar catalog exceeds 1000 calendars");
        }
    }
    server_->script(Json{{"method", "Calendar/get"}, {"override", {{"list", nullptr}}}});
    auto missing = run(p->list_calendars());
    ASSERT_FALSE(missing);
    EXPECT_EQ(describe(missing.error()), "Calendar catalog is missing");

    // Only "accountId" is sent, so every calendar is asked for.
    EXPECT_EQ(last("Calendar/get"), (Json{{"accountId", "acc"}}));
    auto real = run(p->list_calendars());
    ASSERT_TRUE(real);
    ASSERT_EQ(real->size(), 1u);
    EXPECT_EQ(real->front().remote, calendar());
    EXPECT_TRUE(real->front().can_write);
}

// Two kinds of refusal meet here on a provider that never connected. Listing calendars or events
// asks for sign-in, while invitation replies and availability are reported as unsupported, so for
// those two the missing feature wins over the missing session.
TEST_F(CalendarProviderTest, RefusedAndUnconnectedSlotsSendNothing) {
    auto p = open(Json::object(), false);
    auto calendars = run(p->list_calendars());
    ASSERT_FALSE(calendars);
    EXPECT_EQ(calendars.error(), ProviderError::auth(cp::AuthKind::SignInRequired));
    auto events = run(p->list_events(calendar(), std::nullopt, cp::all_time()));
    ASSERT_FALSE(events);
    EXPECT_EQ(events.error(), ProviderError::auth(cp::AuthKind::SignInRequired));
    auto reply = run(p->reply_to_invitation(RemoteRef{account(1), "e", std::nullopt},
                                            cp::ParticipationStatus::Accepted, std::nullopt));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), ProviderError::unsupported("Calendar invitation replies"));
    auto busy = run(p->free_busy({"a@example.test"}, cp::TimeRange{}));
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), ProviderError::unsupported("Calendar availability"));
    EXPECT_TRUE(sent().empty());
    // The cast matters because a base class can sit at a different address than the whole object.
    // The check therefore shows that as_calendar() returns the interface of this same provider and
    // not null.
    EXPECT_EQ(p->as_calendar(), static_cast<cp::CalendarProvider*>(p.get()));
}

TEST_F(CalendarProviderTest, SessionWithoutCalendarsSendsNoCalendarCall) {
    auto p = open(Json{{"calendars", false}});
    const RemoteRef event{account(1), "E9", "ical-v2:" + std::string(64, '0')};
    // The slots return results with different value types. Dropping the value and keeping the
    // error lets them share one std::function signature; delete_event already returns a result
    // without a value and needs no wrapping.
    const auto drop = [](auto result) -> cp::ProviderResult<void> {
        if (!result)
            return std::unexpected(result.error());
        return {};
    };
    const std::pair<const char*, std::function<cp::ProviderResult<void>()>> slots[] = {
        {"list_calendars", [&] { return drop(run(p->list_calendars())); }},
        {"list_events",
         [&] { return drop(run(p->list_events(calendar(), std::nullopt, cp::all_time()))); }},
        {"get_event", [&] { return drop(run(p->get_event(event))); }},
        {"save_event",
         [&] { return drop(run(p->save_event(calendar(), ics("u"), std::nullopt, false))); }},
        {"delete_event", [&] { return run(p->delete_event(event, false)); }},
        {"import_event", [&] { return drop(run(p->import_event(calendar(), ics("u"), "u"))); }},
        {"update_event_checked",
         [&] { return drop(run(p->update_event_checked(calendar(), event, ics("u")))); }},
    };
    // The provider is connected, so the refusal comes from the session's capabilities and not from
    // a missing sign-in. Each slot must give the same error, and the check after the loop shows
    // that none of them sent a request first.
    for (const auto& [name, slot] : slots) {
        auto result = slot();
        ASSERT_FALSE(result) << name;
        EXPECT_EQ(result.error(), ProviderError::unsupported("JMAP method capability"))
            << name << ": " << result.error().message();
    }
    EXPECT_TRUE(sent().empty()) << sent().dump();
}

// A chunk holds at most 50 ids, or fewer when the server's maxObjectsInGet is lower. For 120 ids,
// a limit of 500 gives chunks of 50, 50 and 20, and a limit of 10 gives twelve chunks of 10. Each
// chunk costs two requests, so the call counts are 6 and 24.
TEST_F(CalendarProviderTest, ChunkedFetchFollowsTheServerLimit) {
    struct Case {
        int max_get;
        std::vector<std::size_t> chunks;
    };
    // The round brackets in the second row are needed: they build twelve elements of value 10,
    // while braces would build the two elements 12 and 10.
    const Case cases[] = {
        {500, {50, 50, 20}},
        {10, std::vector<std::size_t>(12, 10)},
    };
    for (const auto& c : cases) {
        auto p = open(Json{{"maxObjectsInGet", c.max_get}});
        Json seeded = Json::array();
        for (int i = 0; i < 120; ++i)
            seeded.push_back(event_of("u" + std::to_string(i)));
        const std::vector<std::string> ids = server_->seed_events(std::move(seeded));
        mark();
        auto session = run(p->session());
        ASSERT_TRUE(session);
        auto events = run(calendar::decode_event_list(*session, ids));
        ASSERT_TRUE(events) << events.error().message();
        ASSERT_EQ(events->size(), 120u);
        // Results come back in the order of the requested ids across chunk borders, so a caller
        // may pair ids and events by index.
        for (std::size_t i = 0; i < ids.size(); ++i)
            EXPECT_EQ((*events)[i]["id"], ids[i]);
        // Two requests per chunk: the default view, then the named properties.
        const Json calls = sent();
        ASSERT_EQ(calls.size(), 2 * c.chunks.size()) << c.max_get;
        for (std::size_t i = 0; i < c.chunks.size(); ++i) {
            EXPECT_EQ(calls[2 * i]["arguments"]["ids"].size(), c.chunks[i]);
            EXPECT_FALSE(calls[2 * i]["arguments"].contains("properties"));
            // The second request of a pair has to ask for exactly the ids of the first, because
            // the two answers are combined event by event.
            EXPECT_EQ(calls[2 * i + 1]["arguments"]["ids"], calls[2 * i]["arguments"]["ids"]);
        }
    }
    auto p = open();
    mark();
    auto session = run(p->session());
    // An empty id list succeeds with an empty result and sends nothing. This matters in JMAP,
    // where a get without ids can mean "everything".
    std::vector<std::string> no_ids;
    auto none = run(calendar::decode_event_list(*session, no_ids));
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    EXPECT_TRUE(sent().empty());
}

// With a limit of 2, the five events arrive in chunks of 2, 2 and 1. The size is counted on the
// compact JSON text of the decoded events, added up over the whole batch, so a counter that
// restarted with each chunk would let the last call here through.
TEST_F(CalendarProviderTest, ChunkedFetchBoundsTheWholeBatch) {
    auto p = open(Json{{"maxObjectsInGet", 2}});
    Json seeded = Json::array();
    for (int i = 0; i < 5; ++i)
        seeded.push_back(event_of("b" + std::to_string(i)));
    const std::vector<std::string> ids = server_->seed_events(std::move(seeded));
    auto session = run(p->session());
    ASSERT_TRUE(session);
    auto all = run(calendar::decode_event_list(*session, ids));
    ASSERT_TRUE(all) << all.error().message();
    std::uint64_t total = 0;
    for (const auto& e : *all)
        total += calendar_wire::compact_json(e).size();
    // Summed over every chunk: exactly the bound passes, one byte less fails in the last chunk.
    auto exact = run(calendar::decode_event_list(*session, ids, total));
    ASSERT_TRUE(exact) << exact.error().message();
    EXPECT_EQ(exact->size(), ids.size());
    // The third argument replaces the default bound, but the error text does not follow it: it
    // says 64 MiB even for this much smaller limit.
    auto over = run(calendar::decode_event_list(*session, ids, total - 1));
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), ProviderError::protocol("Calendar batch exceeds 64 MiB"));
}

// The names sent in the second request are the union over the chunk: only "a" has description and
// iCalendar, only "b" has locations, and both events are still asked for all of them. The list is
// compared in order, sorted by byte value, which puts "@type" first and "iCalendar" before "id".
TEST_F(CalendarProviderTest, SecondReadNamesEveryPropertySeen) {
    auto p = open();
    const auto a = seed("a", Json{{"description", "D"}, {"iCalendar", {{"x", 1}}}});
    const auto b = seed("b", Json{{"locations", Json::object()}, {"@type", "Event"}});
    mark();
    auto session = run(p->session());
    std::vector<std::string> both{a, b};
    auto read = run(calendar::get_events(*session, both));
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(last("CalendarEvent/get")["properties"],
              (Json{"@type", "calendarIds", "description", "duration", "iCalendar", "id",
                    "locations", "start", "timeZone", "title", "uid"}));
    // Digests of the default view, which the second answer's "iCalendar" does not change here.
    const Json stored = server_->events();
    // The digest is SHA-256 in hex over the compact JSON of the event as the default view shows
    // it. ConditionalReadComparesTheRevision uses the same formula for the references that
    // get_event() accepts.
    EXPECT_EQ(read->digests.at(a), contracts::support::hex_encode_digest(contracts::support::sha256(
                                       calendar_wire::compact_json(stored[a]))));
    EXPECT_EQ(read->digests.size(), 2u);
}

// A read is two requests that must describe one server state. Trouble that can come from a change
// in between (another state, or other events in the second answer) gives Conflict, so the caller
// can try again, while an answer that is malformed in itself gives a protocol error. "skip": 1
// lets the first CalendarEvent/get pass, so the script hits the second.
TEST_F(CalendarProviderTest, ReadsThatSeeTheServerMoveOrAnswerWrongly) {
    struct Case {
        std::string name;
        Json script;  // built with the event id "$id" replaced
        std::string expected;
    };
    const auto id_marker = std::string("$id");
    const Case cases[] = {
        {"state moves between the two requests",
         Json{{"method", "CalendarEvent/get"}, {"after", Json::array({Json{{"op", "bump"}}})}},
         "<Conflict>"},
        {"event gone from the second answer",
         Json{{"method", "CalendarEvent/get"}, {"skip", 1}, {"drop", Json::array({"$id"})}},
         "<Conflict>"},
        {"second answer without a state",
         Json{{"method", "CalendarEvent/get"}, {"skip", 1}, {"override", {{"state", nullptr}}}},
         "JMAP result field is missing"},
        {"first answer without a list",
         Json{{"method", "CalendarEvent/get"}, {"override", {{"list", nullptr}}}},
         "Calendar events are missing"},
        {"first answer names another event",
         Json{{"method", "CalendarEvent/get"},
              {"override", {{"list", Json::array({Json{{"id", "other"}, {"uid", "x"}}})}}}},
         "Calendar response contains an unexpected event"},
        {"first answer names the event twice",
         Json{{"method", "CalendarEvent/get"},
              {"override", {{"list", Json::array({Json{{"id", "$id"}}, Json{{"id", "$id"}}})}}}},
         "Calendar response contains an unexpected event"},
        {"entry without an id",
         Json{{"method", "CalendarEvent/get"},
              {"override", {{"list", Json::array({Json{{"uid", "x"}}})}}}},
         "JMAP result field is missing"},
        {"second answer names another event",
         Json{{"method", "CalendarEvent/get"},
              {"skip", 1},
              {"override", {{"list", Json::array({Json{{"id", "other"}}})}}}},
         "<Conflict>"},
    };
    for (const auto& c : cases) {
        auto p = open();
        const auto id = seed("u");
        // The table is built before an event exists, so it holds a marker where the id belongs.
        // The replacement works on the dumped text, which reaches the marker at any depth. Each
        // search starts again from the front, so the loop ends only as long as a server id does
        // not contain the marker itself.
        std::string text = c.script.dump();
        for (std::size_t at = text.find(id_marker); at != std::string::npos;
             at = text.find(id_marker))
            text.replace(at, id_marker.size(), id);
        server_->script(Json::parse(text));
        auto session = run(p->session());
        std::vector<std::string> ids{id};
        auto read = run(calendar::decode_event_list(*session, ids));
        ASSERT_FALSE(read) << c.name;
        EXPECT_EQ(describe(read.error()), c.expected) << c.name;
    }

    // An event deleted after its id was learned: the chunk comes back short.
    auto p = open();
    const auto kept = seed("kept");
    const auto gone = seed("gone");
    server_->destroy_event(gone);
    auto session = run(p->session());
    std::vector<std::string> ids{kept, gone};
    auto short_chunk = run(calendar::decode_event_list(*session, ids));
    ASSERT_FALSE(short_chunk);
    // The same missing event gives two different errors. In a list read the id was learned a
    // moment ago, so its absence means the server has moved on, which is a Conflict. A direct
    // get_event() for that id simply reports that it is not found.
    EXPECT_EQ(short_chunk.error(), ProviderError::conflict());
    auto read = run(p->get_event(RemoteRef{account(1), gone, std::nullopt}));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), ProviderError::not_found());
}

// Two forms of revision are in play: the one from calendar_wire::revision, which is accepted in
// either mode, and the bare digest of the default view, which counts only when accept_view is set.
// A reference without a revision reads whatever is there.
TEST_F(CalendarProviderTest, ConditionalReadComparesTheRevision) {
    auto p = open();
    const auto id = seed("u");
    const Json original = server_->events()[id];
    const std::string before = calendar_wire::revision(original);
    const std::string view = contracts::support::hex_encode_digest(
        contracts::support::sha256(calendar_wire::compact_json(original)));
    auto session = run(p->session());

    struct Case {
        std::string name;
        std::optional<std::string> rev;
        bool accept_view;
        bool change_first;  // another client adds a calendar before the read
        std::string expected;
    };
    // The rows depend on their order, because they share one event. The change made in the fifth
    // row stays, so the two rows after it run against the changed event: its old digest no longer
    // fits, and a read without a revision still succeeds.
    const Case cases[] = {
        {"current revision", before, false, false, ""},
        {"no revision", std::nullopt, false, false, ""},
        {"digest of the default view, accepted", view, true, false, ""},
        {"digest of the default view, not accepted", view, false, false, "<Conflict>"},
        {"revision from before a calendar was added", before, false, true, "<Conflict>"},
        {"digest from before the change", view, true, false, "<Conflict>"},
        {"no revision after the change", std::nullopt, false, false, ""},
    };
    for (const auto& c : cases) {
        // The key is a JMAP patch path, so it adds one entry inside calendarIds and leaves the
        // others alone. It is enough to make the old revision stale, although nothing about the
        // event's time or text has changed.
        if (c.change_first)
            server_->change_event(id, Json{{"calendarIds/other", true}});
        RemoteRef ref{account(1), id, c.rev};
        auto read = run(calendar::get_event(account(1), *session, ref, c.accept_view));
        if (c.expected.empty()) {
            ASSERT_TRUE(read) << c.name << ": " << read.error().message();
            EXPECT_EQ(read->event["id"], id);
            EXPECT_EQ(read->state, server_->state());
        } else {
            ASSERT_FALSE(read) << c.name;
            EXPECT_EQ(describe(read.error()), c.expected) << c.name;
        }
    }

    // Slot 2 hands out the text; it accepts the default-view digest of the current event.
    const std::string now_view = contracts::support::hex_encode_digest(
        contracts::support::sha256(calendar_wire::compact_json(server_->events()[id])));
    auto text = run(p->get_event(RemoteRef{account(1), id, now_view}));
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_NE(text->find("UID:u\r\n"), std::string::npos);
    auto exported = run(p->export_event(RemoteRef{account(1), id, std::nullopt}));
    ASSERT_TRUE(exported);
    EXPECT_EQ(*exported, *text);

    // The stored object is found, but its "@type" is Task, so it cannot be turned into iCalendar
    // text. The result is a protocol error and not "not found".
    const auto task = seed("t", Json{{"@type", "Task"}});
    auto refused = run(p->get_event(RemoteRef{account(1), task, std::nullopt}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(describe(refused.error()), "Invalid JSCalendar event");
}

// The second import finds the first one's event by its UID, sees the same content and returns a
// receipt of kind Existing with the same reference. That makes an import repeatable: the total
// stays at one CalendarEvent/set.
TEST_F(CalendarProviderTest, ImportWritesOnceAndReadsBackTheSameEvents) {
    auto p = open();
    const std::string source = ics("imp@example.test", "DESCRIPTION:Agenda\r\n");
    auto first = run(p->import_event(calendar(), source, "imp@example.test"));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(first->kind(), cp::ImportReceipt::Kind::Created);
    auto second = run(p->import_event(calendar(), source, "imp@example.test"));
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->kind(), cp::ImportReceipt::Kind::Existing);
    EXPECT_EQ(second->remote(), first->remote());
    EXPECT_EQ(count("CalendarEvent/set"), 1u);

    const Json create = last("CalendarEvent/set");
    // "quillmere" is the creation id, the key under which the server reports the new event or its
    // refusal. Scripts in other tests that fake a set answer have to use the same key.
    ASSERT_TRUE(create["create"].contains("quillmere")) << create.dump();
    EXPECT_EQ(create["create"].size(), 1u);
    EXPECT_EQ(create["create"]["quillmere"]["calendarIds"], (Json{{calendar_id_, true}}));
    EXPECT_EQ(create["sendSchedulingMessages"], false);
    EXPECT_FALSE(create.contains("ifInState"));
    // A limit of 2 is enough to tell "none", "one" and "more than one" apart, and more than one is
    // treated as a Conflict. With expandRecurrences false a repeating event is found once and not
    // once per occurrence, which would look like a duplicate.
    const Json query = last("CalendarEvent/query");
    EXPECT_TRUE(calendar::json_equal(
        query, Json{{"accountId", "acc"},
                    {"filter", {{"inCalendar", calendar_id_}, {"uid", "imp@example.test"}}},
                    {"expandRecurrences", false},
                    {"limit", 2}}))
        << query.dump();

    // The receipt reads back (with its own revision) as the same events.
    auto exported = run(p->export_event(first->remote()));
    ASSERT_TRUE(exported) << exported.error().message();
    // The exported text has been through the server's JSON form, so it need not match the source
    // byte for byte. The comparison is on the event model, and its result is an expected boolean:
    // the first check is that the comparison ran, the second that the events are the same.
    auto same = ical::transfer::event_model_from_resource(source, *exported);
    ASSERT_TRUE(same) << same.error().message();
    EXPECT_TRUE(*same);
    ASSERT_TRUE(first->remote().remote_rev);
    EXPECT_EQ(*first->remote().remote_rev,
              calendar_wire::revision(server_->events()[first->remote().remote_id]));
}

// The server carries out the set but the answer is lost, either through a closed connection or a
// 500. The first call has to report a failure because it cannot know the outcome. The repeat finds
// the event by UID, so there is still one set and one stored event, not a duplicate.
TEST_F(CalendarProviderTest, ImportAfterALostAnswerFindsItsEvent) {
    for (const char* lose : {"close", "500"}) {
        auto p = open();
        server_->script(Json{{"method", "CalendarEvent/set"}, {"lose", lose}});
        const std::string source = ics("lost@example.test");
        auto lost = run(p->import_event(calendar(), source, "lost@example.test"));
        ASSERT_FALSE(lost) << lose;
        auto again = run(p->import_event(calendar(), source, "lost@example.test"));
        ASSERT_TRUE(again) << lose << ": " << again.error().message();
        EXPECT_EQ(again->kind(), cp::ImportReceipt::Kind::Existing);
        EXPECT_EQ(count("CalendarEvent/set"), 1u) << lose;
        EXPECT_EQ(server_->events().size(), 1u);
    }
}

TEST_F(CalendarProviderTest, ImportsOfOneProviderNeverOverlap) {
    auto p = open();
    // Each slot starts as a Conflict, so an import that never stored its result fails the check
    // below. The threads write to different elements and the vector is not resized, so they need
    // no lock of their own.
    std::vector<cp::ProviderResult<cp::ImportReceipt>> results(
        4, std::unexpected(ProviderError::conflict()));
    {
        // The inner block is what makes the results readable afterwards: std::jthread joins in its
        // destructor, so when the vector goes out of scope the four imports have finished.
        std::vector<std::jthread> threads;
        for (std::size_t i = 0; i < results.size(); ++i)
            threads.emplace_back([&, i] {
                const std::string uid = "par" + std::to_string(i);
                results[i] = rt_.block_on(p->import_event(calendar(), ics(uid), uid));
            });
    }
    for (const auto& r : results)
        ASSERT_TRUE(r) << r.error().message();
    // Each import is its UID query, the write's own query, set and read-back (two gets), one
    // import after the other.
    const std::vector<std::string> one{"CalendarEvent/query", "CalendarEvent/query",
                                       "CalendarEvent/set", "CalendarEvent/get",
                                       "CalendarEvent/get"};
    // Four imports of five calls make 20, and the call at index i must be entry i % 5 of the
    // pattern. If two imports overlapped, for instance with a second UID query before the first
    // set, the sequence would break at that index.
    const auto calls = methods();
    ASSERT_EQ(calls.size(), one.size() * results.size()) << sent().dump();
    for (std::size_t i = 0; i < calls.size(); ++i)
        EXPECT_EQ(calls[i], one[i % one.size()]) << i;
}

// The rows differ in how far a write gets. Some are refused from their arguments alone, some after
// a look at the server, and the last two only after the set went out, which is why those two
// expect one set.
TEST_F(CalendarProviderTest, WritesRefusedBeforeOrWithoutASet) {
    struct Case {
        std::string name;
        std::function<void(CalendarProviderTest&)> prepare;
        std::function<cp::ProviderResult<void>(CalendarProviderTest&, provider::JmapProvider&)> act;
        std::string expected;
        // True demands that nothing was sent. False makes no claim about requests, so a row that
        // should stop short of a write still relies on `sets` being 0.
        bool no_request;  // nothing at all is sent
        std::size_t sets = 0;
    };
    const auto drop = [](auto result) -> cp::ProviderResult<void> {
        if (!result)
            return std::unexpected(result.error());
        return {};
    };
    // A valid event first: the task after it still refuses the whole resource.
    std::string vtodo = ics("t");
    vtodo.insert(vtodo.find("END:VCALENDAR"),
                 "BEGIN:VTODO\r\nUID:t2\r\nDTSTAMP:20260101T000000Z\r\nSUMMARY:Todo\r\n"
                 "END:VTODO\r\n");
    const std::vector<Case> cases = {
        {"import with another UID", nullptr,
         [&](auto& t, auto& p) { return drop(t.run(p.import_event(t.calendar(), ics("a"), "b"))); },
         "Calendar import UID does not match its resource", true},
        {"import of a task", nullptr,
         [&](auto& t, auto& p) { return drop(t.run(p.import_event(t.calendar(), vtodo, "t"))); },
         "unsupported: Only calendar events can be imported here", true},
        {"save of a task", nullptr,
         [&](auto& t, auto& p) {
             return drop(t.run(p.save_event(t.calendar(), vtodo, std::nullopt, false)));
         },
         "unsupported: Only calendar events can be imported here", true},
        {"import into a calendar holding the UID twice",
         [](auto& t) {
             t.seed("twice");
             t.seed("twice");
         },
         [&](auto& t, auto& p) {
             return drop(t.run(p.import_event(t.calendar(), ics("twice"), "twice")));
         },
         "<Conflict>", false},
        {"create in a calendar holding the UID twice",
         [](auto& t) {
             t.seed("twice");
             t.seed("twice");
         },
         [&](auto& t, auto& p) {
             return drop(t.run(p.save_event(t.calendar(), ics("twice"), std::nullopt, false)));
         },
         "<Conflict>", false},
        {"UID query answers an event of another calendar",
         [](auto&) {
             // Seeded directly and not through t.seed(), because that would place the event in the
             // test's calendar. The row needs an event with the right UID in the wrong calendar;
             // the next row has the reverse. Both show that the answer to a UID query is checked
             // against the calendar and the UID before it is used.
             const auto other = server_->seed_event(
                 Json{{"@type", "Event"}, {"uid", "u"}, {"calendarIds", {{"elsewhere", true}}}});
             server_->script(Json{{"method", "CalendarEvent/query"},
                                  {"override", {{"ids", Json::array({other})}}}});
         },
         [&](auto& t, auto& p) { return drop(t.run(p.import_event(t.calendar(), ics("u"), "u"))); },
         "Calendar UID query returned an unrelated event", false},
        {"UID query answers an event of another UID",
         [](auto& t) {
             const auto other = t.seed("v");
             server_->script(Json{{"method", "CalendarEvent/query"},
                                  {"override", {{"ids", Json::array({other})}}}});
         },
         [&](auto& t, auto& p) { return drop(t.run(p.import_event(t.calendar(), ics("u"), "u"))); },
         "Calendar UID query returned an unrelated event", false},
        {"update without revision", [](auto& t) { t.seed("u"); },
         [&](auto& t, auto& p) {
             // The first key is the right id only because this row seeded a single event after
             // open() emptied the server. The id is looked up here because it does not exist yet
             // when the table is built.
             const auto id = server_->events().begin().key();
             return drop(t.run(p.save_event(t.calendar(), ics("u"),
                                            RemoteRef{account(1), id, std::nullopt}, false)));
         },
         "<Conflict>", false},
        {"delete without revision", [](auto& t) { t.seed("u"); },
         [&](auto& t, auto& p) {
             const auto id = server_->events().begin().key();
             return t.run(p.delete_event(RemoteRef{account(1), id, std::nullopt}, false));
         },
         "<Conflict>", false},
        {"checked update with a bare digest", [](auto& t) { t.seed("u"); },
         [&](auto& t, auto& p) {
             const auto id = server_->events().begin().key();
             // This digest matches the event's current content and get_event() would accept it.
             // The checked update refuses it anyway, without a request, because it does not take a
             // bare digest as a revision.
             const std::string bare = contracts::support::hex_encode_digest(
                 contracts::support::sha256(calendar_wire::compact_json(server_->events()[id])));
             return drop(t.run(
                 p.update_event_checked(t.calendar(), RemoteRef{account(1), id, bare}, ics("u"))));
         },
         "<Conflict>", true},
        {"create whose answer lacks the id",
         [](auto&) {
             // The set has gone out by the time this answer arrives, so the event may exist
             // although the call fails. Without an id there is no reference to return, which is
             // why this cannot count as success.
             server_->script(Json{{"method", "CalendarEvent/set"},
                                  {"override", {{"created", {{"quillmere", Json::object()}}}}}});
         },
         [&](auto& t, auto& p) {
             return drop(t.run(p.save_event(t.calendar(), ics("u"), std::nullopt, false)));
         },
         "JMAP result field is missing", false, 1},
        {"create refused by the server",
         [](auto&) {
             server_->script(Json{{"method", "CalendarEvent/set"},
                                  {"override",
                                   {{"created", nullptr},
                                    {"notCreated", {{"quillmere", {{"type", "overQuota"}}}}}}}});
         },
         [&](auto& t, auto& p) {
             return drop(t.run(p.save_event(t.calendar(), ics("u"), std::nullopt, false)));
         },
         "Account storage quota is exceeded", false, 1},
    };
    for (const auto& c : cases) {
        auto p = open();
        if (c.prepare)
            c.prepare(*this);
        // Comes after the row's own preparation, so that seeding and scripting cannot count as
        // requests of the write under test.
        mark();
        auto result = c.act(*this, *p);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(describe(result.error()), c.expected) << c.name;
        EXPECT_EQ(count("CalendarEvent/set"), c.sets) << c.name;
        if (c.no_request) {
            EXPECT_TRUE(sent().empty()) << c.name;
        }
    }
}

// The references and resources used here are valid, so the read-only session is the one reason
// left for a refusal. The create asks for scheduling messages as well, and still nothing is sent.
TEST_F(CalendarProviderTest, ReadOnlyAccountIsRefusedByEveryWrite) {
    auto p = open(Json{{"readOnly", true}});
    const auto id = seed("u");
    const RemoteRef event{account(1), id, calendar_wire::revision(server_->events()[id])};
    mark();
    const auto denied = ProviderError::auth(cp::AuthKind::PermissionDenied);
    auto saved = run(p->save_event(calendar(), ics("u"), std::nullopt, true));
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), denied);
    auto imported = run(p->import_event(calendar(), ics("u"), "u"));
    ASSERT_FALSE(imported);
    EXPECT_EQ(imported.error(), denied);
    auto deleted = run(p->delete_event(event, false));
    ASSERT_FALSE(deleted);
    EXPECT_EQ(deleted.error(), denied);
    auto checked = run(p->update_event_checked(calendar(), event, ics("u")));
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), denied);
    EXPECT_TRUE(sent().empty());
    // Every refusal gave the write lock back.
    auto lock = rt_.block_on(runtime::with_timeout(p->lock_writes(), std::chrono::seconds(5)));
    EXPECT_TRUE(lock);
    // Reads still work.
    auto read = run(p->get_event(event));
    EXPECT_TRUE(read) << read.error().message();
    auto listed = run(p->list_events(calendar(), std::nullopt, cp::all_time()));
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->changed.size(), 1u);
    // The whole reference is compared, revision included: list_events() hands out the same
    // revision that calendar_wire::revision gives for the stored event, so a listed reference can
    // be used directly for a conditional read.
    EXPECT_EQ(listed->changed.front().remote, event);
    auto calendars = run(p->list_calendars());
    ASSERT_TRUE(calendars);
    // The seeded calendar grants mayWriteAll, so the false comes from the account being read-only.
    EXPECT_FALSE(calendars->front().can_write);
}

TEST_F(CalendarProviderTest, UpdateReplacesTheWholeEventAndKeepsItsCalendars) {
    auto p = open();
    // Seeds one property that the new event drops (description) next to the ones the patch has to
    // leave alone. Without them on the server, the check that they are absent from the patch would
    // pass for the wrong reason.
    const auto id = seed("u", Json{{"description", "Old agenda"},
                                   {"utcStart", "2026-03-02T09:00:00Z"},
                                   {"isOrigin", true},
                                   {"isDraft", false},
                                   {"baseEventId", "b"},
                                   {"utcEnd", "2026-03-02T10:00:00Z"}});
    const RemoteRef before{account(1), id, calendar_wire::revision(server_->events()[id])};
    mark();
    auto saved = run(p->save_event(calendar(), ics("u"), before, true));
    ASSERT_TRUE(saved) << saved.error().message();
    const Json update = last("CalendarEvent/set");
    ASSERT_TRUE(update["update"].contains(id)) << update.dump();
    const Json& patch = update["update"][id];
    EXPECT_TRUE(patch.contains("description") && patch["description"].is_null()) << patch.dump();
    for (const char* kept :
         {"id", "calendarIds", "utcStart", "utcEnd", "isOrigin", "baseEventId", "isDraft"})
        EXPECT_FALSE(patch.contains(kept)) << kept;
    EXPECT_EQ(update["sendSchedulingMessages"], true);
    // The state sent here makes the set conditional: the server refuses it if anything changed
    // since the read. The race at the end of this test depends on it.
    EXPECT_TRUE(update["ifInState"].is_string());
    // Conditional read, set, read-back.
    EXPECT_EQ(methods(), (std::vector<std::string>{"CalendarEvent/get", "CalendarEvent/get",
                                                   "CalendarEvent/set", "CalendarEvent/get",
                                                   "CalendarEvent/get"}));
    const Json stored = server_->events()[id];
    EXPECT_FALSE(stored.contains("description"));
    EXPECT_EQ(stored["calendarIds"], (Json{{calendar_id_, true}}));
    EXPECT_EQ(saved->remote_rev, calendar_wire::revision(stored));

    // The old reference no longer fits; repeating the same write finds its content in place.
    mark();
    // The reference is stale because the first save changed the revision. The content on the
    // server already equals what is being saved, so the call returns the current reference without
    // a set. This is what lets a caller repeat a save whose answer it never saw.
    auto repeated = run(p->save_event(calendar(), ics("u"), before, true));
    ASSERT_TRUE(repeated) << repeated.error().message();
    EXPECT_EQ(*repeated, *saved);
    EXPECT_EQ(count("CalendarEvent/set"), 0u);
    // Other content on a stale reference is a conflict.
    auto other = run(p->save_event(calendar(), ics("u", "LOCATION:Room 1\r\n"), before, true));
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error(), ProviderError::conflict());

    // Not acknowledged, or refused under "notUpdated".
    server_->script(Json{{"method", "CalendarEvent/set"}, {"override", {{"updated", nullptr}}}});
    // Here the reference still fits, so the set is sent although the content is the same. The
    // shortcut for equal content applies to a stale reference, and without a real set the scripted
    // answer would not be reached.
    auto unacknowledged = run(p->save_event(calendar(), ics("u"), *saved, false));
    ASSERT_FALSE(unacknowledged);
    EXPECT_EQ(describe(unacknowledged.error()), "Calendar update was not acknowledged");
    const RemoteRef current{account(1), id, calendar_wire::revision(server_->events()[id])};
    server_->script(Json{
        {"method", "CalendarEvent/set"},
        {"override", {{"updated", nullptr}, {"notUpdated", {{id, {{"type", "forbidden"}}}}}}}});
    auto forbidden = run(p->save_event(calendar(), ics("u"), current, false));
    ASSERT_FALSE(forbidden);
    EXPECT_EQ(forbidden.error(),
              ProviderError::protocol("Mail server refused this item (forbidden)"));
    // Another client's change between the read and the set.
    server_->script(Json{
        {"method", "CalendarEvent/set"},
        {"before", Json::array({Json{
                       {"op", "change_event"}, {"id", id}, {"patch", {{"title", "Theirs"}}}}})}});
    // The script changes the title after the provider's read has succeeded and before the set is
    // handled. The revision check cannot notice that, so it is ifInState that turns the race into
    // a Conflict and keeps the other client's title.
    auto raced = run(p->save_event(calendar(), ics("u"), current, false));
    ASSERT_FALSE(raced);
    EXPECT_EQ(raced.error(), ProviderError::conflict());
}

// Unlike save_event(), this call also requires the event to be in the given calendar, and it
// returns an optional reference. The steps build on each other: each one changes the single event
// that the next one reads.
TEST_F(CalendarProviderTest, CheckedUpdate) {
    auto p = open();
    const std::string source = ics("c@example.test");
    auto imported = run(p->import_event(calendar(), source, "c@example.test"));
    ASSERT_TRUE(imported) << imported.error().message();
    const RemoteRef receipt = imported->remote();
    const std::string id = receipt.remote_id;

    // Content already equal: the server's current reference, nothing sent... after another
    // client's harmless change the revision moved but the events are the same.
    server_->change_event(id, Json{{"calendarIds/other", true}});
    mark();
    auto same = run(p->update_event_checked(calendar(), receipt, source));
    ASSERT_TRUE(same) << same.error().message();
    // Two layers are checked: the outer result says that the call succeeded, the inner optional
    // that it carries a reference. Both are dereferenced below, so both checks must be fatal.
    ASSERT_TRUE(*same);
    EXPECT_EQ((*same)->remote_rev, calendar_wire::revision(server_->events()[id]));
    EXPECT_EQ(count("CalendarEvent/set"), 0u);

    // A real update: no scheduling messages, "ifInState", the new revision back.
    const RemoteRef current = **same;
    const std::string changed = ics("c@example.test", "LOCATION:Room 2\r\n");
    mark();
    auto updated = run(p->update_event_checked(calendar(), current, changed));
    ASSERT_TRUE(updated) << updated.error().message();
    const Json set = last("CalendarEvent/set");
    EXPECT_EQ(set["sendSchedulingMessages"], false);
    EXPECT_TRUE(set["ifInState"].is_string());
    EXPECT_EQ((*updated)->remote_rev, calendar_wire::revision(server_->events()[id]));

    // Another client changed what the comparison counts: Conflict, no set.
    server_->change_event(id, Json{{"title", "Theirs"}});
    mark();
    // Two things are wrong at once: the revision is stale and the stored title is no longer the
    // one in the resource. Staleness alone was forgiven above while the content matched, so it is
    // the differing content that makes this a Conflict.
    auto conflict = run(p->update_event_checked(calendar(), **updated, changed));
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error(), ProviderError::conflict());
    EXPECT_EQ(count("CalendarEvent/set"), 0u);

    // The event moved to another calendar, or is gone.
    const RemoteRef now{account(1), id, calendar_wire::revision(server_->events()[id])};
    // The revision is current, so the refusal comes from the calendar: the event is not in the
    // newly seeded one. It counts as a Conflict, while the deleted event below gives not found.
    auto elsewhere = run(p->update_event_checked(
        RemoteRef{account(1), server_->seed_calendar(Json{{"name", "Other"}}), std::nullopt}, now,
        changed));
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error(), ProviderError::conflict());
    server_->destroy_event(id);
    auto gone = run(p->update_event_checked(calendar(), now, changed));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), ProviderError::not_found());
}

TEST_F(CalendarProviderTest, Delete) {
    auto p = open();
    const auto id = seed("u");
    const RemoteRef ref{account(1), id, calendar_wire::revision(server_->events()[id])};

    // The answer claims success for the id "x" and says nothing of the one requested. A deletion
    // counts as done only when the event's own id is listed under "destroyed".
    server_->script(
        Json{{"method", "CalendarEvent/set"}, {"override", {{"destroyed", Json::array({"x"})}}}});
    auto unacknowledged = run(p->delete_event(ref, true));
    ASSERT_FALSE(unacknowledged);
    EXPECT_EQ(describe(unacknowledged.error()), "Calendar deletion was not acknowledged");

    // (the scripted answer above still deleted it on the server)
    const auto second = seed("v");
    const RemoteRef other{account(1), second, calendar_wire::revision(server_->events()[second])};
    mark();
    auto deleted = run(p->delete_event(other, true));
    ASSERT_TRUE(deleted) << deleted.error().message();
    const Json set = last("CalendarEvent/set");
    EXPECT_EQ(set["destroy"], Json::array({second}));
    EXPECT_EQ(set["sendSchedulingMessages"], true);
    EXPECT_TRUE(set["ifInState"].is_string());
    EXPECT_TRUE(server_->events().empty());

    // Already gone: success without a set, revision or not.
    mark();
    // An event that is already gone is the wanted outcome, so a repeated delete succeeds even with
    // an outdated reference. A missing revision is a Conflict only while the event still exists,
    // as the table of refused writes shows.
    auto again = run(p->delete_event(other, false));
    EXPECT_TRUE(again) << again.error().message();
    auto bare = run(p->delete_event(RemoteRef{account(1), second, std::nullopt}, false));
    EXPECT_TRUE(bare);
    EXPECT_EQ(count("CalendarEvent/set"), 0u);
}

// A server that fills in defaults of its own keeps the members it was sent plus some more: a
// repeat after a lost answer still recognises its own write.
TEST_F(CalendarProviderTest, RepeatAfterALostAnswerWhenTheServerAddsDefaults) {
    // These are the values that JSCalendar assumes when the properties are absent, so writing them
    // out does not change what the event means. The recurrence rule below adds "interval": 1 for
    // the same reason, as an RRULE without INTERVAL repeats every week.
    const Json defaults = {{"freeBusyStatus", "busy"}, {"priority", 0}, {"privacy", "public"}};
    struct Case {
        std::string extra;  // iCalendar lines of the event
        Json added;         // what the server fills in
    };
    const Case cases[] = {
        {"", defaults},
        {"RRULE:FREQ=WEEKLY;COUNT=3\r\n",
         Json{{"recurrenceRules", Json::array({Json{{"@type", "RecurrenceRule"},
                                                    {"frequency", "weekly"},
                                                    {"count", 3},
                                                    {"interval", 1}}})}}},
    };
    for (const auto& c : cases) {
        auto p = open();
        // The calendar is C1, so the created event is E2.
        server_->script(
            Json{{"method", "CalendarEvent/set"},
                 {"lose", "close"},
                 {"after",
                  Json::array({Json{{"op", "change_event"}, {"id", "E2"}, {"patch", c.added}}})}});
        const std::string source = ics("d@example.test", c.extra);
        auto lost = run(p->save_event(calendar(), source, std::nullopt, false));
        ASSERT_FALSE(lost);
        ASSERT_TRUE(server_->events().contains("E2"));
        // There is no reference to go by, since the first answer was lost, so the event is found
        // through its UID. A strict comparison would see members that were never sent and report a
        // Conflict; the repeat has to tolerate such defaults and still return the existing event.
        auto again = run(p->save_event(calendar(), source, std::nullopt, false));
        ASSERT_TRUE(again) << c.added.dump() << ": " << again.error().message();
        EXPECT_EQ(again->remote_id, "E2");
        EXPECT_EQ(again->remote_rev, calendar_wire::revision(server_->events()["E2"]));
        EXPECT_EQ(count("CalendarEvent/set"), 1u);
        // Content that differs is still a conflict.
        auto different = run(p->save_event(
            calendar(), ics("d@example.test", c.extra + "LOCATION:X\r\n"), std::nullopt, false));
        ASSERT_FALSE(different);
        // The tolerance works in one direction only: an added default is accepted, but a LOCATION
        // that the stored event lacks is a real difference and must not be taken for the earlier
        // write.
        EXPECT_EQ(different.error(), ProviderError::conflict());
    }
    {
        // The same situation for an update. The lost set and the added defaults both moved the
        // revision, so `before` is stale on the second call, and only the comparison of content
        // shows that the write has already happened.
        auto p = open();
        const auto id = seed("e@example.test");
        const RemoteRef before{account(1), id, calendar_wire::revision(server_->events()[id])};
        server_->script(
            Json{{"method", "CalendarEvent/set"},
                 {"lose", "500"},
                 {"after",
                  Json::array({Json{{"op", "change_event"}, {"id", id}, {"patch", defaults}}})}});
        const std::string source = ics("e@example.test", "DESCRIPTION:New\r\n");
        auto lost = run(p->save_event(calendar(), source, before, false));
        ASSERT_FALSE(lost);
        auto again = run(p->save_event(calendar(), source, before, false));
        ASSERT_TRUE(again) << again.error().message();
        EXPECT_EQ(again->remote_rev, calendar_wire::revision(server_->events()[id]));
        // One set in total: the repeat recognised the stored event and did not write it again.
        EXPECT_EQ(count("CalendarEvent/set"), 1u);
    }
}
}  // namespace
}  // namespace quillmere::jmap::calendar_tests
