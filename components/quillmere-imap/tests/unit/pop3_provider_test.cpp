/*
 * Runs a Pop3Provider over loopback against scripted maildrop servers and checks both what it
 * answers and which commands reached the server. The fixture owns one runtime and one provider,
 * and its run() blocks until a task is done, so a test reads as a plain sequence: start a server,
 * connect, call, compare. Most proofs that something was not sent rest on the server's command and
 * connection counts, taken before and after a call. with_maildrop changes the messages or the
 * server's behaviour between calls. A successful connect leaves its own trial session in those
 * counts, so tests that measure later traffic take their baseline after it.
 */
#include "quillmere/imap/pop3_provider.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <map>
#include <thread>

#include "pop3_maildrop_server.hpp"
#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/imap/pop3_checkpoint.hpp"
#include "quillmere/imap/pop3_inventory.hpp"
#include "quillmere/runtime/runtime.hpp"

namespace quillmere::imap::pop3_provider_tests {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using contracts::identity::LocalId;
using contracts::identity::RemoteRef;
using contracts::model::AccountKind;
using contracts::provider::AuthKind;
using contracts::support::AccountSettings;
using contracts::support::Credentials;

// The fixture's provider is built for this account. References made with the second id stand for
// another account's mail, which the provider must answer with not_found.
const LocalId kAccount = LocalId::from_row_id(7).value();
const LocalId kOther = LocalId::from_row_id(8).value();

// Meant for literals known to parse: the result is unwrapped without a check.
contracts::model::Timestamp at(std::string_view rfc3339) {
    return contracts::json::parse_rfc3339(rfc3339).value();
}

// extra_headers goes in front of Message-ID as it is, so each line in it must bring its own CRLF.
// The size matters to the limit tests: message(1) is 23 bytes of Message-ID line, 13 of Subject
// line, 2 for the blank line and 8 of body, 46 in all.
std::string message(int i, std::string extra_headers = {}) {
    return extra_headers + "Message-ID: <m" + std::to_string(i) + "@test>\r\nSubject: n" +
           std::to_string(i) + "\r\n\r\nbody " + std::to_string(i) + "\r\n";
}

// Unique ids are padded to five digits so that text order equals number order: u00002 sorts before
// u00010, where u2 would sort after u10. The paging tests need this when they check that the ids
// come back sorted.
std::vector<DropMessage> numbered(int count) {
    std::vector<DropMessage> out;
    for (int i = 0; i < count; ++i) {
        char uid[16];
        std::snprintf(uid, sizeof uid, "u%05d", i);
        out.push_back({uid, message(i)});
    }
    return out;
}

// Short limits keep the failure tests quick. The quit limit is also measured from outside by the
// silent QUIT test, and the listing time test raises some of the others because its server is slow
// on purpose.
Pop3Options fast_options() {
    Pop3Options o;
    o.timeouts.transport.connect = 2s;
    o.timeouts.command = 500ms;
    o.timeouts.multiline = 2s;
    o.timeouts.quit = 200ms;
    o.timeouts.sign_in = 2s;
    o.timeouts.validation_attempt = 1s;
    return o;
}

// Settings that connect accepts: plain POP3 on the test server, which needs the allow_unencrypted
// entry, and an SMTP address where nothing is expected to listen. Connect succeeds with it all the
// same, so the outgoing server must be named there but is not contacted.
AccountSettings account(std::uint16_t port) {
    AccountSettings s;
    s.kind = AccountKind::Pop3;
    s.email = "alice@example.test";
    s.display_name = "Alice";
    s.endpoints = {{"pop3_url", "pop3://127.0.0.1:" + std::to_string(port)},
                   {"smtp_url", "smtps://127.0.0.1:1"},
                   {"allow_unencrypted", "true"}};
    return s;
}

RemoteRef inbox(LocalId id = kAccount) {
    return {id, "INBOX", std::nullopt};
}
// A message reference is just the account and the unique id. The id may be empty, which tests use
// as a reference that can match no message.
RemoteRef ref(std::string uid, LocalId id = kAccount) {
    return {id, std::move(uid), std::nullopt};
}

// GoogleTest builds a new fixture for each test, so no stored sign-in or kept session passes from
// one to the next. The provider is declared after the runtime and is therefore destroyed before
// it. Servers are locals of the test body and are gone before both.
class Pop3ProviderTest : public ::testing::Test {
  protected:
    // Drives the runtime until the task has finished and hands back its result. Calls made through
    // it never overlap; a test that wants overlap has to combine tasks into one first.
    template <class T>
    T run(runtime::Task<T> task) {
        return runtime_.block_on(std::move(task));
    }
    // Signs in with the name and password the server expects by default. A fatal assertion leaves
    // only this helper, not the test that called it, so the test goes on after a failed connect
    // and may report further failures.
    void connect(Pop3MaildropServer& server) {
        auto info = run(
            provider_.connect(Credentials::password("alice", "secret"), account(server.port())));
        ASSERT_TRUE(info.has_value()) << info.error().message();
    }
    std::vector<std::string> uids_of(const contracts::provider::MigrationPage& page) {
        std::vector<std::string> out;
        for (const auto& r : page.items) {
            out.push_back(r.remote_id);
        }
        return out;
    }
    runtime::Runtime runtime_;
    Pop3Provider provider_{kAccount, fast_options()};
};

// Before connect the provider must still describe itself and its single folder, while calls that
// need the maildrop answer SignInRequired.
TEST_F(Pop3ProviderTest, AnswersWithoutAServerBeforeConnect) {
    // Started only to be counted: the provider is never told its port, and the test ends by
    // checking that nobody connected.
    Pop3MaildropServer server(numbered(1));
    EXPECT_EQ(provider_.kind(), AccountKind::Pop3);
    EXPECT_EQ(provider_.as_mail(), static_cast<contracts::provider::MailProvider*>(&provider_));
    EXPECT_EQ(provider_.as_calendar(), nullptr);
    EXPECT_EQ(provider_.as_contacts(), nullptr);
    EXPECT_EQ(provider_.as_tasks(), nullptr);
    EXPECT_EQ(provider_.as_extras(), nullptr);
    EXPECT_FALSE(provider_.supports_snapshot_reconciliation());
    const auto caps = run(provider_.capabilities());
    EXPECT_TRUE(caps.mail);
    EXPECT_FALSE(caps.mail_import);
    // 100 MiB, that is 100 * 1024 * 1024 bytes. The retrieval tests use the same number as the
    // provider's own upper bound.
    EXPECT_EQ(caps.max_message_size, 104'857'600u);
    // Comparing the whole set also catches a capability switched on that the lines above do not
    // name.
    EXPECT_EQ(caps,
              (contracts::provider::CapabilitySet{.mail = true, .max_message_size = 104'857'600u}));

    auto folders = run(provider_.list_folders()).value();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0].remote, inbox());
    EXPECT_EQ(folders[0].name, "Inbox");
    EXPECT_EQ(folders[0].role, contracts::model::FolderRole::Inbox);
    EXPECT_TRUE(folders[0].is_subscribed);

    const ProviderError sign_in = ProviderError::auth(AuthKind::SignInRequired);
    EXPECT_EQ(run(provider_.fetch_raw(ref("u00000"))).error(), sign_in);
    EXPECT_EQ(run(provider_.migration_inventory(inbox(), std::nullopt)).error(), sign_in);
    EXPECT_EQ(run(provider_.send({}, {}, true)).error(), sign_in);
    // Having no identity yet is a successful answer holding nothing, not a sign-in error like the
    // calls above.
    EXPECT_EQ(run(provider_.mailbox_identity()).value(), std::nullopt);
    EXPECT_EQ(server.connections(), 0);
    // The failed calls in between must not have changed what the provider reports.
    EXPECT_EQ(run(provider_.capabilities()), caps);
}

