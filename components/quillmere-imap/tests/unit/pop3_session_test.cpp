/*
 * Runs POP3 sign-in, multi-line reads, QUIT and the TLS hostname check, for the most part over
 * loopback against a server thread of control that plays a list of steps. S is a line the server
 * sends with CRLF added, raw is bytes sent as written, and C is a command the client is expected
 * to send. The fixture turns the coroutine API into blocking calls, so a test reads as server
 * script, open, then assertions on the result and on the server's problem list. Deadlines are
 * shortened because several cases pass by running into one.
 */
#include "quillmere/imap/pop3_session.hpp"

#include <gtest/gtest.h>

#include "pop3_maildrop_server.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "script_server.hpp"

namespace quillmere::imap::pop3_session_tests {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using contracts::provider::AuthKind;
using contracts::support::Credentials;

const ProviderError kSignIn = ProviderError::auth(AuthKind::SignInRequired);
const ProviderError kInvalidResponse = ProviderError::protocol("Invalid POP3 response");
// Shared by two different commands: an -ERR to STLS during sign-in and an -ERR to TOP afterwards
// both end in this error.
const ProviderError kRefused =
    ProviderError::protocol("POP3 server does not support the requested operation");
const ProviderError kBadGreeting = ProviderError::protocol("Invalid POP3 greeting");
const ProviderError kLongStatusLine =
    ProviderError::protocol("POP3 server sent a status line longer than 8192 bytes");
const ProviderError kBadCredentials =
    ProviderError::protocol("Enter a valid POP3 username and password");

// The gaps between these values decide which deadline fires first. With command at 300ms and
// sign_in at 1s, silence after USER is reported as a command timeout, while a missing greeting is
// reported as a sign-in timeout. The 2s transport limits stay above sign_in so that they do not
// get there first.
Pop3Timeouts fast_timeouts() {
    Pop3Timeouts t;
    t.transport.connect = 2s;
    t.transport.handshake = 2s;
    t.command = 300ms;
    t.multiline = 600ms;
    t.quit = 200ms;
    t.sign_in = 1s;
    return t;
}

Pop3ConnectionSettings settings_for(std::uint16_t port, MailSecurity security = MailSecurity::Plain,
                                    Credentials credentials = Credentials::password("alice",
                                                                                    "secret")) {
    Pop3ConnectionSettings s;
    s.pop3 = MailEndpoint{"127.0.0.1", port, security};
    // No server is started for this endpoint; the tests here talk to the POP3 one.
    s.smtp = MailEndpoint{"127.0.0.1", 1, MailSecurity::Tls};
    s.credentials = std::move(credentials);
    return s;
}

// Puts a successful sign-in in front of the steps under test. The user and password are spelled
// out in the script, so they must match the default credentials of open() and settings_for().
std::vector<Step> signed_in(std::vector<Step> then) {
    std::vector<Step> script = {S("+OK ready"), C("USER alice"), S("+OK"), C("PASS secret"),
                                S("+OK in")};
    script.insert(script.end(), then.begin(), then.end());
    return script;
}

class Pop3SessionTest : public ::testing::Test {
  protected:
    // Blocks until sign-in has succeeded or failed. The result owns the connection on success, so
    // a test that wants the server to see the end of it must drop the session or close its stream.
    Result<Pop3Session> open(std::uint16_t port, MailSecurity security = MailSecurity::Plain,
                             Credentials credentials = Credentials::password("alice", "secret")) {
        return runtime_.block_on(
            pop3::connect_within(settings_for(port, security, std::move(credentials)), timeouts_));
    }
    template <class T>
    T run(runtime::Task<T> task) {
        return runtime_.block_on(std::move(task));
    }
    Pop3Timeouts timeouts_ = fast_timeouts();
    // Sessions are locals of the test bodies, so they are gone before the fixture destroys the
    // runtime they ran on.
    runtime::Runtime runtime_;
};

// An -ERR to USER or PASS is judged by its response code: the server's word for a passing
// condition is a wait; anything else refused the secret and carries the server's words, cleaned.
TEST_F(Pop3SessionTest, SignInRefusalsByResponseCode) {
    // None of the answers below names a duration, so the 30 seconds are the client's own choice
    // and not something read from the server.
    const auto wait = ProviderError::throttled(30s);
    const auto refused = [](std::string_view said) {
        return ProviderError::auth(
            AuthKind::SignInRequired,
            "Sign in required. The POP3 server answered: " + std::string(said));
    };
    struct Case {
        std::string answer;
        bool to_user;  // else to PASS
        ProviderError error;
    };
    // The code is matched without regard to case and up to a whole level: SYS/TEMP/DB still counts
    // as SYS/TEMP, but SYS/TEMPORARY does not. In a refusal the bracketed code is cut off, control
    // bytes are dropped and the trailing space is trimmed, so "Bad \x01pass\x7fword " becomes "Bad
    // password". When no words are left, the plain sign-in error is expected, without the
    // "answered" text.
    const std::vector<Case> cases = {
        {"-ERR [SYS/TEMP] Temporary authentication failure.", false, wait},
        {"-ERR [SYS/TEMP/DB] the directory is down", false, wait},
        {"-ERR [IN-USE] Mailbox is locked by another POP3 session", false, wait},
        {"-ERR [in-use] lower case", true, wait},
        {"-ERR [LOGIN-DELAY] Wait a while", false, wait},
        {"-ERR [SYS/TEMP] down", true, wait},
        {"-ERR [AUTH] Authentication failed.", false, refused("Authentication failed.")},
        {"-ERR [SYS/TEMPORARY] not the code", false, refused("not the code")},
        {"-ERR [SYS/PERM] Account disabled", false, refused("Account disabled")},
        {"-ERR who", true, refused("who")},
        {"-ERR Bad \x01pass\x7fword ", false, refused("Bad password")},
        {"-ERR", false, ProviderError::auth(AuthKind::SignInRequired)},
        {"-ERR [AUTH]", false, ProviderError::auth(AuthKind::SignInRequired)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        std::vector<Step> script = {S("+OK"), C("USER alice")};
        // For a refusal of USER the script has no PASS step: the client must stop there and not
        // send the password.
        if (!c.to_user) {
            script.push_back(S("+OK"));
            script.push_back(C("PASS secret"));
        }
        script.push_back(S(c.answer));
        // The server goes quiet instead of closing, so the expected error has to come from the
        // answer itself and not from a lost connection.
        script.push_back(silence());
        ScriptServer server(script);
        auto session = open(server.port());
        ASSERT_FALSE(session.has_value());
        EXPECT_EQ(session.error(), c.error);
        EXPECT_EQ(server.problems(), "");
    }
}

TEST_F(Pop3SessionTest, SignInOutcomes) {
    struct Case {
        std::string name;
        std::vector<Step> script;
        MailSecurity security;
        std::optional<ProviderError> error;  // none: signed in
    };
    // The bound includes the line ending: 4 bytes of "+OK ", 8186 of filler and the CRLF added by
    // S make exactly 8192. Appending one "y" gives the 8193-byte cases.
    const std::string line_8192 = "+OK " + std::string(8192 - 6, 'x');
    // A status is judged by its first bytes, so "+OKAY" passes and "+ok" does not. The same kind
    // of wrong line gives a different error by position: as the first line it is a bad greeting,
    // later an invalid response. Bytes that arrive behind the STLS answer came in plain text, so
    // they must end the sign-in; kept in the buffer, they could be read as an answer received
    // under TLS.
    const std::vector<Case> cases = {
        {"bare +OK and bare line feeds are enough",
         {raw("+OK\r\n"), C("USER alice"), raw("+OK\n"), C("PASS secret"), raw("+OKAY\n")},
         MailSecurity::Plain,
         std::nullopt},
        {"greeting of exactly 8192 bytes",
         {S(line_8192), C("USER alice"), S("+OK"), C("PASS secret"), S("+OK")},
         MailSecurity::Plain,
         std::nullopt},
        {"greeting of 8193 bytes: a server fault, not a message too large",
         {S(line_8192 + "y"), silence()},
         MailSecurity::Plain,
         kLongStatusLine},
        {"status line of 8193 bytes",
         {S("+OK"), C("USER alice"), S(line_8192 + "y"), silence()},
         MailSecurity::Plain,
         kLongStatusLine},
        {"lower-case greeting", {S("+ok ready"), silence()}, MailSecurity::Plain, kBadGreeting},
        {"refusing greeting", {S("-ERR busy"), silence()}, MailSecurity::Plain, kBadGreeting},
        {"status +O",
         {S("+OK"), C("USER alice"), S("+O"), silence()},
         MailSecurity::Plain,
         kInvalidResponse},
        {"status -ER",
         {S("+OK"), C("USER alice"), raw("-ER\n"), silence()},
         MailSecurity::Plain,
         kInvalidResponse},
        {"status of two bytes",
         {S("+OK"), C("USER alice"), raw("+\n"), silence()},
         MailSecurity::Plain,
         kInvalidResponse},
        {"STLS refused",
         {S("+OK"), C("STLS"), S("-ERR no TLS"), silence()},
         MailSecurity::StartTls,
         kRefused},
        {"bytes after the STLS answer",
         {S("+OK"), C("STLS"), raw("+OK begin\r\n+OK injected\r\n"), silence()},
         MailSecurity::StartTls,
         ProviderError::protocol("Unexpected POP3 data before TLS upgrade")},
        {"greeting cut off by a close",
         {raw("+OK"), close_connection()},
         MailSecurity::Plain,
         ProviderError::network("POP3 server closed the connection")},
        {"server silent after USER",
         {S("+OK"), C("USER alice"), silence()},
         MailSecurity::Plain,
         ProviderError::network("POP3 command timed out")},
        {"no greeting at all",
         {silence()},
         MailSecurity::Plain,
         ProviderError::network("POP3 sign-in timed out")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptServer server(c.script);
        auto session = open(server.port(), c.security);
        if (c.error) {
            ASSERT_FALSE(session.has_value());
            EXPECT_EQ(session.error(), *c.error);
        } else {
            // The streamed message is evaluated when the check fails, so error() is not read from
            // a result that holds a session.
            EXPECT_TRUE(session.has_value()) << session.error().message();
        }
        // The session would otherwise live until the end of the loop body, past the problem check
        // on the next line. The conflict error has no meaning here beyond not being a session.
        session = std::unexpected(ProviderError::conflict());  // drops the connection
        EXPECT_EQ(server.problems(), "");
    }
}

// One connection and an empty command list together place the check between connecting and USER.
// Credentials of the wrong kind ask for a new sign-in, whereas a password pair that cannot be sent
// on a command line is reported as bad input. U+0085 is the two bytes C2 85, both above the ASCII
// range, so a test for ASCII control characters would miss it.
TEST_F(Pop3SessionTest, CredentialsAreCheckedAfterTheGreetingAndBeforeAnyCommand) {
    struct Case {
        std::string name;
        Credentials credentials;
        ProviderError error;
    };
    const std::vector<Case> cases = {
        {"bearer token", Credentials::bearer("token"), kSignIn},
        {"no credentials", Credentials::none(), kSignIn},
        {"tab in the user name", Credentials::password("al\tice", "secret"), kBadCredentials},
        {"U+0085 in the password", Credentials::password("alice", "se\xC2\x85t"), kBadCredentials},
        {"DEL in the password", Credentials::password("alice", "se\x7F"), kBadCredentials},
        {"empty password", Credentials::password("alice", ""), kBadCredentials},
        {"empty user name", Credentials::password("", "secret"), kBadCredentials},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Pop3MaildropServer server({});
        auto session = open(server.port(), MailSecurity::Plain, c.credentials);
        ASSERT_FALSE(session.has_value());
        EXPECT_EQ(session.error(), c.error);
        // Counts the connection to show that the refusal was not made before the server was
        // contacted.
        EXPECT_EQ(server.connections(), 1);
        EXPECT_TRUE(server.commands().empty());
    }
    // A non-ASCII password that is no control character goes through.
    Pop3MaildropServer server({}, {.user = "alice", .pass = "p\xC3\xA4ss"});
    EXPECT_TRUE(
        open(server.port(), MailSecurity::Plain, Credentials::password("alice", "p\xC3\xA4ss"))
            .has_value());
}

TEST_F(Pop3SessionTest, MultilineAnswers) {
    struct Case {
        std::string name;
        std::vector<Step> answer;  // after the command
        // Counts body bytes after unstuffing, line endings included and the final dot line
        // excluded: "abcdefgh" plus CRLF fills a limit of 10.
        std::size_t limit;
        Result<std::string> body;
    };
    // With the body full at 10 bytes, there is still room for the 3 bytes of ".\r\n". "xy\r\n" has
    // 4 and breaks that allowance, hence too_large(3); "x\r\n" fits the allowance, turns out to be
    // data and breaks the body limit, hence too_large(10). A dot followed by a space is data and
    // not the terminator, and line endings are kept as they came.
    std::vector<Case> cases = {
        {"dot-unstuffing",
         {S("+OK"), S("..A"), S(".."), S(". "), S(".")},
         100,
         ".A\r\n.\r\n. \r\n"},
        {"terminator with a bare line feed", {S("+OK"), raw("x\n.\n")}, 100, "x\n"},
        {"empty answer", {S("+OK"), S(".")}, 100, ""},
        {"data lines are not held to the status line bound",
         {S("+OK"), S(std::string(9000, 'd')), S(".")},
         10'000,
         std::string(9000, 'd') + "\r\n"},
        {"body exactly at the limit", {S("+OK"), S("abcdefgh"), S(".")}, 10, "abcdefgh\r\n"},
        {"a 4-byte line past a full body exceeds the allowance",
         {S("+OK"), S("abcdefgh"), S("xy"), silence()},
         10,
         std::unexpected(ProviderError::too_large(3))},
        {"a 3-byte line past a full body exceeds the body limit",
         {S("+OK"), S("abcdefgh"), S("x"), silence()},
         10,
         std::unexpected(ProviderError::too_large(10))},
        {"-ERR to TOP", {S("-ERR no TOP"), silence()}, 100, std::unexpected(kRefused)},
        {"answer never ends",
         {S("+OK"), S("line"), silence()},
         100,
         std::unexpected(ProviderError::network("POP3 response timed out"))},
    };
    // Eight pauses of 150ms add up to 1200ms against a multiline deadline of 600ms. The case
    // passes because each arriving line restarts the wait; a deadline over the whole answer would
    // fail it.
    std::vector<Step> steady = {S("+OK")};
    std::string steady_body;
    for (int i = 0; i < 8; ++i) {
        steady.push_back(pause(150ms));
        steady.push_back(S("line " + std::to_string(i)));
        steady_body += "line " + std::to_string(i) + "\r\n";
    }
    steady.push_back(S("."));
    // Twice the deadline in all, never more than a quarter of it between two lines.
    cases.push_back({"a steady answer longer than the deadline", steady, 1000, steady_body});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Step> script = signed_in({C("TOP 1 0")});
        script.insert(script.end(), c.answer.begin(), c.answer.end());
        ScriptServer server(script);
        auto session = open(server.port());
        ASSERT_TRUE(session.has_value()) << session.error().message();
        auto body = run(pop3::multiline_command(*session, "TOP 1 0", c.limit));
        if (c.body) {
            ASSERT_TRUE(body.has_value()) << body.error().message();
            EXPECT_EQ(std::string(body->begin(), body->end()), *c.body);
        } else {
            ASSERT_FALSE(body.has_value());
            EXPECT_EQ(body.error(), c.body.error());
        }
        // Closed by hand on both paths, since the session is still in scope and would hold the
        // connection open during the problem check.
        session->stream().close();
        EXPECT_EQ(server.problems(), "");
    }
}

// quit() gives the caller no result to inspect, so time is the evidence. The lower bound shows
// that it waited for an answer, the upper one that it gave up after 200ms; the extra 500ms is
// slack for a slow machine.
TEST_F(Pop3SessionTest, SilentQuitEndsAfterItsDeadline) {
    ScriptServer server(signed_in({C("QUIT"), silence()}));
    auto session = open(server.port());
    ASSERT_TRUE(session.has_value());
    const auto start = std::chrono::steady_clock::now();
    run(pop3::quit(*session));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, timeouts_.quit);
    EXPECT_LT(took, timeouts_.quit + 500ms);
    EXPECT_EQ(server.problems(), "");
}

// An IPv6 literal passes through unchanged, without brackets being added, while a name with a
// space is refused. No connection is involved, so this needs no fixture.
TEST(Pop3TlsName, HostsThatCannotBeServerNames) {
    EXPECT_EQ(pop3::require_tls_hostname("mail.example.com").value(), "mail.example.com");
    EXPECT_EQ(pop3::require_tls_hostname("::1").value(), "::1");
    EXPECT_EQ(pop3::require_tls_hostname("bad host").error(),
              ProviderError::protocol("Invalid POP3 TLS hostname"));
}

}  // namespace
}  // namespace quillmere::imap::pop3_session_tests
