// The POP3 provider against Dovecot (POP3S and STLS) and the submission sink, on a maildrop the
// seeding tool fills for this suite's own user.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "../peer/peer_env.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/imap/pop3_provider.hpp"
#include "quillmere/runtime/runtime.hpp"

namespace quillmere::imap::pop3_dovecot_tests {
namespace {

using namespace std::chrono_literals;
using contracts::identity::LocalId;
using contracts::identity::RemoteRef;
using contracts::model::AccountKind;
using contracts::provider::AuthKind;
using contracts::support::AccountSettings;
using contracts::support::Credentials;

// Serves as the count given to the seeding tool, the number of distinct digests expected back, and
// the size of the first inventory page.
constexpr int kSeeded = 12;
const LocalId kAccount = LocalId::from_row_id(3).value();
// Dovecot's answer to a wrong password.
const ProviderError kRefused = ProviderError::auth(
    AuthKind::SignInRequired, "Sign in required. The POP3 server answered: Authentication failed.");

// Holds either the seeding tool's view of the maildrop or the provider's, so that the two can be
// compared with ==.
struct Seeded {
    std::set<std::string> sha256;  // of the RETR bytes
    // A multiset keeps repeats: a message listed twice leaves the digest set unchanged but makes
    // this comparison fail.
    std::multiset<std::string> uidls;
};

// Fills the user's INBOX and reads back what POP3 shows of it.
Seeded seed(std::map<std::string, std::string>& env) {
    // The process id keeps test programs that run at the same time from overwriting each other's
    // manifest.
    const std::string manifest = std::filesystem::temp_directory_path() /
                                 ("qpop3-seed-" + std::to_string(::getpid()) + ".json");
    // Python's -I ignores PYTHON* variables and the user's site directory, and -B writes no
    // bytecode files, so the run does not depend on the caller's Python setup.
    const std::string command = "/usr/bin/python3 -I -B '" + env["SEED"] + "' --env '" +
                                std::string(std::getenv("QUILLMERE_PEERS_DIR")) +
                                "/dovecot/peer.env' --user ivan --pop3-maildrop " +
                                std::to_string(kSeeded) + " --manifest '" + manifest +
                                "' >/dev/null";
    // A fatal assertion cannot be used in a function that returns a value. After a failed run the
    // code goes on, finds no manifest and returns empty sets, which SetUp then rejects.
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(manifest);
    std::stringstream text;
    text << in.rdbuf();
    std::filesystem::remove(manifest);
    const std::string all = text.str();
    // Drops whatever the manifest lists before its "pop3" key, so digests from there are not
    // counted. When the key is absent, find gives npos; the min turns that into all.size(), and
    // substr returns an empty string instead of throwing.
    const std::string pop3 = all.substr(std::min(all.find("\"pop3\":"), all.size()));
    Seeded out;
    const std::regex sha(R"re("sha256": "([0-9a-f]{64})")re");
    // The iterator refers to both the string and the regex, so both are named locals that outlive
    // the loop. Group 1 is the bare digest without its key and quotes.
    for (std::sregex_iterator i(pop3.begin(), pop3.end(), sha), end; i != end; ++i)
        out.sha256.insert((*i)[1]);
    const std::regex uidl(R"re("uidl": "([^"]+)")re");
    for (std::sregex_iterator i(pop3.begin(), pop3.end(), uidl), end; i != end; ++i)
        out.uidls.insert((*i)[1]);
    return out;
}

// Seeds the maildrop once for the suite and gives each test fresh peer settings and a runtime of
// its own. The tests share the seeded messages, so a test that removed or added one would break
// the counts and digests the others compare with.
class Pop3DovecotTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        testing::trust_mail_peers();
        auto env = testing::peer_env("dovecot");
        seeded_ = new Seeded(seed(env));
    }
    static void TearDownTestSuite() {
        delete seeded_;
        seeded_ = nullptr;
    }
    void SetUp() override {
        dovecot_ = testing::peer_env("dovecot");
        smtp_ = testing::peer_env("smtp");
        // A fatal failure in SetUp keeps the test body from running, so an incomplete seeding
        // shows up here and not as a mismatch further on. Two messages with equal bytes would also
        // fail, as the set would hold 11 digests instead of 12.
        ASSERT_EQ(seeded_->sha256.size(), static_cast<std::size_t>(kSeeded));
    }
    template <class T>
    T run(runtime::Task<T> task) {
        return runtime_.block_on(std::move(task));
    }
    Credentials ivan(std::string password = {}) {
        return Credentials::password(dovecot_["IVAN_USER"],
                                     password.empty() ? dovecot_["IVAN_PASS"] : password);
    }
    // The tests rely on this email: sending is accepted with it as the envelope sender and refused
    // with another address.
    AccountSettings account(std::string pop3_url) {
        AccountSettings s;
        s.kind = AccountKind::Pop3;
        s.email = "ivan@example.test";
        s.display_name = "Ivan";
        s.endpoints = {{"pop3_url", std::move(pop3_url)},
                       {"smtp_url", "smtps://127.0.0.1:" + smtp_["SUBMISSIONS_PORT"]}};
        return s;
    }
    std::string pop3s() { return "pop3s://127.0.0.1:" + dovecot_["POP3S_PORT"]; }
    std::string stls() { return "pop3+starttls://127.0.0.1:" + dovecot_["POP3_PORT"]; }

    // Every message of the inventory, read whole: the digests of the bytes and the unique ids.
    Seeded read_all(Pop3Provider& provider) {
        Seeded out;
        // An empty cursor asks for the first page; each page then hands over the cursor of the
        // next, and a page without one ends the loop.
        std::optional<std::string> cursor;
        do {
            auto page =
                run(provider.migration_inventory({kAccount, "INBOX", std::nullopt}, cursor));
            EXPECT_TRUE(page.has_value()) << page.error().message();
            // EXPECT_TRUE only records the failure, so the loop has to be left before the missing
            // page is dereferenced.
            if (!page)
                break;
            for (const RemoteRef& ref : page->items) {
                // Comparing these with the seeded values requires remote_id to be the server's
                // unique id, unchanged.
                out.uidls.insert(ref.remote_id);
                auto raw = run(provider.fetch_raw(ref));
                EXPECT_TRUE(raw.has_value()) << raw.error().message();
                if (raw) {
                    out.sha256.insert(
                        contracts::support::hex_encode_digest(contracts::support::sha256(
                            std::span<const std::uint8_t>(raw->data(), raw->size()))));
                }
            }
            cursor = page->next;
        } while (cursor);
        return out;
    }

    static Seeded* seeded_;
    std::map<std::string, std::string> dovecot_;
    std::map<std::string, std::string> smtp_;
    runtime::Runtime runtime_;
};

Seeded* Pop3DovecotTest::seeded_ = nullptr;

// Two full passes, each compared with what the seeding read: reading changes nothing either.
TEST_F(Pop3DovecotTest, EveryMessageByteForByteOverBothKindsOfTls) {
    for (const std::string& url : {pop3s(), stls()}) {
        SCOPED_TRACE(url);
        Pop3Provider provider(kAccount);
        auto info = run(provider.connect(ivan(), account(url)));
        ASSERT_TRUE(info.has_value()) << info.error().message();
        const Seeded read = read_all(provider);
        EXPECT_EQ(read.sha256, seeded_->sha256);
        EXPECT_EQ(read.uidls, seeded_->uidls);
    }
    Pop3Provider provider(kAccount);
    ASSERT_TRUE(run(provider.connect(ivan(), account(pop3s()))).has_value());
    // The expected identity consists of host, port and login name, so the same maildrop reached
    // through the other port has a different one.
    EXPECT_EQ(run(provider.mailbox_identity()).value(),
              "pop3:127.0.0.1:" + dovecot_["POP3S_PORT"] + ":ivan");
}

TEST_F(Pop3DovecotTest, SignInRefusalsKeepTheSettingsThatWorked) {
    Pop3Provider provider(kAccount);
    const auto start = std::chrono::steady_clock::now();
    auto wrong = run(provider.connect(ivan("wrong-pass"), account(pop3s())));
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error(), kRefused);
    // A refusal has to come back promptly, not after a long timeout or a string of retries.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);