// The provider is never connected here, so getting these texts instead of SignInRequired shows
// that each refusal is decided before any sign-in is looked for.
TEST_F(Pop3ProviderTest, RefusedAndLocalOnlyOperations) {
    const auto unsupported = [](std::string_view text) { return ProviderError::unsupported(text); };
    EXPECT_EQ(run(provider_.create_folder(std::nullopt, "x")).error(),
              unsupported("POP3 server folders"));
    EXPECT_EQ(run(provider_.rename_folder(inbox(), "x")).error(),
              unsupported("POP3 server folders"));
    EXPECT_EQ(run(provider_.delete_folder(inbox())).error(), unsupported("POP3 server folders"));
    EXPECT_EQ(run(provider_.fetch_partial(ref("a"), "1")).error(),
              unsupported("POP3 partial message retrieval"));
    EXPECT_EQ(run(provider_.watch({})).error(), unsupported("POP3 push"));
    EXPECT_EQ(run(provider_.set_keywords({ref("a")}, {})).error(),
              unsupported("POP3 server keywords"));
    EXPECT_EQ(run(provider_.move_messages({ref("a")}, inbox())).error(),
              unsupported("POP3 server moves"));
    EXPECT_EQ(run(provider_.move_messages_from({ref("a")}, inbox(), inbox())).error(),
              unsupported("POP3 server moves"));
    EXPECT_EQ(run(provider_.copy_messages({ref("a")}, inbox())).error(),
              unsupported("POP3 server copies"));
    EXPECT_EQ(run(provider_.delete_messages({ref("a")})).error(),
              unsupported("POP3 source deletion"));
    EXPECT_EQ(run(provider_.discard_drafts({ref("a")})).error(),
              unsupported("POP3 source deletion"));
    EXPECT_EQ(run(provider_.delete_messages_permanently(ref("a"))).error(),
              unsupported("POP3 source deletion"));
    EXPECT_EQ(run(provider_.save_draft(inbox(), {}, std::nullopt)).error(),
              unsupported("POP3 server drafts"));
    EXPECT_EQ(run(provider_.search({inbox(), "x"})).error(), unsupported("POP3 server search"));
    EXPECT_EQ(run(provider_.import_message(inbox(), {})).error(),
              unsupported("POP3 source-only account import"));
    EXPECT_EQ(run(provider_.prepare_folder_rename(inbox(), "x")).error(),
              unsupported("Prepared folder rename"));
    EXPECT_EQ(run(provider_.recent_inbox_preview({})).error(), unsupported("Recent Inbox preview"));
    // Unlike the rename above, preparing a deletion succeeds and gives back the folder it was
    // handed, although delete_folder itself is refused.
    EXPECT_EQ(run(provider_.prepare_folder_deletion(inbox())).value(), inbox());

    // Flags have no place on a POP3 server, so the call succeeds without one and checks only the
    // references. An empty list passes.
    EXPECT_TRUE(run(provider_.set_flags({}, {})).has_value());
    EXPECT_TRUE(run(provider_.set_flags({ref("a"), ref("b")}, {})).has_value());
    // One reference to another account fails the whole call, even beside a valid one.
    EXPECT_EQ(run(provider_.set_flags({ref("a"), ref("b", kOther)}, {})).error(),
              ProviderError::not_found());
    EXPECT_EQ(run(provider_.set_flags({ref("")}, {})).error(), ProviderError::not_found());
}

