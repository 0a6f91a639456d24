/*
 * Drives an EWS provider against a scripted local server and then checks a few pure helpers of the
 * calendar, contacts and mail code. Each provider test connects, then reads the outcome back
 * through server_host, transfer_counter and read_state, which have to agree on whether a session
 * is open. A later connect on the same provider replaces what an earlier one left, whether it
 * succeeds or fails, so the tests change the server's script between two connects. The last
 * provider test runs two connects at once to fix which of them decides the final state.
 */
#include "quillmere/ews/provider.hpp"

#include <thread>

#include "provider_fixture.hpp"
#include "quillmere/ews/calendar.hpp"
#include "quillmere/ews/contacts.hpp"
#include "quillmere/ews/mail.hpp"

namespace quillmere::ews::provider {
namespace {

using contracts::provider::AuthKind;
using contracts::support::Credentials;
using testing::account_seven;
using testing::EwsFixtureServer;
using testing::ProviderFixture;

class EwsProviderTest : public ProviderFixture {};

TEST_F(EwsProviderTest, ConnectResolvesTheTenFoldersInOrder) {
    EwsProvider p(account_seven());
    EXPECT_EQ(p.kind(), contracts::model::AccountKind::ExchangeEws);
    // Nothing of a session before the first connect; the capabilities need none.
    EXPECT_EQ(p.transfer_counter(), std::nullopt);
    EXPECT_EQ(run(p.server_host()), std::nullopt);
    EXPECT_EQ(run(p.capabilities()), ews_capabilities());
    // Without a connect the state is an error, not an empty session, and the error is the one that
    // asks for a sign-in.
    EXPECT_EQ(run(read_state(p)), std::unexpected(ProviderError::auth(AuthKind::SignInRequired)));

    auto info = run(p.connect(password(), settings()));
    ASSERT_TRUE(info.has_value()) << info.error().message();
    EXPECT_EQ(info->capabilities, ews_capabilities());
    const contracts::model::Identity identity{"Ann Example", "ann@example.test", std::nullopt,
                                              std::nullopt,  std::nullopt,       true};
    EXPECT_EQ(info->identities, std::vector<contracts::model::Identity>{identity});
    const auto caps = info->capabilities;
    EXPECT_TRUE(caps.mail && caps.mail_import && caps.server_search && caps.arbitrary_keywords &&
                caps.folder_hierarchy && caps.move_within_account && caps.drafts_on_server &&
                caps.sent_on_server && caps.vacation_response && caps.calendar && caps.freebusy &&
                caps.scheduling && caps.tasks && caps.contacts && caps.directory_search);
    // Joined with "or", so one capability switched on by mistake fails the check, though the
    // message will not say which.
    EXPECT_FALSE(caps.mail_push || caps.server_threads || caps.multi_folder_message ||
                 caps.server_rules || caps.shared_mailboxes || caps.calendar_ical_native ||
                 caps.oauth || caps.keyword_limit || caps.max_message_size);

    const auto logged = requests();
    // An assertion that stops the test, because the loop below uses the log's index to look up the
    // folder table as well.
    ASSERT_EQ(logged.size(), 10u);
    std::uint64_t answered = 0;
    for (std::size_t i = 0; i < logged.size(); ++i) {
        EXPECT_EQ(logged[i].operation, "GetFolder");
        const std::string name(kDistinguishedFolders[i]);
        // Request i has to carry folder i, which ties the order on the wire to the order of
        // kDistinguishedFolders. Changing the table's order changes the requests and the scripted
        // answers they need.
        EXPECT_NE(body(logged[i].index).find("<t:DistinguishedFolderId Id=\"" + name + "\">"),
                  std::string::npos)
            << name;
        answered += static_cast<std::uint64_t>(logged[i].bytes);
    }
    expect_request(0, "get-folder-msgfolderroot.xml");
    // The session's counter holds the bytes of the ten answers.
    EXPECT_EQ(p.transfer_counter(), answered);
    EXPECT_EQ(run(p.server_host()), "127.0.0.1");

    auto session = run(read_state(p));
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ((*session)->mailbox, "ann@example.test");
    EXPECT_EQ((*session)->colour, "#3366cc");
    ASSERT_EQ((*session)->folders.size(), 10u);
    EXPECT_EQ((*session)->folders.at("inbox"), "folder-inbox");
    EXPECT_EQ((*session)->folders.at("tasks"), "folder-tasks");

    // A connect holding the state lock hides the counter without waiting.
    {
        // The guard stands in for a connect at work on the state. transfer_counter is called
        // directly, without run, so it cannot wait for the lock and reports no value. Once the
        // guard's scope ends the old count is readable again, which shows that nothing was lost.
        auto guard = run(await_state_write(p));
        EXPECT_EQ(p.transfer_counter(), std::nullopt);
    }
    EXPECT_EQ(p.transfer_counter(), answered);
}

TEST_F(EwsProviderTest, FailedConnectsLeaveTheProviderNotOpen) {
    // One way for a connect to fail. The edit changes a copy of good settings, and the answers are
    // what the server is scripted to give. The answer list is empty where the credentials or the
    // settings alone cause the error.
    struct Case {
        std::string name;
        Credentials credentials;
        std::function<void(contracts::support::AccountSettings&)> edit;
        std::vector<std::string> answers;
        ProviderError error;
    };
    // Serves twice: as the result of the connects with unusable credentials, and as what
    // read_state reports after every case. A protocol or not-found error goes to the caller of
    // connect but is not what the state repeats afterwards.
    const auto sign_in = ProviderError::auth(AuthKind::SignInRequired);
    const auto no_id = ProviderError::protocol("Exchange did not return a mailbox folder ID");
    auto keep = [](contracts::support::AccountSettings&) {};
    std::vector<Case> cases;
    cases.push_back({"bearer", Credentials::bearer("token"), keep, {}, sign_in});
    cases.push_back({"none", Credentials::none(), keep, {}, sign_in});
    cases.push_back({"other kind",
                     password(),
                     [](auto& s) { s.kind = contracts::model::AccountKind::Imap; },
                     {},
                     ProviderError::protocol("Expected an Exchange EWS account")});
    // A host name alone does not replace the URL: with ews_url erased and ews_host set, the
    // connect still fails for the missing URL.
    cases.push_back({"host only",
                     password(),
                     [](auto& s) {
                         s.endpoints.erase("ews_url");
                         s.endpoints["ews_host"] = "127.0.0.1";
                     },
                     {},
                     ProviderError::protocol("EWS server URL is missing")});
    // Two ids, no id and an empty id are all treated as no usable folder id, so one error covers
    // the three shapes.
    cases.push_back({"two ids", password(), keep, {"get-folder-two-ids.xml"}, no_id});
    cases.push_back({"no id", password(), keep, {"get-folder-no-id.xml"}, no_id});
    cases.push_back({"empty id", password(), keep, {"get-folder-empty-id.xml"}, no_id});
    cases.push_back({"missing folder",
                     password(),
                     keep,
                     {"get-folder-not-found.xml"},
                     ProviderError::not_found()});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EwsProvider p(account_seven());
        ASSERT_TRUE(run(p.connect(password(), settings())).has_value());
        // Scripted only after the first connect has succeeded. Set earlier, the bad answers would
        // be used up by that connect and the case would never start from an open session.
        script(c.answers);
        auto s = settings();
        c.edit(s);
        EXPECT_EQ(run(p.connect(c.credentials, s)), std::unexpected(c.error));
        // Not open any more, although the earlier connect had succeeded.
        EXPECT_EQ(run(p.server_host()), std::nullopt);
        EXPECT_EQ(p.transfer_counter(), std::nullopt);
        EXPECT_EQ(run(read_state(p)), std::unexpected(sign_in));
        EXPECT_EQ(run(p.capabilities()), ews_capabilities());
    }
}

TEST_F(EwsProviderTest, AnOutageWhileReconnectingIsNotARequestToSignInAgain) {
    EwsProvider p(account_seven());
    ASSERT_TRUE(run(p.connect(password(), settings())).has_value());
    // Every attempt of the first GetFolder loses its connection.
    reset(R"({"auth": "basic", "script": [{"close": true}, {"close": true}, {"close": true}]})");
    auto lost = run(p.connect(password(), settings()));
    ASSERT_FALSE(lost.has_value());
    ASSERT_EQ(lost.error().kind(), ProviderError::Kind::Network);
    // Here the state repeats the network error itself, unlike the failures in the test above. A
    // reader of the state can then tell an outage from credentials that need attention.
    EXPECT_EQ(run(read_state(p)), std::unexpected(lost.error()));
    EXPECT_EQ(run(p.server_host()), std::nullopt);

    // A refused sign-in is one.
    auto wrong = Credentials::password(EwsFixtureServer::kUser, "not-the-password");
    // The refusal replaces the network error kept from the previous attempt, so the state
    // describes the latest connect and not the first failure.
    auto refused = run(p.connect(wrong, settings()));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ProviderError::Kind::Auth);
    EXPECT_EQ(run(read_state(p)), std::unexpected(ProviderError::auth(AuthKind::SignInRequired)));

