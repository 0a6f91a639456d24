/*
 * Exercises the IMAP session layer against a live Dovecot server: sign-in over both kinds of TLS,
 * folder names, search, fetch and a large message. The fixture turns a user's key prefix into
 * connection settings, opens sessions from them and drives their tasks to the end on one runtime.
 * Tests that write do so in bob's mailbox under a name made for the run, select the folder in one
 * session and delete it through a second.
 */
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>

#include "peer_env.hpp"
#include "quillmere/imap/imap_session.hpp"
#include "quillmere/imap/message_ref.hpp"
#include "quillmere/runtime/runtime.hpp"

namespace quillmere::imap {
namespace {

using contracts::provider::AuthKind;

// A view and not a copy, so the bytes have to outlive the result.
std::string_view text_of(const contracts::support::Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

class DovecotSessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::trust_mail_peers();
        env_ = testing::peer_env("dovecot");
    }
    // The user is a key prefix: "ALICE" reads ALICE_USER and ALICE_PASS. The flag picks the port
    // and the security mode together, since the two have to match.
    ImapConnectionSettings settings(const std::string& user, bool implicit_tls = true) {
        ImapConnectionSettings s;
        s.username = env_[user + "_USER"];
        s.password = env_[user + "_PASS"];
        s.imap_host = env_["TLS_NAME"];
        s.imap_port =
            static_cast<std::uint16_t>(std::stoi(env_[implicit_tls ? "IMAPS_PORT" : "IMAP_PORT"]));
        s.imap_security = implicit_tls ? MailSecurity::Tls : MailSecurity::StartTls;
        return s;
    }
    // Hands back the result unopened, so that tests can check refusals as well as sessions.
    Result<ImapSession> open(const ImapConnectionSettings& s) {
        return runtime_.block_on(lib::connect_and_login(s));
    }
    template <class T>
    T run(runtime::Task<T> task) {
        return runtime_.block_on(std::move(task));
    }

    std::map<std::string, std::string> env_;
    runtime::Runtime runtime_;
};

TEST_F(DovecotSessionTest, SignsInOverImplicitTlsAndStartTls) {
    // Both kinds of TLS have to behave alike, down to the wording of a refused sign-in.
    for (bool implicit_tls : {true, false}) {
        SCOPED_TRACE(implicit_tls ? "imaps" : "starttls");
        auto session = open(settings("ALICE", implicit_tls));
        ASSERT_TRUE(session.has_value()) << session.error().message();
        auto caps = run(session->capability());
        ASSERT_TRUE(caps.has_value());
        // UIDPLUS lets the server name the UID of an appended message, which the large message
        // test depends on.
        EXPECT_TRUE(caps->contains("UIDPLUS"));
        EXPECT_TRUE(run(session->logout()).has_value());

        auto wrong = settings("ALICE", implicit_tls);
        wrong.password = "not-the-password";
        auto refused = open(wrong);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(),
                  ProviderError::auth(AuthKind::SignInRequired,
                                      "Sign in required. The IMAP server answered: "
                                      "Authentication failed."));
    }
}

TEST_F(DovecotSessionTest, UntrustedCertificateIsATlsError) {
    // Copied at once, because the pointer from getenv need not survive the setenv that follows.
    // The variable has to be set by now.
    const std::string bundle = std::getenv("SSL_CERT_FILE");
    ::setenv("SSL_CERT_FILE", testing::peer_env("smtp")["CA_FILE"].c_str(), 1);
    // With only the other peer's CA file in place, Dovecot's certificate has no known issuer and
    // the handshake has to fail.
    auto refused = open(settings("ALICE"));
    ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    // The old bundle is back before the first assertion, since ASSERT leaves the function and the
    // variable holds for the whole process.
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), ProviderError::tls("Check the server hostname and certificate. "
                                                  "Encryption was not disabled."));
}

// Reads the clock at each call, so two calls give different names and a test has to keep the
// result.
std::string unique_prefix() {
    return "qimap-" + std::to_string(::getpid()) + "-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count() % 1000000007);
}

TEST_F(DovecotSessionTest, NestedAndNonAsciiFoldersRoundTripTheirRawNames) {
    auto session = open(settings("BOB"));
    ASSERT_TRUE(session.has_value()) << session.error().message();
    const std::string top = unique_prefix();
    // The text is UTF-8 for "Ärger 日 & Co". An ampersand opens an encoded run in mailbox names, so
    // a literal one has to be encoded too, as "&-".
    const std::string nested =
        top + "/" + mail::encode_folder_name("\xc3\x84rger \xe6\x97\xa5 & Co").value();
    ASSERT_TRUE(run(session->create(nested)).has_value());
    // "*" also matches across the hierarchy separator, so the nested folder is part of the answer.
    auto entries = run(session->list(std::nullopt, ListPattern::wildcard(top + "*")));
    ASSERT_TRUE(entries.has_value());
    bool found_nested = false;
    for (const ListEntry& entry : *entries) {
        auto decoded = mail::decode_folder_name(entry.name);
        ASSERT_TRUE(decoded.has_value()) << entry.name;
        // Encoding the decoded name has to give back the listed bytes, or a folder shown to the
        // user could not be addressed again.
        EXPECT_EQ(mail::encode_folder_name(*decoded).value(), entry.name);
        if (entry.name == nested) {
            found_nested = true;
            EXPECT_EQ(*decoded, top + "/\xc3\x84rger \xe6\x97\xa5 & Co");
            EXPECT_EQ(entry.delimiter, "/");
        }
    }
    EXPECT_TRUE(found_nested);
    auto one = run(session->list(std::nullopt, ListPattern::mailbox(nested)));
    ASSERT_TRUE(one.has_value());
    ASSERT_EQ(one->size(), 1u);
    // select() yields the folder's UIDVALIDITY, which is never zero in IMAP.
    EXPECT_NE(run(session->select(nested)).value(), 0u);
    // The first session still has the folder selected, so a second one deletes it.
    auto other = open(settings("BOB"));
    ASSERT_TRUE(other.has_value());
    EXPECT_TRUE(run(other->delete_mailbox(nested)).has_value());
    (void)run(other->delete_mailbox(top));
}

