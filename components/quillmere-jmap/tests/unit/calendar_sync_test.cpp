// The calendar window listing against the scripted JMAP calendars server, checked on the
// requests the server recorded.
#include "calendar_sync/calendar_sync.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "calendar_wire/calendar_wire.hpp"
#include "jmap_calendars.hpp"
#include "jmap_test_ids.hpp"
#include "mail/mail_rules.hpp"
#include "provider/jmap_provider.hpp"
#include "quillmere/contracts/json/datetime.hpp"
#include "wire/sync_tokens.hpp"

namespace quillmere::jmap::calendar_sync {
namespace {

using contracts::identity::RemoteRef;
using contracts::model::Timestamp;
using contracts::provider::ProviderError;
using Json = contracts::json::Value;
using Changes = cp::ProviderResult<cp::ItemChanges<cp::RemoteEvent>>;
using calendar_wire::compact_json;

// value() throws on text that does not parse, so a mistyped time cannot pass unnoticed as some
// other instant.
Timestamp at(std::string_view text) {
    return contracts::json::parse_rfc3339(text).value();
}

std::vector<std::string> ids_of(const std::vector<cp::RemoteEvent>& items) {
    std::vector<std::string> out;
    for (const auto& item : items)
        out.push_back(item.remote.remote_id);
    return out;
}

// Where a test wraps only the expected side in sorted(), it also checks that the result itself
// comes out in ascending id order. Fetch order is not pinned down, so fetched() is sorted before
// it is compared.
std::vector<std::string> sorted(std::vector<std::string> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The default window is March 2024, 31 days long. Its middle is therefore 15.5 days in, at
// 2024-03-16T12:00:00, which the sub-window test relies on.
const Timestamp kFrom = at("2024-03-01T00:00:00Z");
const Timestamp kTo = at("2024-04-01T00:00:00Z");

// Keeps one server for the suite but a fresh account and provider for each test. sync() makes the
// call under test and marks where its requests begin; sent(), methods(), fetched() and queries()
// are views of the requests recorded since that mark.
class CalendarSyncTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = new testing::JmapCalendarsServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    void SetUp() override { start(); }

    // A fresh account with one calendar and a connected provider.
    void start(Json options = Json::object()) {
        // The reset comes first because it starts the account afresh; the calendar id and the
        // provider made after it belong to the new account. Tests that loop over cases call
        // start() again for each case, so ids must be seeded after it. mark_ is left alone here,
        // so the request views are meaningful only after the next sync.
        server_->reset(std::move(options));
        cal_ =
            server_->seed_calendar(Json{{"name", "Work"}, {"myRights", {{"mayReadItems", true}}}});
        auto settings = std::make_shared<contracts::support::AccountSettings>();
        settings->kind = contracts::model::AccountKind::Tarvexo;
        settings->endpoints["jmap_session_url"] = server_->session_url();
        provider_ = std::make_shared<provider::JmapProvider>(testing::account(1), settings,
                                                             JmapProviderOptions{});
        auto connected = rt_.block_on(provider_->connect(
            contracts::support::Credentials::password("fixture", "secret"), *settings));
        // Leaves only start() on failure. When that happens from SetUp(), googletest skips the
        // test body.
        ASSERT_TRUE(connected) << connected.error().message();
    }

    // Events are in Etc/UTC, so "start" can be compared directly with the window bounds. The
    // calendar id is read when the event is built, which ties the event to the account of the
    // latest start().
    Json event(const std::string& uid, const std::string& start,
               const std::string& duration = "PT1H") const {
        return Json{{"@type", "Event"},          {"uid", uid},     {"calendarIds", {{cal_, true}}},
                    {"title", "Meeting " + uid}, {"start", start}, {"timeZone", "Etc/UTC"},
                    {"duration", duration}};
    }
    std::string add(const std::string& uid, const std::string& start,
                    const std::string& duration = "PT1H") {
        return server_->seed_event(event(uid, start, duration));
    }

    RemoteRef calendar() const { return RemoteRef{testing::account(1), cal_, std::nullopt}; }

    Changes sync(std::optional<std::string> checkpoint, Timestamp from = kFrom, Timestamp to = kTo,
                 ListingBounds bounds = {}) {
        // Has to be taken before the call, or the requests of earlier syncs and of connecting
        // would show up in sent().
        mark_ = server_->requests().size();
        return rt_.block_on(
            sync_events_within(*provider_, calendar(), from, to, std::move(checkpoint), bounds));
    }

    // The requests of the last sync call.
    std::vector<Json> sent() const {
        // Takes everything from the mark to the end, so a request made after the sync by other
        // means is included as well.
        auto all = server_->requests();
        return std::vector<Json>(all.begin() + static_cast<std::ptrdiff_t>(mark_), all.end());
    }
    std::vector<std::string> methods() const {
        std::vector<std::string> out;
        for (const auto& r : sent())
            out.push_back(r["method"]);
        return out;
    }
    // Ids asked for by the fetch: the first request of each two-step read (no "properties").
    std::vector<std::string> fetched() const {
        std::vector<std::string> out;
        // The state probes are "CalendarEvent/get" too, but they carry "properties" and so drop
        // out here.
        for (const auto& r : sent())
            if (r["method"] == "CalendarEvent/get" && !r["arguments"].contains("properties"))
                for (const auto& id : r["arguments"]["ids"])
                    out.push_back(id);
        return out;
    }
    std::vector<Json> queries() const {
        std::vector<Json> out;
        for (const auto& r : sent())
            if (r["method"] == "CalendarEvent/query")
                out.push_back(r["arguments"]);
        return out;
    }

    // Throws, and so fails the test, when the text is no valid checkpoint.
    Token token_of(const std::string& text) const { return decode_token(text).value(); }

    runtime::Runtime rt_;
    std::shared_ptr<provider::JmapProvider> provider_;
    std::string cal_;
    // Number of requests recorded before the latest sync. Tests that call the listing without
    // sync() set it themselves.
    std::size_t mark_ = 0;
    static testing::JmapCalendarsServer* server_;
};

testing::JmapCalendarsServer* CalendarSyncTest::server_ = nullptr;

const std::string kGet = "CalendarEvent/get";
const std::string kQuery = "CalendarEvent/query";
const std::string kChanges = "CalendarEvent/changes";

TEST_F(CalendarSyncTest, FirstCallOnAnEmptyWindow) {
    add("outside", "2024-05-01T09:00:00");
    auto page = sync(std::nullopt);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_TRUE(page->changed.empty());
    EXPECT_TRUE(page->more_changed.empty());
    EXPECT_TRUE(page->removed.empty());
    // Compared as exact text, which fixes the member order and the lack of white space. The state
    // is the server's state after the one seeded event, and "ids" stays empty because that event
    // lies in May.
    EXPECT_EQ(page->checkpoint,
              R"({"version":2,"account":"acc","calendar":")" + cal_ +
                  R"(","from":"2024-03-01T00:00:00Z","to":"2024-04-01T00:00:00Z",)"
                  R"("state":"s1","ids":[]})");