// Each case spoils one thing in settings that would otherwise connect, and the refusal must come
// from reading the settings alone.
TEST_F(Pop3ProviderTest, ConnectRefusesBadSettingsBeforeAnyConnection) {
    Pop3MaildropServer server(numbered(1));
    struct Case {
        std::string name;
        // Applied to a new copy from account() for each case, so edits do not add up.
        std::function<void(AccountSettings&)> edit;
        ProviderError error;
    };
    const std::vector<Case> cases = {
        {"not a POP3 account", [](auto& s) { s.kind = AccountKind::Imap; },
         ProviderError::protocol("POP3 provider requires a POP3 account")},
        {"no pop3_url", [](auto& s) { s.endpoints.erase("pop3_url"); },
         ProviderError::protocol("Missing POP3 server")},
        {"no smtp_url", [](auto& s) { s.endpoints.erase("smtp_url"); },
         ProviderError::protocol("Missing SMTP server")},
        {"plain without opt-in", [](auto& s) { s.endpoints.erase("allow_unencrypted"); },
         ProviderError::unencrypted_connection("mail")},
        {"opt-in must be exactly true", [](auto& s) { s.endpoints["allow_unencrypted"] = "True"; },
         ProviderError::unencrypted_connection("mail")},
        {"plain SMTP beside TLS POP3",
         [](auto& s) {
             // The POP3 side is encrypted here, so the refusal can only come from the plain SMTP
             // address: both servers are held to the rule.
             s.endpoints["pop3_url"] = "pop3s://127.0.0.1:1";
             s.endpoints["smtp_url"] = "smtp://127.0.0.1:1";
             // As with "True" above, "1" does not count as the opt-in; only the exact text "true"
             // does.
             s.endpoints["allow_unencrypted"] = "1";
         },
         ProviderError::unencrypted_connection("mail")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto settings = account(server.port());
        c.edit(settings);
        auto info = run(provider_.connect(Credentials::password("alice", "secret"), settings));
        ASSERT_FALSE(info.has_value());
        EXPECT_EQ(info.error(), c.error);
    }
    // Checked once after the loop, so it covers the cases together.
    EXPECT_EQ(server.connections(), 0);
}

TEST_F(Pop3ProviderTest, ConnectTrialSessionAndStoredSettings) {
    // Stored against unique id order, so that "a" is message number 2. A probe that simply took
    // the first message would send TOP 1 0 and fail the command check below.
    Pop3MaildropServer server({{"b", message(2)}, {"a", message(1)}});
    auto info =
        run(provider_.connect(Credentials::password("alice", "secret"), account(server.port())));
    ASSERT_TRUE(info.has_value()) << info.error().message();
    ASSERT_EQ(info->identities.size(), 1u);
    // The default sender is made from the account settings, not from anything the server said.
    EXPECT_EQ(info->identities[0],
              (contracts::model::Identity{
                  .name = "Alice", .email = "alice@example.test", .is_default = true}));
    // The probe reads the header of the first unique id ("a", message 2); nothing else is sent.
    EXPECT_EQ(server.commands(), (std::vector<std::string>{"USER alice", "PASS secret", "UIDL",
                                                           "LIST", "TOP 2 0", "QUIT"}));
    // The identity joins host, port and sign-in name. Later checks use it to tell which settings
    // are stored, since each test server has its own port.
    EXPECT_EQ(run(provider_.mailbox_identity()).value(),
              "pop3:127.0.0.1:" + std::to_string(server.port()) + ":alice");

    // A wrong password later keeps the settings that worked.
    auto wrong =
        run(provider_.connect(Credentials::password("alice", "wrong"), account(server.port())));
    // The last word is the server's own answer, not the password that was sent: the same text
    // comes back in the next test, where "secret" is refused.
    EXPECT_EQ(wrong.error(),
              ProviderError::auth(AuthKind::SignInRequired,
                                  "Sign in required. The POP3 server answered: wrong"));
    // Works only if the provider still signs in with the earlier password after the failed
    // connect.
    EXPECT_TRUE(run(provider_.fetch_raw(ref("a"))).has_value());

    // A server without TOP cannot be used, and the stored settings stay.
    Pop3MaildropServer no_top(numbered(1), {.refuse_top = true});
    auto refused =
        run(provider_.connect(Credentials::password("alice", "secret"), account(no_top.port())));
    EXPECT_EQ(refused.error(), ProviderError::unsupported("POP3 header-only TOP retrieval"));
    EXPECT_EQ(run(provider_.mailbox_identity()).value(),
              "pop3:127.0.0.1:" + std::to_string(server.port()) + ":alice");

    // With no message there is nothing to probe, so TOP is not sent and a server that would refuse
    // it is still accepted. The command list below shows the trial session going from LIST
    // straight to QUIT.
    Pop3MaildropServer empty({}, {.refuse_top = true});
    connect(empty);
    EXPECT_EQ(empty.commands(),
              (std::vector<std::string>{"USER alice", "PASS secret", "UIDL", "LIST", "QUIT"}));
}

// A password changed on the server during a run is offered once: the calls after the refusal
// answer it without a connection, until a connect stores a sign-in that works. A server that
// only asked to wait is asked again by the next call.
TEST_F(Pop3ProviderTest, ARefusedPasswordIsSentOnce) {
    Pop3MaildropServer server({{"a", message(1)}});
    connect(server);
    // Both answers carry a response code that speaks of a passing state rather than a wrong
    // password, so they must become a wait of 30 seconds and leave the stored password in use.
    for (const char* temporary :
         {"-ERR [SYS/TEMP] Temporary authentication failure.", "-ERR [IN-USE] Mailbox locked"}) {
        SCOPED_TRACE(temporary);
        run(provider_.end_sessions());  // so that the next call signs in
        // One queued refusal answers one PASS. The next fetch signs in normally straight away, so
        // the provider reports the wait but does not enforce it itself.
        server.with_maildrop(
            [&](auto&, auto& knobs) { knobs.pass_refusals.emplace_back(temporary); });
        EXPECT_EQ(run(provider_.fetch_raw(ref("a"))).error(),
                  ProviderError::throttled(std::chrono::seconds(30)));
        EXPECT_TRUE(run(provider_.fetch_raw(ref("a"))).has_value());
    }
    // A kept session would go on working after the password change, since the password is sent
    // only at sign-in. Ending it forces the next call to sign in.
    run(provider_.end_sessions());
    server.with_maildrop([](auto&, auto& knobs) { knobs.pass = "changed"; });
    const auto before = server.commands().size();
    // Three calls must give the same error while the server sees one USER and PASS pair between
    // them: the second and third are answered from the remembered refusal.
    for (int call = 0; call < 3; ++call)
        EXPECT_EQ(run(provider_.fetch_raw(ref("a"))).error(),
                  ProviderError::auth(AuthKind::SignInRequired,
                                      "Sign in required. The POP3 server answered: wrong"))
            << call;
    const auto all = server.commands();
    EXPECT_EQ(
        std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
        (std::vector<std::string>{"USER alice", "PASS secret"}));

    // The way out of the remembered refusal: a connect with a working password replaces it, and
    // the fetch after it reaches the server again.
    auto again =
        run(provider_.connect(Credentials::password("alice", "changed"), account(server.port())));
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_TRUE(run(provider_.fetch_raw(ref("a"))).has_value());
}

TEST_F(Pop3ProviderTest, ValidationStopsWhereTryingFurtherWouldLeakOrMislead) {
    // The scripted server speaks plain POP3 without STLS; SMTP on port 1 never answers.
    Pop3MaildropServer server(numbered(1));
    // Host and port without a scheme, to serve both kinds of entry. A pop3_url fixes how to
    // connect; a pop3_host leaves it to the validation to try encrypted ways, which is why those
    // cases show STLS.
    const std::string at_port = "127.0.0.1:" + std::to_string(server.port());
    struct Case {
        std::string name;
        std::map<std::string, std::string> endpoints;
        std::string password;
        ProviderError error;
        // Compared exactly, so an extra attempt shows up even when the final error is the expected
        // one. The failed implicit TLS attempt adds no entry of its own.
        std::vector<std::string> commands;  // what reached the POP3 server
        // Defaults to empty, so only the case about waiting has to name it.
        std::deque<std::string> pass_refusals = {};
    };
    const std::vector<Case> cases = {
        {"wrong password ends the validation at once",
         {{"pop3_url", "pop3://" + at_port},
          {"smtp_url", "smtps://127.0.0.1:1"},
          {"allow_unencrypted", "true"}},
         "wrong",
         ProviderError::auth(AuthKind::SignInRequired,
                             "Sign in required. The POP3 server answered: wrong"),
         {"USER alice", "PASS wrong"}},
        {"a server that asks to wait ends the validation at once",
         {{"pop3_url", "pop3://" + at_port},
          {"smtp_url", "smtps://127.0.0.1:1"},
          {"allow_unencrypted", "true"}},
         "secret",
         ProviderError::throttled(std::chrono::seconds(30)),
         {"USER alice", "PASS secret"},
         {"-ERR [SYS/TEMP] Temporary authentication failure."}},
        // Implicit TLS fails on the plain port, then STLS is refused: the password must not go
        // out in the clear on the same server after that.
        {"no plain retry after a refused STLS",
         {{"pop3_host", at_port}, {"smtp_host", "127.0.0.1:1"}, {"allow_unencrypted", "true"}},
         "secret",
         ProviderError::protocol(
             "Incoming mail server: POP3 server does not support the requested operation"),
         {"STLS"}},
        {"plain server without the opt-in",
         {{"pop3_host", at_port}, {"smtp_host", "127.0.0.1:1"}},
         "secret",
         ProviderError::unencrypted_connection("incoming mail"),
         {"STLS"}},
        {"a server that is down is no encryption question",
         {{"pop3_host", "127.0.0.1:1"}, {"smtp_host", "127.0.0.1:1"}},
         "secret",
         ProviderError::network("Incoming mail server: " +
                                std::string(connection::kServerUnreachable)),
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = server.commands().size();
        // Assigned rather than appended, so a refusal left over from one case cannot answer the
        // PASS of the next.
        server.with_maildrop([&](auto&, auto& knobs) { knobs.pass_refusals = c.pass_refusals; });
        auto settings = account(server.port());
        settings.endpoints = c.endpoints;
        // A new provider per case: a password refused in the first one would otherwise be
        // remembered in those that follow.
        Pop3Provider provider(kAccount, fast_options());
        auto validated =
            run(provider.validate_settings(Credentials::password("alice", c.password), settings));
        ASSERT_FALSE(validated.has_value());
        EXPECT_EQ(validated.error(), c.error);
        const auto all = server.commands();
        // The server and its log are shared by the cases, so only what was added since the count
        // before this case is compared.
        EXPECT_EQ(
            std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(before), all.end()),
            c.commands);
        // A failed sign-in during validation must leave no settings behind.
        EXPECT_EQ(run(provider.mailbox_identity()).value(), std::nullopt);
    }
}

TEST_F(Pop3ProviderTest, ValidationGivesALargeMaildropItsListingTime) {
    // Reaching and signing in is bounded by the attempt limit; reading the inventory is not.
    Pop3MaildropServer server(numbered(3));
    // The delay of 1 s before UIDL is twice the attempt limit of 500 ms set below, yet within the
    // command limit of 2 s and the multiline limit of 3 s. If the listing counted against the
    // attempt, this validation would time out.
    server.with_maildrop([](auto&, auto& knobs) {
        knobs.before_uidl = [](int, auto&) { std::this_thread::sleep_for(1s); };
    });
    Pop3Options options = fast_options();
    options.timeouts.validation_attempt = 500ms;
    options.timeouts.command = 2s;
    options.timeouts.multiline = 3s;
    Pop3Provider provider(kAccount, options);
    auto settings = account(server.port());
    settings.endpoints["smtp_url"] = "smtps://127.0.0.1:1";
    auto validated =
        run(provider.validate_settings(Credentials::password("alice", "secret"), settings));
    // Validation still fails, because the SMTP address does not answer. What matters is which
    // failure it is: the attempt timeout would mean the slow listing had been cut off.
    ASSERT_FALSE(validated.has_value());
    EXPECT_NE(validated.error(), ProviderError::network("Mail connection attempt timed out"));
    // The candidate connected in full and its settings are stored; only the SMTP test failed.
    EXPECT_EQ(run(provider.mailbox_identity()).value(),
              "pop3:127.0.0.1:" + std::to_string(server.port()) + ":alice");
    const auto commands = server.commands();
    // The trial session was closed in the normal way after the listing, not dropped half way.
    EXPECT_EQ(commands.back(), "QUIT");
}

// The same entries are judged by what the account is for: a migration source may lack an outgoing
// server or name an unreachable one, while the desktop needs one that answers.
TEST_F(Pop3ProviderTest, AMigrationSourceNeedsNoOutgoingServer) {
    // Nothing answers on port 1 and smtp.example.test never resolves: a source that passes with
    // either never contacted it.
    Pop3MaildropServer server(numbered(2));
    const std::string pop3_url = "pop3://127.0.0.1:" + std::to_string(server.port());
    const std::string unreachable = std::string(connection::kServerUnreachable);
    using Map = std::map<std::string, std::string>;
    struct Case {
        std::string name;
        AccountUse use;
        Map typed;
        // Holds the exact endpoints validation should return. They can differ from those typed: a
        // blank smtp_host disappears, and a host name alone becomes an smtp_url with smtps and
        // port 465.
        std::optional<Map> stored;           // none: refused with `error`
        // Must be set when stored is empty, because the loop then dereferences it.
        std::optional<ProviderError> error;  // of the validation
    };
    const std::vector<Case> cases = {
        {"a source with the outgoing field left empty",
         AccountUse::MigrationSource,
         {{"pop3_url", pop3_url}, {"smtp_host", " "}, {"allow_unencrypted", "true"}},
         Map{{"pop3_url", pop3_url}, {"allow_unencrypted", "true"}},
         std::nullopt},
        {"a source without any outgoing entry",
         AccountUse::MigrationSource,
         {{"pop3_url", pop3_url}, {"allow_unencrypted", "true"}},
         Map{{"pop3_url", pop3_url}, {"allow_unencrypted", "true"}},
         std::nullopt},
        {"a source keeps a typed outgoing server without contacting it",
         AccountUse::MigrationSource,
         {{"pop3_url", pop3_url},
          {"smtp_host", "smtp.example.test"},
          {"allow_unencrypted", "true"}},
         Map{{"pop3_url", pop3_url},
             {"smtp_url", "smtps://smtp.example.test:465"},
             {"allow_unencrypted", "true"}},
         std::nullopt},
        {"a source's typed outgoing server must still read as one",
         AccountUse::MigrationSource,
         {{"pop3_url", pop3_url}, {"smtp_host", "smtp/x"}, {"allow_unencrypted", "true"}},
         std::nullopt,
         ProviderError::protocol(
             "Outgoing mail server: Enter only the server hostname, optionally followed by a "
             "port")},
        {"the desktop tests its outgoing server and names it",
         AccountUse::Desktop,
         {{"pop3_url", pop3_url},
          {"smtp_url", "smtps://127.0.0.1:1"},
          {"allow_unencrypted", "true"}},
         std::nullopt,
         ProviderError::network("Outgoing mail server: " + unreachable)},
        {"the desktop needs an outgoing server",
         AccountUse::Desktop,
         {{"pop3_url", pop3_url}, {"smtp_host", ""}, {"allow_unencrypted", "true"}},
         std::nullopt,
         ProviderError::protocol(
             "Outgoing mail server: Enter only the server hostname, optionally followed by a "
             "port")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pop3Options options = fast_options();
        // The only option that differs between the cases; it decides whether the outgoing server
        // is required and tested.
        options.use = c.use;
        Pop3Provider provider(kAccount, options);
        auto settings = account(server.port());
        settings.endpoints = c.typed;
        const auto password = Credentials::password("alice", "secret");
        auto validated = run(provider.validate_settings(password, settings));
        if (!c.stored) {
            ASSERT_FALSE(validated.has_value());
            EXPECT_EQ(validated.error(), *c.error);
            continue;
        }
        ASSERT_TRUE(validated.has_value()) << validated.error().message();
        // A comparison of the whole map, so a leftover smtp_host or an empty smtp_url would fail
        // it.
        EXPECT_EQ(validated->endpoints, *c.stored);
        // Signed in again with what was stored, as a run does after a restart or a new password.
        Pop3Provider again(kAccount, options);
        // Uses the returned settings, not the typed ones, so it proves that what validation hands
        // out is enough to sign in by itself.
        auto connected = run(again.connect(password, *validated));
        ASSERT_TRUE(connected.has_value()) << connected.error().message();
        auto page = run(again.migration_inventory(inbox(), std::nullopt));
        ASSERT_TRUE(page.has_value()) << page.error().message();
        EXPECT_EQ(page->items.size(), 2u);
        // Without an outgoing server the account reads mail as usual, and the lack of one is
        // reported only when something is to be sent.
        if (!validated->endpoints.contains("smtp_url")) {
            auto sent =
                run(again.send({'x'}, {false, "alice@example.test", {"b@example.test"}}, false));
            EXPECT_EQ(sent.error(), ProviderError::protocol("Missing SMTP server"));
        }
    }
    // The desktop signs in only with an outgoing server stored.
    auto settings = account(server.port());
    // The fixture's provider was built without setting a use, and it refuses the missing SMTP
    // entry at connect.
    settings.endpoints.erase("smtp_url");
    EXPECT_EQ(run(provider_.connect(Credentials::password("alice", "secret"), settings)).error(),
              ProviderError::protocol("Missing SMTP server"));
}

// A page holds up to 200 references. 401 messages give pages of 200, 200 and 1; exactly 200 give
// one page with no cursor, so no empty page follows; an empty maildrop gives one empty page.
TEST_F(Pop3ProviderTest, InventoryPagesFollowUniqueIdOrder) {
    struct Case {
        int messages;
        std::vector<std::size_t> pages;
    };
    for (const auto& c :
         std::vector<Case>{{0, {0}}, {200, {200}}, {201, {200, 1}}, {401, {200, 200, 1}}}) {
        SCOPED_TRACE(c.messages);
        Pop3MaildropServer server(numbered(c.messages));
        // Each round has its own server, and connecting again moves the fixture's provider over to
        // it.
        connect(server);
        std::optional<std::string> cursor;
        std::vector<std::string> all;
        for (std::size_t i = 0; i < c.pages.size(); ++i) {
            auto page = run(provider_.migration_inventory(inbox(), cursor));
            ASSERT_TRUE(page.has_value()) << page.error().message();
            EXPECT_EQ(page->items.size(), c.pages[i]);
            // Only the last page lacks a cursor: with pages 200 and 1, the first has one because 0
            // + 1 < 2, the second does not because 1 + 1 < 2 is false.
            EXPECT_EQ(page->next.has_value(), i + 1 < c.pages.size());
            for (const auto& r : page->items) {
                EXPECT_EQ(r, ref(r.remote_id));
                all.push_back(r.remote_id);
            }
            cursor = page->next;
        }
        EXPECT_EQ(all.size(), static_cast<std::size_t>(c.messages));
        // The pages were appended in the order they came, so this also checks the order across
        // page borders.
        EXPECT_TRUE(std::is_sorted(all.begin(), all.end()));
        const auto commands = server.commands();
        // Reading a source must never mark a message for deletion.
        EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                                [](const std::string& l) { return l.starts_with("DELE"); }),
                  0);
    }
    // Ids are compared as text, not as numbers: "10" comes before "9" because '1' sorts before
    // '9', and digits come before letters. The server holds them in another order.
    Pop3MaildropServer mixed({{"a", message(1)}, {"9", message(2)}, {"10", message(3)}});
    connect(mixed);
    EXPECT_EQ(uids_of(run(provider_.migration_inventory(inbox(), std::nullopt)).value()),
              (std::vector<std::string>{"10", "9", "a"}));
}

