// A message that does not arrive is named in its failure by its subject, sender and arrival,
// whatever the source: a JMAP, Exchange or Microsoft 365 source's listing names it, a Gmail or
// POP3 source is asked once it failed. The server's control and format characters never reach
// the text.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ews_fixture.hpp"
#include "google_fixture.hpp"
#include "graph_fixture.hpp"
#include "jmap_fixture.hpp"
#include "pop3_maildrop_server.hpp"
#include "quillmere/app/formats/content_formats.hpp"
#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/contracts/provider/token_source.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/ews/provider.hpp"
#include "quillmere/gmail/gmail_provider.hpp"
#include "quillmere/graph/graph_provider.hpp"
#include "quillmere/imap/pop3_provider.hpp"
#include "quillmere/jmap/jmap_provider.hpp"
#include "quillmere/migration/engine/run.hpp"
#include "quillmere/migration/journal/migration_journal.hpp"
#include "quillmere/migration/testing/fake_account.hpp"
#include "quillmere/runtime/runtime.hpp"

namespace quillmere::app::failure_names_tests {
namespace {

namespace fs = std::filesystem;
namespace cp = contracts::provider;
using contracts::identity::LocalId;
using contracts::model::AccountKind;
using migration::testing::FakeAccount;

// The id is dereferenced without a check because row id 1 is a fixed valid value. failures_of puts
// this id into its plan, and each case builds its provider with it, so the two agree.
LocalId source_id() {
    return *LocalId::from_row_id(1);
}
LocalId destination_id() {
    return *LocalId::from_row_id(2);
}

// Encoded words that decode to an escape sequence, a bell and a right-to-left override.
const std::string kMessage =
    "From: =?utf-8?q?Ann=E2=80=AE_Lee?= <ann@example.test>\r\n"
    "Subject: =?utf-8?q?Quarterly=1B=5B31m_report=07?=\r\n"
    "Message-ID: <q1@names.example.test>\r\nDate: Mon, 01 Dec 2025 10:00:00 +0000\r\n"
    "\r\nBody\r\n";
// The arrival the expected text is built from. It is the same moment as the Date header of
// kMessage, which matters for the POP3 case: that server is given the message text alone, with no
// separate arrival.
constexpr std::string_view kArrival = "2025-12-01T10:00:00Z";
// What the destination answers to an import. The expected failure text starts with it and goes on
// with the message's name in parentheses.
constexpr std::string_view kRefused = "Refused by the destination";

// Stands in for a sign-in. It hands out the same token each time, ignores a rejection and accepts
// any verification, so no case depends on a token being renewed.
class AnyToken final : public gmail::TokenSource {
  public:
    gmail::ProviderTask<std::string> access_token() override { co_return "names-token"; }
    runtime::Task<void> reject_token(std::string) override { co_return; }
    gmail::ProviderTask<void> verify_grant() override { co_return cp::ProviderResult<void>{}; }
};

// Keeps the provider's saved state in a map that lives as long as the object. The Gmail case makes
// a new one, so it starts with no stored values.
class MemoryState final : public gmail::StateStore {
  public:
    gmail::ProviderTask<std::optional<gmail::Json>> load(std::string key) override {
        auto found = values_.find(key);
        // A key that was never stored is a successful read holding nullopt, not an error.
        co_return found == values_.end() ? std::nullopt : std::optional(found->second);
    }
    gmail::ProviderTask<void> store(std::string key, gmail::Json value) override {
        // Replaces a value already there, unlike store_if_absent.
        values_[std::move(key)] = std::move(value);
        co_return cp::ProviderResult<void>{};
    }
    gmail::ProviderTask<bool> store_if_absent(std::string key, gmail::Json value) override {
        // emplace leaves an existing value untouched and reports false. True therefore means that
        // this very call stored the value.
        co_return values_.emplace(std::move(key), std::move(value)).second;
    }
    gmail::ProviderTask<void> remove(std::string key) override {
        // Erasing a key that is absent does nothing, and the call still reports success.
        values_.erase(key);
        co_return cp::ProviderResult<void>{};
    }