    // A probe reads the state before the listing and another reads it afterwards, so a calendar
    // that moved in between can be noticed. With no ids listed there is no fetch between the query
    // and the last probe.
    EXPECT_EQ(methods(), (std::vector<std::string>{kGet, kQuery, kGet}));
    const auto requests = sent();
    // A get with an empty id list returns no events but still carries the current state, which
    // makes it a cheap probe.
    const Json probe = {{"accountId", "acc"}, {"ids", Json::array()}, {"properties", {"id"}}};
    EXPECT_EQ(compact_json(requests[0]["arguments"]), compact_json(probe));
    EXPECT_EQ(compact_json(requests[2]["arguments"]), compact_json(probe));
    const Json query = {{"accountId", "acc"},
                        {"calculateTotal", true},
                        {"expandRecurrences", false},
                        {"filter",
                         {{"after", "2024-03-01T00:00:00"},
                          {"before", "2024-04-01T00:00:00"},
                          {"inCalendar", cal_}}},
                        {"limit", 200},
                        {"position", 0},
                        {"timeZone", "Etc/UTC"}};
    EXPECT_EQ(compact_json(requests[1]["arguments"]), compact_json(query));
}

// Gives every event one role: kept is left alone, edited changes inside the window, gone is
// destroyed, moved starts later than the window ends, and fresh is added between the calls. The
// June event never enters the window and must not turn up in any list.
TEST_F(CalendarSyncTest, SecondCallReportsNewChangedAndRemovedEvents) {
    const auto kept = add("kept", "2024-03-02T09:00:00");
    const auto edited = add("edited", "2024-03-03T09:00:00");
    const auto gone = add("gone", "2024-03-04T09:00:00");
    const auto moved = add("moved", "2024-03-05T09:00:00");
    add("later", "2024-06-01T09:00:00");
    auto first = sync(std::nullopt);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_EQ(ids_of(first->changed), sorted({kept, edited, gone, moved}));
    EXPECT_TRUE(first->more_changed.empty());
    EXPECT_TRUE(first->removed.empty());
    EXPECT_EQ(sorted(fetched()), sorted({kept, edited, gone, moved}));
    for (const auto& item : first->changed) {
        EXPECT_EQ(item.remote.account_id, testing::account(1));
        EXPECT_TRUE(item.remote.remote_rev.has_value());
        EXPECT_NE(item.ical.find("BEGIN:VEVENT"), std::string::npos);
    }
    // The state the second call has to continue from; it is compared with the "sinceState"
    // actually sent.
    const std::string since = token_of(first->checkpoint).state;

    server_->change_event(edited, Json{{"title", "Moved to noon"}});
    server_->destroy_event(gone);
    server_->change_event(moved, Json{{"start", "2024-07-01T09:00:00"}});  // leaves the window
    const auto fresh = add("fresh", "2024-03-20T09:00:00");
    // Three sets decide the result: the ids in the checkpoint, the ids the window lists now and
    // the ids in the change report. fresh is listed but not in the checkpoint, so it is new;
    // edited is in all three, so it is changed; gone and moved are in the checkpoint but no longer
    // listed, so they are removed; kept is not in the report and is left out.
    auto second = sync(first->checkpoint);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(ids_of(second->changed), std::vector<std::string>{fresh});
    EXPECT_EQ(ids_of(second->more_changed), std::vector<std::string>{edited});
    EXPECT_NE(second->more_changed[0].ical.find("Moved to noon"), std::string::npos);
    // "destroyed" is not read: both leave because the window no longer lists them.
    EXPECT_EQ(second->removed, sorted({gone, moved}));
    // The unchanged event is not fetched again, nor is the one that left.
    EXPECT_EQ(sorted(fetched()), sorted({edited, fresh}));
    const auto requests = sent();
    // Request 0 is the state probe; the change report is asked for only after it has shown a
    // different state.
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[1]["method"], kChanges);
    EXPECT_EQ(requests[1]["arguments"]["sinceState"], since);
    EXPECT_EQ(requests[1]["arguments"]["maxChanges"], 200);
    // The new checkpoint holds what the window lists now, not just what this call reported, so
    // kept stays in it.
    EXPECT_EQ(token_of(second->checkpoint).ids, (std::set<std::string>{kept, edited, fresh}));
    EXPECT_EQ(token_of(second->checkpoint).state, server_->state());

    // Nothing has moved since the second call, so the probe alone settles it and the checkpoint
    // comes back as it was.
    auto third = sync(second->checkpoint);
    ASSERT_TRUE(third) << third.error().message();
    EXPECT_EQ(methods(), std::vector<std::string>{kGet});
    EXPECT_EQ(third->checkpoint, second->checkpoint);
    EXPECT_TRUE(third->changed.empty() && third->more_changed.empty() && third->removed.empty());
}