TEST_F(Pop3ProviderTest, InventoryCursorsThatDoNotFit) {
    // One message more than a page holds, so the first page returns a cursor and one message is
    // left behind it.
    Pop3MaildropServer server(numbered(201));
    connect(server);
    const auto first = run(provider_.migration_inventory(inbox(), std::nullopt)).value();
    ASSERT_TRUE(first.next.has_value());
    // A cursor followed by white space is the same cursor.
    EXPECT_EQ(run(provider_.migration_inventory(inbox(), *first.next + " \r\n"))->items.size(), 1u);
    // In turn: an empty array, two items where the last two samples have three, extra text after a
    // cursor that was good, another folder, and a middle item that does not match this maildrop.
    // They all end as conflict, which differs from the not_found for a wrong folder or account
    // below.
    const std::vector<std::string> bad_cursors = {"[]", R"(["INBOX","x"])", *first.next + "x",
                                                  R"(["Other","s","u"])",
                                                  R"(["INBOX","other","u"])"};
    for (const auto& bad : bad_cursors) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(run(provider_.migration_inventory(inbox(), bad)).error(),
                  ProviderError::conflict());
    }
    EXPECT_EQ(
        run(provider_.migration_inventory({kAccount, "Other", std::nullopt}, std::nullopt)).error(),
        ProviderError::not_found());
    EXPECT_EQ(run(provider_.migration_inventory(inbox(kOther), std::nullopt)).error(),
              ProviderError::not_found());

    // A message that arrives between two pages invalidates the cursor.
    server.with_maildrop([](auto& messages, auto&) { messages.push_back({"zz", message(999)}); });
    EXPECT_EQ(run(provider_.migration_inventory(inbox(), first.next)).error(),
              ProviderError::conflict());
}