  private:
    std::map<std::string, gmail::Json> values_;
};

// Tells the real time but returns from every wait at once, so pacing of requests adds no delay to
// the test.
class UnpacedClock final : public gmail::PacerClock {
  public:
    time_point now() const override { return std::chrono::steady_clock::now(); }
    runtime::Task<void> wait_until(time_point) override { co_return; }
};

class FailureNamesTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "qmnames-XXXXXX").string();
        // mkdtemp overwrites the six X characters in place with a unique suffix, so it needs the
        // string's own writable buffer. root_ is set only afterwards, from the finished name.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
    }
    void TearDown() override {
        // The overload with an error code keeps a failed cleanup from throwing out of the
        // teardown.
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // The source's Inbox migrated into a destination that refuses every import; the reasons
    // of the failures.
    std::vector<std::string> failures_of(const std::shared_ptr<cp::AccountProvider>& source) {
        // A helper that returns a value cannot use ASSERT, so each step records its failure with
        // EXPECT and returns an empty list. The test then stops on its check for exactly one
        // reason.
        auto folders = rt_.block_on(source->as_mail()->list_folders());
        EXPECT_TRUE(folders) << (folders ? "" : folders.error().message());
        if (!folders)
            return {};
        // The folder is found by its role, so the fixtures need not agree on its name or id.
        const auto inbox = std::find_if(folders->begin(), folders->end(), [](const auto& f) {
            return f.role == contracts::model::FolderRole::Inbox;
        });
        EXPECT_NE(inbox, folders->end());
        if (inbox == folders->end())
            return {};
        auto destination = std::make_shared<FakeAccount>(destination_id());
        destination->add_folder("d-inbox", "Inbox", std::nullopt,
                                contracts::model::FolderRole::Inbox);
        // Twenty refusals for a single message leave enough for the later attempts, so a retry
        // does not get the message through and empty the list of failures.
        destination->fail_next("import_message", cp::ProviderError::protocol(kRefused), 20);
        // The counter gives each call its own journal folder, 1 for the first case and 2 for the
        // next, so no case reads the runs or failures of another.
        const fs::path dir = root_ / std::to_string(++runs_);
        fs::create_directories(dir);
        auto journal = migration::journal::MigrationJournal::open(dir, rt_.blocking());
        EXPECT_TRUE(journal) << (journal ? "" : journal.error().fmt());
        if (!journal)
            return {};
        migration::model::Plan plan{
            source_id(), destination_id(), "old@example.test", "new@example.test", {}};
        // The plan holds this one collection. Its key is the kind's prefix followed by the
        // folder's remote id, the form the commands also take for a selection, as in "mail:inbox".
        plan.collections.push_back(migration::model::Collection{
            "mail:" + inbox->remote.remote_id, migration::model::DataKind::Mail, inbox->remote,
            inbox->full_path, *inbox, std::nullopt});
        auto run = rt_.block_on(journal->create_run(plan));
        EXPECT_TRUE(run) << (run ? "" : run.error().fmt());
        if (!run)
            return {};
        migration::engine::EngineContext context{*journal, source, destination,
                                                 formats::make_content_formats(),
                                                 migration::engine::system_clock()};
        // One pass of the engine may leave the run in a working state, so it is run again, three
        // times at most. The loop ends early once the state is no longer a working one, or when
        // the engine or the reading of the state fails.
        for (int attempt = 0; attempt < 3; ++attempt) {
            auto ran = rt_.block_on(migration::engine::run(context, *run));
            EXPECT_TRUE(ran) << (ran ? "" : ran.error().fmt());
            auto state = rt_.block_on(journal->run_state(*run));
            if (!ran || !state || !migration::journal::is_working(state->state))
                break;
        }
        auto failures = rt_.block_on(journal->failures(*run));
        EXPECT_TRUE(failures);
        std::vector<std::string> reasons;
        // A journal that could not be read counts as an empty list here. The expectation above has
        // already recorded the error.
        for (const auto& f : failures.value_or(decltype(failures)::value_type{}))
            reasons.push_back(f.reason);
        return reasons;
    }

    // Connects to the fixture and puts the message into its Inbox through the provider's own
    // import. The caller must keep the server alive while it uses the returned source.
    std::shared_ptr<cp::AccountProvider> jmap_source(const jmap::testing::JmapFixtureServer& server,
                                                     const std::string& scenario) {
        auto settings = std::make_shared<contracts::support::AccountSettings>();
        settings->kind = AccountKind::Tarvexo;
        settings->endpoints["jmap_session_url"] = server.session_url(scenario);
        auto source = jmap::make_jmap_provider(source_id(), settings);
        auto in = rt_.block_on(source->connect(
            contracts::support::Credentials::password("fixture", "secret"), *settings));
        EXPECT_TRUE(in) << (in ? "" : in.error().message());
        cp::ImportRequest seed;
        seed.raw.assign(kMessage.begin(), kMessage.end());
        // The fingerprint is taken over the same bytes that go into raw, so the two must change
        // together.
        seed.fingerprint = contracts::support::sha256(kMessage);
        // The arrival travels beside the message, not inside its text. It has to be kArrival,
        // because the expected failure text is formatted from that.
        seed.meta.received_at = contracts::json::parse_rfc3339(kArrival).value();
        auto folders = rt_.block_on(source->as_mail()->list_folders());
        EXPECT_TRUE(folders);
        // If the listing failed, the loop runs over an empty list and nothing is seeded. If no
        // folder has the Inbox role, failures_of reports that later.
        for (const auto& f : folders.value_or(std::vector<contracts::support::RemoteFolder>{})) {
            if (f.role == contracts::model::FolderRole::Inbox) {
                EXPECT_TRUE(rt_.block_on(source->as_mail()->import_message(f.remote, seed)));
            }
        }
        return source;
    }

    runtime::Runtime rt_;
    fs::path root_;
    int runs_ = 0;
};