TEST_F(CalendarSyncTest, CheckpointsOfAnotherWindowAreConflictsBeforeAnyRequest) {
    add("one", "2024-03-02T09:00:00");
    auto first = sync(std::nullopt);
    ASSERT_TRUE(first) << first.error().message();
    const Token good = token_of(first->checkpoint);
    // Works on a copy of the good token, so each case differs from an acceptable checkpoint in
    // exactly one member and a refusal can be put down to that member.
    auto with = [&](const std::function<void(Token&)>& change) {
        Token t = good;
        change(t);
        return encode_token(t).value();
    };
    std::string padded = first->checkpoint;
    // 4 MiB is 4 * 1024 * 1024 = 4194304 bytes, so this is one byte too long.
    padded.resize(4'194'305, ' ');
    // The window bounds must match to the nanosecond, as an id list taken for one window says
    // nothing certain about another. Spaces after the value are accepted further down, while the
    // trailing "x" here is not.
    const std::pair<const char*, std::string> cases[] = {
        {"version 1", with([](Token& t) { t.version = 1; })},
        {"another calendar", with([](Token& t) { t.calendar = "C999"; })},
        {"another account", with([](Token& t) { t.account = "other"; })},
        {"start one second off", with([](Token& t) { t.from += std::chrono::seconds(1); })},
        {"end one nanosecond off", with([](Token& t) { t.to -= std::chrono::nanoseconds(1); })},
        {"over 4 MiB", padded},
        {"not a token", R"({"version":2})"},
        {"trailing text", first->checkpoint + "x"},
    };
    for (const auto& [what, text] : cases) {
        auto page = sync(text);
        ASSERT_FALSE(page) << what;
        EXPECT_EQ(page.error(), ProviderError::conflict())
            << what << ": " << page.error().message();
        // The refusal is made from the text alone; not even the state probe goes out.
        EXPECT_TRUE(sent().empty()) << what;
    }

    // More ids than the window may hold.
    ListingBounds small;
    // The checkpoint holds one id, which is already more than a bound of 0 allows.
    small.window = 0;
    auto crowded = sync(first->checkpoint, kFrom, kTo, small);
    ASSERT_FALSE(crowded);
    EXPECT_EQ(crowded.error(), ProviderError::conflict());
    EXPECT_TRUE(sent().empty());

    // Exactly 4 MiB (white space after the value) is read: one request, the same text back.
    padded.resize(4'194'304);
    // The state has not moved, so the text is handed back byte for byte, padding included, instead
    // of being encoded anew.
    auto read = sync(padded);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->checkpoint, padded);
    EXPECT_EQ(methods(), std::vector<std::string>{kGet});
}

TEST_F(CalendarSyncTest, ArgumentsRefusedBeforeAnyRequest) {
    const RemoteRef foreign{testing::account(2), cal_, std::nullopt};
    // Taken from the check itself, so the test expects the same error as the mail side without
    // repeating its wording.
    const auto foreign_error = mail::check_remote_id(testing::account(1), foreign).error();
    struct Case {
        const char* what;
        RemoteRef calendar;
        Timestamp from, to;
        ProviderError expected;
    };
    const Case cases[] = {
        {"empty range", calendar(), kFrom, kFrom,
         ProviderError::protocol("Calendar date range is empty")},
        {"reversed range", calendar(), kTo, kFrom,
         ProviderError::protocol("Calendar date range is empty")},
        {"calendar of another account", foreign, kFrom, kTo, foreign_error},
        {"empty calendar id", RemoteRef{testing::account(1), "", std::nullopt}, kFrom, kTo,
         mail::check_remote_id(testing::account(1), RemoteRef{testing::account(1), "", {}})
             .error()},
    };
    for (const auto& c : cases) {
        // These cases vary the calendar, which sync() fixes to calendar(), so they call
        // sync_events directly and set the mark by hand.
        mark_ = server_->requests().size();
        auto page = rt_.block_on(sync_events(*provider_, c.calendar, c.from, c.to, std::nullopt));
        ASSERT_FALSE(page) << c.what;
        EXPECT_EQ(page.error(), c.expected) << c.what << ": " << page.error().message();
        EXPECT_TRUE(sent().empty()) << c.what;
    }

    auto settings = std::make_shared<contracts::support::AccountSettings>();
    // This provider has never been connected, so there is no session to list with and the caller
    // is told to sign in.
    provider::JmapProvider idle(testing::account(1), settings, JmapProviderOptions{});
    auto page = rt_.block_on(sync_events(idle, calendar(), kFrom, kTo, std::nullopt));
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error(), ProviderError::auth(cp::AuthKind::SignInRequired));

    // Connecting still succeeds with this option, as start() asserts; it is the listing that is
    // refused, before it sends anything.
    start(Json{{"calendars", false}});
    auto unsupported = sync(std::nullopt);
    ASSERT_FALSE(unsupported);
    EXPECT_EQ(unsupported.error(), ProviderError::unsupported("JMAP method capability"));
    EXPECT_TRUE(sent().empty());
}

