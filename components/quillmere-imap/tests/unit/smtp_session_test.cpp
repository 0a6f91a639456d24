#include "quillmere/imap/smtp_session.hpp"

#include <gtest/gtest.h>

#include "connection/sasl.hpp"
#include "quillmere/contracts/support/base64.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "script_server.hpp"

namespace quillmere::imap::connection {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using contracts::support::AccountSettings;
using contracts::support::Credentials;

// One text stands for several causes: a greeting that is not 2xx, a refused EHLO and a missing
// STARTTLS offer are all expected to end in it.
const ProviderError kSmtpFailed = ProviderError::network(
    "SMTP connection failed. Check the hostname, encryption support and network connection.");

std::string b64(std::string_view s) {
    return contracts::support::base64_encode(s);
}

// Short deadlines keep the silent-server cases quick. With attempt longer than client, a mute
// server is expected to give "SMTP sign-in timed out"; ConnectionTestOutcomes lowers attempt below
// client to get the other timeout text.
SmtpOptions fast() {
    SmtpOptions o;
    o.client = 1s;
    o.attempt = 1500ms;
    o.quit = 200ms;
    return o;
}

// Writes the EHLO reply as SMTP multi-line text: a hyphen after the code means that more lines
// follow, a space marks the last one. For {"sink", "AUTH PLAIN"} the loop gives "250-sink" and
// then "250 AUTH PLAIN". The list must hold at least one entry, or the scripted server would leave
// EHLO unanswered.
std::vector<Step> greeted(std::vector<std::string> ehlo, std::vector<Step> then) {
    std::vector<Step> script = {S("220 sink ready"), C("EHLO localhost")};
    for (std::size_t i = 0; i < ehlo.size(); ++i) {
        script.push_back(S(std::string("250") + (i + 1 == ehlo.size() ? " " : "-") + ehlo[i]));
    }
    script.insert(script.end(), then.begin(), then.end());
    return script;
}

class SmtpSessionTest : public ::testing::Test {
  protected:
    // Blocks until the coroutine has a session or an error, so a test can inspect the server's
    // record straight afterwards. The security mode defaults to Plain because the scripts are
    // written in clear text.
    Result<SmtpSession> open(ScriptServer& server, MailSecurity security = MailSecurity::Plain,
                             SmtpOptions options = fast()) {
        return runtime_.block_on(open_smtp_session({"127.0.0.1", server.port(), security},
                                                   Credentials::password("alice", "secret"),
                                                   options));
    }
    runtime::Runtime runtime_;
};

const ProviderError kSmtpTemporary =
    ProviderError::network("The SMTP server is temporarily unavailable; try again later");
// The length 13 is needed because the text begins with a NUL; built from the bare literal, the
// string would end there and be empty. It counts NUL, "alice" (5), NUL and "secret" (6). The part
// before the first NUL is the authorization identity of the PLAIN mechanism, left empty.
const std::string kPlain = "AUTH PLAIN " + b64(std::string("\0alice\0secret", 13));

TEST_F(SmtpSessionTest, MechanismOrderAndThe535Rule) {
    struct Case {
        std::string name;
        std::vector<Step> script;
        // No value means that the session must open; otherwise the whole error must match, text
        // included.
        std::optional<ProviderError> error;
    };
    // The reply to one mechanism decides what happens next. The first case lists LOGIN before
    // PLAIN and still expects PLAIN first, so the server's order does not count. 535 ends sign-in
    // as a wrong password, since trying the same password again gains nothing, while 504 and 534
    // move on to LOGIN. 454 and 421 are temporary. 554 stops with the server's words: its two
    // lines are joined by a space and the escape byte is dropped, so "rejected\x1b[2J" and "see
    // policy" become "rejected[2J see policy".
    const std::vector<Case> cases = {
        {"PLAIN first, LOGIN not tried after 535",
         greeted({"sink", "AUTH LOGIN PLAIN"},
                 {C(kPlain), S("535 5.7.8 bad credentials"), silence()}),
         ProviderError::auth(contracts::provider::AuthKind::SignInRequired)},
        {"another refusal of PLAIN tries LOGIN",
         greeted({"sink", "AUTH PLAIN LOGIN"},
                 {C(kPlain), S("504 not now"), C("AUTH LOGIN"), S("334 VXNlcm5hbWU6"),
                  C(b64("alice")), S("334 UGFzc3dvcmQ6"), C(b64("secret")), S("235 ok")}),
         std::nullopt},
        {"LOGIN refused with 535 after PLAIN was refused otherwise",
         greeted({"sink", "AUTH PLAIN LOGIN"},
                 {C(kPlain), S("504 not now"), C("AUTH LOGIN"), S("535 no")}),
         ProviderError::auth(contracts::provider::AuthKind::SignInRequired)},
        {"534 refuses the mechanism, LOGIN still tried",
         greeted({"sink", "AUTH PLAIN LOGIN"},
                 {C(kPlain), S("534 too weak"), C("AUTH LOGIN"), S("334 VXNlcm5hbWU6"),
                  C(b64("alice")), S("334 UGFzc3dvcmQ6"), C(b64("secret")), S("535 no")}),
         ProviderError::auth(contracts::provider::AuthKind::SignInRequired)},
        {"454 is temporary, not a wrong password",
         greeted({"sink", "AUTH PLAIN LOGIN"}, {C(kPlain), S("454 try later"), silence()}),
         kSmtpTemporary},
        {"421 is temporary, not a wrong password",
         greeted({"sink", "AUTH PLAIN"}, {C(kPlain), S("421 closing"), silence()}), kSmtpTemporary},
        {"554 is the server's refusal, in its words, and no other mechanism is tried",
         greeted({"sink", "AUTH PLAIN LOGIN"},
                 {C(kPlain), S("554-5.7.1 Client host rejected\x1b[2J"), S("554 see policy"),
                  silence()}),
         ProviderError::auth(contracts::provider::AuthKind::PermissionDenied,
                             "The SMTP server refused sign-in: 554 5.7.1 Client host rejected[2J "
                             "see policy")},
        {"a 5xx other than 535 and 534 is no password refusal",
         greeted({"sink", "AUTH PLAIN"}, {C(kPlain), S("538 encryption required"), silence()}),
         ProviderError::unsupported("SMTP server authentication method")},
        {"CRAM-MD5",
         greeted({"sink", "AUTH CRAM-MD5"},
                 {C("AUTH CRAM-MD5"), S("334 " + b64("<1896.697170952@postoffice.example>")),
                  C(b64(detail::cram_md5_response("<1896.697170952@postoffice.example>", "alice",
                                                  "secret"))),
                  S("235 ok")}),
         std::nullopt},
        {"a challenge after PLAIN's initial response is cancelled, LOGIN tried next",
         greeted({"sink", "AUTH PLAIN LOGIN"},
                 {C(kPlain), S("334 "), C("*"), S("501 5.0.0 cancelled"), C("AUTH LOGIN"),
                  S("334 VXNlcm5hbWU6"), C(b64("alice")), S("334 UGFzc3dvcmQ6"), C(b64("secret")),
                  S("235 ok")}),
         std::nullopt},
        {"a challenge after the LOGIN password is cancelled",
         greeted(
             {"sink", "AUTH LOGIN"},
             {C("AUTH LOGIN"), S("334 VXNlcm5hbWU6"), C(b64("alice")), S("334 UGFzc3dvcmQ6"),
              C(b64("secret")), S("334 " + b64("more?")), C("*"), S("501 cancelled"), silence()}),
         ProviderError::unsupported("SMTP server authentication method")},
        {"no AUTH at all", greeted({"sink", "SIZE 100"}, {silence()}),
         ProviderError::unsupported("SMTP server authentication method")},
        {"only unknown mechanisms", greeted({"sink", "AUTH XOAUTH2 GSSAPI"}, {silence()}),
         ProviderError::unsupported("SMTP server authentication method")},
        {"EHLO refused: no HELO",
         {S("220 hi"), C("EHLO localhost"), S("500 what"), silence()},
         kSmtpFailed},
        {"greeting not 2xx", {S("554 go away"), silence()}, kSmtpFailed},
        {"silent server", {silence()}, ProviderError::network("SMTP sign-in timed out")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh server for each case, as a script describes a single connection from greeting to
        // end.
        ScriptServer server(c.script);
        auto session = open(server);
        if (c.error) {
            // ASSERT leaves the test function, so error() is not read from a result that holds a
            // session. The remaining cases are then skipped too, and the trace names the one that
            // failed.
            ASSERT_FALSE(session.has_value());
            EXPECT_EQ(session.error(), *c.error);
        } else {
            ASSERT_TRUE(session.has_value()) << session.error().message();
            // The successful scripts end at "235 ok" with no QUIT step, so the session is closed
            // here without a farewell that the script would have to expect.
            session->close();
        }
        // Applies to failures as well: in the first case a client that went on to AUTH LOGIN could
        // still end with the same sign-in error, and the extra line is what gives it away.
        EXPECT_EQ(server.problems(), "");
    }
}

// DIGEST-MD5 is mutual: the server's rspauth must prove that it knows the password before its
// acceptance counts.
TEST_F(SmtpSessionTest, DigestMd5ChecksTheServersProof) {
    // Same kind as a refused password but with its own text, so the table can tell a server that
    // failed its proof from one that answered 535.
    const ProviderError kNoProof =
        ProviderError::auth(contracts::provider::AuthKind::SignInRequired,
                            "The SMTP server could not prove that it knows the password");
    // In the raw string the nonce is written n\"1\\x, which is the quoted form of n"1\x. The
    // client has to undo the escapes before hashing and put them back when it sends the nonce.
    const std::string challenge = R"(realm="sink.test",nonce="n\"1\\x",qop="auth",charset=utf-8)";
    const std::string uri = "smtp/127.0.0.1";
    // The expected lines come from the same functions that the session uses, so this test covers
    // the exchange and not the arithmetic; the DigestMd5 test below pins the digests to fixed
    // values. The URI is built from the host that open() connects to, and a different host would
    // change both digests.
    const std::string response =
        detail::digest_md5_response(challenge, "alice", "secret", uri, "cn").value();
    const std::string proof =
        "rspauth=" + detail::digest_md5_rspauth(challenge, "alice", "secret", uri, "cn").value();
    const std::vector<Step> opening = {C("AUTH DIGEST-MD5"), S("334 " + b64(challenge)),
                                       C(b64(response))};
    struct Case {
        std::string name;
        std::vector<Step> answer;
        std::optional<ProviderError> error;
    };
    // After a right rspauth the client sends an empty line and waits for 235. With a wrong or
    // missing one it cancels with "*" and gives up, and an early 235 without proof does not count
    // as success either. A 535 keeps its ordinary meaning of a refused password.
    const std::vector<Case> cases = {
        {"proof right", {S("334 " + b64(proof)), C(""), S("235 ok")}, std::nullopt},
        {"proof wrong",
         {S("334 " + b64("rspauth=00000000000000000000000000000000")), C("*"), S("501 cancelled"),
          silence()},
         kNoProof},
        {"proof missing",
         {S("334 " + b64("realm=\"sink.test\"")), C("*"), S("501 cancelled"), silence()},
         kNoProof},
        {"accepted without proof", {S("235 ok"), silence()}, kNoProof},
        {"password refused",
         {S("535 no"), silence()},
         ProviderError::auth(contracts::provider::AuthKind::SignInRequired)},
    };
    SmtpOptions options = fast();
    // Limits the session to the mechanism under test.
    options.mechanisms = {"DIGEST-MD5"};
    // The client nonce goes into the hash, so the scripted response can match only if the session
    // uses the same "cn" as the calls above.
    options.digest_cnonce = "cn";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Step> then = opening;
        then.insert(then.end(), c.answer.begin(), c.answer.end());
        ScriptServer server(greeted({"sink", "AUTH DIGEST-MD5"}, then));
        auto session = open(server, MailSecurity::Plain, options);
        if (c.error) {
            ASSERT_FALSE(session.has_value());
            EXPECT_EQ(session.error(), *c.error);
        } else {
            ASSERT_TRUE(session.has_value()) << session.error().message();
            session->close();
        }
        EXPECT_EQ(server.problems(), "");
    }
}

