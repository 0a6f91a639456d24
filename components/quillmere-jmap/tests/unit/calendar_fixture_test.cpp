/*
 * Runs a real JmapProvider and raw JMAP method calls against JmapCalendarsServer and compares the
 * answers with the server's own view of its events, state and recorded requests. One server lives
 * for the whole suite, so a test begins with reset(), seeds what it needs and then calls
 * connected(), which leaves its outcome in last_connect_. Requests go through call(), or straight
 * through transport::call_method where a failure is the expected result.
 */
#include <gtest/gtest.h>

#include "jmap_calendars.hpp"
#include "jmap_test_ids.hpp"
#include "provider/jmap_provider.hpp"
#include "transport/client.hpp"
#include "transport/session.hpp"

namespace quillmere::jmap {
namespace {

namespace cp = contracts::provider;
using Json = contracts::json::Value;
using testing::account;

class CalendarFixtureTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = new testing::JmapCalendarsServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }

    // Does not assert on the outcome: the provider is returned even when connecting failed, and
    // the caller checks last_connect_. That lets the same helper serve the refused sign-in.
    std::shared_ptr<provider::JmapProvider> connected(const char* password = "secret") {
        auto settings = std::make_shared<contracts::support::AccountSettings>();
        settings->kind = contracts::model::AccountKind::Tarvexo;
        settings->endpoints["jmap_session_url"] = server_->session_url();
        auto p =
            std::make_shared<provider::JmapProvider>(account(1), settings, JmapProviderOptions{});
        last_connect_ = rt_.block_on(
            p->connect(contracts::support::Credentials::password("fixture", password), *settings));
        return p;
    }

    // Sends one method call with just the calendars capability. A failed call is recorded as a
    // non-fatal test failure and gives an empty Json, so call() does not suit requests that are
    // meant to fail.
    Json call(provider::JmapProvider& p, std::string name, Json arguments) {
        auto session = rt_.block_on(p.session());
        EXPECT_TRUE(session);
        std::vector<std::string> caps(1, std::string(transport::kCalendarsCapability));
        auto answer = rt_.block_on(transport::call_method(*session, std::move(name),
                                                          std::move(caps), std::move(arguments)));
        EXPECT_TRUE(answer) << answer.error().message();
        return answer ? *answer : Json();
    }

    runtime::Runtime rt_;
    // Starts out as an error, so a test that asserts on it without having called connected()
    // fails.
    cp::ProviderResult<cp::ConnectionInfo> last_connect_ =
        std::unexpected(cp::ProviderError::not_found());
    static testing::JmapCalendarsServer* server_;
};

testing::JmapCalendarsServer* CalendarFixtureTest::server_ = nullptr;

TEST_F(CalendarFixtureTest, ProviderConnectsAndReadsSeededEvents) {
    server_->reset(Json{{"maxObjectsInGet", 7}});
    const auto cal = server_->seed_calendar(
        Json{{"name", "Work"}, {"myRights", {{"mayReadItems", true}}}, {"isDefault", true}});
    // Berlin is one hour ahead of UTC on 1 March, so 09:00 local is 08:00 UTC and PT1H ends it at
    // 09:00 UTC. The query windows further down depend on these numbers.
    const Json event = {{"@type", "Event"},
                        {"uid", "u1@example.test"},
                        {"calendarIds", {{cal, true}}},
                        {"start", "2024-03-01T09:00:00"},
                        {"timeZone", "Europe/Berlin"},
                        {"duration", "PT1H"},
                        {"iCalendar", {{"x", 1}}}};
    const auto id = server_->seed_event(event);

    auto p = connected();
    ASSERT_TRUE(last_connect_) << last_connect_.error().message();
    auto session = rt_.block_on(p->session());
    ASSERT_TRUE(session);
    EXPECT_EQ((*session)->limits.max_objects_in_get, 7u);
    EXPECT_TRUE(transport::has_capability(**session, transport::kCalendarsCapability));

    // Kept as sent, plus "id"; "properties" narrows to the named members and "id".
    Json expected = event;
    expected["id"] = id;
    auto full = call(*p, "CalendarEvent/get", Json{{"ids", {id}}});
    ASSERT_EQ(full["list"].size(), 1u);
    EXPECT_EQ(full["list"][0], expected);
    auto narrow = call(*p, "CalendarEvent/get", Json{{"ids", {id}}, {"properties", {"uid"}}});
    EXPECT_EQ(narrow["list"][0], (Json{{"id", id}, {"uid", "u1@example.test"}}));
    EXPECT_EQ(narrow["state"], server_->state());

    // 08:00 UTC to 09:00 UTC: a window that ends at its start misses it, one past it finds it.
    const std::pair<const char*, std::size_t> windows[] = {{"2024-03-01T08:00:00", 0},
                                                           {"2024-03-01T08:00:01", 1}};
    for (const auto& [before, hits] : windows) {
        auto q =
            call(*p, "CalendarEvent/query",
                 Json{{"filter",
                       {{"inCalendar", cal}, {"after", "2024-03-01T07:00:00"}, {"before", before}}},
                      {"calculateTotal", true}});
        EXPECT_EQ(q["total"], hits) << before;
    }

    const auto requests = server_->requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back()["method"], "CalendarEvent/query");
    // The arguments given to call() hold no account id; it is added on the way to the server.
    EXPECT_EQ(requests.back()["arguments"]["accountId"], "acc");
}