// Scripted window pages over two events of the window, a and b.
TEST_F(CalendarSyncTest, WindowPagesThatCannotBeTrusted) {
    // Each case bends one or two query answers and names the error that must come out. `to` comes
    // last and has a default, so only the case that needs a shorter window spells it out.
    struct Case {
        const char* what;
        // A function rather than a ready script, because the event ids exist only after the case
        // has seeded its events.
        std::function<Json(const std::string& a, const std::string& b)> script;
        ProviderError expected;
        Timestamp to = kTo;
    };
    const Case cases[] = {
        {"total above the bound in a window that cannot be split",
         [](auto&, auto&) {
             // 10001 is one over the default query bound. The window here is a single second,
             // which cannot be halved, so the total is an error; a longer window with the same
             // total is split instead.
             return Json{{"method", kQuery}, {"override", {{"total", 10001}}}};
         },
         ProviderError::protocol("Calendar range exceeds 10000 resources"),
         at("2024-03-01T00:00:01Z")},
        {"total missing",
         [](auto&, auto&) {
             // A null total is treated like an absent one, and so is the negative total of the
             // next case.
             return Json{{"method", kQuery}, {"override", {{"total", nullptr}}}};
         },
         ProviderError::protocol("Calendar query total missing")},
        {"negative total",
         [](auto&, auto&) {
             return Json{{"method", kQuery}, {"override", {{"total", -1}}}};
         },
         ProviderError::protocol("Calendar query total missing")},
        {"query state missing",
         [](auto&, auto&) {
             // The query state is what shows that two pages belong to the same listing, so a page
             // without it is refused.
             return Json{{"method", kQuery}, {"override", {{"queryState", nullptr}}}};
         },
         ProviderError::protocol("JMAP result field is missing")},
        {"ids not a list",
         [](auto&, auto&) {
             return Json{{"method", kQuery}, {"override", {{"ids", "x"}}}};
         },
         ProviderError::protocol("Malformed JMAP ID list")},
        {"second page repeats the first",
         [](auto& a, auto&) {
             // The total stays at the real 2, so after a page with one id the listing asks for
             // another. That page brings the same id again, which must not be counted as the
             // second event.
             return Json::array({{{"method", kQuery}, {"override", {{"ids", {a}}}}},
                                 {{"method", kQuery}, {"override", {{"ids", {a}}}}}});
         },
         ProviderError::protocol("Calendar query repeated an event")},
        {"one page repeats an id",
         [](auto& a, auto&) {
             // Two ids for a total of 2 would look complete if they were only counted, so repeats
             // have to be caught within a page too.
             return Json{{"method", kQuery}, {"override", {{"ids", {a, a}}}}};
         },
         ProviderError::protocol("Calendar query repeated an event")},
        {"empty page before the total",
         [](auto&, auto&) {
             // The first page brings both real events, 2 of a claimed 3. The second starts behind
             // them and is empty, so asking on would never end. Both pages claim 3, so that the
             // total itself stays the same.
             Json entry = {{"method", kQuery}, {"override", {{"total", 3}}}};
             return Json::array({entry, entry});
         },
         ProviderError::protocol("Calendar query made no progress")},
        {"more ids than the total",
         [](auto&, auto&) {
             // The page holds two ids against a claimed total of 1.
             return Json{{"method", kQuery}, {"override", {{"total", 1}}}};
         },
         ProviderError::protocol("Calendar query exceeded its declared total")},
        {"query state moves between pages",
         [](auto& a, auto&) {
             // The first page gives one id of two, which forces a second page. Its different query
             // state means that the calendar moved in between: a conflict, not a malformed answer.
             return Json::array(
                 {{{"method", kQuery}, {"override", {{"ids", {a}}}}},
                  {{"method", kQuery}, {"override", {{"queryState", "elsewhere"}}}}});
         },
         ProviderError::conflict()},
        {"method error",
         [](auto&, auto&) {
             // An error returned for the method itself is reported as a network error, unlike the
             // malformed answers above.
             return Json{{"method", kQuery}, {"error", {{"type", "serverFail"}}}};
         },
         ProviderError::network("Mail server could not complete the operation")},
    };
    for (const auto& c : cases) {
        start();
        // Both events start at the window's first instant and last one second, so they also lie
        // inside the one-second window of the first case.
        const auto a = add("a", "2024-03-01T00:00:00", "PT1S");
        const auto b = add("b", "2024-03-01T00:00:00", "PT1S");
        server_->script(c.script(a, b));
        auto page = sync(std::nullopt, kFrom, c.to);
        ASSERT_FALSE(page) << c.what;
        EXPECT_EQ(page.error(), c.expected) << c.what << ": " << page.error().message();
        // Events are fetched only once the whole listing has been accepted, so a bad page costs no
        // fetch.
        EXPECT_TRUE(fetched().empty()) << c.what;
    }
}