TEST_F(Pop3ProviderTest, RetrievalChecksSizesAndKeepsBytes) {
    // Three lines begin with a dot, one of them a dot alone. POP3 ends a multiline answer with
    // such a line, so the sender doubles a leading dot and the reader must take exactly one away
    // again; "..two" has to come back with both of its dots.
    const std::string dotted = "Subject: dots\r\n\r\n.\r\n..two\r\n. x\r\nend\r\n";
    // "open" ends without a line break: the server sends it with CRLF before the terminator
    // and lists the stored size, 2 less.
    const std::string open = "Subject: open\r\n\r\nhello";
    // The optional third value is the size LIST reports in place of the true one. "liar" claims 5
    // bytes for a message of 46. "huge" claims one byte over 100 MiB while its text is tiny, so
    // its refusal can only come from the listed size.
    Pop3MaildropServer server({{"dots", dotted},
                               {"liar", message(1), 5},
                               {"huge", message(2), 104'857'601},
                               {"bare", "Subject: lf\n\nbody\n"},
                               {"open", open}});
    connect(server);
    auto raw = run(provider_.fetch_raw(ref("dots")));
    ASSERT_TRUE(raw.has_value()) << raw.error().message();
    EXPECT_EQ(std::string(raw->begin(), raw->end()), dotted);
    auto bare = run(provider_.fetch_raw(ref("bare")));
    ASSERT_TRUE(bare.has_value()) << bare.error().message();
    // Line breaks without CR must survive: the bytes are returned as stored, not normalised.
    EXPECT_EQ(std::string(bare->begin(), bare->end()), "Subject: lf\n\nbody\n");

    EXPECT_EQ(run(provider_.fetch_raw(ref("liar"))).error(),
              ProviderError::protocol("POP3 message size differs from its inventory"));
    // Here 24 bytes arrive for a message listed with 22. The two extra are the line break added in
    // transfer, so this difference is accepted and removed, while the one in "liar" is an error.
    auto opened = run(provider_.fetch_raw(ref("open")));
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    EXPECT_EQ(std::string(opened->begin(), opened->end()), open);
    const auto before = server.commands().size();
    EXPECT_EQ(run(provider_.fetch_raw(ref("huge"))).error(), ProviderError::too_large(104'857'600));
    const auto commands = server.commands();
    // Refused from the listing alone: no RETR may go out for a message known to be too large.
    EXPECT_TRUE(std::none_of(commands.begin() + static_cast<std::ptrdiff_t>(before), commands.end(),
                             [](const std::string& l) { return l.starts_with("RETR"); }));
    // A message that is gone, another account's reference and an empty id share one answer, so a
    // caller cannot tell them apart.
    EXPECT_EQ(run(provider_.fetch_raw(ref("gone"))).error(), ProviderError::not_found());
    EXPECT_EQ(run(provider_.fetch_raw(ref("dots", kOther))).error(), ProviderError::not_found());
    EXPECT_EQ(run(provider_.fetch_raw(ref(""))).error(), ProviderError::not_found());
}