    // This sign-in gives the provider the settings that must survive. The cases below connect
    // through stls(), whose port differs, so a provider that took over refused settings would show
    // it in its identity.
    ASSERT_TRUE(run(provider.connect(ivan(), account(pop3s()))).has_value());
    struct Case {
        std::string name;
        Credentials credentials;
        ProviderError error;
    };
    // Only the wrong password expects the server's own words in the error; the other two expect
    // errors without any server answer.
    const std::vector<Case> cases = {
        {"wrong password", ivan("wrong-pass"), kRefused},
        {"bearer token", Credentials::bearer("token"),
         ProviderError::auth(AuthKind::SignInRequired)},
        {"tab in the user name", Credentials::password("iv\tan", dovecot_["IVAN_PASS"]),
         ProviderError::protocol("Enter a valid POP3 username and password")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto refused = run(provider.connect(c.credentials, account(stls())));
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), c.error);
        // The earlier settings stay: POP3S, the right password.
        EXPECT_EQ(run(provider.mailbox_identity()).value(),
                  "pop3:127.0.0.1:" + dovecot_["POP3S_PORT"] + ":ivan");
        // The identity alone would not show that the password was kept as well; listing the
        // messages needs a sign-in that still works.
        auto page =
            run(provider.migration_inventory({kAccount, "INBOX", std::nullopt}, std::nullopt));
        ASSERT_TRUE(page.has_value()) << page.error().message();
        EXPECT_EQ(page->items.size(), static_cast<std::size_t>(kSeeded));
    }
}