TEST_F(CalendarSyncTest, ChangeReportsThatCannotBeTrusted) {
    // change_pages is the number of change requests expected before the call gives up. The value 0
    // is a marker, not a count: it picks out the case that must succeed.
    struct Case {
        const char* what;
        Json script;
        ProviderError expected;
        std::size_t change_pages;
    };
    // The first case promises more changes but does not move on from the state that was asked
    // about; following it would request the same page again without end, so it stops after one. A
    // marker that is not a boolean counts as missing. A report ending at "s999" does not lead to
    // the state the probe saw, so its changes cannot be relied on.
    const Case cases[] = {
        {"more changes without a new state",
         Json{{"method", kChanges},
              {"override", {{"hasMoreChanges", true}, {"newState", "$sinceState"}}}},
         ProviderError::conflict(), 1},
        {"marker missing", Json{{"method", kChanges}, {"override", {{"hasMoreChanges", "no"}}}},
         ProviderError::protocol("Calendar changes page marker missing"), 1},
        {"new state missing", Json{{"method", kChanges}, {"override", {{"newState", nullptr}}}},
         ProviderError::protocol("JMAP result field is missing"), 1},
        {"updated not a list", Json{{"method", kChanges}, {"override", {{"updated", nullptr}}}},
         ProviderError::protocol("Malformed JMAP ID list"), 1},
        {"report ends at another state",
         Json{{"method", kChanges}, {"override", {{"newState", "s999"}}}},
         ProviderError::conflict(), 1},
        {"server cannot calculate changes",
         Json{{"method", kChanges}, {"error", {{"type", "cannotCalculateChanges"}}}},
         ProviderError::conflict(), 1},
        // A second page that moves on, then a report ending at the current state.
        {"two pages",
         Json::array({{{"method", kChanges},
                       {"override", {{"hasMoreChanges", true}, {"newState", "s2"}}}}}),
         ProviderError::conflict(), 0},
    };
    for (const auto& c : cases) {
        start();
        const auto one = add("one", "2024-03-02T09:00:00");
        auto first = sync(std::nullopt);
        ASSERT_TRUE(first) << first.error().message();
        server_->change_event(one, Json{{"title", "changed"}});
        // Set after the first sync, so that the entry meets the change request of the second call.
        server_->script(c.script);
        auto page = sync(first->checkpoint);
        const auto names = methods();
        const auto pages =
            static_cast<std::size_t>(std::count(names.begin(), names.end(), kChanges));
        if (c.change_pages == 0) {
            // The second page continues from the first one's new state.
            ASSERT_TRUE(page) << c.what << ": " << page.error().message();
            EXPECT_EQ(pages, 2u);
            // Requests 0 and 1 are the probe and the first page, so index 2 is the second page.
            // The first page was altered only in its marker and state, so it still carries the
            // real change.
            EXPECT_EQ(sent()[2]["arguments"]["sinceState"], "s2");
            EXPECT_EQ(ids_of(page->more_changed), std::vector<std::string>{one});
            continue;
        }
        ASSERT_FALSE(page) << c.what;
        EXPECT_EQ(page.error(), c.expected) << c.what << ": " << page.error().message();
        EXPECT_EQ(pages, c.change_pages) << c.what;
        EXPECT_TRUE(fetched().empty()) << c.what;
        // Nothing was spent: the same checkpoint serves the next call.
        auto retry = sync(first->checkpoint);
        // The failed call used up the script entry, so the server now answers truthfully and the
        // change is found after all.
        ASSERT_TRUE(retry) << c.what << ": " << retry.error().message();
        EXPECT_EQ(ids_of(retry->more_changed), std::vector<std::string>{one}) << c.what;
    }

    // More changed ids than a window may hold.
    start();
    add("one", "2024-03-02T09:00:00");
    auto first = sync(std::nullopt);
    ASSERT_TRUE(first);
    add("two", "2024-03-03T09:00:00");
    add("three", "2024-03-04T09:00:00");
    // The checkpoint's single id fits a window of 1, so the token is accepted. The two events
    // added since then make a report of two ids, which does not fit, and the call ends as a
    // conflict.
    ListingBounds small;
    small.window = 1;
    auto crowded = sync(first->checkpoint, kFrom, kTo, small);
    ASSERT_FALSE(crowded);
    EXPECT_EQ(crowded.error(), ProviderError::conflict());
}

TEST_F(CalendarSyncTest, ChangeReportOfAThousandPagesIsAConflict) {
    add("one", "2024-03-02T09:00:00");
    auto first = sync(std::nullopt);
    ASSERT_TRUE(first) << first.error().message();
    add("two", "2024-03-03T09:00:00");
    // Every page names a new state and promises more, so the check for a report that stands still
    // never applies and only the limit on the number of pages can end the loop.
    Json pages = Json::array();
    for (int i = 1; i <= 1000; ++i)
        pages.push_back({{"method", kChanges},
                         {"answer",
                          {{"oldState", "p" + std::to_string(i - 1)},
                           {"newState", "p" + std::to_string(i)},
                           {"hasMoreChanges", true},
                           {"created", Json::array()},
                           {"updated", Json::array()},
                           {"destroyed", Json::array()}}}});
    server_->script(std::move(pages));
    auto page = sync(first->checkpoint);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error(), ProviderError::conflict()) << page.error().message();
    const auto names = methods();
    EXPECT_EQ(std::count(names.begin(), names.end(), kChanges), 1000);
    // The request from "p999" is the 1000th and is answered with "p1000", which is no longer
    // followed.
    EXPECT_EQ(sent().back()["arguments"]["sinceState"], "p999");
}