// LIST's size holds a message to the destination's limit before RETR: one at the limit is read,
// one past it refused with its size, past our own bound too it is the destination's limit.
TEST_F(Pop3ProviderTest, ReadWithinALimitRefusesALargerMessageBeforeItsBytes) {
    const std::string small = message(1);
    Pop3MaildropServer server({{"small", small}, {"huge", message(2), 104'857'601}});
    connect(server);
    EXPECT_TRUE(provider_.sizes_before_bytes());
    struct Case {
        std::string uid;
        std::uint64_t limit;
        std::optional<ProviderError> refused;
    };
    // The small message has 46 bytes, so its limits are 47, 46 and 45, and only the last refuses
    // it, naming both the limit and the size. "huge" lists 104,857,601 bytes: a limit of 1,000 is
    // named together with that size, but 200,000,000 would allow it, so the provider's own bound
    // of 104,857,600 is what refuses.
    const std::vector<Case> cases{
        {"small", small.size() + 1, std::nullopt},
        {"small", small.size(), std::nullopt},
        {"small", small.size() - 1, ProviderError::too_large(small.size() - 1, small.size())},
        {"huge", 1000, ProviderError::too_large(1000, 104'857'601)},
        {"huge", 200'000'000, ProviderError::too_large(104'857'600)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uid + " within " + std::to_string(c.limit));
        // Counts RETR over the whole life of the server, so it is read before and after each call
        // and compared.
        const auto retrs = [&] {
            const auto commands = server.commands();
            return std::count_if(commands.begin(), commands.end(),
                                 [](const std::string& l) { return l.starts_with("RETR"); });
        };
        const auto before = retrs();
        auto read = run(provider_.fetch_flags_within(ref(c.uid), c.limit));
        if (c.refused) {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error(), *c.refused);
            // The refusal must come before the message is asked for, not after its bytes were read
            // and thrown away.
            EXPECT_EQ(retrs(), before);
            continue;
        }
        ASSERT_TRUE(read.has_value()) << read.error().message();
        EXPECT_EQ(std::string(read->raw.begin(), read->raw.end()), small);
        EXPECT_EQ(retrs(), before + 1);
    }
    EXPECT_EQ(run(provider_.fetch_flags_within(ref("gone"), 1000)).error(),
              ProviderError::not_found());
}

// The three messages cover the choice of arrival time: "r" has both headers and Received wins, 1
// July over 2 June; "d" has only Date; "n" has neither.
TEST_F(Pop3ProviderTest, FetchFlagsDatesByReceivedThenDate) {
    Pop3MaildropServer server({
        {"r", message(1,
                      "Received: from x by y; Tue, 1 Jul 2025 10:00:00 +0000\r\n"
                      "Date: Mon, 2 Jun 2025 10:00:00 +0000\r\n")},
        {"d", message(2, "Date: Mon, 2 Jun 2025 10:00:00 +0000\r\n")},
        {"n", message(3)},
    });
    connect(server);
    auto received = run(provider_.fetch_flags(ref("r"))).value();
    EXPECT_EQ(received.received_at, at("2025-07-01T10:00:00Z"));
    // POP3 keeps no read state or labels, so a message starts out with default flags and no
    // keywords.
    EXPECT_EQ(received.flags, contracts::model::Flags{});
    EXPECT_TRUE(received.keywords.empty());
    EXPECT_EQ(run(provider_.fetch_flags(ref("d")))->received_at, at("2025-06-02T10:00:00Z"));
    // Taken before the call: a message without either header gets the time of reading, which
    // cannot be earlier than this.
    const auto before = std::chrono::time_point_cast<contracts::json::UtcNanoseconds>(
        std::chrono::system_clock::now());
    EXPECT_GE(run(provider_.fetch_flags(ref("n")))->received_at, before);
}