// The EHLO reply offers no STARTTLS. The session must fail there instead of carrying on in clear
// text, although AUTH PLAIN is on offer and would work.
TEST_F(SmtpSessionTest, StartTlsIsRequiredAndNeverSkipped) {
    ScriptServer server(greeted({"sink", "AUTH PLAIN"}, {silence()}));
    auto session = open(server, MailSecurity::StartTls);
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error(), kSmtpFailed);
    EXPECT_EQ(server.problems(), "");  // no AUTH line in plain text
}

// Nothing listens on port 1, so an attempt to connect would come back as a network error. Getting
// the sign-in error shows that the kind of credentials is checked first.
TEST_F(SmtpSessionTest, BearerCredentialsNeverConnect) {
    auto session = runtime_.block_on(open_smtp_session({"127.0.0.1", 1, MailSecurity::Tls},
                                                       Credentials::bearer("token"), fast()));
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error(), ProviderError::auth(contracts::provider::AuthKind::SignInRequired));
}

TEST(DigestMd5, AnswersTheChallengeAsTheRfcExampleDoes) {
    const std::string challenge =
        "realm=\"elwood.innosoft.com\",nonce=\"OA6MG9tEQGm2hh\",qop=\"auth\",algorithm=md5-sess,"
        "charset=utf-8";
    auto response = detail::digest_md5_response(challenge, "chris", "secret",
                                                "imap/elwood.innosoft.com", "OA6MHXh6VqTrRk");
    ASSERT_TRUE(response.has_value());
    // Searches for the one field instead of comparing the whole response, so the order of the
    // other fields stays free.
    EXPECT_NE(response->find("response=d388dad90d4bbd760a152321f2143af7"), std::string::npos);
    EXPECT_EQ(detail::digest_md5_rspauth(challenge, "chris", "secret", "imap/elwood.innosoft.com",
                                         "OA6MHXh6VqTrRk"),
              "ea40f60335c427b5527b84dbabcdfffd");
    // The nonce goes back as a quoted-string again, its quote and backslash escaped.
    auto escaped =
        detail::digest_md5_response(R"(nonce="a\"b\\c",qop="auth")", "u", "p", "smtp/x", "c");
    // This challenge has no realm and must still be answered, as the realm is optional.
    ASSERT_TRUE(escaped.has_value());
    // The comma in front matters: without it the pattern could also match inside a cnonce field.
    EXPECT_NE(escaped->find(R"(,nonce="a\"b\\c",)"), std::string::npos) << *escaped;
    // A challenge without a nonce cannot be answered, and neither can one whose qop list lacks
    // plain "auth". Both must give an error and not a half-built response.
    EXPECT_FALSE(detail::digest_md5_response("realm=\"x\"", "u", "p", "smtp/x", "c"));
    EXPECT_FALSE(
        detail::digest_md5_response("nonce=\"n\",qop=\"auth-int\"", "u", "p", "smtp/x", "c"));
    // The CRAM-MD5 answer is the user name, a space and the HMAC-MD5 of the challenge in
    // lower-case hex, keyed with the password. It is not yet base64 here; the CRAM-MD5 script
    // above wraps it in b64() itself.
    EXPECT_EQ(detail::cram_md5_response("<1896.697170952@postoffice.reston.mci.net>", "tim",
                                        "tanstaaftanstaaf"),
              "tim b913a602c7eda7a495b4e6e7334d3890");
}

// Leaves the allow_unencrypted key out when it is not allowed, so the false case tests the default
// of settings that never mention it.
AccountSettings smtp_settings(std::string url, bool allow) {
    AccountSettings s;
    s.endpoints["smtp_url"] = std::move(url);
    if (allow)
        s.endpoints["allow_unencrypted"] = "true";
    return s;
}

// Gives a host without a scheme, which leaves the choice of encryption to the connection test;
// smtp_settings() fixes it through the URL.
AccountSettings smtp_settings_host(std::string host) {
    AccountSettings s;
    s.endpoints["smtp_host"] = std::move(host);
    return s;
}

TEST_F(SmtpSessionTest, ConnectionTestOutcomes) {
    {
        auto refused = runtime_.block_on(test_connection(smtp_settings("smtp://127.0.0.1:1", false),
                                                         Credentials::password("a", "b"), fast()));
        EXPECT_EQ(refused.error(), ProviderError::unencrypted_connection("SMTP"));
        // Every encrypted candidate found nothing listening: that is the answer, not an offer
        // to turn encryption off.
        auto down = runtime_.block_on(test_connection(smtp_settings_host("127.0.0.1:1"),
                                                      Credentials::password("a", "b"), fast()));
        EXPECT_EQ(down.error(), ProviderError::network(kServerUnreachable));
    }
    {
        // Signs in, then the server never answers QUIT: still a success, after the QUIT deadline.
        ScriptServer server(
            greeted({"sink", "AUTH PLAIN"}, {C(kPlain), S("235 ok"), C("QUIT"), silence()}));
        const std::string url = "smtp://127.0.0.1:" + std::to_string(server.port());
        auto worked = runtime_.block_on(test_connection(
            smtp_settings(url, true), Credentials::password("alice", "secret"), fast()));
        ASSERT_TRUE(worked.has_value()) << worked.error().message();
        // The result describes the server that worked, and formatting it must give back the URL
        // from the settings, port included.
        EXPECT_EQ(format_server_url(*worked, "smtp"), url);
        EXPECT_EQ(server.problems(), "");
    }
    {
        ScriptServer server({silence()});
        SmtpOptions options = fast();
        // Well below the client deadline of 1 s, so the limit on the whole attempt runs out first
        // and its own text appears.
        options.attempt = 200ms;
        auto timed_out = runtime_.block_on(test_connection(
            smtp_settings("smtp://127.0.0.1:" + std::to_string(server.port()), true),
            Credentials::password("alice", "secret"), options));
        EXPECT_EQ(timed_out.error(), ProviderError::network("Mail connection attempt timed out"));
    }
}

// A missing server is an error and a given one passes through unchanged. A parameter is appended
// as a pair of name and value, which is how RET=HDRS later reaches the MAIL command.
TEST(SmtpHelpers, RequireServerAndParameters) {
    EXPECT_EQ(lib::require_smtp_server(std::nullopt).error(),
              ProviderError::protocol("Missing SMTP server"));
    EXPECT_EQ(lib::require_smtp_server("smtps://h:465").value(), "smtps://h:465");
    mail::SmtpParameters p;
    mail::push_smtp_parameter(p, "RET", "HDRS");
    EXPECT_EQ(p, (mail::SmtpParameters{{"RET", "HDRS"}}));
}

}  // namespace
}  // namespace quillmere::imap::connection