TEST_F(CalendarSyncTest, CalendarMovingDuringTheCallIsAConflict) {
    // Another client's step, run by the server around a given request.
    auto around = [](const std::string& method, int skip, const char* when, Json op) {
        // "skip" lets that many requests of the method pass before the entry applies, and `when`
        // is "before" or "after", the side of the request on which the step runs.
        Json entry = {{"method", method}, {"skip", skip}};
        entry[when] = Json::array({std::move(op)});
        return entry;
    };
    struct Case {
        const char* what;
        std::function<Json(const std::string& id)> script;
    };
    // The first get of a sync is the state probe and the second is the fetch, so a skip of 1 on
    // kGet aims at the fetch. In each case the listing has already named the event, and what
    // follows no longer agrees with it; returning a page would record a mixture of two calendar
    // states.
    const Case cases[] = {
        {"changed after the listing",
         [&](const std::string& id) {
             Json op = {{"op", "change_event"}, {"id", id}, {"patch", {{"title", "x"}}}};
             return around(kQuery, 0, "after", op);
         }},
        {"moved to another calendar before the fetch",
         [&](const std::string& id) {
             Json patch = {{"calendarIds", {{"elsewhere", true}}}};
             Json op = {{"op", "change_event"}, {"id", id}, {"patch", patch}};
             return around(kGet, 1, "before", op);
         }},
        {"deleted before the fetch",
         [&](const std::string& id) {
             Json op = {{"op", "destroy_event"}, {"id", id}};
             return around(kGet, 1, "before", op);
         }},
        {"missing from a fetch chunk",
         [](const std::string& id) {
             // Here nothing changes on the server: the fetch simply leaves out an id it was asked
             // for, which is treated as a conflict too.
             return Json{{"method", kGet}, {"skip", 1}, {"drop", Json::array({id})}};
         }},
    };
    for (const auto& c : cases) {
        start();
        const auto id = add("one", "2024-03-02T09:00:00");
        server_->script(c.script(id));
        auto page = sync(std::nullopt);
        ASSERT_FALSE(page) << c.what;
        EXPECT_EQ(page.error(), ProviderError::conflict())
            << c.what << ": " << page.error().message();
    }
}

TEST_F(CalendarSyncTest, TaskObjectsAreNoEvents) {
    const auto turned = add("turned", "2024-03-02T09:00:00");
    auto first = sync(std::nullopt);
    ASSERT_TRUE(first) << first.error().message();
    // The server still lists the object after its type has changed, and the type is seen only once
    // the object is fetched. An id the checkpoint knows is then reported as removed, while the new
    // task, which was never reported as an event, is left out silently.
    server_->change_event(turned, Json{{"@type", "Task"}});
    Json task = event("task", "2024-03-03T09:00:00");
    task["@type"] = "Task";
    const auto new_task = server_->seed_event(task);
    auto second = sync(first->checkpoint);
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_EQ(second->removed, std::vector<std::string>{turned});
    EXPECT_TRUE(second->changed.empty());
    EXPECT_TRUE(second->more_changed.empty());
    // Both tasks are fetched although neither is returned.
    EXPECT_EQ(sorted(fetched()), sorted({turned, new_task}));
}

TEST_F(CalendarSyncTest, ProviderListsTheEngineRange) {
    const auto old = add("old", "1970-01-01T00:00:00");
    const auto late = add("late", "9999-12-30T09:00:00");
    // list_events is called on the provider itself, so the mark is set by hand.
    mark_ = server_->requests().size();
    auto page = rt_.block_on(provider_->list_events(calendar(), std::nullopt, cp::all_time()));
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(ids_of(page->changed), sorted({old, late}));
    // The two events lie some eight thousand years apart, yet one query covers them: a window is
    // split by the number of events, not by its length.
    ASSERT_EQ(queries().size(), 1u);
    EXPECT_EQ(queries()[0]["filter"]["after"], "0001-01-01T00:00:00");
    EXPECT_EQ(queries()[0]["filter"]["before"], "9999-12-31T23:59:59");
    // The checkpoint carries the same whole-second end that went out in the query.
    EXPECT_EQ(token_of(page->checkpoint).to, at("9999-12-31T23:59:59Z"));
}

TEST_F(CalendarSyncTest, FractionalWindowStartIsCutOnTheWireAndKeptInTheCheckpoint) {
    const Timestamp from = at("2024-03-01T07:08:09.5Z");
    auto page = sync(std::nullopt, from, kTo);
    ASSERT_TRUE(page) << page.error().message();
    ASSERT_EQ(queries().size(), 1u);
    // The wire form has no fraction, so 09.5 seconds becomes 09. Cutting moves the start earlier,
    // which can only widen the window and never lose an event.
    EXPECT_EQ(queries()[0]["filter"]["after"], "2024-03-01T07:08:09");
    EXPECT_NE(page->checkpoint.find(R"("from":"2024-03-01T07:08:09.500Z")"), std::string::npos)
        << page->checkpoint;
    // The exact start must survive in the checkpoint, because the next call compares it to the
    // nanosecond; with 09 stored, the same window would be refused as another one.
    EXPECT_EQ(token_of(page->checkpoint).from, from);
}

