// What the real server (Cyrus) does with the calendar side: its session does not offer the
// standard calendars capability, so no calendar operation sends anything; an event made by our
// converter, sent through the server's own calendar capability, is refused.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>

#include "calendar_wire/calendar_wire.hpp"
#include "fixture_support.hpp"
#include "jmap_test_ids.hpp"
#include "provider/jmap_provider.hpp"
#include "quillmere/contracts/provider/calendar_provider.hpp"
#include "quillmere/jmap/jmap_provider.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "transport/client.hpp"

namespace quillmere::jmap {
namespace {

namespace cp = contracts::provider;
using contracts::identity::RemoteRef;
using cp::ProviderError;
using testing::account;

constexpr std::string_view kServerCalendars = "https://cyrusimap.org/ns/jmap/calendars";

// A one-hour event with a named time zone. Its UID is repeated as a literal where the event is
// imported, so the two must stay equal.
const char* const kEvent =
    "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Test//EN\r\nBEGIN:VEVENT\r\n"
    "UID:qm-cyrus-calendar@quillmere.test\r\nDTSTAMP:20260101T000000Z\r\n"
    "DTSTART;TZID=Europe/Berlin:20260302T090000\r\nDURATION:PT1H\r\nSUMMARY:Review\r\n"
    "END:VEVENT\r\nEND:VCALENDAR\r\n";

// Signs in to the server before each test and keeps what the provider needs alive. Without a
// running peer the tests are skipped.
class CyrusCalendarTest : public ::testing::Test {
  protected:
    // The skip returns from here and the test body does not run, so the tests may use provider_
    // without asking whether the peer was there.
    void SetUp() override {
        env_ = net::testing::read_peer_env("cyrus");
        if (!env_)
            GTEST_SKIP() << "cyrus peer is not running";
        // Has to be set before the sign-in below, since the server's certificate comes from the
        // peer's own CA. It is a member, not a local, so that the setting lasts through the test.
        trust_ = std::make_unique<net::testing::ScopedEnv>("SSL_CERT_FILE", env_->at("CA_FILE"));
        auto settings = std::make_shared<contracts::support::AccountSettings>();
        settings->kind = contracts::model::AccountKind::Tarvexo;
        settings->endpoints["jmap_session_url"] = env_->at("JMAP_SESSION_URL");
        provider_ = make_jmap_provider(account(1), settings);
        auto info =
            rt_.block_on(provider_->connect(contracts::support::Credentials::password(
                                                env_->at("ALICE_USER"), env_->at("ALICE_PASS")),
                                            *settings));
        ASSERT_TRUE(info) << info.error().message();
        // Signing in succeeds although calendars are not offered; the missing capability shows as
        // a flag, not as a failed connect.
        EXPECT_FALSE(info->capabilities.calendar);
    }

    // Members are destroyed in reverse order, so the provider goes while the runtime and the
    // certificate setting still exist. Keep provider_ last.
    std::optional<std::map<std::string, std::string>> env_;
    std::unique_ptr<net::testing::ScopedEnv> trust_;
    runtime::Runtime rt_;
    cp::ProviderHandle provider_;
};

TEST_F(CyrusCalendarTest, EveryCalendarOperationIsRefusedWithoutSending) {
    // The calendar interface is handed out even without the capability, so the refusal has to come
    // from each operation itself.
    auto* calendar = provider_->as_calendar();
    ASSERT_NE(calendar, nullptr);
    const RemoteRef cal{account(1), "Default", std::nullopt};
    const RemoteRef event{account(1), "some-event", std::nullopt};
    // Whole errors are compared, kind and text, so each operation must fail for the missing
    // capability and not for a bad argument or an unknown event.
    const auto refused = ProviderError::unsupported("JMAP method capability");
    // Read after the sign-in, so its traffic is already counted. Using the provider for anything
    // else before the final comparison would make that comparison fail.
    const auto before = provider_->transfer_counter();

    auto calendars = rt_.block_on(calendar->list_calendars());
    ASSERT_FALSE(calendars.has_value());
    EXPECT_EQ(calendars.error(), refused) << calendars.error().message();
    auto listing = rt_.block_on(calendar->list_events(cal, std::nullopt, cp::all_time()));
    ASSERT_FALSE(listing.has_value());
    EXPECT_EQ(listing.error(), refused) << listing.error().message();
    auto read = rt_.block_on(calendar->get_event(event));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), refused) << read.error().message();
    auto exported = rt_.block_on(calendar->export_event(event));
    ASSERT_FALSE(exported.has_value());
    EXPECT_EQ(exported.error(), refused);
    auto imported =
        rt_.block_on(calendar->import_event(cal, kEvent, "qm-cyrus-calendar@quillmere.test"));
    ASSERT_FALSE(imported.has_value());
    EXPECT_EQ(imported.error(), refused) << imported.error().message();
    auto saved = rt_.block_on(calendar->save_event(cal, kEvent, std::nullopt, false));
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), refused) << saved.error().message();
    // Unlike the references above, this one carries a revision, so the checked update cannot be
    // refused merely for lacking one.
    const RemoteRef recorded{account(1), "some-event", "ical-v2:" + std::string(64, '0')};
    auto updated = rt_.block_on(calendar->update_event_checked(cal, recorded, kEvent));
    ASSERT_FALSE(updated.has_value());
    EXPECT_EQ(updated.error(), refused) << updated.error().message();
    auto removed = rt_.block_on(calendar->delete_event(event, false));
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error(), refused) << removed.error().message();

    // Nothing reached the server: the provider received no byte for any of them.
    EXPECT_EQ(provider_->transfer_counter(), before);
}