TEST_F(Pop3DovecotTest, ValidationStoresTheEndpointsThatPassed) {
    struct Case {
        std::string name;
        std::string pop3_host;
        std::string smtp_host;
        std::string pop3_url;
        std::string smtp_url;
    };
    const std::string submission = "127.0.0.1:" + smtp_["SUBMISSION_PORT"];
    const std::string submissions = "127.0.0.1:" + smtp_["SUBMISSIONS_PORT"];
    // On a STARTTLS port the implicit-TLS candidate fails first; the next one is stored.
    const std::vector<Case> cases = {
        {"implicit TLS", "127.0.0.1:" + dovecot_["POP3S_PORT"], submissions, pop3s(),
         "smtps://" + submissions},
        {"upgrades", "127.0.0.1:" + dovecot_["POP3_PORT"], submission, stls(),
         "smtp+starttls://" + submission},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AccountSettings settings = account("unused");
        // Replaces the whole map, including the "unused" URL and the smtp_url that account()
        // filled in, so validation starts from bare host and port pairs.
        settings.endpoints = {{"pop3_host", c.pop3_host},
                              {"smtp_host", c.smtp_host},
                              {"allow_unencrypted", "true"},
                              {"other", "kept"}};
        Pop3Provider provider(kAccount);
        auto validated = run(provider.validate_settings(ivan(), settings));
        ASSERT_TRUE(validated.has_value()) << validated.error().message();
        EXPECT_EQ(validated->endpoints,
                  (std::map<std::string, std::string>{
                      {"pop3_url", c.pop3_url}, {"smtp_url", c.smtp_url}, {"other", "kept"}}));
        EXPECT_EQ(validated->email, settings.email);
        // The first value() unwraps the result, the second check the optional identity inside it:
        // validation alone, without connect, leaves the provider with one.
        EXPECT_TRUE(run(provider.mailbox_identity()).value().has_value());
    }

    Pop3Provider provider(kAccount);
    AccountSettings settings = account("unused");
    settings.endpoints = {{"pop3_host", "127.0.0.1:" + dovecot_["POP3S_PORT"]},
                          {"smtp_host", submissions}};
    auto wrong = run(provider.validate_settings(ivan("wrong-pass"), settings));
    ASSERT_FALSE(wrong.has_value());
    // The server's refusal must come through as it is, not be replaced by a connection error from
    // another candidate.
    EXPECT_EQ(wrong.error(), kRefused);
}

TEST_F(Pop3DovecotTest, SendsThroughTheAccountsSubmissionWithoutASentCopy) {
    Pop3Provider provider(kAccount);
    auto settings = account(pop3s());
    ASSERT_TRUE(run(provider.connect(ivan(), settings)).has_value());
    // Process id and clock reading make the id unique, so the search below cannot match a message
    // left by an earlier run.
    const std::string message_id =
        "<pop3-send-" + std::to_string(::getpid()) + "-" +
        std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) +
        "@example.test>";
    // The body line that starts with a dot exercises SMTP transparency: it travels as "..leading
    // dot", and the receiver strips the extra dot. A sender that did not double it would lose the
    // dot, and the byte comparison below would fail.
    const std::string text =
        "From: Ivan <ivan@example.test>\r\nTo: erin@example.test\r\n"
        "Subject: sent from a POP3 account\r\nMessage-ID: " +
        message_id + "\r\n\r\n.leading dot\r\nbody\r\n";
    const contracts::support::Bytes bytes(text.begin(), text.end());
    contracts::model::SmtpEnvelope envelope;
    envelope.from = "ivan@example.test";
    envelope.to = {"erin@example.test"};
    auto receipt = run(provider.send(bytes, envelope, true));
    ASSERT_TRUE(receipt.has_value()) << receipt.error().message();
    EXPECT_EQ(receipt->message_id, message_id);
    // POP3 offers no way to store a message on the server, so there is no remote copy to refer to.
    EXPECT_EQ(receipt->remote, std::nullopt);

    // What the sink kept: the bytes as sent, from this account's sign-in.
    bool found = false;
    for (const auto& entry : std::filesystem::directory_iterator(smtp_["SUBMITTED_DIR"])) {
        if (entry.path().extension() != ".eml")
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream kept;
        kept << in.rdbuf();
        if (kept.str().find(message_id) == std::string::npos)
            continue;
        found = true;
        EXPECT_EQ(kept.str(), text);
        auto marker = entry.path();
        // replace_extension changes the path in place, hence the copy: for x.eml the record is
        // read from x.json beside it.
        std::ifstream json(marker.replace_extension(".json"));
        std::stringstream record;
        record << json.rdbuf();
        EXPECT_NE(record.str().find(R"("auth_user": "ivan")"), std::string::npos) << record.str();
    }
    // Without this check, a directory that lacks the message would pass, since the comparisons sit
    // inside the loop.
    EXPECT_TRUE(found);

    // Only the envelope sender changes; the From header in the bytes still names ivan, so the
    // refusal rests on the envelope.
    contracts::model::SmtpEnvelope foreign = envelope;
    foreign.from = "alice@example.test";
    auto refused = run(provider.send(bytes, foreign, false));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              ProviderError::protocol("The sender is not an address of this account"));
}

}  // namespace
}  // namespace quillmere::imap::pop3_dovecot_tests