TEST_F(CalendarSyncTest, WindowOfExactlyTheQueryBoundIsListed) {
    Json many = Json::array();
    for (int i = 0; i < 10'000; ++i)
        many.push_back(event("u" + std::to_string(i), "2024-03-10T09:00:00"));
    auto ids = server_->seed_events(std::move(many));
    // A checkpoint that knows them all, so that only the one changed event is fetched.
    Token known;
    known.account = "acc";
    known.calendar = cal_;
    known.from = kFrom;
    known.to = kTo;
    // Read before the change below, so the change report from this state holds exactly that one
    // event.
    known.state = server_->state();
    known.ids = std::set<std::string>(ids.begin(), ids.end());
    server_->change_event(ids[42], Json{{"title", "changed"}});
    auto page = sync(encode_token(known).value());
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(ids_of(page->more_changed), std::vector<std::string>{ids[42]});
    EXPECT_TRUE(page->changed.empty());
    EXPECT_TRUE(page->removed.empty());
    // 10000 events at 200 a page make 50 queries, the last at position 9800. A total equal to the
    // bound is still allowed, so there are no extra queries for sub-windows.
    EXPECT_EQ(queries().size(), 50u);
    EXPECT_EQ(queries().back()["position"], 9'800);
    EXPECT_EQ(token_of(page->checkpoint).ids, known.ids);
}

// Sub-windows: with a query bound of 10, a month of 33 events is listed in parts.
TEST_F(CalendarSyncTest, LargeWindowIsListedInSubWindows) {
    // The month will hold 30 daily events and three special ones. 33 is over the query bound of
    // 10, which forces splitting, but within the window bound of 40, which limits the whole
    // result.
    ListingBounds bounds;
    bounds.query = 10;
    bounds.window = 40;
    std::set<std::string> all;
    for (int day = 1; day <= 30; ++day)
        all.insert(add("day" + std::to_string(day), fmt::format("2024-03-{:02}T09:00:00", day)));
    // Over the whole month; at the first split instant with no length; and recurring.
    const auto spanning = add("spanning", "2024-02-28T00:00:00", "P35D");
    // 12:00 on 16 March is the exact middle of the window. An event without length there ends at
    // the very instant where the second half begins, so halves that merely touched could both miss
    // it.
    Json zero = event("instant", "2024-03-16T12:00:00");
    zero.erase("duration");  // no length: it ends where it starts
    const auto instant = server_->seed_event(zero);
    Json weekly = event("weekly", "2023-01-02T08:00:00");
    weekly["recurrenceRules"] =
        Json::array({{{"@type", "RecurrenceRule"}, {"frequency", "weekly"}}});
    const auto recurring = server_->seed_event(weekly);
    // spanning runs for 35 days from 28 February to 3 April, so each sub-window lists it. Such
    // events have to be merged into one entry.
    all.insert({spanning, instant, recurring});

    auto first = sync(std::nullopt, kFrom, kTo, bounds);
    ASSERT_TRUE(first) << first.error().message();
    // The set shows that nothing is missing; the size comparison after it shows that no event
    // listed by several sub-windows is returned twice.
    const auto listed = ids_of(first->changed);
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), all);
    EXPECT_EQ(listed.size(), all.size());  // each taken once
    const auto asked = fetched();
    EXPECT_EQ(std::set<std::string>(asked.begin(), asked.end()).size(), asked.size());
    EXPECT_EQ(token_of(first->checkpoint).ids, all);

    // The first query is the whole window, the next two its halves, overlapping by a second.
    const auto q = queries();
    // The first half alone holds days 1 to 16 and the three special events, 19 in all, so it has
    // to be split again. Even so, the query after it is for the second half: both halves are asked
    // for before either is divided further.
    ASSERT_GT(q.size(), 3u);
    EXPECT_EQ(q[0]["filter"]["after"], "2024-03-01T00:00:00");
    EXPECT_EQ(q[0]["filter"]["before"], "2024-04-01T00:00:00");
    EXPECT_EQ(q[1]["filter"]["after"], "2024-03-01T00:00:00");
    EXPECT_EQ(q[1]["filter"]["before"], "2024-03-16T12:00:01");
    EXPECT_EQ(q[2]["filter"]["after"], "2024-03-16T12:00:00");
    EXPECT_EQ(q[2]["filter"]["before"], "2024-04-01T00:00:00");
    for (const auto& query : q)
        EXPECT_EQ(query["limit"], 200);

    // One checkpoint for the whole window: unchanged costs one request; a change is found.
    auto same = sync(first->checkpoint, kFrom, kTo, bounds);
    ASSERT_TRUE(same) << same.error().message();
    EXPECT_EQ(same->checkpoint, first->checkpoint);
    EXPECT_EQ(methods(), std::vector<std::string>{kGet});
    // This event is listed by every sub-window, yet the change must be reported once.
    server_->change_event(spanning, Json{{"title", "still everywhere"}});
    const auto day31 = add("day31", "2024-03-31T09:00:00");
    auto next = sync(first->checkpoint, kFrom, kTo, bounds);
    ASSERT_TRUE(next) << next.error().message();
    EXPECT_EQ(ids_of(next->more_changed), std::vector<std::string>{spanning});
    EXPECT_EQ(ids_of(next->changed), std::vector<std::string>{day31});
    EXPECT_TRUE(next->removed.empty());
    EXPECT_EQ(sorted(fetched()), sorted({spanning, day31}));

    // Past the overall bound, at the first page.
    bounds.window = 30;
    // day31 has brought the month to 34 events. The first query's total already exceeds 30, so the
    // call ends there instead of splitting.
    auto over = sync(std::nullopt, kFrom, kTo, bounds);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error(), ProviderError::protocol("Calendar range exceeds 30 resources"));
    EXPECT_EQ(queries().size(), 1u);

    // Sub-windows count against a bound of queries too.
    bounds.window = 40;
    bounds.pages = 3;
    // The whole window and its two halves use up the three queries allowed, and the halves still
    // need splitting.
    auto busy = sync(std::nullopt, kFrom, kTo, bounds);
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error(), ProviderError::protocol("Calendar range needs too many queries"));
    EXPECT_EQ(queries().size(), 3u);
}