TEST_F(CyrusCalendarTest, ConverterEventSentRawIsRefusedByTheServersDialect) {
    // session() is called on the concrete provider, because this test has to go below the calendar
    // interface, which would refuse before sending.
    auto* jmap = dynamic_cast<provider::JmapProvider*>(provider_.get());
    ASSERT_NE(jmap, nullptr);
    auto session = rt_.block_on(jmap->session());
    ASSERT_TRUE(session) << session.error().message();
    // Makes sure the capability used for the calls is there; otherwise a refusal below would say
    // nothing about the event itself.
    ASSERT_TRUE(transport::has_capability(**session, kServerCalendars));

    auto event = calendar_wire::icalendar_to_jscalendar(kEvent);
    ASSERT_TRUE(event) << event.error().message();
    // One variant of the event and a property that the server must name when it refuses it. Each
    // row mends what the row before was refused for, so the order tells how the complaints follow
    // one another.
    struct Case {
        const char* name;
        bool server_membership;  // the server's own "calendarId" instead of "calendarIds"
        bool without_record;     // without the converter's "iCalendar" record
        const char* refused_property;
    };
    // The server names one layer of its complaints at a time.
    const Case cases[] = {
        {"standard event", false, false, "calendarIds"},
        {"with the server's calendar member", true, false, "iCalendar"},
        {"with the server's calendar member, no record", true, true, "@type"},
    };
    for (const auto& c : cases) {
        // A fresh copy for each row, so that erasing the record or adding a member does not carry
        // over to the next.
        transport::Json sent = *event;
        if (c.without_record)
            sent.erase("iCalendar");
        if (c.server_membership)
            sent["calendarId"] = "Default";
        else
            sent["calendarIds"] = transport::Json::object({{"Default", true}});
        transport::Json arguments = transport::Json::object();
        // The key is the creation id chosen by the client; the server files its answer for this
        // event under the same key in notCreated.
        arguments["create"] = transport::Json::object({{"quillmere", sent}});
        std::vector<std::string> using_list(1, std::string(kServerCalendars));
        auto answer = rt_.block_on(transport::call_method(*session, "CalendarEvent/set",
                                                          std::move(using_list), arguments));
        // The method call as such succeeds; the refusal is reported for the single object inside
        // the answer.
        ASSERT_TRUE(answer) << c.name << ": " << answer.error().message();
        ASSERT_TRUE((*answer)["notCreated"].is_object()) << c.name << ": " << answer->dump();
        const auto& error = (*answer)["notCreated"]["quillmere"];
        EXPECT_EQ(error["type"], "invalidProperties") << c.name << ": " << answer->dump();
        // The server may list further properties, so one match is enough. With no list the flag
        // stays false and the test fails.
        bool named = false;
        for (const auto& p : error["properties"])
            named = named || p == c.refused_property;
        EXPECT_TRUE(named) << c.name << ": " << answer->dump();
        // An absent, null or empty `created` is fine; an object with an entry would mean the event
        // was stored after all.
        EXPECT_FALSE((*answer)["created"].is_object() && !(*answer)["created"].empty())
            << c.name << ": " << answer->dump();
    }
}

}  // namespace
}  // namespace quillmere::jmap