TEST_F(CalendarFixtureTest, WrongPasswordIsRefused) {
    server_->reset();
    // The returned provider is not needed here, only the outcome left in last_connect_.
    connected("wrong");
    ASSERT_FALSE(last_connect_);
    EXPECT_EQ(last_connect_.error(), cp::ProviderError::auth(cp::AuthKind::SignInRequired))
        << last_connect_.error().message();
}

TEST_F(CalendarFixtureTest, ScriptedAnswersAndChangesByAnotherClient) {
    server_->reset();
    const auto cal = server_->seed_calendar(Json{{"name", "Home"}});
    const auto id = server_->seed_event(
        Json{{"@type", "Event"}, {"uid", "u2"}, {"calendarIds", {{cal, true}}}, {"title", "a"}});
    auto p = connected();
    ASSERT_TRUE(last_connect_) << last_connect_.error().message();
    const auto before = server_->state();

    // A null in the patch removes the member, which is why "title" is gone from the stored event
    // afterwards.
    server_->change_event(id, Json{{"title", nullptr}, {"description", "b"}});
    EXPECT_NE(server_->state(), before);
    auto changes = call(*p, "CalendarEvent/changes", Json{{"sinceState", before}});
    EXPECT_EQ(changes["updated"], Json::array({id}));
    EXPECT_EQ(changes["newState"], server_->state());
    EXPECT_FALSE(server_->events()[id].contains("title"));

    // An override replaces single members of the server's real answer: one event exists, yet the
    // total reads 10001. An entry serves one request, so later calls are answered normally again.
    server_->script(Json{{"method", "CalendarEvent/query"}, {"override", {{"total", 10001}}}});
    auto q = call(*p, "CalendarEvent/query", Json{{"calculateTotal", true}});
    EXPECT_EQ(q["total"], 10001);

    // A lost answer still applies the write.
    server_->script(Json{{"method", "CalendarEvent/set"}, {"lose", "close"}});
    auto session = rt_.block_on(p->session());
    std::vector<std::string> caps(1, std::string(transport::kCalendarsCapability));
    // Goes around call(), which would record the expected failure as a test failure. caps is
    // passed as a copy because the next request uses it again.
    auto lost = rt_.block_on(
        transport::call_method(*session, "CalendarEvent/set", caps, Json{{"destroy", {id}}}));
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error(), cp::ProviderError::network("Mail server connection failed"))
        << lost.error().message();
    EXPECT_TRUE(server_->events().empty());
    std::size_t sets = 0;
    for (const auto& r : server_->requests())
        sets += r["method"] == "CalendarEvent/set" ? 1 : 0;
    EXPECT_EQ(sets, 1u);  // not sent again behind the caller's back

    // Both the edit and the destroy have moved the state past `before`, so ifInState no longer
    // matches and the write comes back as a conflict.
    auto stale = rt_.block_on(
        transport::call_method(*session, "CalendarEvent/set", caps,
                               Json{{"ifInState", before}, {"destroy", Json::array({"nope"})}}));
    ASSERT_FALSE(stale);
    EXPECT_EQ(stale.error(), cp::ProviderError::conflict());
}

}  // namespace
}  // namespace quillmere::jmap