TEST_F(Pop3ProviderTest, HeaderRecords) {
    Pop3MaildropServer server(
        {{"a", message(1, "Date: Mon, 2 Jun 2025 10:00:00 +0000\r\n")}, {"b", message(2)}});
    connect(server);
    // The 101 references all name the same message, so the page limit counts what was asked for,
    // not distinct messages. The request is refused before any connection is opened.
    std::vector<RemoteRef> many(101, ref("a"));
    const auto before = server.connections();
    EXPECT_EQ(run(provider_.fetch_headers(inbox(), many)).error(),
              ProviderError::protocol("POP3 header request exceeds its page limit"));
    EXPECT_EQ(server.connections(), before);
    EXPECT_EQ(run(provider_.fetch_headers(inbox(kOther), {ref("a")})).error(),
              ProviderError::not_found());

    // Records follow the order of the request, not that of the maildrop, and a message that is
    // gone is left out without failing the rest. The result is therefore shorter than the request
    // and must be matched by its references, not by position.
    auto headers = run(provider_.fetch_headers(inbox(), {ref("b"), ref("gone"), ref("a")}));
    ASSERT_TRUE(headers.has_value()) << headers.error().message();
    ASSERT_EQ(headers->size(), 2u);
    EXPECT_EQ((*headers)[0].remote, ref("b"));
    EXPECT_EQ((*headers)[0].subject, "n2");
    // The size of the whole message, body included, although the record is about its header.
    EXPECT_EQ((*headers)[0].size, message(2).size());
    EXPECT_EQ((*headers)[1].remote, ref("a"));
    EXPECT_EQ((*headers)[1].received_at, at("2025-06-02T10:00:00Z"));
    EXPECT_EQ((*headers)[1].folder, inbox());
}

// A failed message is named by its header alone (TOP, never RETR): its subject and first
// sender without the server's control and format characters, and its arrival where the
// message tells one (a time of reading names nothing). A message gone is not named.
TEST_F(Pop3ProviderTest, DescriptionsReadTheHeaderAlone) {
    // The encoded words hide control and format characters in the sender's name and the subject.
    // Decoding has to come before cleaning: =1B and =07 are plain printable text until decoded.
    // The harmless "]0;x" between them stays, and the underscore turns into a space.
    Pop3MaildropServer server(std::vector<DropMessage>{
        {"a",
         "From: =?utf-8?q?Cy=E2=80=AE_Dahl?= <cy@example.test>\r\nSubject: "
         "=?utf-8?q?Minutes=1B]0;x=07_draft?=\r\nDate: Mon, 2 Jun 2025 10:00:00 +0000\r\n"
         "\r\nbody\r\n"},
        {"b", message(2)},
    });
    connect(server);
    const auto before = server.commands().size();
    auto described = run(provider_.describe_messages({ref("a"), ref("gone"), ref("b")}));
    ASSERT_TRUE(described.has_value()) << described.error().message();
    // One slot per reference, in the order asked, with an empty one for the message that is gone.
    // fetch_headers shortens its result instead.
    ASSERT_EQ(described->size(), 3u);
    ASSERT_TRUE((*described)[0]);
    EXPECT_EQ((*described)[0]->subject, "Minutes]0;x draft");
    EXPECT_EQ((*described)[0]->sender, "Cy Dahl <cy@example.test>");
    EXPECT_EQ((*described)[0]->received, "2025-06-02T10:00:00Z");
    EXPECT_FALSE((*described)[1]);
    ASSERT_TRUE((*described)[2]);
    EXPECT_EQ((*described)[2]->subject, "n2");
    EXPECT_EQ((*described)[2]->sender, "");
    // This message has neither Received nor Date. fetch_flags would fill in the time of reading; a
    // description leaves the field empty.
    EXPECT_EQ((*described)[2]->received, "") << "no arrival told";
    const auto all = server.commands();
    const std::vector<std::string> commands(all.begin() + static_cast<std::ptrdiff_t>(before),
                                            all.end());
    // Two for three references: the missing message is recognised from the listing and costs no
    // command.
    EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                            [](const std::string& c) { return c.starts_with("TOP "); }),
              2);
    EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                            [](const std::string& c) { return c.starts_with("RETR"); }),
              0);
}

TEST_F(Pop3ProviderTest, ListingResumesWithinAnUnchangedMaildrop) {
    Pop3MaildropServer server({
        {"a", message(1, "Received: x; 1 Jan 2020 00:00:00 +0000\r\n")},
        {"b", message(2, "Received: x; 1 Jan 2025 00:00:00 +0000\r\n")},
        {"c", message(3)},
    });
    connect(server);
    // The cutoff lies between the dates of "a" (2020) and "b" (2025). "c" carries no date at all
    // and is kept.
    const contracts::provider::SyncBound bound{30, at("2024-12-01T00:00:00Z")};
    auto first = run(provider_.bounded_sync(inbox(), std::nullopt, bound));
    ASSERT_TRUE(first.has_value()) << first.error().message();
    ASSERT_EQ(first->envelopes.size(), 2u);  // "a" is older than the cutoff
    EXPECT_EQ(first->envelopes[0].remote, ref("b"));
    // The checkpoint remembers the last unique id it went through and the period it was made for.
    // Both are tested again below.
    const auto checkpoint = pop3::parse_checkpoint(first->checkpoint).value();
    EXPECT_EQ(checkpoint.after, "c");
    EXPECT_EQ(checkpoint.days, 30);

    // Nothing changed, so resuming after "c" finds nothing and must return the identical
    // checkpoint text.
    auto second = run(provider_.bounded_sync(inbox(), first->checkpoint, bound));
    ASSERT_TRUE(second.has_value());
    EXPECT_TRUE(second->envelopes.empty());
    EXPECT_EQ(second->checkpoint, first->checkpoint);

    // "0" sorts before the remembered "c", so simply reading on from there would miss it. The
    // changed maildrop makes the listing start over: "0", "b" and "c" come back, and "a" is still
    // too old.
    server.with_maildrop([](auto& messages, auto&) { messages.push_back({"0", message(4)}); });
    auto third = run(provider_.bounded_sync(inbox(), second->checkpoint, bound));
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(third->envelopes.size(), 3u);

    // Made for 30 days, the checkpoint does not fit a request for all mail. This is a conflict,
    // whereas the changed maildrop above only led to a new listing.
    EXPECT_EQ(run(provider_.sync_messages(inbox(), first->checkpoint,
                                          contracts::model::SyncWindow::all()))
                  .error(),
              ProviderError::conflict());
    // A period of zero days is refused as an error, not taken as an empty result or as all mail.
    EXPECT_EQ(run(provider_.sync_messages(inbox(), std::nullopt,
                                          contracts::model::SyncWindow::last_days(0)))
                  .error(),
              ProviderError::protocol("Mail period must be positive"));
    EXPECT_EQ(
        run(provider_.bounded_sync({kAccount, "Other", std::nullopt}, std::nullopt, bound)).error(),
        ProviderError::not_found());

    // A checkpoint text is read up to 4,096 bytes, padded here with a member of another name.
    const std::string head = R"({"folder":"INBOX","signature":"s","pad":")";
    // The 2 stands for the closing quote and brace, so head, padding and end add up to 4,096
    // bytes. Its signature is made up and matches no maildrop, which by itself does not fail the
    // call.
    const std::string exact = head + std::string(4096 - head.size() - 2, 'p') + "\"}";
    ASSERT_EQ(exact.size(), 4096u);
    EXPECT_TRUE(run(provider_.sync_messages(inbox(), exact, contracts::model::SyncWindow::all()))
                    .has_value());
    // One byte longer with the same content, so only the length can explain the different answer.
    const std::string over = head + std::string(4097 - head.size() - 2, 'p') + "\"}";
    EXPECT_EQ(
        run(provider_.sync_messages(inbox(), over, contracts::model::SyncWindow::all())).error(),
        ProviderError::conflict());
}