// Ids of the longest kind: a checkpoint the next call would refuse is not handed out.
TEST_F(CalendarSyncTest, CheckpointOverFourMebibytesIsNotWritten) {
    // Each id is six digits padded with "x" to 255 characters, so ids stay distinct. In the
    // checkpoint an id takes 258 bytes with its quotes and comma. The events recur daily from
    // January on, which puts them all inside the March window.
    auto seed = [&](int first, int last) {
        Json many = Json::array();
        std::vector<std::string> ids;
        for (int i = first; i < last; ++i) {
            Json e = event("u" + std::to_string(i), "2024-01-01T09:00:00");
            e["recurrenceRules"] =
                Json::array({{{"@type", "RecurrenceRule"}, {"frequency", "daily"}}});
            std::string id = fmt::format("{:06}", i);
            id.resize(255, 'x');
            e["id"] = id;
            many.push_back(std::move(e));
        }
        return server_->seed_events(std::move(many));
    };
    const auto ids = seed(0, 16'000);
    // A checkpoint built by hand that already knows the first 16000 events, so that they need not
    // be fetched to get here.
    Token known;
    known.account = "acc";
    known.calendar = cal_;
    known.from = kFrom;
    known.to = kTo;
    known.state = server_->state();
    known.ids = std::set<std::string>(ids.begin(), ids.end());
    const auto text = encode_token(known).value();
    // 16000 ids take about 4128000 bytes, which still fits. The incoming checkpoint must be
    // acceptable, or the call would end as a conflict before it reached the point under test.
    ASSERT_LE(text.size(), 4'194'304u);
    // With these 300 more, 16300 ids need about 4205400 bytes, over the limit of 4194304.
    seed(16'000, 16'300);
    ListingBounds bounds;
    // Keeps all 16300 events within one query window. Splitting would not help, since daily events
    // fall into every part.
    bounds.query = 20'000;
    auto page = sync(text, kFrom, kTo, bounds);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error(), ProviderError::protocol("Calendar checkpoint exceeds 4 MiB"));
}

TEST_F(CalendarSyncTest, RangesNoSplitCanDivideKeepTheQueryBound) {
    ListingBounds bounds;
    // The cases seed 11 events, one more than this.
    bounds.query = 10;
    struct Case {
        const char* what;
        std::string start, duration;
        Timestamp to;
        std::size_t queries;
    };
    // In the second case the window is two seconds long. Cut in the middle with the one-second
    // overlap, its first half would run from second 0 to second 2, the whole window again, so it
    // is refused after one query.
    const Case cases[] = {
        // Every sub-window holds them all: refused at the first split.
        {"recurring everywhere", "2023-01-02T08:00:00", "PT1H", kTo, 3},
        {"two seconds long", "2024-03-01T00:00:01", "PT0S", at("2024-03-01T00:00:02Z"), 1},
    };
    for (const auto& c : cases) {
        start();
        Json many = Json::array();
        for (int i = 0; i < 11; ++i) {
            Json e = event("u" + std::to_string(i), c.start, c.duration);
            // Compares the case's label, so renaming that case without changing this text would
            // leave its events without recurrence.
            if (std::string(c.what) == "recurring everywhere")
                e["recurrenceRules"] =
                    Json::array({{{"@type", "RecurrenceRule"}, {"frequency", "daily"}}});
            many.push_back(e);
        }
        server_->seed_events(std::move(many));
        auto page = sync(std::nullopt, kFrom, c.to, bounds);
        ASSERT_FALSE(page) << c.what;
        EXPECT_EQ(page.error(), ProviderError::protocol("Calendar range exceeds 10 resources"))
            << c.what << ": " << page.error().message();
        EXPECT_EQ(queries().size(), c.queries) << c.what;
    }
}

TEST_F(CalendarSyncTest, DeclaredTotalOverTheQueryBoundSplitsALongWindow) {
    const auto a = add("a", "2024-03-02T09:00:00");
    const auto b = add("b", "2024-03-25T09:00:00");
    // Only the first query is answered with this total. The two halves then report their real
    // contents, one event each, which makes three queries. The claimed 10001 causes a split here,
    // not an error, because the month can be divided.
    server_->script(Json{{"method", kQuery}, {"override", {{"total", 10001}}}});
    auto page = sync(std::nullopt);
    ASSERT_TRUE(page) << page.error().message();
    EXPECT_EQ(ids_of(page->changed), sorted({a, b}));
    EXPECT_EQ(queries().size(), 3u);
}

}  // namespace
}  // namespace quillmere::jmap::calendar_sync
