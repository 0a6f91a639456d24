/*
 * Signs in to a running SMTP peer through open_smtp_session and test_connection, and checks which
 * ports, mechanisms and certificates lead to a working session and which error a refusal gives.
 * The fixture trusts the CAs of both mail peers before it reads the peer's ports and credentials,
 * so a test varies only the input it is about. The calls are asynchronous, and the fixture's
 * runtime drives them to their end one at a time.
 */
#include <gtest/gtest.h>

#include "peer_env.hpp"
#include "quillmere/imap/smtp_session.hpp"
#include "quillmere/runtime/runtime.hpp"

namespace quillmere::imap::connection {
namespace {

using contracts::support::AccountSettings;
using contracts::support::Credentials;

class SmtpSinkTest : public ::testing::Test {
  protected:
    void SetUp() override {
        testing::trust_mail_peers();
        env_ = testing::peer_env("smtp");
    }
    // An absent key reads as an empty string, on which std::stoi throws, so a peer that is down
    // ends the test here instead of dialling port 0.
    std::uint16_t port(const char* key) { return static_cast<std::uint16_t>(std::stoi(env_[key])); }
    // An empty argument selects the peer's real password, so this helper cannot present an empty
    // one.
    Credentials alice(std::string password = "") {
        return Credentials::password(env_["ALICE_USER"],
                                     password.empty() ? env_["ALICE_PASS"] : password);
    }
    std::map<std::string, std::string> env_;
    runtime::Runtime runtime_;
};

TEST_F(SmtpSinkTest, EveryOfferedMechanismOverBothKindsOfTls) {
    const std::pair<const char*, MailSecurity> listeners[] = {
        {"SUBMISSIONS_PORT", MailSecurity::Tls}, {"SUBMISSION_PORT", MailSecurity::StartTls}};
    for (const auto& [key, security] : listeners) {
        for (const char* mechanism : {"PLAIN", "LOGIN"}) {
            SCOPED_TRACE(std::string(key) + " " + mechanism);
            SmtpOptions options;
            // With one mechanism per round, a failure points at that mechanism; the trace adds the
            // port key.
            options.mechanisms = {mechanism};
            auto session = runtime_.block_on(
                open_smtp_session({env_["TLS_NAME"], port(key), security}, alice(), options));
            ASSERT_TRUE(session.has_value()) << session.error().message();
            auto reply = runtime_.block_on(session->command("NOOP"));
            ASSERT_TRUE(reply.has_value());
            EXPECT_EQ(reply->code, 250);
            runtime_.block_on(session->quit(std::chrono::seconds(2)));
        }
    }
}

TEST_F(SmtpSinkTest, WrongPasswordStopsAtTheFirstRefusal) {
    auto session = runtime_.block_on(open_smtp_session(
        {env_["TLS_NAME"], port("SUBMISSIONS_PORT"), MailSecurity::Tls}, alice("wrong")));
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error(), ProviderError::auth(contracts::provider::AuthKind::SignInRequired));
}

TEST_F(SmtpSinkTest, UntrustedCertificateStopsTheConnectionTest) {
    // Trust only the other peer's CA for this test.
    const std::string bundle = std::getenv("SSL_CERT_FILE");
    ::setenv("SSL_CERT_FILE", testing::peer_env("dovecot")["CA_FILE"].c_str(), 1);
    AccountSettings settings;
    settings.endpoints["smtp_host"] = env_["TLS_NAME"] + ":" + env_["SUBMISSIONS_PORT"];
    auto result = runtime_.block_on(test_connection(settings, alice()));
    ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
    // The bundle is restored before this check because a failing ASSERT returns at once and would
    // leave later tests with the narrowed trust.
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ProviderError::tls("Check the SMTP hostname and certificate. "
                                                 "Encryption was not disabled."));
}

TEST_F(SmtpSinkTest, ConnectionTestReportsTheCandidateThatWorked) {
    AccountSettings settings;
    settings.endpoints["smtp_host"] = env_["TLS_NAME"] + ":" + env_["SUBMISSION_PORT"];
    auto worked = runtime_.block_on(test_connection(settings, alice()));
    ASSERT_TRUE(worked.has_value()) << worked.error().message();
    // The setting held only host and port, so the scheme here can come only from the candidate
    // that test_connection settled on.
    EXPECT_EQ(format_server_url(*worked, "smtp"),
              "smtp+starttls://" + env_["TLS_NAME"] + ":" + env_["SUBMISSION_PORT"]);
}

}  // namespace
}  // namespace quillmere::imap::connection