TEST_F(DovecotSessionTest, SelectSearchAndFetch) {
    auto session = open(settings("BOB"));
    ASSERT_TRUE(session.has_value()) << session.error().message();
    const std::string folder = unique_prefix() + "-fetch";
    ASSERT_TRUE(run(session->create(folder)).has_value());
    for (const char* subject : {"one", "two", "three"}) {
        // A system flag and a free keyword travel in the same list; the backslash tells them
        // apart.
        ASSERT_TRUE(run(session->append(folder, {"\\Flagged", "ProjectX"}, std::nullopt,
                                        std::string("Subject: ") + subject + "\r\n\r\nbody\r\n"))
                        .has_value());
    }
    auto validity = run(session->select(folder));
    ASSERT_TRUE(validity.has_value());
    EXPECT_NE(*validity, 0u);
    auto uids = run(session->uid_search("ALL"));
    ASSERT_TRUE(uids.has_value());
    ASSERT_EQ(uids->size(), 3u);
    // BODY.PEEK reads the message without setting \Seen.
    auto records = run(session->uid_fetch(std::to_string(uids->front()),
                                          "(UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[])"));
    ASSERT_TRUE(records.has_value());
    ASSERT_EQ(records->size(), 1u);
    const FetchRecord& r = records->front();
    EXPECT_EQ(r.uid, uids->front());
    ASSERT_TRUE(r.flags.has_value());
    EXPECT_NE(std::find(r.flags->begin(), r.flags->end(), "ProjectX"), r.flags->end());
    EXPECT_TRUE(r.internal_date.has_value());
    ASSERT_TRUE(r.body.has_value());
    EXPECT_EQ(text_of(*r.body), "Subject: one\r\n\r\nbody\r\n");
    EXPECT_EQ(r.size, r.body->size());
    // A plain NO: a refusal that waiting will not change, so not a network error.
    EXPECT_EQ(run(session->select("No such folder here")).error(),
              ProviderError::protocol("IMAP server refused the operation"));
    auto other = open(settings("BOB"));
    ASSERT_TRUE(other.has_value());
    EXPECT_TRUE(run(other->delete_mailbox(folder)).has_value());
}

// Gives the 32 raw digest bytes, not hex. Comparing digests keeps a failure from printing a whole
// message.
std::string sha256(std::string_view data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    return std::string(reinterpret_cast<char*>(digest), sizeof digest);
}

TEST_F(DovecotSessionTest, ThirtyMebibyteMessageRoundTrips) {
    auto session = open(settings("BOB"));
    ASSERT_TRUE(session.has_value()) << session.error().message();
    const std::string folder = unique_prefix() + "-big";
    ASSERT_TRUE(run(session->create(folder)).has_value());

    std::string message = "From: bob@example.test\r\nSubject: big\r\n\r\n";
    // 998 characters and CRLF make 1000 bytes, the longest line internet mail allows.
    const std::string line(998, 'x');
    // 30 << 20 is 31,457,280. The header takes 40 bytes and each round adds 1000, so the loop
    // stops after 31,458 lines at 31,458,040 bytes.
    while (message.size() < (30u << 20)) {
        message += line;
        message += "\r\n";
    }
    // Size and digest are taken now, because the text is moved into the append below.
    const std::size_t size = message.size();
    const std::string digest = sha256(message);
    auto appended =
        run(session->append(folder, {"\\Seen"}, "17-Jul-2023 02:44:25 +0200", std::move(message)));
    ASSERT_TRUE(appended.has_value()) << appended.error().message();
    ASSERT_TRUE(appended->uid.has_value());

    // A UID means something only together with the UIDVALIDITY it was given under, so both have to
    // agree with the selected folder.
    EXPECT_EQ(run(session->select(folder)).value(), appended->uidvalidity.value());
    auto records = run(session->uid_fetch(std::to_string(*appended->uid),
                                          "(UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[])"));
    ASSERT_TRUE(records.has_value()) << records.error().message();
    ASSERT_EQ(records->size(), 1u);
    EXPECT_EQ(records->front().size, size);
    ASSERT_TRUE(records->front().body.has_value());
    EXPECT_EQ(sha256(text_of(*records->front().body)), digest);
    // The server may keep the instant in another zone.
    const auto date = records->front().internal_date.value_or("");
    EXPECT_TRUE(date == "17-Jul-2023 02:44:25 +0200" || date == "17-Jul-2023 00:44:25 +0000")
        << date;

    auto other = open(settings("BOB"));
    ASSERT_TRUE(other.has_value());
    EXPECT_TRUE(run(other->delete_mailbox(folder)).has_value());
}

}  // namespace
}  // namespace quillmere::imap