TEST_F(Pop3ProviderTest, SilentQuitLeavesTheResultIntact) {
    Pop3MaildropServer server(numbered(1));
    connect(server);
    // Set after connect, because the trial session ends with a QUIT of its own that should still
    // be answered.
    server.with_maildrop([](auto&, auto& knobs) { knobs.silent_quit = true; });
    auto raw = run(provider_.fetch_raw(ref("u00000")));
    ASSERT_TRUE(raw.has_value()) << raw.error().message();
    EXPECT_EQ(std::string(raw->begin(), raw->end()), message(0));
    // A fresh listing ends the kept session with QUIT, which the server leaves unanswered.
    const auto start = std::chrono::steady_clock::now();
    auto page = run(provider_.migration_inventory(inbox(), std::nullopt));
    ASSERT_TRUE(page.has_value()) << page.error().message();
    EXPECT_EQ(uids_of(*page), std::vector<std::string>{"u00000"});
    // The elapsed time shows that the provider did wait out its 200 ms for the answer to QUIT, and
    // the page above shows that running out of time there did not spoil the result.
    EXPECT_GE(std::chrono::steady_clock::now() - start, fast_options().timeouts.quit);
}

// A page's retrievals share the session its inventory opened, and that session's listing: one
// sign-in, one UIDL and one LIST for the page. A new inventory lists the maildrop anew.
TEST_F(Pop3ProviderTest, RetrievalsShareTheInventorysSessionAndListing) {
    Pop3MaildropServer server(numbered(5));
    connect(server);
    // Baselines taken after connect, whose trial session has its own sign-in and listing.
    const auto connections = server.connections();
    const auto commands = server.commands().size();
    auto page = run(provider_.migration_inventory(inbox(), std::nullopt));
    ASSERT_TRUE(page.has_value()) << page.error().message();
    ASSERT_EQ(page->items.size(), 5u);
    for (const auto& item : page->items) {
        auto raw = run(provider_.fetch_flags(item));
        ASSERT_TRUE(raw.has_value()) << raw.error().message();
    }
    // Answered from the listing already held: the counts below allow no second UIDL or LIST for
    // it.
    EXPECT_EQ(run(provider_.fetch_raw(ref("gone"))).error(), ProviderError::not_found());
    auto headers = run(provider_.fetch_headers(inbox(), {page->items.front()}));
    ASSERT_TRUE(headers.has_value()) << headers.error().message();
    EXPECT_EQ(server.connections(), connections + 1);
    // Counts only commands sent since the baseline, and by their beginning, so arguments do not
    // matter.
    const auto count = [&](std::string_view word) {
        const auto sent = server.commands();
        return std::count_if(sent.begin() + static_cast<std::ptrdiff_t>(commands), sent.end(),
                             [&](const std::string& l) { return l.starts_with(word); });
    };
    EXPECT_EQ(count("USER"), 1);
    EXPECT_EQ(count("UIDL"), 1);
    EXPECT_EQ(count("LIST"), 1);
    // One for each of the five messages. The missing id and the header request add none.
    EXPECT_EQ(count("RETR"), 5);

    // Reads asked for at once take turns on that session rather than sign in beside it.
    const auto at_once = [&]() -> runtime::Task<bool> {
        using namespace boost::asio::experimental::awaitable_operators;
        // The operator && starts the three reads together and waits for them all, unlike separate
        // run() calls, which would follow one another. The lambda captures by reference and is a
        // named local, so it outlives the task that uses those captures.
        auto [a, b, c] = co_await (provider_.fetch_flags(page->items[0]) &&
                                   provider_.fetch_flags(page->items[1]) &&
                                   provider_.fetch_flags(page->items[2]));
        co_return a.has_value() && b.has_value() && c.has_value();
    };
    EXPECT_TRUE(run(at_once()));
    EXPECT_EQ(server.connections(), connections + 1);
    EXPECT_EQ(count("USER"), 1);
    // The session is still open after all these reads; only end_sessions closes it, which the next
    // lines check.
    EXPECT_EQ(count("QUIT"), 0);
    run(provider_.end_sessions());
    EXPECT_EQ(server.commands().back(), "QUIT");

    // Added while no session is open. The next inventory opens a second connection and must see
    // six messages, not the five of the old listing.
    server.with_maildrop([](auto& messages, auto&) { messages.push_back({"v", message(9)}); });
    auto again = run(provider_.migration_inventory(inbox(), std::nullopt));
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(again->items.size(), 6u);
    EXPECT_EQ(server.connections(), connections + 2);
}

// The cutoff is the start of a UTC day, whatever the time now. Thirty days back from 10 March 2025
// is 8 February: 10 days reach 28 February, 20 more the 8th. One day back from 00:30 gives
// midnight of the day before, so the span is 24.5 hours rather than exactly 24.
TEST(Pop3PeriodBound, MidnightOfTheDayNDaysBack) {
    EXPECT_EQ(
        pop3::period_bound(contracts::model::SyncWindow::last_days(30), at("2025-03-10T15:30:00Z"))
            ->cutoff,
        at("2025-02-08T00:00:00Z"));
    EXPECT_EQ(
        pop3::period_bound(contracts::model::SyncWindow::last_days(1), at("2025-03-10T00:30:00Z"))
            ->cutoff,
        at("2025-03-09T00:00:00Z"));
    // A window over all mail still yields a bound, but one without a cutoff.
    EXPECT_FALSE(pop3::period_bound(contracts::model::SyncWindow::all(), at("2025-03-10T00:30:00Z"))
                     ->cutoff.has_value());
}

}  // namespace
}  // namespace quillmere::imap::pop3_provider_tests