    // Neither failure is final: the same provider opens again once the server answers normally and
    // the password is right.
    reset();
    ASSERT_TRUE(run(p.connect(password(), settings())).has_value());
    EXPECT_TRUE(run(read_state(p)).has_value());
}

TEST_F(EwsProviderTest, OfTwoConcurrentConnectsTheLaterPublishWins) {
    EwsProvider p(account_seven());
    // The first request to arrive is held back until the other connect is done, so the connect
    // that sent it publishes last.
    reset(R"({"auth": "basic", "script": [{"hold": "first"}]})");
    auto slow = settings();
    slow.email = "slow@example.test";
    auto fast = settings();
    fast.email = "fast@example.test";
    // Written by the second thread and read here only after join, which is what makes the
    // unguarded access correct.
    std::optional<ProviderResult<contracts::provider::ConnectionInfo>> first;
    std::thread late([&] { first = runtime_.block_on(p.connect(password(), slow)); });
    // Wait until the held request is in, then connect again.
    for (int i = 0; i < 500 && requests().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_FALSE(requests().empty());
    // Proves that the held request is the slow one. Otherwise the order checked below would rest
    // on chance.
    EXPECT_NE(body(requests().front().index).find("slow@example.test"), std::string::npos);
    ASSERT_TRUE(run(p.connect(password(), fast)).has_value());
    EXPECT_EQ((*run(read_state(p)))->mailbox, "fast@example.test");
    // Releases the slow connect only now, when the fast session is already published and has been
    // read back.
    server_->control(runtime_, "/_control/release?name=first", "go");
    late.join();
    ASSERT_TRUE(first && first->has_value());
    auto session = run(read_state(p));
    ASSERT_TRUE(session.has_value());
    // The slow connect started first but finished last, and its mailbox stays. What counts is the
    // order of publishing, not the order of starting.
    EXPECT_EQ((*session)->mailbox, "slow@example.test");
}

TEST(EwsHelpers, AttendeesFieldOrderAndEmptyIdText) {
    using contracts::model::Attendee;
    using contracts::model::AttendeeRole;
    const std::vector<Attendee> attendees = {
        {{"Bob & Co", "bob@example.test"}, AttendeeRole::Required, {}, false},
        {{std::nullopt, "opt@example.test"}, AttendeeRole::Optional, {}, false},
        {{std::nullopt, "chair@example.test"}, AttendeeRole::Chair, {}, false},
    };
    // False selects the attendees who are not optional, so the chair is written beside the
    // required one. A missing name leaves out the Name element altogether, and the ampersand in a
    // name is escaped.
    EXPECT_EQ(calendar::attendees_xml(false, attendees),
              "<t:Attendee><t:Mailbox><t:Name>Bob &amp; Co</t:Name><t:EmailAddress>"
              "bob@example.test</t:EmailAddress></t:Mailbox></t:Attendee><t:Attendee>"
              "<t:Mailbox><t:EmailAddress>chair@example.test</t:EmailAddress></t:Mailbox>"
              "</t:Attendee>");
    EXPECT_EQ(calendar::attendees_xml(true, attendees),
              "<t:Attendee><t:Mailbox><t:EmailAddress>opt@example.test</t:EmailAddress>"
              "</t:Mailbox></t:Attendee>");
    // No matching attendee gives an empty string, with no wrapping element around it.
    EXPECT_EQ(calendar::attendees_xml(true, {attendees[0]}), "");

    // Lower ranks come first. A URI outside the list gets 7, behind all the listed ones, and the
    // comparison is case-sensitive: contacts:displayname differs from the entry ranked 1 only in
    // case and still gets 7.
    const std::pair<std::string, int> ranks[] = {
        {"item:Body", 0},
        {"contacts:DisplayName", 1},
        {"contacts:GivenName", 2},
        {"contacts:CompanyName", 3},
        {"contacts:EmailAddresses", 4},
        {"contacts:PhysicalAddresses", 5},
        {"contacts:PhoneNumbers", 6},
        {"contacts:displayname", 7},
        {"item:Subject", 7},
    };
    for (const auto& [uri, rank] : ranks)
        EXPECT_EQ(contacts::contact_field_order(uri), rank) << uri;
    EXPECT_EQ(mail::empty_item_id_error(),
              ProviderError::protocol("EWS returned an empty item id"));
}

}  // namespace
}  // namespace quillmere::ews::provider