TEST_F(FailureNamesTest, EverySourceNamesTheMessageThatDidNotArrive) {
    // The decoded subject is "Quarterly", an escape, "[31m report" and a bell. Dropping the escape
    // and the bell leaves "Quarterly[31m report": the bracket, digits and letter are ordinary
    // characters and stay. In the sender, the override between "Ann" and the space goes, which
    // leaves "Ann Lee". The time is parsed and formatted again, so that it has the formatter's
    // spelling and not that of the constant.
    const std::string named =
        std::string(kRefused) +
        " (\"Quarterly[31m report\", from Ann Lee <ann@example.test>, "
        "received " +
        contracts::json::format_rfc3339(contracts::json::parse_rfc3339(kArrival).value()) + ")";
    // The work is held in a function so that a case's server starts only when its turn comes.
    // Server and environment settings are locals of that function and outlast the migration that
    // needs them.
    struct Case {
        const char* name;
        std::function<std::vector<std::string>()> run;
    };
    const std::vector<Case> cases = {
        {"JMAP, named by its listing",
         [&] {
             jmap::testing::JmapFixtureServer server;
             return failures_of(jmap_source(server, "named-t1"));
         }},
        {"Gmail, named by the read of its copy",
         [&] {
             gmail::testing::GoogleFixture fixture;
             // SSL_CERT_FILE points at the fixture's own certificate authority, without which its
             // certificate would not verify. It is set before the provider is made.
             net::testing::ScopedEnv trust("SSL_CERT_FILE", fixture.ca().ca_file.string());
             // Gmail gives internalDate as a string of milliseconds since 1970. Here that is
             // 1764583200 seconds, sent as "1764583200000".
             const auto seconds = std::chrono::floor<std::chrono::seconds>(
                                      contracts::json::parse_rfc3339(kArrival).value())
                                      .time_since_epoch()
                                      .count();
             gmail::Json message{{"id", "m1"},
                                 {"threadId", "t1"},
                                 {"labelIds", gmail::Json::array({"INBOX"})},
                                 {"internalDate", std::to_string(seconds * 1000)},
                                 {"eml", kMessage}};
             fixture.scenario(rt_, gmail::Json{{"messages", gmail::Json::array({message})}});
             // All four origins lead to the one fixture, so no request leaves for a real service.
             const gmail::transport::GoogleOrigins origins{fixture.origin(), fixture.origin(),
                                                           fixture.origin(), fixture.origin()};
             auto made = gmail::GmailProvider::create(
                 rt_.executor(), source_id(), std::make_shared<AnyToken>(),
                 std::make_shared<MemoryState>(), {origins, std::make_shared<UnpacedClock>()});
             EXPECT_TRUE(made);
             // A provider that could not be made yields an empty list, which fails the count check
             // in the loop below.
             return made ? failures_of(*made) : std::vector<std::string>{};
         }},
        {"Exchange, named by its listing",
         [&] {
             // XML carries no C0 control: the item's fields hold a C1 one instead.
             ews::testing::EwsFixtureServer server;
             net::testing::ScopedEnv trust("SSL_CERT_FILE", server.ca().ca_file.string());
             server.reset(rt_, R"({"auth": "basic"})");
             contracts::support::AccountSettings settings;
             settings.kind = AccountKind::ExchangeEws;
             settings.email = "ann@example.test";
             settings.endpoints["ews_url"] = server.url();
             auto source = std::make_shared<ews::provider::EwsProvider>(source_id());
             auto in = rt_.block_on(source->connect(contracts::support::Credentials::password(
                                                        ews::testing::EwsFixtureServer::kUser,
                                                        ews::testing::EwsFixtureServer::kPassword),
                                                    settings));
             EXPECT_TRUE(in) << (in ? "" : in.error().message());
             // Signed in on the whole mailbox, listed from one of this message alone.
             server.reset(rt_, R"({"auth": "basic", "seed": "names.json"})");
             return failures_of(source);
         }},
        {"Microsoft 365, named by its listing",
         [&] {
             graph::testing::GraphFixture fixture;
             net::testing::ScopedEnv trust("SSL_CERT_FILE", fixture.ca().ca_file.string());
             using contracts::json::Value;
             // failures_of goes by role, so it is the wellKnown entry that counts here, not the
             // display name.
             const Value folder{{"id", "F1"},
                                {"displayName", "Inbox"},
                                {"parent", nullptr},
                                {"wellKnown", "inbox"}};
             // The id and the arrival are fields of their own beside the MIME text. They repeat
             // its Message-ID and Date, so the listing and the message agree.
             const Value message{{"id", "m1"},
                                 {"folder", "F1"},
                                 {"mime", kMessage},
                                 {"internetMessageId", "<q1@names.example.test>"},
                                 {"receivedDateTime", std::string(kArrival)}};
             fixture.scenario(rt_, Value{{"mailbox", Value{{"folders", Value::array({folder})},
                                                           {"messages", Value::array({message})}}}}
                                       .dump());
             auto made = graph::GraphProvider::create(
                 rt_.executor(), source_id(), "",
                 std::make_shared<cp::FixedTokenSource>("names-token"),
                 graph::GraphOptions{.service_root = fixture.service_root()});
             EXPECT_TRUE(made);
             return made ? failures_of(*made) : std::vector<std::string>{};
         }},
        {"POP3, named by its header",
         [&] {
             // The drop holds one message, given by an id and its text. Subject, sender and
             // arrival can only come from that text.
             imap::testing::Pop3MaildropServer server(
                 std::vector<imap::testing::DropMessage>{{"u1", kMessage}});
             contracts::support::AccountSettings settings;
             settings.kind = AccountKind::Pop3;
             settings.email = "old@example.test";
             // The loopback server is reached without TLS, so the plain pop3 address goes together
             // with the setting that allows an unencrypted connection.
             settings.endpoints = {
                 {"pop3_url", "pop3://127.0.0.1:" + std::to_string(server.port())},
                 {"allow_unencrypted", "true"}};
             auto source = std::make_shared<imap::Pop3Provider>(
                 source_id(), imap::Pop3Options{.use = imap::AccountUse::MigrationSource});
             auto in = rt_.block_on(source->connect(
                 contracts::support::Credentials::password("alice", "secret"), settings));
             EXPECT_TRUE(in) << (in ? "" : in.error().message());
             return failures_of(source);
         }},
    };
    for (const auto& c : cases) {
        // The assertions are shared by all the cases, so the trace is what tells which source
        // failed.
        SCOPED_TRACE(c.name);
        const auto reasons = c.run();
        // Stops the whole test, later cases included, because front() on an empty list would be
        // undefined. It catches both a helper that gave up early and a message reported more than
        // once.
        ASSERT_EQ(reasons.size(), 1u);
        // Only the end is compared, so the engine may put its own words before the refusal.
        // Nothing may follow the closing parenthesis.
        EXPECT_TRUE(reasons.front().ends_with(named)) << reasons.front();
    }
}

}  // namespace
}  // namespace quillmere::app::failure_names_tests
