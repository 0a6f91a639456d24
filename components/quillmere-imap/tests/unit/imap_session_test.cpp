/*
 * Runs the IMAP session and the provider above it against a scripted server on the loopback
 * address and checks both what they return and what they put on the wire. A test builds a list of
 * script steps, hands it to a ScriptServer, signs in through open() or connected_provider(), makes
 * its calls through the fixture's runtime, and then compares the result and reads
 * server.problems(). Command tags count up from A0001 on each connection, and a plain sign-in uses
 * A0001 and A0002, so the steps a test adds behind it start at A0003. Adding, dropping or
 * reordering a command in the client therefore shifts the tags of the scripts that follow it. Many
 * tests are tables of rows, where each row gets a server and a session of its own.
 */
#include "quillmere/imap/imap_session.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <functional>
#include <numeric>
#include <variant>

#include "quillmere/contracts/provider/listed_message.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/imap/imap_provider.hpp"
#include "quillmere/imap/message_ref.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "script_server.hpp"

namespace quillmere::imap {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using contracts::provider::AuthKind;

// The outcome for a lost or silent connection, for a BYE in the middle of a command, and for a NO
// whose code speaks of a passing state such as UNAVAILABLE or INUSE. It is a network error, while
// refusals that a retry would not cure are expected as protocol errors.
const ProviderError kOperationFailed =
    ProviderError::network("IMAP operation failed; check the account connection and retry");
// Expected when the client itself turns an argument down. The tests pair it with the next command
// still carrying the next free tag, which shows that nothing was written for the refused call.
const ProviderError kRefusedArgument = ProviderError::protocol(
    "IMAP command cannot be sent: an argument holds a line break or an invalid flag");
// Expected for answers that break the grammar, such as "UID x" in a FETCH, and for a tagged line
// that carries another command's tag.
const ProviderError kUnreadable =
    ProviderError::protocol("IMAP server sent a response that cannot be read");
// Expected when an APPEND was started and its end was not seen, so the message may or may not be
// stored. A tagged NO or BAD is a different outcome, because then the server has said that nothing
// was stored.
const ProviderError kAppendUnknown =
    ProviderError::protocol("IMAP APPEND status is unknown; retry will check the fingerprint");
// The general sign-in failure. It also covers a tagged BAD to LOGIN, a server that announces
// LOGINDISABLED, and a password that cannot be sent, while a tagged NO is judged on its own in
// LoginRefusalsByResponseCode.
const ProviderError kLoginFailed = ProviderError::network(
    "IMAP sign-in could not be completed. Check server and network settings.");

// Builds the string from pointer and length, so a zero byte inside the message does not cut the
// text short.
std::string detail_text(const contracts::support::Bytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Returns an optional so that it compares directly with a record's optional body. An empty text
// gives an optional that holds zero bytes, which is not equal to the missing body that a fetch
// reports for NIL.
std::optional<contracts::support::Bytes> bytes_of(std::string_view text) {
    return contracts::support::Bytes(text.begin(), text.end());
}

// The default for open(). The waits are short because several rows let the server fall silent and
// then have to sit out the full bound: 400 ms in sign-in or STARTTLS, 300 ms in a command. The
// time limits asserted in the tests, 2 s and 1500 ms, leave room above these values.
ImapOptions fast_options() {
    ImapOptions o;
    o.timeouts.transport.connect = 2s;
    o.timeouts.transport.handshake = 2s;
    o.timeouts.starttls = 400ms;
    o.timeouts.login = 400ms;
    o.timeouts.command = 300ms;
    // Rows depend on these two sizes. A SELECT answer announcing a literal of 2000 bytes passes
    // the line bound of 1024, and a FETCH literal of 70000 bytes passes the response bound of
    // 65536. Changing either means changing the expected too_large errors as well.
    o.limits.max_line = 1024;
    o.limits.max_response = 64 * 1024;
    return o;
}

// For scripts that answer every command: bounds that a loaded machine never reaches.
ImapOptions patient_options() {
    // Raises the three waits and nothing else. The size limits stay at 1024 bytes a line and 64
    // KiB a response, so a test with longer lines has to raise those itself.
    ImapOptions o = fast_options();
    o.timeouts.starttls = 10s;
    o.timeouts.login = 10s;
    o.timeouts.command = 10s;
    return o;
}

// The default password holds a backslash and a double quote, two characters that a quoted string
// would have to escape. As a literal it travels unchanged, and its length is 10 bytes, which is
// the {10} in the sign-in scripts.
ImapConnectionSettings settings_for(std::uint16_t port, MailSecurity security = MailSecurity::Plain,
                                    std::string password = "pa\\ss\"word") {
    ImapConnectionSettings s;
    s.username = "alice";
    s.password = std::move(password);
    s.imap_host = "127.0.0.1";
    s.imap_port = port;
    s.imap_security = security;
    return s;
}

// Greeting, capability list and LOGIN with the default password as a literal.
std::vector<Step> signed_in(std::vector<Step> then) {
    // This capability list has no ESEARCH, so searches on a session signed in this way are
    // expected in the plain form. Tests that need the compact form use signed_in_offering().
    std::vector<Step> script = {
        S("* OK ready"),
        C("A0001 CAPABILITY"),
        S("* CAPABILITY IMAP4rev1 UIDPLUS"),
        S("A0001 OK done"),
        C(R"(A0002 LOGIN "alice" {10})"),
        S("+ go on"),
        C(R"(pa\ss"word)"),
        S("A0002 OK logged in"),
    };
    // The caller's steps follow the tagged OK to LOGIN, so their first command has to be tagged
    // A0003.
    script.insert(script.end(), then.begin(), then.end());
    return script;
}

// GoogleTest creates a new fixture object for each test, so no runtime state passes from one test
// to the next. Servers, sessions and providers are locals of the test bodies and are destroyed
// before runtime_, on which their calls ran.
class ImapSessionTest : public ::testing::Test {
  protected:
    // Connects and signs in with the user name alice and returns the Result unchecked, since many
    // tests want the failure. A test that needs another user name has to call connect_and_login()
    // itself.
    Result<ImapSession> open(ScriptServer& server, MailSecurity security = MailSecurity::Plain,
                             std::string password = "pa\\ss\"word",
                             ImapOptions options = fast_options()) {
        return runtime_.block_on(lib::connect_and_login(
            settings_for(server.port(), security, std::move(password)), options));
    }
    // Drives one task to its end on the same runtime that opened the session. The task is moved in
    // because it can be awaited once.
    template <class T>
    T run(runtime::Task<T> task) {
        return runtime_.block_on(std::move(task));
    }
    runtime::Runtime runtime_;
};

// Plays one sign-in per row. The password "pw" keeps the literal at {2}; the row that sets another
// one is about a password that cannot be sent.
TEST_F(ImapSessionTest, SignInOutcomes) {
    struct Case {
        std::string name;
        std::vector<Step> script;
        std::string password;
        std::optional<ProviderError> error;  // none: signed in
    };
    // In the first row the server greets after it has seen A0001, so a client that waited for the
    // greeting before writing would stall. The two LOGINDISABLED rows hold no LOGIN line, and the
    // second spells the name in mixed case, so the comparison must ignore case. The row with a
    // line break has no command in its script. The last row is the one that runs into the sign-in
    // bound, and it expects a message of its own for that.
    const std::vector<Case> cases = {
        {"greeting arrives after the first command",
         {C("A0001 CAPABILITY"), S("* OK late greeting"), S("* CAPABILITY IMAP4rev1"),
          S("A0001 OK"), C(R"(A0002 LOGIN "alice" {2})"), S("+"), C("pw"), S("A0002 OK")},
         "pw",
         std::nullopt},
        {"tagged BAD",
         {S("* OK"), C("A0001 CAPABILITY"), S("A0001 OK"), C(R"(A0002 LOGIN "alice" {2})"),
          S("A0002 BAD no")},
         "pw",
         kLoginFailed},
        {"LOGINDISABLED: the password is never sent",
         {S("* OK"), C("A0001 CAPABILITY"), S("* CAPABILITY IMAP4rev1 LOGINDISABLED"),
          S("A0001 OK"), silence()},
         "pw",
         kLoginFailed},
        {"LOGINDISABLED in another case: the password is never sent",
         {S("* OK"), C("A0001 CAPABILITY"), S("* CAPABILITY imap4rev1 LoginDisabled"),
          S("A0001 OK"), silence()},
         "pw",
         kLoginFailed},
        {"a line break in the password: nothing of LOGIN is sent",
         {S("* OK"), silence()},
         "p\r\nw",
         kLoginFailed},
        {"BYE as greeting", {S("* BYE too busy"), close_connection()}, "pw", kLoginFailed},
        {"connection closed",
         {S("* OK"), C("A0001 CAPABILITY"), close_connection()},
         "pw",
         kLoginFailed},
        {"server silent during sign-in",
         {S("* OK"), C("A0001 CAPABILITY"), silence()},
         "pw",
         ProviderError::network("IMAP sign-in timed out")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptServer server(c.script);
        // The clock starts once the server exists, so it covers connecting and signing in. The
        // silent row should take about 400 ms, well inside the 2 s limit.
        const auto start = std::chrono::steady_clock::now();
        auto session = open(server, MailSecurity::Plain, c.password);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
        if (c.error) {
            // An ASSERT leaves the whole test function, so later rows do not run after it fails.
            // It also protects the next line, because error() may be read only from a Result
            // without a value.
            ASSERT_FALSE(session.has_value());
            EXPECT_EQ(session.error(), *c.error);
        } else {
            // The streamed error() is evaluated only if the check fails, so it is not read from a
            // session that opened.
            ASSERT_TRUE(session.has_value()) << session.error().message();
            session->close();
        }
        EXPECT_EQ(server.problems(), "");
    }
}

// A tagged NO to LOGIN is judged by its response code: the server's word for a passing condition
// is a wait; anything else refused the secret and carries the server's words, cleaned.
TEST_F(ImapSessionTest, LoginRefusalsByResponseCode) {
    // A code that speaks of the server's own state, not of the secret, is expected as a pause of
    // 30 seconds instead of a new sign-in.
    const auto wait = ProviderError::throttled(30s);
    // Builds the expected refusal from the server's words after cleaning, so a row states just the
    // part of the answer that should survive.
    const auto refused = [](std::string_view said) {
        return ProviderError::auth(
            AuthKind::SignInRequired,
            "Sign in required. The IMAP server answered: " + std::string(said));
    };
    // The code is compared whole and without regard to case: "[unavailable]" is a wait,
    // "[UNAVAILABLEX]" is not. The words lose control characters and outer blanks, so "Wrong
    // \x01pass\x7fword " becomes "Wrong password", and 300 characters are cut to 200. If no words
    // remain, as with a bare NO or a code alone, the error is the plain one without a server
    // quotation.
    const std::vector<std::pair<std::string, ProviderError>> cases = {
        {"NO [UNAVAILABLE] Temporary authentication failure.", wait},
        {"NO [unavailable] lower case", wait},
        {"NO [SERVERBUG] Internal error occurred. Refer to server log for more information.", wait},
        {"NO [INUSE] Mailbox is locked by another session", wait},
        {"NO [AUTHENTICATIONFAILED] Authentication failed.", refused("Authentication failed.")},
        {"NO [AUTHORIZATIONFAILED] No such mailbox", refused("No such mailbox")},
        {"NO [EXPIRED] Password expired", refused("Password expired")},
        {"NO [ALERT] Wrong \x01pass\x7fword ", refused("Wrong password")},
        {"NO [UNAVAILABLEX] not the code", refused("not the code")},
        {"NO wrong password", refused("wrong password")},
        {"NO " + std::string(300, 'x'), refused(std::string(200, 'x'))},
        {"NO", ProviderError::auth(AuthKind::SignInRequired)},
        {"NO [AUTHENTICATIONFAILED]", ProviderError::auth(AuthKind::SignInRequired)},
    };
    for (const auto& [answer, error] : cases) {
        SCOPED_TRACE(answer);
        // CAPABILITY is answered here with its tagged OK and no list. The sign-in goes on to LOGIN
        // all the same, so a missing list does not stop it.
        ScriptServer server({S("* OK"), C("A0001 CAPABILITY"), S("A0001 OK"),
                             C(R"(A0002 LOGIN "alice" {2})"), S("+"), C("pw"),
                             S("A0002 " + answer)});
        auto session = open(server, MailSecurity::Plain, "pw", patient_options());
        ASSERT_FALSE(session.has_value());
        EXPECT_EQ(session.error(), error) << session.error().message();
        EXPECT_EQ(server.problems(), "");
    }
}

// With StartTls the first command on the wire is STARTTLS, ahead of CAPABILITY and LOGIN. None of
// these scripts reaches a TLS session, so each row must end without a user name or password being
// written.
TEST_F(ImapSessionTest, StartTlsFailuresNeverFallBackToPlainText) {
    struct Case {
        std::string name;
        std::vector<Step> script;
        ProviderError error;
    };
    // A refusal and a missing answer have separate messages, and the second comes from the 400 ms
    // bound for STARTTLS. In the third row a plain-text line follows the tagged OK at once. It
    // must not be taken for an IMAP answer, so the sign-in ends as a failed negotiation.
    const std::vector<Case> cases = {
        {"refused",
         {S("* OK"), C("A0001 STARTTLS"), S("A0001 BAD not here"), silence()},
         ProviderError::network("IMAP STARTTLS is unavailable")},
        {"never answered",
         {S("* OK"), C("A0001 STARTTLS"), silence()},
         ProviderError::network("IMAP STARTTLS timed out")},
        {"bytes after the answer",
         {S("* OK"), C("A0001 STARTTLS"), S("A0001 OK begin TLS"), S("* injected"), silence()},
         ProviderError::network("Mail TLS negotiation failed")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptServer server(c.script);
        auto session = open(server, MailSecurity::StartTls);
        ASSERT_FALSE(session.has_value());
        EXPECT_EQ(session.error(), c.error);
        EXPECT_EQ(server.problems(), "");  // no LOGIN line reached the server
        // The scripts end in silence, so the end of the connection has to come from the client. A
        // connection left open after a failed STARTTLS would still be a plain-text one.
        EXPECT_TRUE(server.client_closed());
    }
}

TEST_F(ImapSessionTest, SelectListAndSearch) {
    // One session runs six commands in a row, so the tags also show that the calls keep their
    // order. The folder name with &AMQ- goes out exactly as given, because the session passes
    // names through undecoded. One folder name arrives as a literal: {9} counts the bytes of
    // "Projecten", and the line end after them closes the LIST answer.
    ScriptServer server(signed_in({
        C(R"(A0003 SELECT "Projecten/&AMQ-rger")"),
        S("* 3 EXISTS"),
        S("* OK [UIDVALIDITY 1700000001] UIDs valid"),
        S("* OK [UIDNEXT 9] next"),
        S("A0003 OK [READ-WRITE] done"),
        C(R"(A0004 LIST "" *)"),
        S(R"(* LIST (\HasNoChildren) "/" INBOX)"),
        S(R"(* LIST (\HasChildren \Noselect) "/" {9})"),
        raw("Projecten\r\n"),
        S(R"(* LIST () NIL "Reports & Stats")"),
        S("A0004 OK"),
        C(R"(A0005 LIST "" "")"),
        S("A0005 OK"),
        C(R"(A0006 LIST "" "a\"b")"),
        S("A0006 OK"),
        C("A0007 UID SEARCH ALL"),
        S("* SEARCH 4 9 2"),
        S("A0007 OK"),
    }));
    auto session = open(server);
    ASSERT_TRUE(session.has_value());
    // The names come back as a set in the spelling of the server. This is the list sent before
    // LOGIN; the script sends no other.
    EXPECT_EQ(session->capabilities_before_login(),
              (std::set<std::string>{"IMAP4rev1", "UIDPLUS"}));
    // select() returns the folder's UIDVALIDITY, taken from the code in an untagged OK. A stored
    // UID means something only together with this number.
    EXPECT_EQ(run(session->select("Projecten/&AMQ-rger")).value(), 1700000001u);
    // A wildcard goes out bare, as in LIST "" *, while a mailbox pattern is quoted, as in LIST ""
    // "a\"b". Quoting does not protect a star in IMAP, so the two factory functions state which of
    // the two the caller means.
    auto entries = run(session->list(std::nullopt, ListPattern::wildcard("*"))).value();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].name, "INBOX");
    EXPECT_EQ(entries[0].delimiter, "/");
    EXPECT_EQ(entries[1].name, "Projecten");
    EXPECT_EQ(entries[1].attributes, (std::vector<std::string>{"\\HasChildren", "\\Noselect"}));
    EXPECT_EQ(entries[2].name, "Reports & Stats");
    // NIL in the delimiter's place means that the server has no folder levels there. It stays
    // distinct from an empty string.
    EXPECT_FALSE(entries[2].delimiter.has_value());
    // With no pattern the command is LIST "" "". An empty result is accepted here, whereas a list
    // of "*" that names no folder is an error.
    EXPECT_TRUE(run(session->list(std::nullopt, std::nullopt)).value().empty());
    EXPECT_TRUE(run(session->list(std::nullopt, ListPattern::mailbox("a\"b"))).value().empty());
    // The UIDs keep the order in which the server named them, here 4, 9, 2. Code that needs them
    // ascending has to sort them. Three UIDs also agree with the three messages that SELECT
    // announced.
    EXPECT_EQ(run(session->uid_search("ALL")).value(), (std::vector<std::uint32_t>{4, 9, 2}));
    session->close();
    EXPECT_EQ(server.problems(), "");
}

// Calls the ESEARCH reader directly, without a server. The input is the text after the word
// ESEARCH, including its leading blank.
TEST(EsearchAll, ReadsTheSetIntoTheUidsItNames) {
    const ProviderError malformed =
        ProviderError::protocol("IMAP server sent a search result that is not a UID set");
    // The bound appears in the message, so each row has to be compared with the error made from
    // the same bound that it passes in.
    const auto too_large = [](std::size_t bound) {
        return ProviderError::protocol("IMAP server sent a search result naming more than " +
                                       std::to_string(bound) +
                                       " messages, more than this client lists of one folder");
    };
    struct Case {
        std::string name;
        std::string data;
        std::size_t bound;
        Result<std::vector<std::uint32_t>> expected;
    };
    // Sets are expanded in their own order: 1:2,9,4:5 gives 1, 2, 9, 4, 5. A reversed range 6:4
    // counts as 4:6. With a bound of 10, 1:8,20:21 makes 8 + 2 = 10 and passes, and 20:22 makes 11
    // and fails. The range 1:4294967295 has to be refused before it is expanded, since that many
    // four-byte numbers need about 16 GiB. A COUNT must match the set: 1:3 with COUNT 4 is
    // malformed, COUNT 0 without a set is an empty result.
    const std::vector<Case> cases = {
        {"single", R"( (TAG "A0003") UID ALL 7)", 10, std::vector<std::uint32_t>{7}},
        {"range", R"( (TAG "A0003") UID ALL 3:6)", 10, std::vector<std::uint32_t>{3, 4, 5, 6}},
        {"mixed", R"( (TAG "A0003") UID ALL 1:2,9,4:5)", 10,
         std::vector<std::uint32_t>{1, 2, 9, 4, 5}},
        {"reversed range", R"( (TAG "A0003") UID ALL 6:4)", 10,
         std::vector<std::uint32_t>{4, 5, 6}},
        {"other data beside ALL", R"( (TAG "A0003") UID MIN 2 ALL 2,4294967295 COUNT 2)", 10,
         std::vector<std::uint32_t>{2, 4294967295u}},
        {"lower case names", R"( (tag "A0003") uid all 1)", 10, std::vector<std::uint32_t>{1}},
        {"no ALL: no messages", R"( (TAG "A0003") UID)", 10, std::vector<std::uint32_t>{}},
        {"nothing at all", "", 10, std::vector<std::uint32_t>{}},
        {"exactly the bound", R"( (TAG "A0003") UID ALL 1:8,20:21)", 10,
         std::vector<std::uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 20, 21}},
        {"one beyond the bound", R"( (TAG "A0003") UID ALL 1:8,20:22)", 10,
         std::unexpected(too_large(10))},
        {"the whole UID space", R"( (TAG "A0003") UID ALL 1:4294967295)", kSearchUidLimit,
         std::unexpected(too_large(kSearchUidLimit))},
        {"a count without its set", R"( (TAG "A0003") UID COUNT 120)", 10,
         std::unexpected(malformed)},
        {"a count the set does not hold", R"( (TAG "A0003") UID ALL 1:3 COUNT 4)", 10,
         std::unexpected(malformed)},
        {"a count of none", R"( (TAG "A0003") UID COUNT 0)", 10, std::vector<std::uint32_t>{}},
        {"message numbers, not UIDs", R"( (TAG "A0003") ALL 1:3)", 10, std::unexpected(malformed)},
        {"zero", R"( (TAG "A0003") UID ALL 0:3)", 10, std::unexpected(malformed)},
        {"star", R"( (TAG "A0003") UID ALL 1:*)", 10, std::unexpected(malformed)},
        {"above 32 bits", R"( (TAG "A0003") UID ALL 4294967296)", 10, std::unexpected(malformed)},
        {"empty member", R"( (TAG "A0003") UID ALL 1,,3)", 10, std::unexpected(malformed)},
        {"open range", R"( (TAG "A0003") UID ALL 4:)", 10, std::unexpected(malformed)},
        {"ALL without its set", R"( (TAG "A0003") UID ALL)", 10, std::unexpected(malformed)},
        {"unclosed correlator", R"( (TAG "A0003" UID ALL 1)", 10, std::unexpected(malformed)},
    };
    for (const Case& c : cases) {
        // Comparing the two Results checks the UIDs of the good rows and the exact error of the
        // bad ones in one step.
        EXPECT_EQ(lib::read_esearch_all(c.data, c.bound), c.expected) << c.name;
    }
}

// Greeting, capabilities `before` sign-in, then LOGIN answered with `answer`.
std::vector<Step> signed_in_offering(std::string before, std::vector<Step> answer,
                                     std::vector<Step> then) {
    // Here the caller supplies what follows the password, so the answer must hold the tagged A0002
    // line. The sign-in answer can then carry a capability list, either as an untagged line or as
    // a code inside the tagged OK.
    std::vector<Step> steps = {S("* OK ready"),
                               C("A0001 CAPABILITY"),
                               S("* CAPABILITY " + before),
                               S("A0001 OK done"),
                               C(R"(A0002 LOGIN "alice" {10})"),
                               S("+ go on"),
                               C(R"(pa\ss"word)")};
    steps.insert(steps.end(), answer.begin(), answer.end());
    steps.insert(steps.end(), then.begin(), then.end());
    return steps;
}

// The decision follows the newest capability list the server gave. One sent with the sign-in
// replaces the earlier one in both directions, so it can add ESEARCH or take it away; without one,
// the list from before LOGIN stays in force.
TEST_F(ImapSessionTest, CompactSearchAsksForTheSetOnlyWhereTheSignedInServerOffersIt) {
    // Both scripts answer with the UIDs 5, 6 and 9, so the returned value cannot tell them apart.
    // The form of the question is checked by the script itself through problems().
    const std::vector<Step> plain = {C("A0003 UID SEARCH UID 5:*"), S("* SEARCH 5 6 9"),
                                     S("A0003 OK")};
    const std::vector<Step> compact = {C("A0003 UID SEARCH RETURN (ALL) UID 5:*"),
                                       S(R"(* ESEARCH (TAG "A0003") UID ALL 5:6,9)"),
                                       S("A0003 OK")};
    struct Case {
        std::string name;
        std::string before;
        std::vector<Step> answer;
        std::vector<Step> then;
    };
    // The name is offered once in lower case, so capability names compare without regard to case.
    // In the last row a code that leaves ESEARCH out withdraws the earlier offer and the plain
    // form must be used.
    const std::vector<Case> cases = {
        {"never offered", "IMAP4rev1", {S("A0002 OK logged in")}, plain},
        {"offered before sign-in, nothing named after",
         "IMAP4rev1 ESEARCH",
         {S("A0002 OK logged in")},
         compact},
        {"named in the sign-in's answer",
         "IMAP4rev1",
         {S("A0002 OK [CAPABILITY IMAP4rev1 esearch] logged in")},
         compact},
        {"named in an untagged list during sign-in",
         "IMAP4rev1",
         {S("* CAPABILITY IMAP4rev1 ESEARCH"), S("A0002 OK logged in")},
         compact},
        {"withdrawn at sign-in",
         "IMAP4rev1 ESEARCH",
         {S("A0002 OK [CAPABILITY IMAP4rev1] logged in")},
         plain},
    };
    for (const Case& c : cases) {
        // No folder is selected in these scripts, so no message count has been announced and the
        // result has nothing to be compared with. The rules about the count are tested next.
        ScriptServer server(signed_in_offering(c.before, c.answer, c.then));
        auto session = open(server, MailSecurity::Plain, "pa\\ss\"word", patient_options());
        ASSERT_TRUE(session.has_value()) << c.name;
        EXPECT_EQ(run(session->uid_search_compact("UID 5:*")).value(),
                  (std::vector<std::uint32_t>{5, 6, 9}))
            << c.name;
        session->close();
        EXPECT_EQ(server.problems(), "") << c.name;
    }
}

// A listing's search after SELECT counted `exists` messages: only this command's answer is
// read, in either form; an OK without one is a failure, never an empty folder, and so is an
// empty answer while the folder holds messages; a rejected RETURN is asked again plainly, and
// the session asks plainly from then on; the client's own bound limits the UIDs, however few
// bytes name them and whatever count the server announced.
TEST_F(ImapSessionTest, CompactSearchReadsOnlyItsOwnAnswerWithinTheFolder) {
    // Without server words the message ends here. Rows whose tagged OK carries text expect the
    // same sentence followed by that text.
    const ProviderError without_result =
        ProviderError::protocol("IMAP server ended the search without its result");
    // The number in this text is max_search_uids as set for this test further down, so the two
    // have to change together.
    const ProviderError too_large = ProviderError::protocol(
        "IMAP server sent a search result naming more than 5000 messages, more than this client "
        "lists of one folder");
    // Yields an unexpected value that converts into the Result type of the table. The count is the
    // one the folder holds when the answer is judged.
    const auto none_in = [](std::string count, std::string said) {
        return std::unexpected(ProviderError::protocol(
            "IMAP server named no message in a search of a folder that holds " + count +
            ". The IMAP server answered: " + said));
    };
    // Builds 1, 2, 3 up to last, which is how a set such as 1:5000 should come out.
    const auto uids_to = [](std::uint32_t last) {
        std::vector<std::uint32_t> uids(last);
        std::iota(uids.begin(), uids.end(), 1u);
        return uids;
    };
    // The compact and the plain question differ by RETURN (ALL) alone. A row uses one or the other
    // to say which form the client must choose at that point.
    const auto ask = [](std::string tag) { return C(tag + " UID SEARCH RETURN (ALL) UID 1:*"); };
    const auto ask_plainly = [](std::string tag) { return C(tag + " UID SEARCH UID 1:*"); };
    // A failing row's answer in words: the error, or the UIDs' count and a few of them.
    const auto shown = [](const Result<std::vector<std::uint32_t>>& r) {
        if (!r) {
            return "error: " + r.error().message();
        }
        std::string text = std::to_string(r->size()) + " UIDs:";
        // Shows at most five UIDs, because a failing row could hold 5000 of them.
        for (std::size_t i = 0; i < std::min<std::size_t>(r->size(), 5); ++i) {
            text += " " + std::to_string((*r)[i]);
        }
        return text;
    };
    // A plain answer of 5001 UIDs, one more than the bound. The line is 23906 bytes long: 8 for
    // the start, 18897 digits and 5001 blanks. It must fit the line limit set below, or the row
    // would fail on the length of the line instead of the number of UIDs.
    std::string long_plain = "* SEARCH";
    for (int uid = 1; uid <= 5001; ++uid) {
        long_plain += " " + std::to_string(uid);
    }
    // The announced count is text because it is pasted into the script, which also allows
    // 4294967295 without conversion.
    struct Case {
        std::string name;
        std::string exists;  // the count SELECT announces
        std::vector<Step> searches;
        // One per search the case makes on the session.
        std::vector<Result<std::vector<std::uint32_t>>> expected;
    };
    // An answer is weighed against the count kept since SELECT. EXPUNGE and a plain VANISHED lower
    // that count: 3 messages less "VANISHED 2:3" leaves 1, so one UID is complete. VANISHED
    // (EARLIER) does not lower it. Fewer distinct UIDs than the count, as with "2 1 2" in a folder
    // of 3, trigger a second look by UID FETCH 1:* (UID), and a second short answer is an error.
    // More UIDs than the count are accepted as new mail.
    const std::vector<Case> cases = {
        {"own compact answer",
         "3",
         {ask("A0004"), S(R"(* ESEARCH (TAG "A0004") UID ALL 2:3,7)"), S("A0004 OK done")},
         {std::vector<std::uint32_t>{2, 3, 7}}},
        {"own answer without ALL: nothing matched",
         "0",
         {ask("A0004"), S(R"(* ESEARCH (TAG "A0004") UID)"), S("A0004 OK done")},
         {std::vector<std::uint32_t>{}}},
        {"answer without a correlator",
         "2",
         {ask("A0004"), S("* ESEARCH UID ALL 4:5"), S("A0004 OK done")},
         {std::vector<std::uint32_t>{4, 5}}},
        {"own answer without ALL in a folder of 120",
         "120",
         {ask("A0004"), S(R"(* ESEARCH (TAG "A0004") UID)"), S("A0004 OK done")},
         {none_in("120", "done")}},
        {"a count without the set",
         "120",
         {ask("A0004"), S(R"(* ESEARCH (TAG "A0004") UID COUNT 120)"), S("A0004 OK done")},
         {std::unexpected(
             ProviderError::protocol("IMAP server sent a search result that is not a UID set"))}},
        {"an empty plain answer in a folder of 3",
         "3",
         {ask("A0004"), S("* SEARCH"), S("A0004 OK Search completed")},
         {none_in("3", "Search completed")}},
        {"empty after the folder's last message was expunged",
         "1",
         {ask("A0004"), S("* 1 EXPUNGE"), S("* SEARCH"), S("A0004 OK done")},
         {std::vector<std::uint32_t>{}}},
        {"no answer line",
         "3",
         {ask("A0004"), S("A0004 OK Search completed (0.001 secs).")},
         {std::unexpected(ProviderError::protocol(
             "IMAP server ended the search without its result. The IMAP server answered: "
             "Search completed (0.001 secs)."))}},
        {"no answer line and no words",
         "3",
         {ask("A0004"), S("A0004 OK")},
         {std::unexpected(without_result)}},
        {"plain SEARCH answer",
         "3",
         {ask("A0004"), S("* SEARCH 2 3 7"), S("A0004 OK done")},
         {std::vector<std::uint32_t>{2, 3, 7}}},
        {"another command's answer before the own",
         "2",
         {ask("A0004"), S(R"(* ESEARCH (TAG "X999") UID ALL 1:3)"),
          S(R"(* ESEARCH (TAG "A0004") UID ALL 8,9)"), S("A0004 OK done")},
         {std::vector<std::uint32_t>{8, 9}}},
        {"only another command's answer",
         "134",
         {ask("A0004"), S(R"(* ESEARCH (TAG "A0003") UID ALL 1:3)"), S("A0004 OK done")},
         {std::unexpected(ProviderError::protocol(
             "IMAP server ended the search without its result. The IMAP server answered: "
             "done"))}},
        {"correlator that cannot be read",
         "3",
         {ask("A0004"), S(R"(* ESEARCH (TAG A0004) UID ALL 1)")},
         {std::unexpected(kUnreadable)}},
        {"RETURN rejected: asked plainly, then plainly only",
         "1",
         {ask("A0004"), S("A0004 BAD unknown search key"), ask_plainly("A0005"), S("* SEARCH 4 9"),
          S("A0005 OK done"), ask_plainly("A0006"), S("* SEARCH 4"), S("A0006 OK done")},
         {std::vector<std::uint32_t>{4, 9}, std::vector<std::uint32_t>{4}}},
        {"both forms rejected: asked plainly once",
         "1",
         {ask("A0004"), S("A0004 BAD unknown search key"), ask_plainly("A0005"), S("A0005 BAD no"),
          ask_plainly("A0006"), S("* SEARCH 1"), S("A0006 OK done")},
         {std::unexpected(ProviderError::protocol("IMAP server rejected the command as invalid")),
          std::vector<std::uint32_t>{1}}},
        {"one short of the count, named by the second look",
         "3",
         {ask("A0004"), S(R"(* ESEARCH (TAG "A0004") UID ALL 1,3)"), S("A0004 OK done"),
          C("A0005 UID FETCH 1:* (UID)"), S("* 1 FETCH (UID 1)"), S("* 2 FETCH (UID 2)"),
          S("* 3 FETCH (FLAGS () UID 3)"), S("A0005 OK done")},
         {std::vector<std::uint32_t>{1, 2, 3}}},
        {"one short at both looks",
         "3",
         {ask("A0004"), S("* SEARCH 1 3"), S("A0004 OK done"), C("A0005 UID FETCH 1:* (UID)"),
          S("* 1 FETCH (UID 1)"), S("* 2 FETCH (UID 3)"), S("A0005 OK done")},
         {std::unexpected(ProviderError::protocol(
             "IMAP server named 2 messages in a search of every message of folder \"INBOX\", "
             "which its count says holds 3; asked for every UID, it named 2"))}},
        {"a UID named twice is one message of the count",
         "3",
         {ask("A0004"), S("* SEARCH 2 1 2"), S("A0004 OK done"), C("A0005 UID FETCH 1:* (UID)"),
          S("* 1 FETCH (UID 1)"), S("* 2 FETCH (UID 2)"), S("* 3 FETCH (UID 3)"),
          S("A0005 OK done")},
         {uids_to(3)}},
        {"a message that arrived as the search was answered",
         "3",
         {ask("A0004"), S(R"(* ESEARCH (TAG "A0004") UID ALL 1:3)"), S("* 4 EXISTS"),
          S("A0004 OK done"), C("A0005 UID FETCH 1:* (UID)"), S("* 1 FETCH (UID 1)"),
          S("* 2 FETCH (UID 2)"), S("* 3 FETCH (UID 3)"), S("* 4 FETCH (UID 4)"),
          S("A0005 OK done")},
         {uids_to(4)}},
        {"more than the count is mail that arrived",
         "2",
         {ask("A0004"), S(R"(* ESEARCH (TAG "A0004") UID ALL 1:3)"), S("A0004 OK done")},
         {uids_to(3)}},
        {"what VANISHED removed is out of the count, what left before is not counted again",
         "3",
         {ask("A0004"), S("* VANISHED (EARLIER) 9"), S("* VANISHED 2:3"), S("* SEARCH 1"),
          S("A0004 OK done")},
         {std::vector<std::uint32_t>{1}}},
        {"a count lowered without an expunge fails with the server's words",
         "120",
         {ask("A0004"), S("* 0 EXISTS"), S("* SEARCH"), S("A0004 OK \x1b[2JSearch done")},
         {std::unexpected(ProviderError::protocol(
             "IMAP server lowered the count of folder \"INBOX\" from 120 to 0 messages without "
             "expunging any. The IMAP server answered: [2JSearch done"))}},
        {"a range far beyond the bound",
         "3",
         {ask("A0004"), S(R"(* ESEARCH (TAG "A0004") UID ALL 1:33554000)"), S("A0004 OK done")},
         {std::unexpected(too_large)}},
        {"exactly the bound, then one beyond",
         "3",
         {ask("A0004"), S(R"(* ESEARCH (TAG "A0004") UID ALL 1:5000)"), S("A0004 OK done"),
          ask("A0005"), S(R"(* ESEARCH (TAG "A0005") UID ALL 1:4999,6000:6001)"),
          S("A0005 OK done")},
         {uids_to(5000), std::unexpected(too_large)}},
        {"the largest count a server can announce widens nothing",
         "3",
         {ask("A0004"), S("* 4294967295 EXISTS"),
          S(R"(* ESEARCH (TAG "A0004") UID ALL 1:4294967295)"), S("A0004 OK done")},
         {std::unexpected(too_large)}},
        {"a plain answer beyond the bound",
         "4294967295",
         {ask("A0004"), S(long_plain), S("A0004 OK done")},
         {std::unexpected(too_large)}},
    };
    // The rows script an answer for each command, so the long waits cost nothing.
    ImapOptions options = patient_options();
    options.limits.max_line = 64 * 1024;  // the long plain answer
    // Lower than the default to keep the test small. The row with 1:4999,6000:6001 makes 4999 + 2
    // = 5001 and fails, while 1:5000 passes although SELECT announced 3 messages: the bound and
    // the count are separate rules.
    options.limits.max_search_uids = 5000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // SELECT takes A0003 and sets the count, so the searches of a row begin at A0004. A second
        // look or a repeated question takes the next tag.
        std::vector<Step> steps = {C(R"(A0003 SELECT "INBOX")"), S("* " + c.exists + " EXISTS"),
                                   S("* OK [UIDVALIDITY 9] ok"), S("A0003 OK done")};
        steps.insert(steps.end(), c.searches.begin(), c.searches.end());
        ScriptServer server(
            signed_in_offering("IMAP4rev1 ESEARCH", {S("A0002 OK logged in")}, std::move(steps)));
        auto session = open(server, MailSecurity::Plain, "pa\\ss\"word", options);
        ASSERT_TRUE(session.has_value());
        ASSERT_EQ(run(session->select("INBOX")).value(), 9u);
        // The searches of one row share a session, which is how a row shows what the client
        // remembers. After a BAD to RETURN the next search starts with the plain form and does not
        // try the compact one again.
        for (const auto& expected : c.expected) {
            const auto got = run(session->uid_search_compact("UID 1:*"));
            EXPECT_EQ(got, expected) << shown(got);
        }
        session->close();
        EXPECT_EQ(server.problems(), "");
    }
}

// A list of folders is read within the client's own bounds of folders and bytes: the entry or
// the literal that passes one fails the listing at once, even from a server that would never
// end its list, and the session is not lent again.
TEST_F(ImapSessionTest, ListOfFoldersEndsAtTheClientsBounds) {
    // Thirty characters plus one digit make a name of 31 bytes. INBOX and one such name come to 36
    // bytes and stay below 64; a second one brings the names to 67.
    const std::string thirty(30, 'n');
    const auto entry = [](std::string name) { return S(R"(* LIST () "/" ")" + name + "\""); };
    // Both texts contain the limits set below, 3 folders and 64 bytes.
    const auto too_many = ProviderError::protocol(
        "IMAP server listed more than 3 folders, more than this client takes in of one account");
    const auto too_long = ProviderError::protocol(
        "IMAP server sent a list of folders longer than 64 bytes, more than this client takes "
        "in of one account");
    struct Case {
        std::string name;
        std::vector<Step> answer;
        Result<std::vector<std::string>> expected;
    };
    // The failing rows end in silence and hold no tagged answer, so the client has to give up at
    // the entry that breaks the bound. In the last row the size in the braces alone is enough;
    // none of the announced bytes follow.
    const std::vector<Case> cases = {
        {"as many folders as the bound",
         {entry("INBOX"), entry("A"), entry("B"), S("A0003 OK done")},
         std::vector<std::string>{"INBOX", "A", "B"}},
        {"a folder beyond the bound, more to come",
         {entry("INBOX"), entry("A"), entry("B"), entry("C"), entry("D"), silence()},
         std::unexpected(too_many)},
        {"names longer together than the bound",
         {entry("INBOX"), entry(thirty + "1"), entry(thirty + "2"), silence()},
         std::unexpected(too_long)},
        {"a name's literal announcing more than the bound",
         {entry("INBOX"), S(R"(* LIST () "/" {4294967295})"), silence()},
         std::unexpected(too_long)},
    };
    // The command wait of 10 s matters here: a client that went on waiting for the end of the list
    // would fail with a different error, not with the bound's.
    ImapOptions options = patient_options();
    options.limits.max_list_folders = 3;
    options.limits.max_list_bytes = 64;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The pattern is the star, so this is the list of an entire account, the one case where
        // the server decides how much comes back.
        std::vector<Step> steps = {C(R"(A0003 LIST "" *)")};
        steps.insert(steps.end(), c.answer.begin(), c.answer.end());
        ScriptServer server(signed_in(std::move(steps)));
        auto session = open(server, MailSecurity::Plain, "pa\\ss\"word", options);
        ASSERT_TRUE(session.has_value());
        const auto entries = run(session->list(std::nullopt, ListPattern::wildcard("*")));
        // A placeholder, because the Result has to be given some state here. Both branches below
        // replace it.
        Result<std::vector<std::string>> got = std::unexpected(ProviderError::not_found());
        if (entries) {
            // emplace() without arguments turns the error into an empty list that the loop can
            // fill.
            got.emplace();
            for (const ListEntry& e : *entries)
                got->push_back(e.name);
        } else {
            got = std::unexpected(entries.error());
        }
        EXPECT_EQ(got, c.expected);
        // Passing a bound is recorded as Unreadable, the same class as a broken answer. After a
        // complete list there is no failure on record.
        EXPECT_EQ(session->last_failure(),
                  c.expected ? std::nullopt : std::optional(ImapFailure::Unreadable));
        session->close();
        EXPECT_EQ(server.problems(), "");
    }
}

// The script holds one command, DELETE, tagged A0003. The refused calls before it use up no tag
// and write nothing, otherwise DELETE would arrive under a later tag or after other text.
TEST_F(ImapSessionTest, ArgumentsThatCannotBeSentAreRefusedBeforeWriting) {
    ScriptServer server(signed_in({C("A0003 DELETE \"x\""), S("A0003 OK"), silence()}));
    auto session = open(server);
    ASSERT_TRUE(session.has_value());
    // A wildcard is sent without quotes, so it is checked when it is built. A line break would end
    // the command and start another one.
    EXPECT_FALSE(ListPattern::wildcard("* \r\nA1 DELETE INBOX").has_value());
    // A blank would split the bare pattern into two arguments, so it is refused as well.
    EXPECT_FALSE(ListPattern::wildcard("a b").has_value());
    // A mailbox pattern is checked later, when list() puts the command together, so this failure
    // comes from the call and not from the factory function.
    EXPECT_EQ(run(session->list(std::nullopt, ListPattern::mailbox("a\r\nb"))).error(),
              kRefusedArgument);
    EXPECT_EQ(run(session->list("x\ny", ListPattern::wildcard("*"))).error(), kRefusedArgument);
    EXPECT_EQ(run(session->rename("a", "b\rc")).error(), kRefusedArgument);
    EXPECT_EQ(session->last_failure(), ImapFailure::Refused);
    // The UID set and the item list are placed into the command as they are, so they need the same
    // check as names do.
    EXPECT_EQ(run(session->uid_fetch("1 BODY[]\r\nA9 LOGOUT", "FLAGS")).error(), kRefusedArgument);
    // A refused argument leaves the connection untouched, in contrast to errors that come from a
    // broken or late answer, after which the session is closed.
    EXPECT_TRUE(run(session->delete_mailbox("x")).has_value());  // the session is still usable
    session->close();
    EXPECT_EQ(server.problems(), "");
}

// A quoted string carries 7-bit text only: 8-bit names and the password go as literals, each
// after the server's continuation, several in one command where needed.
TEST_F(ImapSessionTest, EightBitNamesAndThePasswordGoAsLiterals) {
    // Literal sizes count bytes, not letters: the seven of {7} are one j, two bytes for the umlaut
    // and four more letters. After a literal the same command simply goes on, so the user name's
    // bytes are followed by " {6}" for the password, and the first RENAME name by the quoted
    // second one.
    ScriptServer server({
        S("* OK ready"),
        C("A0001 CAPABILITY"),
        S("A0001 OK"),
        C("A0002 LOGIN {7}"),
        S("+ go on"),
        C("j\xc3\xbcrgen {6}"),
        S("+ go on"),
        C("p\xc3\xa4ss!"),
        S("A0002 OK"),
        C("A0003 SELECT {9}"),
        S("+"),
        C("Entw\xc3\xbcrfe"),
        S("* OK [UIDVALIDITY 42] ok"),
        S("A0003 OK"),
        C("A0004 RENAME {9}"),
        S("+"),
        C("Entw\xc3\xbcrfe \"Archiv\""),
        S("A0004 OK"),
        C(R"(A0005 LIST "" {6})"),
        S("+"),
        C("\xc3\x84rger"),
        S(R"(* LIST () "/" {6})"),
        raw("\xc3\x84rger\r\n"),
        S("A0005 OK"),
        // A server that refuses the command before the literal: the bytes are never sent.
        C("A0006 CREATE {5}"),
        S("A0006 NO [CANNOT] not here"),
        C(R"(A0007 DELETE "plain")"),
        S("A0007 OK"),
        silence(),
    });
    // Settings are filled in by hand because open() takes a password but no user name.
    ImapConnectionSettings settings = settings_for(server.port());
    settings.username = "j\xc3\xbcrgen";
    settings.password = "p\xc3\xa4ss!";
    auto session = run(lib::connect_and_login(settings, patient_options()));
    ASSERT_TRUE(session.has_value()) << session.error().message();
    EXPECT_EQ(run(session->select("Entw\xc3\xbcrfe")).value(), 42u);
    EXPECT_TRUE(run(session->rename("Entw\xc3\xbcrfe", "Archiv")).has_value());
    auto entries = run(session->list(std::nullopt, ListPattern::mailbox("\xc3\x84rger"))).value();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "\xc3\x84rger");
    // The server answers NO instead of asking for the literal. The client must drop the five bytes
    // and go on with the next command; sent anyway, they would be read as a command line.
    EXPECT_EQ(run(session->create("\xc3\xa9t\xc3\xa9")).error(),
              ProviderError::protocol("IMAP server refused the operation"));
    // The length is given because a string built from the pointer alone would end at the zero
    // byte. A zero byte is refused even in a literal, and again no tag is used: the DELETE that
    // follows is A0007, right after A0006.
    EXPECT_EQ(run(session->create(std::string("a\0b", 3))).error(), kRefusedArgument);
    EXPECT_TRUE(run(session->delete_mailbox("plain")).has_value());
    session->close();
    EXPECT_EQ(server.problems(), "");
}

// Each row lets SELECT fail in another way and then expects a closed session, even where the
// server answered properly with NO.
TEST_F(ImapSessionTest, SelectFailures) {
    struct Case {
        std::string name;
        std::vector<Step> answer;
        ProviderError error;
    };
    // A UIDVALIDITY or UIDNEXT of 0 is an error of its own, not treated as a missing one; the row
    // with UIDNEXT 0 fails although the UIDVALIDITY beside it is 5. The last row announces 2000
    // bytes against a line bound of 1024, and since silence follows, the error has to come from
    // the announcement.
    const std::vector<Case> cases = {
        {"folder does not exist",
         {S("A0003 NO [NONEXISTENT] no such folder")},
         ProviderError::not_found()},
        {"no UIDVALIDITY",
         {S("* 1 EXISTS"), S("A0003 OK")},
         ProviderError::protocol("IMAP server did not provide UIDVALIDITY")},
        {"a UIDVALIDITY of 0",
         {S("* 1 EXISTS"), S("* OK [UIDVALIDITY 0] ok"), S("A0003 OK")},
         ProviderError::protocol(
             "IMAP server gave folder \"Gone\" a UIDVALIDITY of 0, which names no message")},
        {"a UIDNEXT of 0",
         {S("* 1 EXISTS"), S("* OK [UIDNEXT 0] ok"), S("A0003 OK [UIDVALIDITY 5] done")},
         ProviderError::protocol(
             "IMAP server gave folder \"Gone\" a UIDNEXT of 0, which names no message")},
        {"connection lost", {close_connection()}, kOperationFailed},
        // Only FETCH data is larger than a line: the bytes are never awaited.
        {"a literal longer than a line",
         {S("* OK [ALERT] {2000}"), silence()},
         ProviderError::too_large(1024)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Step> tail = {C(R"(A0003 SELECT "Gone")")};
        tail.insert(tail.end(), c.answer.begin(), c.answer.end());
        ScriptServer server(signed_in(tail));
        auto session = open(server);
        ASSERT_TRUE(session.has_value());
        EXPECT_EQ(run(session->select("Gone")).error(), c.error);
        // The session is over even for a folder that does not exist. A caller that wants to try
        // another folder has to sign in again.
        EXPECT_FALSE(session->is_open());
        EXPECT_EQ(server.problems(), "");
    }
}

TEST_F(ImapSessionTest, FetchCollectsItemsAndSkipsUnsolicitedData) {
    // The body contains a line with a lone bracket and one that reads {3}. Both look like protocol
    // text, so the reader must take exactly the announced number of bytes, 32 here, and must not
    // search for the end of the record.
    const std::string body = "Subject: x\r\n\r\nline one\r\n)\r\n{3}\r\n";
    // The answer is mixed with lines that belong to no requested record, an EXPUNGE and an EXISTS,
    // and with an item nobody asked for, MODSEQ. None of them may end the command or disturb the
    // record beside it.
    ScriptServer server(signed_in({
        C("A0003 UID FETCH 7,9 (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[])"),
        S("* 2 EXPUNGE"),
        S("* 1 FETCH (UID 7 FLAGS (\\Seen $Forwarded) INTERNALDATE \"17-Jul-2023 02:44:25 "
          "-0700\" RFC822.SIZE " +
          std::to_string(body.size()) + " BODY[] {" + std::to_string(body.size()) + "}"),
        raw(body + ")\r\n"),
        S("* 4 EXISTS"),
        S("* 2 FETCH (FLAGS () UID 9 MODSEQ (12) BODY[] NIL)"),
        S("A0003 OK done"),
    }));
    auto session = open(server);
    ASSERT_TRUE(session.has_value());
    auto records =
        run(session->uid_fetch("7,9", "(UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[])")).value();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].uid, 7u);
    EXPECT_EQ(records[0].flags, (std::vector<std::string>{"\\Seen", "$Forwarded"}));
    EXPECT_EQ(records[0].internal_date, "17-Jul-2023 02:44:25 -0700");
    EXPECT_EQ(records[0].size, body.size());
    // The command asks for BODY.PEEK[] and the answer is labelled BODY[]. Both stand for the same
    // content, and PEEK merely keeps the server from setting the \Seen flag.
    EXPECT_EQ(records[0].body, bytes_of(body));
    EXPECT_EQ(records[1].uid, 9u);
    // An empty list means that the server stated there are no flags. NIL for the body on the next
    // line means that there is none, which is not the same as a body of zero bytes.
    EXPECT_EQ(records[1].flags, std::vector<std::string>{});
    EXPECT_FALSE(records[1].body.has_value());
    session->close();
    EXPECT_EQ(server.problems(), "");
}

// Another client changing flags while a FETCH runs: the server's unasked FETCH responses and a
// record split in two are merged by UID into one record per requested UID with only the asked
// members, the newest answer winning.
TEST_F(ImapSessionTest, FetchMergesResponsesByUidAndDropsUnaskedOnes) {
    // The older text of message 7, and also the body of message 11, which was not requested. Its
    // appearance in a result would show that the newest answer did not win or that a foreign UID
    // got through.
    const std::string first = "Subject: old\r\n\r\n";
    const std::string body = "Subject: x\r\n\r\nbody\r\n";
    // Writes the size, the line break and the bytes, so a literal can sit in the middle of one
    // scripted answer. The size is that of the bytes alone.
    const auto literal = [](const std::string& bytes) {
        return "{" + std::to_string(bytes.size()) + "}\r\n" + bytes;
    };
    // Trace for UID 7: flags \Seen come first, then the old body, then the new body, then the
    // flags \Answered, so the record ends with \Answered and the new body. The first line has no
    // UID and is dropped. UID 11 lies outside 7,9:10, but its literal still has to be read past to
    // reach the next line.
    ScriptServer server(signed_in({
        C("A0003 UID FETCH 7,9:10 (UID FLAGS BODY.PEEK[])"),
        S("* 3 FETCH (FLAGS (\\Seen))"),
        S("* 1 FETCH (UID 7 FLAGS (\\Seen) RFC822.SIZE 99)"),
        S("* 5 FETCH (UID 11 FLAGS (\\Deleted) BODY[] " + literal(first) + ")"),
        S("* 1 FETCH (UID 7 BODY[] " + literal(first) + ")"),
        S("* 1 FETCH (UID 7 BODY[] " + literal(body) + ")"),
        S("* 2 FETCH (UID 9 FLAGS ())"),
        S("* 1 FETCH (FLAGS (\\Answered) UID 7 MODSEQ (12))"),
        S("A0003 OK done"),
    }));
    auto session = open(server);
    ASSERT_TRUE(session.has_value());
    auto records = run(session->uid_fetch("7,9:10", "(UID FLAGS BODY.PEEK[])"));
    ASSERT_TRUE(records.has_value()) << records.error().message();
    // UID 10 was requested and no answer names it, so there are two records. A missing message is
    // not an error at this level; the provider looks for it again.
    ASSERT_EQ(records->size(), 2u);
    EXPECT_EQ((*records)[0].uid, 7u);
    EXPECT_EQ((*records)[0].flags, std::vector<std::string>{"\\Answered"});
    EXPECT_EQ((*records)[0].body, bytes_of(body));
    // The server volunteered a size of 99 for this message. It was not asked for, so the record
    // does not show it.
    EXPECT_FALSE((*records)[0].size.has_value());
    EXPECT_EQ((*records)[1].uid, 9u);
    EXPECT_EQ((*records)[1].flags, std::vector<std::string>{});
    EXPECT_FALSE((*records)[1].body.has_value());
    session->close();
    EXPECT_EQ(server.problems(), "");
}

// Each row breaks off a FETCH in a different way. The results have in common that the call fails
// as a whole, records already received included, and that the session is closed, because the rest
// of the answer could still be on its way.
TEST_F(ImapSessionTest, BoundsAndDeadlinesAfterSignInCloseTheSession) {
    struct Case {
        std::string name;
        std::vector<Step> answer;
        ProviderError error;
    };
    // The response bound from fast_options(), 65536 bytes. The overlong FETCH line is reported
    // with this number too, although it is the line limit of 1024 that 2000 characters exceed.
    const ProviderError too_large = ProviderError::too_large(64 * 1024);
    // A bound is checked on the announced size: {70000} fails while no byte of it has been sent.
    // The silent rows rely on the 300 ms command wait. In the BYE row a good record for UID 7 has
    // arrived, and the call must still fail.
    const std::vector<Case> cases = {
        {"literal larger than the response bound",
         {S("* 1 FETCH (UID 7 BODY[] {70000}"), silence()},
         too_large},
        {"line longer than the line bound",
         {raw("* 1 FETCH (UID 7 FLAGS (" + std::string(2000, 'x')), silence()},
         too_large},
        {"unterminated line, then silence", {raw("* 1 FETCH (UID 7"), silence()}, kOperationFailed},
        {"silent server", {silence()}, kOperationFailed},
        {"BYE in the middle of a FETCH",
         {S("* 1 FETCH (UID 7 FLAGS ())"), S("* BYE shutting down"), silence()},
         kOperationFailed},
        {"connection dropped inside a literal",
         {S("* 1 FETCH (UID 7 BODY[] {100}"), raw("partial"), close_connection()},
         kOperationFailed},
        {"unreadable response", {S("* 1 FETCH (UID x)"), silence()}, kUnreadable},
        {"another command's tag", {S("A0099 OK"), silence()}, kUnreadable},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Step> tail = {C("A0003 UID FETCH 7 (UID FLAGS BODY.PEEK[])")};
        tail.insert(tail.end(), c.answer.begin(), c.answer.end());
        ScriptServer server(signed_in(tail));
        auto session = open(server);
        ASSERT_TRUE(session.has_value());
        const auto start = std::chrono::steady_clock::now();
        auto fetched = run(session->uid_fetch("7", "(UID FLAGS BODY.PEEK[])"));
        // Five times the command wait, so a slow machine has some room, but short enough to notice
        // a client that waits without end.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
        ASSERT_FALSE(fetched.has_value());
        EXPECT_EQ(fetched.error(), c.error);
        EXPECT_FALSE(session->is_open());
        EXPECT_EQ(server.problems(), "");
        // Where the script closes the connection itself there is nothing to learn from this. In
        // the rows that end in silence the client has to be the one that hangs up.
        if (c.answer.back().kind == Step::Silence) {
            EXPECT_TRUE(server.client_closed());
        }
    }
}

// A FETCH whose literals are bounded bounds what comes in their place too: a quoted string or a
// long line carries no more than the literal may, so a page of records stays within its bound.
TEST_F(ImapSessionTest, ABoundedFetchBoundsWhatTakesTheLiteralsPlace) {
    // The answer names this section BODY[HEADER], and its content arrives in the record's header
    // field, apart from the body.
    const std::string asked = "(UID FLAGS BODY.PEEK[HEADER])";
    const std::string fields = "Subject: s\r\n\r\n";
    // 71680 characters, far beyond the limit of 1000 bytes passed to uid_fetch() and far below the
    // raised line limit, so the limit of the call is the one being tested.
    const std::string big(70 * 1024, 'x');
    struct Case {
        std::string name;
        std::vector<Step> answer;
        bool fits;
    };
    // The second row delivers the content as a quoted string, which has no announced size. The
    // third sends a proper literal of 14 bytes and then a huge flag list on the same line. Both
    // would slip past a limit that looked at the literal sizes alone.
    const std::vector<Case> cases = {
        {"a literal within the bound",
         {S("* 1 FETCH (UID 7 FLAGS () BODY[HEADER] {" + std::to_string(fields.size()) + "}"),
          raw(fields + ")\r\n"), S("A0003 OK")},
         true},
        {"a quoted string in the literal's place",
         {S("* 1 FETCH (UID 7 BODY[HEADER] \"" + big + "\")"), silence()},
         false},
        {"a long line after a literal within the bound",
         {S("* 1 FETCH (UID 7 BODY[HEADER] {" + std::to_string(fields.size()) + "}"),
          raw(fields + " FLAGS (" + big + "))\r\n"), silence()},
         false},
    };
    // The general limits go up to 1 MiB a line and 4 MiB a response. With the usual 1024 bytes a
    // line the failing rows would end with another error.
    ImapOptions options = patient_options();
    options.limits.max_line = 1 << 20;
    options.limits.max_response = 4 << 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Step> tail = {C("A0003 UID FETCH 7 " + asked)};
        tail.insert(tail.end(), c.answer.begin(), c.answer.end());
        ScriptServer server(signed_in(tail));
        auto session = open(server, MailSecurity::Plain, "pa\\ss\"word", options);
        ASSERT_TRUE(session.has_value());
        // The third argument is the limit on a literal for this one call, and it is also the
        // number in the expected error.
        auto fetched = run(session->uid_fetch("7", asked, 1000));
        if (c.fits) {
            ASSERT_TRUE(fetched.has_value()) << fetched.error().message();
            ASSERT_EQ(fetched->size(), 1u);
            EXPECT_EQ((*fetched)[0].header, fields);
            session->close();
        } else {
            ASSERT_FALSE(fetched.has_value());
            EXPECT_EQ(fetched.error(), ProviderError::too_large(1000));
            EXPECT_FALSE(session->is_open());
        }
        EXPECT_EQ(server.problems(), "");
    }
}

// Besides the silence between bytes, a whole command has a deadline that only bytes arriving at
// a fair pace move on: a server trickling a byte now and then cannot hold it for ever, a large
// answer arriving steadily is never cut.
TEST_F(ImapSessionTest, ACommandEndsAtItsDeadlineUnlessTheAnswerKeepsFlowing) {
    // Three settings work together: command limits the silence between two pieces of data,
    // command_total gives the command its base time, and steady_rate says how many bytes earn
    // another second.
    ImapOptions options = fast_options();
    options.timeouts.command = 5s;  // the silence bound stays out of the way
    options.timeouts.command_total = 1s;
    options.timeouts.steady_rate = 1024;

    // Forty single bytes, 50 ms apart, take 2 s. The silence limit of 5 s is not touched, but 40
    // bytes earn 40/1024 of a second, so the command must end after little more than its base
    // second.
    std::vector<Step> trickle = {C("A0003 UID FETCH 7 (UID BODY.PEEK[])"),
                                 S("* 1 FETCH (UID 7 BODY[] {40}")};
    for (int i = 0; i < 40; ++i) {
        trickle.push_back(raw("x"));
        trickle.push_back(pause(50ms));
    }
    trickle.push_back(S(")"));
    trickle.push_back(S("A0003 OK"));
    ScriptServer slow(signed_in(trickle));
    auto session = open(slow, MailSecurity::Plain, "pa\\ss\"word", options);
    ASSERT_TRUE(session.has_value());
    auto cut = run(session->uid_fetch("7", "(UID BODY.PEEK[])"));
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error(), kOperationFailed);
    // The caller gets the general network error, so the class of failure is read here to show that
    // it was the deadline and not a lost connection.
    EXPECT_EQ(session->last_failure(), ImapFailure::Timeout);
    EXPECT_FALSE(session->is_open());

    // 32 KiB in blocks of 4 KiB, 200 ms apart: longer than the base second, and each block
    // earns four more.
    std::vector<Step> steady = {C("A0003 UID FETCH 7 (UID BODY.PEEK[])"),
                                S("* 1 FETCH (UID 7 BODY[] {32768}")};
    // Eight blocks take 1.6 s, past the base second. Each block of 4096 bytes at 1024 bytes a
    // second earns 4 s, so the deadline moves ahead faster than the clock. The pause comes before
    // the block, so even the first one arrives inside the base time.
    for (int i = 0; i < 8; ++i) {
        steady.push_back(pause(200ms));
        steady.push_back(raw(std::string(4096, static_cast<char>('a' + i))));
    }
    steady.push_back(S(")"));
    steady.push_back(S("A0003 OK"));
    ScriptServer fair(signed_in(steady));
    // Reuses the variable with a new server. The earlier session had already been closed by its
    // deadline.
    session = open(fair, MailSecurity::Plain, "pa\\ss\"word", options);
    ASSERT_TRUE(session.has_value());
    auto fetched = run(session->uid_fetch("7", "(UID BODY.PEEK[])"));
    ASSERT_TRUE(fetched.has_value()) << fetched.error().message();
    ASSERT_EQ(fetched->size(), 1u);
    EXPECT_EQ((*fetched)[0].body->size(), 32768u);
    session->close();
    EXPECT_EQ(fair.problems(), "");
}

// Two appends on one session: one that is completed and one that the server leaves hanging before
// it asks for the literal.
TEST_F(ImapSessionTest, AppendSendsTheLiteralAfterTheContinuation) {
    // 21 bytes, ending in a line break. On the wire the line break that closes the command
    // follows, which is why the script expects one more empty line after "body" than the message
    // seems to have.
    const std::string message = "Subject: hi\r\n\r\nbody\r\n";
    ScriptServer server(signed_in({
        C(R"(A0003 APPEND "INBOX" (\Seen $Forwarded) "17-Jul-2023 02:44:25 -0700" {)" +
          std::to_string(message.size()) + "}"),
        S("+ go ahead"),
        C("Subject: hi"),
        C(""),
        C("body"),
        C(""),
        S("A0003 OK [APPENDUID 38505 3955] done"),
        C(R"(A0004 APPEND "INBOX" () {)" + std::to_string(message.size()) + "}"),
        silence(),
    }));
    auto session = open(server);
    ASSERT_TRUE(session.has_value());
    // The returned numbers are those of the APPENDUID code, first the folder's UIDVALIDITY and
    // then the UID of the stored copy.
    auto appended = run(
        session->append("INBOX", {"\\Seen", "$Forwarded"}, "17-Jul-2023 02:44:25 -0700", message));
    ASSERT_TRUE(appended.has_value());
    EXPECT_EQ(appended->uidvalidity, 38505u);
    EXPECT_EQ(appended->uid, 3955u);
    // Without flags an empty list is still sent, and without a date the argument is left out. The
    // server does not ask for the literal, so no byte of the message goes out, yet the outcome is
    // reported as unknown and not as a plain failure.
    auto unknown = run(session->append("INBOX", {}, std::nullopt, message));
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error(), kAppendUnknown);
    EXPECT_EQ(server.problems(), "");
}

// A message larger than one write goes out in pieces that join to exactly its bytes.
TEST_F(ImapSessionTest, ALargeLiteralArrivesWhole) {
    // Collects the message and, line by line, what the server must see. The loop stops at the
    // first length of at least 204800 bytes.
    std::string message;
    std::vector<Step> lines;
    for (int i = 0; message.size() < 200 * 1024; ++i) {
        // The number makes each line different, so lost, repeated or swapped pieces would show up.
        // The changing length, 900 to 996 letters, keeps line ends from falling at regular
        // distances in the stream.
        std::string line = "line " + std::to_string(i) + " " + std::string(900 + i % 97, 'x');
        message += line + "\r\n";
        lines.push_back(C(line));
    }
    std::vector<Step> script = {
        C(R"(A0003 APPEND "INBOX" () {)" + std::to_string(message.size()) + "}"), S("+")};
    script.insert(script.end(), lines.begin(), lines.end());
    // The message ends with a line break and the command adds its own, which leaves an empty line
    // at the end.
    script.push_back(C(""));
    script.push_back(S("A0003 OK [APPENDUID 1 2] done"));
    ScriptServer server(signed_in(script));
    ImapOptions options = fast_options();
    options.timeouts.command = 10s;  // the script reads line by line, slowly on a loaded machine
    auto session = open(server, MailSecurity::Plain, "pa\\ss\"word", options);
    ASSERT_TRUE(session.has_value());
    auto appended = run(session->append("INBOX", {}, std::nullopt, message));
    ASSERT_TRUE(appended.has_value()) << appended.error().message();
    EXPECT_EQ(appended->uid, 2u);
    session->close();
    EXPECT_EQ(server.problems(), "");
}

// A refusal is reported by its response code; only a lost or silent connection is retryable,
// and a refused APPEND stored nothing.
TEST_F(ImapSessionTest, RefusalsCarryTheirResponseCode) {
    using Call = std::function<runtime::Task<Result<void>>(ImapSession&)>;
    // Turns commands with different result types into one type, so that the table can hold them
    // side by side. The value is dropped and the error kept. The task is a parameter taken by
    // value and lives in the coroutine's own frame, so it is still there when the coroutine runs.
    const auto void_of = [](auto task) -> runtime::Task<Result<void>> {
        auto done = co_await std::move(task);
        if (!done) {
            co_return std::unexpected(done.error());
        }
        co_return Result<void>{};
    };
    const Call select = [&](ImapSession& s) { return void_of(s.select("Box")); };
    const Call create = [&](ImapSession& s) { return void_of(s.create("Box")); };
    const Call expunge = [&](ImapSession& s) { return void_of(s.uid_expunge("4")); };
    // The call lambdas merely create a task, which runs after they have returned. The flag list is
    // therefore a local of the test body and not a temporary inside the lambda.
    const std::vector<std::string> no_flags;
    const Call append = [&](ImapSession& s) {
        return void_of(s.append("Box", no_flags, std::nullopt, "x"));
    };
    // Every one of these lines is tagged A0003, because each row signs in anew and makes a single
    // call.
    const std::string select_line = R"(A0003 SELECT "Box")";
    const std::string create_line = R"(A0003 CREATE "Box")";
    const std::string expunge_line = "A0003 UID EXPUNGE 4";
    const std::string append_line = R"(A0003 APPEND "Box" () {1})";
    // For the same NO, an APPEND says in addition that the message was not stored. A caller can
    // then tell a refused copy from one whose fate is unknown.
    const ProviderError refused = ProviderError::protocol("IMAP server refused the operation");
    const ProviderError not_stored =
        ProviderError::protocol("IMAP server refused the message; it was not stored");
    const ProviderError rejected =
        ProviderError::protocol("IMAP server rejected the command as invalid");
    const ProviderError no_permission =
        ProviderError::protocol("IMAP server denied permission for the operation");
    const ProviderError over_quota =
        ProviderError::protocol("IMAP account is over its storage quota");
    struct Case {
        std::string line;
        Call call;
        std::vector<Step> answer;
        ProviderError error;
    };
    // The code decides before the words do, in either case of letters. UNAVAILABLE and INUSE are
    // passing states and come out like a lost connection. A BAD is reported as an invalid command
    // even if it carries a code such as CLIENTBUG. TRYCREATE on an APPEND means that the folder is
    // missing. Once the literal has been sent, a closed or silent connection leaves the result
    // unknown.
    const std::vector<Case> cases = {
        {select_line, select, {S("A0003 NO [NONEXISTENT] gone")}, ProviderError::not_found()},
        {select_line, select, {S("A0003 NO [NOPERM] not yours")}, no_permission},
        {select_line, select, {S("A0003 NO [noperm] lower case")}, no_permission},
        {select_line, select, {S("A0003 NO [UNAVAILABLE] try later")}, kOperationFailed},
        {select_line, select, {S("A0003 NO [INUSE] busy")}, kOperationFailed},
        {select_line, select, {S("A0003 NO no reason")}, refused},
        {select_line, select, {S("A0003 BAD what")}, rejected},
        {select_line, select, {close_connection()}, kOperationFailed},
        {select_line, select, {silence()}, kOperationFailed},
        {create_line, create, {S("A0003 NO [ALREADYEXISTS] there")}, ProviderError::conflict()},
        {create_line, create, {S("A0003 NO [OVERQUOTA] full")}, over_quota},
        {expunge_line, expunge, {S("A0003 BAD [CLIENTBUG] no UIDPLUS")}, rejected},
        {append_line, append, {S("A0003 NO [OVERQUOTA] full")}, over_quota},
        {append_line, append, {S("A0003 NO [TRYCREATE] no folder")}, ProviderError::not_found()},
        {append_line, append, {S("A0003 NO [LIMIT] too big")}, not_stored},
        {append_line, append, {S("A0003 BAD syntax")}, rejected},
        {append_line, append, {S("+ go"), C("x"), close_connection()}, kAppendUnknown},
        {append_line, append, {S("+ go"), C("x"), silence()}, kAppendUnknown},
    };
    for (const Case& c : cases) {
        // Names the row by its command and its first answer. Steps without text, such as a close
        // or a silence, are shown as "no answer".
        SCOPED_TRACE(c.line + " / " +
                     (c.answer.front().text.empty() ? "no answer" : c.answer.front().text));
        std::vector<Step> tail = {C(c.line)};
        tail.insert(tail.end(), c.answer.begin(), c.answer.end());
        // A row that ends with a server line gets a silence behind it. Rows that already end in a
        // close or a silence keep their own ending.
        if (c.answer.back().kind == Step::Send) {
            tail.push_back(silence());
        }
        ScriptServer server(signed_in(tail));
        auto session = open(server);
        ASSERT_TRUE(session.has_value());
        auto done = run(c.call(*session));
        ASSERT_FALSE(done.has_value());
        EXPECT_EQ(done.error(), c.error);
        session->close();
        EXPECT_EQ(server.problems(), "");
    }
}

// The text decides the form. Plain ASCII goes as a quoted string with its quotes escaped and
// without a charset; anything beyond it needs CHARSET UTF-8 and a literal, where {5} counts the
// two bytes of the umlaut.
TEST_F(ImapSessionTest, TextSearchSendsNonAsciiAsAUtf8Literal) {
    ScriptServer server(signed_in({
        C("A0003 UID SEARCH TEXT \"plain \\\"words\\\"\""),
        S("* SEARCH 3"),
        S("A0003 OK"),
        C("A0004 UID SEARCH CHARSET UTF-8 TEXT {5}"),
        S("+ go ahead"),
        C("K\xc3\xb6ln"),
        S("* SEARCH 9 4"),
        S("A0004 OK"),
        silence(),
    }));
    auto session = open(server);
    ASSERT_TRUE(session.has_value());
    EXPECT_EQ(run(session->uid_search_text("plain \"words\"")).value(),
              std::vector<std::uint32_t>{3});
    // The result keeps the server's order, 9 before 4.
    EXPECT_EQ(run(session->uid_search_text("K\xc3\xb6ln")).value(),
              (std::vector<std::uint32_t>{9, 4}));
    session->close();
    EXPECT_EQ(server.problems(), "");
}

// Follows one session from changing flags to LOGOUT. The refused CREATE in the middle shows that a
// NO to a folder command leaves the session usable, unlike a failed SELECT.
TEST_F(ImapSessionTest, StoreExpungeFolderCommandsAndLogout) {
    ScriptServer server(signed_in({
        C("A0003 UID STORE 1,2 +FLAGS.SILENT (\\Deleted)"),
        S("A0003 OK"),
        C("A0004 UID EXPUNGE 1,2"),
        S("* 3 EXPUNGE"),
        S("* 3 EXPUNGE"),
        S("A0004 OK"),
        C(R"(A0005 CREATE "a\\b")"),
        S("A0005 NO exists"),
        C(R"(A0006 RENAME "a" "b")"),
        S("A0006 OK"),
        C("A0007 LOGOUT"),
        S("* BYE see you"),
        S("A0007 OK"),
    }));
    auto session = open(server);
    ASSERT_TRUE(session.has_value());
    EXPECT_TRUE(run(session->uid_store("1,2", "+FLAGS.SILENT (\\Deleted)")).has_value());
    // The result holds message numbers from the EXPUNGE lines, not UIDs. The same number appears
    // twice because the messages behind a removed one move up, so the next one to go is number 3
    // again.
    EXPECT_EQ(run(session->uid_expunge("1,2")).value(), (std::vector<std::uint32_t>{3, 3}));
    // The backslash in the name is doubled inside the quoted string on the wire, so the server
    // sees the folder name with a single one.
    EXPECT_EQ(run(session->create("a\\b")).error(),
              ProviderError::protocol("IMAP server refused the operation"));
    EXPECT_EQ(session->last_failure(), ImapFailure::No);
    EXPECT_TRUE(run(session->rename("a", "b")).has_value());
    // A BYE is the normal reply to LOGOUT and no error here, whereas the same line in the middle
    // of a FETCH fails the command.
    EXPECT_TRUE(run(session->logout()).has_value());
    EXPECT_FALSE(session->is_open());
    EXPECT_EQ(server.problems(), "");
}

// The connection check of ImapProvider::connect.
std::vector<Step> provider_check() {
    // Capabilities are asked for twice, before and after LOGIN, since a server may offer more to a
    // signed-in user. The check ends with LOGOUT, so the provider's first real operation opens a
    // connection of its own and starts again at A0001.
    return {
        S("* OK ready"),
        C("A0001 CAPABILITY"),
        S("* CAPABILITY IMAP4rev1 UIDPLUS"),
        S("A0001 OK done"),
        C(R"(A0002 LOGIN "alice" {10})"),
        S("+ go on"),
        C(R"(pa\ss"word)"),
        S("A0002 OK logged in"),
        C("A0003 CAPABILITY"),
        S("* CAPABILITY IMAP4rev1 UIDPLUS"),
        S("A0003 OK done"),
        C("A0004 LOGOUT"),
        S("* BYE"),
        S("A0004 OK"),
    };
}

// A provider connected to `server`, which serves provider_check() first.
std::unique_ptr<ImapProvider> connected_provider(runtime::Runtime& runtime, ScriptServer& server,
                                                 ImapOptions imap = fast_options()) {
    // The options are applied to the check and to the sessions that follow. A test that needs
    // longer lines or waits must pass them in here, since they cannot be set on the finished
    // provider by this helper.
    ImapProviderOptions options;
    options.imap = imap;
    auto provider = std::make_unique<ImapProvider>(
        contracts::identity::LocalId::from_row_id(2).value(), options);
    contracts::support::AccountSettings account;
    account.email = "alice@example.test";
    const std::string url = "imap://127.0.0.1:" + std::to_string(server.port());
    // The endpoint is a plain imap address, and allow_unencrypted is set beside it so that an
    // unencrypted connection is permitted.
    account.endpoints = {
        {"imap_url", url}, {"smtp_url", "smtp://127.0.0.1:25"}, {"allow_unencrypted", "true"}};
    auto info = runtime.block_on(provider->connect(
        contracts::support::Credentials::password("alice", "pa\\ss\"word"), account));
    // This is an EXPECT because the ASSERT macros return without a value and cannot be used in a
    // function that returns one. After a failed connection the test goes on and reports its later
    // failures too.
    EXPECT_TRUE(info.has_value()) << info.error().message();
    return provider;
}

// Capability names are compared without regard to case: "uidplus" is UIDPLUS, "Move" MOVE.
TEST_F(ImapSessionTest, ConnectReadsCapabilityNamesInAnyCase) {
    std::vector<Step> check = provider_check();
    // The list the connection check asks for after sign-in.
    const auto after_login = std::find_if(check.rbegin(), check.rend(), [](const Step& step) {
        return step.text == "* CAPABILITY IMAP4rev1 UIDPLUS";
    });
    ASSERT_NE(after_login, check.rend());
    *after_login = S("* CAPABILITY imap4rev1 uidplus Move");
    ScriptServer server(check);
    ImapProviderOptions options;
    options.imap = fast_options();
    // Built directly instead of through connected_provider(), because that helper returns the
    // provider and drops the connection info that is examined below.
    ImapProvider provider(contracts::identity::LocalId::from_row_id(2).value(), options);
    contracts::support::AccountSettings account;
    account.email = "alice@example.test";
    account.endpoints = {{"imap_url", "imap://127.0.0.1:" + std::to_string(server.port())},
                         {"smtp_url", "smtp://127.0.0.1:25"},
                         {"allow_unencrypted", "true"}};
    auto info = run(provider.connect(
        contracts::support::Credentials::password("alice", "pa\\ss\"word"), account));
    ASSERT_TRUE(info.has_value()) << info.error().message();
    // MOVE is named in the second list alone, and there as "Move". The flag can therefore be true
    // only if the list from after the sign-in was read and compared without regard to case.
    EXPECT_TRUE(info->capabilities.move_within_account);
    EXPECT_EQ(server.problems(), "");
}

// The operations of one page share a signed-in session: one sign-in, and one SELECT while the
// folder stays selected. A failed command ends that session; the next operation signs in anew.
TEST_F(ImapSessionTest, ProviderOperationsShareOneSignedInSession) {
    // The server accepts three connections in turn: the check, a session that ends with a refused
    // command, and the one opened after it.
    const std::vector<Step> check = provider_check();
    const std::string fetch_items = "(UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[])";
    const std::string message = "Subject: a\r\n\r\nb\r\n";
    // One scripted record with its literal. It leaves out RFC822.SIZE although the command asks
    // for it, so there is no listed size to compare the 17 bytes with and the message is taken as
    // it came.
    const auto fetched = [&](int uid) {
        return S("* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) +
                 " FLAGS () INTERNALDATE \"17-Jul-2023 02:44:25 -0700\" BODY[] {" +
                 std::to_string(message.size()) + "}\r\n" + message + ")");
    };
    // The first session selects INBOX once and then serves the listing and the reads of messages
    // 1, 2 and 3. After the NO to message 3 the next read must show up on a new connection with
    // its own LOGIN and SELECT.
    ScriptServer server(InSequence{{
        check,
        signed_in({
            C(R"(A0003 SELECT "INBOX")"),
            S("* OK [UIDVALIDITY 9] ok"),
            S("A0003 OK done"),
            C("A0004 UID SEARCH UID 1:*"),
            S("* SEARCH 1 2"),
            S("A0004 OK"),
            C("A0005 UID FETCH 1:2 (UID RFC822.SIZE INTERNALDATE BODY.PEEK[HEADER.FIELDS "
              "(MESSAGE-ID SUBJECT FROM)]<0.65536>)"),
            S("* 1 FETCH (UID 1 RFC822.SIZE 17 INTERNALDATE \"17-Jul-2023 02:44:25 -0700\" "
              "BODY[HEADER.FIELDS (MESSAGE-ID SUBJECT FROM)] \"\")"),
            S("* 2 FETCH (UID 2 RFC822.SIZE 17 INTERNALDATE \"17-Jul-2023 02:44:25 -0700\" "
              "BODY[HEADER.FIELDS (MESSAGE-ID SUBJECT FROM)] \"\")"),
            S("A0005 OK"),
            C("A0006 UID FETCH 1 " + fetch_items),
            fetched(1),
            S("A0006 OK"),
            C("A0007 UID FETCH 2 " + fetch_items),
            fetched(2),
            S("A0007 OK"),
            C("A0008 UID FETCH 3 " + fetch_items),
            S("A0008 NO [SERVERBUG] broken"),
            silence(),
        }),
        signed_in({
            C(R"(A0003 SELECT "INBOX")"),
            S("* OK [UIDVALIDITY 9] ok"),
            S("A0003 OK done"),
            C("A0004 UID FETCH 1 " + fetch_items),
            fetched(1),
            S("A0004 OK"),
            silence(),
        }),
    }});
    auto owned = connected_provider(runtime_, server);
    ImapProvider& provider = *owned;
    const contracts::identity::RemoteRef inbox{provider.account_id(), "INBOX", std::nullopt};
    // A first page without a cursor: it selects the folder, searches it and fetches the fields
    // that name the messages. The session stays selected, so the reads below start at A0006
    // without another SELECT.
    auto page = run(provider.migration_inventory(inbox, std::nullopt));
    ASSERT_TRUE(page.has_value()) << page.error().message();
    ASSERT_EQ(page->items.size(), 2u);
    for (const auto& item : page->items) {
        auto one = run(provider.fetch_flags(item));
        ASSERT_TRUE(one.has_value()) << one.error().message();
        // fetch_flags() delivers the entire message as well as its flags, as the items of its
        // command show.
        EXPECT_EQ(detail_text(one->raw), message);
    }
    // The listing did not return message 3, so its reference is put together by hand from the
    // folder name, the UIDVALIDITY 9 and the UID.
    const contracts::identity::RemoteRef third{
        provider.account_id(), mail::encode_message_reference("INBOX", 9, 3), std::nullopt};
    // The refusal ends the shared session, although the connection itself still works.
    EXPECT_FALSE(run(provider.fetch_flags(third)).has_value());
    EXPECT_TRUE(run(provider.fetch_flags(page->items.front())).has_value());
    provider.sessions().clear();
    EXPECT_EQ(server.problems(), "");
}

// Reads asked for at once (a reader working ahead) take turns on one session instead of signing
// in beside each other, and the provider's kept sessions end with LOGOUT.
TEST_F(ImapSessionTest, ReadsAskedForAtOnceShareOneSessionThatEndsWithLogout) {
    // The items a message read asks for. The scripts compare command lines as text, so their order
    // matters too.
    const std::string fetch_items = "(UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[])";
    const std::string message = "Subject: a\r\n\r\nb\r\n";
    std::vector<Step> reads = {
        C(R"(A0003 SELECT "INBOX")"),
        S("* OK [UIDVALIDITY 9] ok"),
        S("A0003 OK done"),
    };
    // Three reads under the tags A0004 to A0006, in the order in which they are asked for. A
    // second sign-in, a second SELECT or two reads out of turn would not match this script.
    for (int uid = 1; uid <= 3; ++uid) {
        const std::string tag = "A000" + std::to_string(3 + uid);
        reads.push_back(C(tag + " UID FETCH " + std::to_string(uid) + " " + fetch_items));
        reads.push_back(S("* " + std::to_string(uid) + " FETCH (UID " + std::to_string(uid) +
                          " FLAGS () INTERNALDATE \"17-Jul-2023 02:44:25 -0700\" BODY[] {" +
                          std::to_string(message.size()) + "}\r\n" + message + ")"));
        reads.push_back(S(tag + " OK"));
    }
    // The kept session has to be ended politely. LOGOUT appears in this script as a command that
    // must arrive, not merely as something the client may do.
    reads.push_back(C("A0007 LOGOUT"));
    reads.push_back(S("* BYE"));
    reads.push_back(S("A0007 OK"));
    reads.push_back(close_connection());
    ScriptServer server(InSequence{{provider_check(), signed_in(reads)}});
    auto provider = connected_provider(runtime_, server);
    const auto ref = [&](std::uint32_t uid) {
        return contracts::identity::RemoteRef{
            provider->account_id(), mail::encode_message_reference("INBOX", 9, uid), std::nullopt};
    };
    // The lambda captures by reference and is a coroutine, which reads its captures through the
    // closure object. The closure has to outlive the task, and as a named local it does.
    const auto at_once = [&]() -> runtime::Task<bool> {
        using namespace boost::asio::experimental::awaitable_operators;
        // The && operator of Asio starts the three reads together and completes when all of them
        // have, with the results as a tuple. Awaiting them one after another would not show
        // whether they share a session.
        auto [a, b, c] = co_await (provider->fetch_flags(ref(1)) && provider->fetch_flags(ref(2)) &&
                                   provider->fetch_flags(ref(3)));
        co_return a.has_value() && b.has_value() && c.has_value();
    };
    EXPECT_TRUE(run(at_once()));
    run(provider->end_sessions());
    // Nothing is left to lend once end_sessions() has run.
    EXPECT_FALSE(provider->sessions().take().has_value());
    EXPECT_EQ(server.problems(), "");
}

// A listing searches the whole folder once; the pages after the first ask only about their own
// range on the session's selection, and the last one selects and asks about everything above it. So
// a message expunged meanwhile is left out, one that arrived meanwhile is listed, and a listing
// resumed by another provider (after a restart) goes on from its cursor alone.
// The same listing from a server that answers searches with plain UID lists and from one that
// answers with compact sets (ESEARCH).
TEST_F(ImapSessionTest, MigrationListingSearchesTheFolderOnce) {
    // Both rounds play the same events and expect the same pages. The form of the page searches
    // and the sign-in steps differ; the SELECT and FETCH steps and the search of every message do
    // not.
    for (const bool compact : {false, true}) {
        SCOPED_TRACE(compact ? "compact sets" : "plain lists");
        // Produces the three steps of a page search. `range` is what the client must ask for,
        // while the other arguments describe which UIDs the server names, so a row can let the two
        // differ.
        const auto search = [&](int tag, std::string range, std::uint32_t from, std::uint32_t to,
                                std::vector<std::uint32_t> except = {},
                                std::vector<std::uint32_t> extra = {}) {
            const std::string n = std::to_string(tag);
            // Pads the tag to four digits: 4 becomes A0004 and 12 becomes A0012.
            const std::string t = "A" + std::string(4 - n.size(), '0') + n;
            std::vector<std::uint32_t> uids;
            for (std::uint32_t uid = from; uid <= to; ++uid) {
                if (std::find(except.begin(), except.end(), uid) == except.end())
                    uids.push_back(uid);
            }
            uids.insert(uids.end(), extra.begin(), extra.end());
            // The compact answer repeats the tag of the command it belongs to. Without the right
            // tag the client would pass it over as another command's answer.
            std::string line = compact ? "* ESEARCH (TAG \"" + t + "\") UID ALL " : "* SEARCH";
            for (std::size_t i = 0; i < uids.size(); ++i) {
                if (!compact) {
                    line += " " + std::to_string(uids[i]);
                    continue;
                }
                std::size_t j = i;
                // Collects a run of neighbours into one range. For 201 to 400 without 250, j stops
                // at 249, which gives "201:249", then i continues behind it and the second run
                // adds ",251:400".
                while (j + 1 < uids.size() && uids[j + 1] == uids[j] + 1)
                    ++j;
                line += (i ? "," : "") + std::to_string(uids[i]);
                if (j > i)
                    line += ":" + std::to_string(uids[j]);
                i = j;
            }
            const std::string command =
                compact ? " UID SEARCH RETURN (ALL) UID " : " UID SEARCH UID ";
            return std::vector<Step>{C(t + command + range), S(line), S(t + " OK")};
        };
        // Each page's one FETCH of what names its messages; the server answers for `uids`
        // but those in `gone` (expunged since the search). Message 3 has no Message-ID.
        const auto fetch = [](int tag, std::string set, std::uint32_t from, std::uint32_t to,
                              std::vector<std::uint32_t> gone) {
            // The set in the command is given as text, apart from the UIDs that are answered,
            // because the client asks for 250 and 420 although the server no longer has them.
            const std::string n = std::to_string(tag);
            const std::string t = "A" + std::string(4 - n.size(), '0') + n;
            std::vector<Step> steps{
                C(t + " UID FETCH " + set +
                  " (UID RFC822.SIZE INTERNALDATE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID SUBJECT "
                  "FROM)]<0.65536>)")};
            for (std::uint32_t uid = from; uid <= to; ++uid) {
                if (std::find(gone.begin(), gone.end(), uid) != gone.end())
                    continue;
                const std::string u = std::to_string(uid);
                // Message 3 has no Message-ID line, so its identity is expected with an empty id
                // and the other fields filled in. The subject is an encoded word, and its
                // underscore stands for a blank.
                std::string header = uid == 3 ? "" : "Message-ID: <m" + u + "@example.test>\r\n";
                header += "Subject: =?utf-8?q?caf=C3=A9_" + u +
                          "?=\r\nFrom: Ann <ann@example.test>\r\n\r\n";
                // The listed size is 1000 plus the UID and differs for each message, so a size
                // attached to the wrong message would be noticed.
                steps.push_back(S("* " + u + " FETCH (UID " + u + " RFC822.SIZE " +
                                  std::to_string(1000 + uid) +
                                  " INTERNALDATE \"17-Jul-2023 02:44:25 -0700\" BODY[HEADER.FIELDS "
                                  "(MESSAGE-ID SUBJECT FROM)] {" +
                                  std::to_string(header.size()) + "}\r\n" + header + ")"));
            }
            steps.push_back(S(t + " OK"));
            return steps;
        };
        // `exists`: what the SELECT counts, and UIDNEXT beyond the last arrival (none: neither).
        const auto select = [](int tag, std::optional<int> exists = std::nullopt) {
            const std::string n = std::to_string(tag);
            const std::string t = "A" + std::string(4 - n.size(), '0') + n;
            std::vector<Step> steps{C(t + R"( SELECT "INBOX")")};
            // Without EXISTS the session has no count to judge a search by. The later SELECTs do
            // give one, and from it the last page works out how many messages left.
            if (exists) {
                steps.push_back(S("* " + std::to_string(*exists) + " EXISTS"));
                steps.push_back(S("* OK [UIDNEXT 452] ok"));
            }
            steps.push_back(S("* OK [UIDVALIDITY 9] ok"));
            steps.push_back(S(t + " OK done"));
            return steps;
        };
        const auto then = [](std::vector<Step> a, const std::vector<Step>& b) {
            a.insert(a.end(), b.begin(), b.end());
            return a;
        };
        const auto signed_in_here = [&](std::vector<Step> steps) {
            // The list offered here contains UIDPLUS and ESEARCH, and no newer list follows in the
            // answer to LOGIN.
            return compact ? signed_in_offering("IMAP4rev1 UIDPLUS ESEARCH",
                                                {S("A0002 OK logged in")}, std::move(steps))
                           : signed_in(std::move(steps));
        };
        // A search of every message (asked plainly) naming 1 to 451 but those in `gone`.
        const auto every = [](int tag, std::vector<std::uint32_t> gone) {
            const std::string n = std::to_string(tag);
            const std::string t = "A" + std::string(4 - n.size(), '0') + n;
            // This question goes out plainly even in the round with compact sets, so its answer is
            // a long line of numbers in both.
            std::string line = "* SEARCH";
            for (std::uint32_t uid = 1; uid <= 451; ++uid) {
                if (std::find(gone.begin(), gone.end(), uid) == gone.end())
                    line += " " + std::to_string(uid);
            }
            return std::vector<Step>{C(t + " UID SEARCH ALL"), S(line), S(t + " OK")};
        };
        // 450 messages; 250 is expunged after the first page, 451 arrives before the last,
        // 420 is expunged between the last page's search and its FETCH. The last SELECT counts
        // 450: of the 450 the first search found and the one arrival, one left. What a page's
        // search leaves out of what the first search named is asked for all the same, and gone
        // only when neither a search of it nor one of every message names it.
        std::vector<Step> listing = select(3);
        // The first page searches from 1 to the end and learns of 450 messages. They are handed
        // out 200 at a time.
        listing = then(listing, search(4, "1:*", 1, 450));
        listing = then(listing, fetch(5, "1:200", 1, 200, {}));
        // The second page searches just its own range, because the first search told the client
        // where the page ends. Message 250 is missing from this answer.
        listing = then(listing, search(6, "201:400", 201, 400, {250}));
        // The FETCH still asks for 201:400 including 250. The gap in the search alone does not
        // count as proof that the message is gone.
        listing = then(listing, fetch(7, "201:400", 201, 400, {250}));
        // Asks once more for the one message without a record. It stays unanswered, so two
        // searches follow: one for this UID and one of every message. Only when neither names 250
        // is it left out of the page.
        listing = then(listing, fetch(8, "250", 250, 250, {250}));
        listing = then(listing, {C("A0009 UID SEARCH UID 250"), S("* SEARCH"), S("A0009 OK")});
        listing = then(listing, every(10, {250, 451}));
        // The last page selects the folder again, which brings a fresh count of 450. Then 450
        // found at first plus 1 arrival less 450 gives 1 departure.
        listing = then(listing, select(11, 450));
        // The range is open at the top, so message 451, which arrived during the listing, is found
        // as well.
        listing = then(listing, search(12, "401:*", 401, 450, {}, {451}));
        std::vector<Step> expunged = fetch(13, "401:451", 401, 451, {420});
        // Placed directly behind the command line, so the EXPUNGE reaches the client before the
        // first record of this FETCH.
        expunged.insert(expunged.begin() + 1, S("* 220 EXPUNGE"));
        listing = then(listing, expunged);
        listing = then(listing, fetch(14, "420", 420, 420, {420}));
        listing = then(listing, {C("A0015 UID SEARCH UID 420"), S("* SEARCH"), S("A0015 OK")});
        // Here 451 is named, since it has arrived by now, and both 250 and 420 are missing.
        listing = then(listing, every(16, {250, 420}));
        listing.push_back(silence());
        ImapOptions options = fast_options();
        // The plain line for 1 to 450 takes 1700 bytes: 8 for the start, then 18, 270 and 1404 for
        // the numbers of one, two and three digits with their blanks. The usual 1024 would cut it
        // off.
        options.limits.max_line = 16 * 1024;  // a SEARCH line of 450 UIDs
        // Two connections serve the whole listing, the check and one session, even though that
        // session selects the folder twice.
        ScriptServer server(InSequence{{provider_check(), signed_in_here(listing)}});
        auto provider = connected_provider(runtime_, server, options);
        const contracts::identity::RemoteRef inbox{provider->account_id(), "INBOX", std::nullopt};
        // Takes the UID out of a reference such as the one for folder INBOX, UIDVALIDITY 9 and
        // this message.
        const auto uid_of = [](const contracts::identity::RemoteRef& ref) {
            return mail::decode_message_reference(ref.remote_id)->uid;
        };
        struct Page {
            std::size_t items;
            std::uint32_t first;
            std::optional<std::uint32_t> cursor;
            std::size_t departures;
        };
        // The second page holds 200 less message 250, and the third runs from 401 to 451 without
        // 420, which is 51 less 1. The cursor is the last UID of a page, and the last page has
        // none. Message 420 is left out of the items but does not raise the departures, because it
        // went after the SELECT had counted.
        const std::vector<Page> expected = {
            {200, 1, 200, 0}, {199, 201, 400, 0}, {50, 401, std::nullopt, 1}};
        std::optional<std::string> cursor;
        for (const Page& want : expected) {
            SCOPED_TRACE(want.first);
            auto page = run(provider->migration_inventory(inbox, cursor));
            ASSERT_TRUE(page.has_value()) << page.error().message();
            ASSERT_EQ(page->items.size(), want.items);
            // Items and identities are parallel lists: the identity at a position describes the
            // item at the same position, and the loop below depends on it.
            ASSERT_EQ(page->identities.size(), want.items);
            EXPECT_EQ(uid_of(page->items.front()), want.first);
            for (std::size_t i = 0; i < page->items.size(); ++i) {
                const std::uint32_t uid = uid_of(page->items[i]);
                ASSERT_NE(uid, 420u);
                const std::string u = std::to_string(uid);
                // The identity is packed text and is unpacked for the comparison. The arrival time
                // is turned into UTC, so 02:44:25 at -0700 reads 09:44:25Z, and the subject
                // arrives decoded.
                EXPECT_EQ(contracts::provider::read_listed_identity(page->identities[i]),
                          (contracts::provider::ListedMessage{
                              uid == 3 ? "" : "m" + u + "@example.test", "2023-07-17T09:44:25Z",
                              1000 + uid, "caf\u00e9 " + u, "Ann <ann@example.test>"}));
            }
            EXPECT_EQ(page->departures, want.departures);
            ASSERT_EQ(page->next.has_value(), want.cursor.has_value());
            // A page's cursor has the same form as the reference of its last message, so it needs
            // no knowledge held by the provider that made it.
            if (want.cursor) {
                EXPECT_EQ(*page->next, mail::encode_message_reference("INBOX", 9, *want.cursor));
                EXPECT_EQ(uid_of(page->items.back()), *want.cursor);
            }
            cursor = page->next;
        }
        provider->sessions().clear();
        EXPECT_EQ(server.problems(), "");

        // The script of a provider that did not see the first page. Its search starts at 201,
        // right after the cursor, and message 250 is still present in this run, so the page is
        // full with 200 messages.
        ScriptServer restarted(InSequence{{
            provider_check(),
            signed_in_here(then(then(then(then(then(then(select(3), search(4, "201:*", 201, 450)),
                                                    fetch(5, "201:400", 201, 400, {})),
                                               select(6, 451)),
                                          search(7, "401:*", 401, 450, {}, {451})),
                                     fetch(8, "401:451", 401, 451, {})),
                                {silence()})),
        }});
        auto resumed = connected_provider(runtime_, restarted, options);
        // The reference to INBOX was made with the first provider. It fits the second one too,
        // because both are created with the same account id.
        auto page = run(
            resumed->migration_inventory(inbox, mail::encode_message_reference("INBOX", 9, 200)));
        ASSERT_TRUE(page.has_value()) << page.error().message();
        ASSERT_EQ(page->items.size(), 200u);
        EXPECT_EQ(uid_of(page->items.front()), 201u);
        EXPECT_EQ(page->next, mail::encode_message_reference("INBOX", 9, 400));
        // Its search began at 201: what left below is not told, though the folder counts 451.
        auto last = run(resumed->migration_inventory(inbox, page->next));
        ASSERT_TRUE(last.has_value()) << last.error().message();
        EXPECT_EQ(last->items.size(), 51u);
        EXPECT_FALSE(last->next.has_value());
        EXPECT_EQ(last->departures, 1u);
        resumed->sessions().clear();
        EXPECT_EQ(restarted.problems(), "");
    }
}

// A page's search answered empty, as ESEARCH without ALL or as a plain SEARCH, is no word that
// its range left: what the first search named there is fetched and listed all the same.
TEST_F(ImapSessionTest, AnEmptyPageSearchListsWhatTheFirstSearchNamed) {
    const std::string items =
        " (UID RFC822.SIZE INTERNALDATE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID SUBJECT "
        "FROM)]<0.65536>)";
    // A page's FETCH with a complete record for each UID from `from` to `to`. The header block
    // "Subject: s" with its line break and the empty line is the 14 bytes that {14} announces.
    const auto records = [&](std::string tag, std::string set, std::uint32_t from,
                             std::uint32_t to) {
        std::vector<Step> steps{C(tag + " UID FETCH " + set + items)};
        for (std::uint32_t uid = from; uid <= to; ++uid) {
            const std::string u = std::to_string(uid);
            steps.push_back(S("* " + u + " FETCH (UID " + u +
                              " RFC822.SIZE 10 INTERNALDATE \"17-Jul-2023 02:44:25 -0700\" "
                              "BODY[HEADER.FIELDS (MESSAGE-ID SUBJECT FROM)] {14}\r\n"
                              "Subject: s\r\n\r\n)"));
        }
        steps.push_back(S(tag + " OK"));
        return steps;
    };
    const auto then = [](std::vector<Step> a, const std::vector<Step>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // The two ways of naming nothing: a compact answer without ALL and a plain line without
    // numbers.
    for (const std::string empty : {R"(* ESEARCH (TAG "A0006") UID)", "* SEARCH"}) {
        SCOPED_TRACE(empty);
        // The folder holds 401 messages, so 201:400 is a middle page and not the last one. It is
        // searched on the existing selection, without a new SELECT.
        std::vector<Step> steps = {C(R"(A0003 SELECT "INBOX")"),
                                   S("* 401 EXISTS"),
                                   S("* OK [UIDVALIDITY 9] ok"),
                                   S("A0003 OK done"),
                                   C("A0004 UID SEARCH RETURN (ALL) UID 1:*"),
                                   S(R"(* ESEARCH (TAG "A0004") UID ALL 1:401)"),
                                   S("A0004 OK")};
        steps = then(steps, records("A0005", "1:200", 1, 200));
        // An empty answer to a search of a range does not fail by itself, unlike one to a search
        // of 1:* in a folder that holds messages.
        steps =
            then(steps, {C("A0006 UID SEARCH RETURN (ALL) UID 201:400"), S(empty), S("A0006 OK")});
        // The records are asked for in spite of the empty search, and the server delivers them, so
        // no second look and no further search appear in the script.
        steps = then(steps, records("A0007", "201:400", 201, 400));
        steps.push_back(silence());
        ScriptServer server(
            InSequence{{provider_check(), signed_in_offering("IMAP4rev1 UIDPLUS ESEARCH",
                                                             {S("A0002 OK logged in")}, steps)}});
        ImapOptions options = patient_options();
        options.limits.max_line = 16 * 1024;
        auto provider = connected_provider(runtime_, server, options);
        const contracts::identity::RemoteRef inbox{provider->account_id(), "INBOX", std::nullopt};
        auto first = run(provider->migration_inventory(inbox, std::nullopt));
        ASSERT_TRUE(first.has_value()) << first.error().message();
        auto second = run(provider->migration_inventory(inbox, first->next));
        ASSERT_TRUE(second.has_value()) << second.error().message();
        ASSERT_EQ(second->items.size(), 200u);
        EXPECT_EQ(mail::decode_message_reference(second->items.front().remote_id)->uid, 201u);
        EXPECT_EQ(second->next, mail::encode_message_reference("INBOX", 9, 400));
        // An empty identity would mean a message listed without what names it. Here the records
        // were complete, so none may be empty.
        EXPECT_TRUE(std::none_of(second->identities.begin(), second->identities.end(),
                                 [](const std::string& i) { return i.empty(); }));
        provider->sessions().clear();
        EXPECT_EQ(server.problems(), "");
    }
}

// A finished listing hands out a changes cursor from its last SELECT; handed back, one STATUS
// tells whether anything arrived or left. Nothing changed, or messages only left: no SELECT and
// no search. Arrivals: only the UIDs from the old UIDNEXT on. A message moved out counts as
// gone; a new UIDVALIDITY lists the folder whole, every message listed before gone.
TEST_F(ImapSessionTest, MigrationChangesCursorReadsOnlyWhatChanged) {
    // Pads to four digits, since the rounds run past A0009.
    const auto tag = [](int n) {
        const std::string s = std::to_string(n);
        return "A" + std::string(4 - s.size(), '0') + s;
    };
    // Mind the order of the arguments: here the UIDVALIDITY comes before the UIDNEXT, while
    // status() below takes the UIDNEXT first.
    const auto select = [&](int n, int exists, int validity, int uidnext) {
        return std::vector<Step>{
            C(tag(n) + R"( SELECT "INBOX")"), S("* " + std::to_string(exists) + " EXISTS"),
            S("* OK [UIDVALIDITY " + std::to_string(validity) + "] ok"),
            S("* OK [UIDNEXT " + std::to_string(uidnext) + "] ok"), S(tag(n) + " OK done")};
    };
    // The answer text brings its own leading blank, as in " 4 5", because it is joined directly to
    // the word SEARCH.
    const auto search = [&](int n, std::string range, std::string answer) {
        return std::vector<Step>{C(tag(n) + " UID SEARCH UID " + range), S("* SEARCH" + answer),
                                 S(tag(n) + " OK")};
    };
    const auto fetch = [&](int n, std::string set, std::vector<int> uids) {
        std::vector<Step> steps{C(tag(n) + " UID FETCH " + set +
                                  " (UID RFC822.SIZE INTERNALDATE BODY.PEEK[HEADER.FIELDS "
                                  "(MESSAGE-ID SUBJECT FROM)]<0.65536>)")};
        for (int uid : uids) {
            const std::string u = std::to_string(uid);
            steps.push_back(S("* " + u + " FETCH (UID " + u +
                              " RFC822.SIZE 10 INTERNALDATE \"17-Jul-2023 02:44:25 -0700\" "
                              "BODY[HEADER.FIELDS (MESSAGE-ID SUBJECT FROM)] \"\")"));
        }
        steps.push_back(S(tag(n) + " OK"));
        return steps;
    };
    // The listing used the tags up to A0005, so a round begins at A0006. STATUS is judged by the
    // folder name in its answer: the line about Archive must be passed over, or the folder would
    // seem to hold no messages.
    const auto status = [&](int messages, int uidnext, int validity) {
        // The session holds INBOX selected from the listing: brought up to date first.
        return std::vector<Step>{
            C("A0006 NOOP"), S("A0006 OK"),
            C("A0007 STATUS \"INBOX\" (UIDNEXT MESSAGES UIDVALIDITY)"),
            // Another mailbox's answer is not this command's.
            S("* STATUS \"Archive\" (MESSAGES 0 UIDNEXT 1 UIDVALIDITY 1)"),
            S("* STATUS \"INBOX\" (MESSAGES " + std::to_string(messages) + " UIDNEXT " +
              std::to_string(uidnext) + " UIDVALIDITY " + std::to_string(validity) + ")"),
            S("A0007 OK done")};
    };
    const auto then = [](std::vector<Step> a, const std::vector<Step>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // The listing: messages 1 to 3, UIDNEXT 4.
    const std::vector<Step> listing =
        then(then(select(3, 3, 9, 4), search(4, "1:*", " 1 2 3")), fetch(5, "1:3", {1, 2, 3}));
    // `next` is the cursor expected after the round, with its members in the order folder,
    // UIDVALIDITY, UIDNEXT and message count.
    struct Case {
        std::string name;
        std::vector<Step> round;
        std::vector<std::uint32_t> items;  // UIDs listed
        std::uint32_t validity;            // of the items and the next cursor
        std::size_t departures;
        mail::InventoryChanges next;
    };
    // Departures are the old count plus the arrivals less the new count. One moved out: 3 + 0 - 2
    // = 1. Two arrived: 3 + 2 - 5 = 0. One in and one out: only UID 4 lies below the new UIDNEXT
    // of 5, so 3 + 1 - 3 = 1. With a new UIDVALIDITY the old UIDs mean nothing any more, so the 3
    // messages listed before count as gone and the folder is listed from 1.
    const std::vector<Case> cases = {
        {"nothing changed", status(3, 4, 9), {}, 9, 0, {"INBOX", 9, 4, 3}},
        {"one moved out", status(2, 4, 9), {}, 9, 1, {"INBOX", 9, 4, 2}},
        {"two arrived",
         then(then(then(status(5, 6, 9), select(8, 5, 9, 6)), search(9, "4:*", " 4 5")),
              fetch(10, "4:5", {4, 5})),
         {4, 5},
         9,
         0,
         {"INBOX", 9, 6, 5}},
        // 2 left for another folder, 4 arrived; 5 arrived after the SELECT and is listed
        // again from the next cursor.
        {"one moved in, one out",
         then(then(then(status(3, 5, 9), select(8, 3, 9, 5)), search(9, "4:*", " 4 5")),
              fetch(10, "4:5", {4, 5})),
         {4, 5},
         9,
         1,
         {"INBOX", 9, 5, 3}},
        // "4:*" names the highest UID even when it is below 4: nothing arrived, one left.
        {"UIDNEXT moved on, nothing left of it",
         then(then(status(2, 5, 9), select(8, 2, 9, 5)), search(9, "4:*", " 3")),
         {},
         9,
         1,
         {"INBOX", 9, 5, 2}},
        {"new UIDVALIDITY",
         then(then(then(status(2, 3, 12), select(8, 2, 12, 3)), search(9, "1:*", " 1 2")),
              fetch(10, "1:2", {1, 2})),
         {1, 2},
         12,
         3,
         {"INBOX", 12, 3, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The listing and the round share one session, and the silence at the end gives any
        // further command no answer.
        ScriptServer server(
            InSequence{{provider_check(), signed_in(then(then(listing, c.round), {silence()}))}});
        auto provider = connected_provider(runtime_, server, patient_options());
        const contracts::identity::RemoteRef inbox{provider->account_id(), "INBOX", std::nullopt};
        auto listed = run(provider->migration_inventory(inbox, std::nullopt));
        ASSERT_TRUE(listed.has_value()) << listed.error().message();
        ASSERT_EQ(listed->items.size(), 3u);
        // A finished listing has no page cursor and offers a changes cursor instead.
        EXPECT_FALSE(listed->next.has_value());
        ASSERT_TRUE(listed->changes.has_value());
        EXPECT_EQ(mail::parse_inventory_changes(*listed->changes),
                  (mail::InventoryChanges{"INBOX", 9, 4, 3}));
        // The changes cursor goes in through the same parameter as a page cursor. The provider
        // tells the two apart by their text.
        auto page = run(provider->migration_inventory(inbox, listed->changes));
        ASSERT_TRUE(page.has_value()) << page.error().message();
        std::vector<std::string> want;
        // The references carry the UIDVALIDITY of the row. After a change to 12 the same UIDs 1
        // and 2 give different references.
        for (std::uint32_t uid : c.items)
            want.push_back(mail::encode_message_reference("INBOX", c.validity, uid));
        std::vector<std::string> got;
        for (const auto& item : page->items)
            got.push_back(item.remote_id);
        EXPECT_EQ(got, want);
        EXPECT_EQ(page->departures, c.departures);
        EXPECT_FALSE(page->next.has_value());
        ASSERT_TRUE(page->changes.has_value());
        // The new cursor must describe the state after the round. If it kept the old numbers, the
        // next round would report the same arrivals and departures again.
        EXPECT_EQ(mail::parse_inventory_changes(*page->changes), c.next);
        provider->sessions().clear();
        EXPECT_EQ(server.problems(), "");
    }
}

// The changes cursor is text of its own, which a page cursor never reads as.
TEST(ImapInventoryChanges, TextOfItsOwn) {
    const mail::InventoryChanges changes{"Caf&AOk-", 9, 452, 449};
    const std::string text = mail::encode_inventory_changes(changes);
    // Pins the exact text, because a cursor stored by one run is read by a later one. The folder
    // name stays in the form the server uses.
    EXPECT_EQ(text, R"({"folder":"Caf&AOk-","uidvalidity":9,"uidnext":452,"messages":449})");
    EXPECT_EQ(mail::parse_inventory_changes(text), changes);
    // The reader is strict: it refuses a page cursor, a missing count, a UIDVALIDITY of 0, an
    // unknown member and an empty folder name. Accepting a page cursor here would turn the rest of
    // an unfinished listing into a check for changes.
    for (const std::string& refused :
         {mail::encode_message_reference("INBOX", 9, 200),
          std::string(R"({"folder":"INBOX","uidvalidity":9,"uidnext":4})"),
          std::string(R"({"folder":"INBOX","uidvalidity":0,"uidnext":4,"messages":1})"),
          std::string(R"({"folder":"INBOX","uidvalidity":9,"uidnext":4,"messages":1,"x":1})"),
          std::string(R"({"folder":"","uidvalidity":9,"uidnext":4,"messages":1})")}) {
        SCOPED_TRACE(refused);
        EXPECT_FALSE(mail::parse_inventory_changes(refused).has_value());
    }
}

// A whole-message read stops at 100 MiB, below the response bound: a larger literal is refused
// as it is announced, none of its bytes read, and the session is not kept. The script sends no
// body, so at the bound the read starts and meets the closed connection instead.
TEST_F(ImapSessionTest, RawFetchRefusesAMessageAnnouncedBeyondItsBound) {
    // Each row differs in the announced size; the server does not send a complete body in any of
    // them.
    struct Case {
        std::uint64_t announced;
        ProviderError error;
    };
    const ProviderError too_large = ProviderError::too_large(104'857'600);
    // One byte above the limit is refused and the limit itself is accepted. In the accepted row
    // the read begins, receives 13 bytes and then meets the closed connection, which gives the
    // general network error.
    const std::vector<Case> cases = {
        {104'857'601, too_large},
        {std::uint64_t{1} << 30, too_large},  // beyond the response bound as well
        {104'857'600, kOperationFailed},
    };
    ImapOptions options = patient_options();
    // Returns to the default limits, since the 64 KiB of the test options would refuse each of
    // these sizes before the message limit was reached.
    options.limits = {};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.announced);
        std::vector<Step> script = {
            C(R"(A0003 SELECT "INBOX")"),
            S("* OK [UIDVALIDITY 9] ok"),
            S("A0003 OK done"),
            C("A0004 UID FETCH 5 (UID RFC822.SIZE BODY.PEEK[])"),
            S("* 1 FETCH (UID 5 BODY[] {" + std::to_string(c.announced) + "}"),
        };
        // For the refused sizes nothing follows the announcement. If the client waited for the
        // body, it would run into its timeout and not report the size.
        if (c.error == too_large) {
            script.push_back(silence());
        } else {
            script.push_back(raw("Subject: part"));
            script.push_back(close_connection());
        }
        ScriptServer server(InSequence{{provider_check(), signed_in(script)}});
        auto provider = connected_provider(runtime_, server, options);
        const contracts::identity::RemoteRef message{
            provider->account_id(), mail::encode_message_reference("INBOX", 9, 5), std::nullopt};
        // The limit of 5 s lies below the 10 s command wait, so an error that came from waiting
        // would not pass.
        const auto start = std::chrono::steady_clock::now();
        // From here on the name raw means the result of the read and hides the script helper used
        // above.
        auto raw = run(provider->fetch_raw(message));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        ASSERT_FALSE(raw.has_value());
        EXPECT_EQ(raw.error(), c.error);
        // After the refusal the announced bytes could still arrive, so the connection must not be
        // lent to the next operation.
        EXPECT_FALSE(provider->sessions().take().has_value());
        EXPECT_EQ(server.problems(), "");
        if (c.error == too_large) {
            EXPECT_TRUE(server.client_closed());
        }
    }
}

// A message read for its copy whose bytes are not the size the same answer lists is read once
// more; of another size again, it is copied as given with a note that names it and both sizes.
// A message the server leaves out of every answer while its search names it fails by name.
TEST_F(ImapSessionTest, AMessageReadWholeIsHeldToItsListedSize) {
    // Reads one message as it is read for copying. The text is 30 bytes when complete and 22 when
    // cut, and both numbers appear in the expected notes.
    const std::string items = " (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[])";
    const std::string whole = "Subject: a\r\n\r\nthe whole text\r\n";
    const std::string cut = "Subject: a\r\n\r\nthe wh\r\n";
    // Answers with a listed size and a body that are chosen separately, so the two can disagree.
    // The literal size fits the body actually sent, which means that the protocol itself is in
    // order and only the listing differs.
    const auto answer = [](int tag, std::string size, const std::string& body) {
        const std::string t = "A000" + std::to_string(tag);
        return std::vector<Step>{
            S("* 1 FETCH (UID 5 FLAGS () INTERNALDATE \"17-Jul-2023 02:44:25 -0700\" "
              "RFC822.SIZE " +
              size + " BODY[] {" + std::to_string(body.size()) + "}\r\n" + body + ")"),
            S(t + " OK")};
    };
    const auto then = [](std::vector<Step> a, const std::vector<Step>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const std::string size = std::to_string(whole.size());
    struct Case {
        std::string name;
        std::vector<Step> answers;
        // Does double duty: a text that starts with "Subject" is the expected message, any other
        // text is the expected error.
        std::string body;  // or the failure
        std::vector<std::string> notes{};
    };
    // A mismatch leads to exactly one more read. If the second answer agrees with its listed size,
    // there is no note. If it is cut again, the 22 bytes are delivered with a note instead of an
    // error. The largest 64-bit number as a size takes the same path and must not overflow or
    // reserve memory. A message missing from both answers is searched for, and since the search
    // names it, the read fails and does not report it as gone.
    const std::vector<Case> cases = {
        {"the listed size", then({C("A0004 UID FETCH 5" + items)}, answer(4, size, whole)), whole},
        {"cut once, whole when read again",
         then(then({C("A0004 UID FETCH 5" + items)}, answer(4, size, cut)),
              then({C("A0005 UID FETCH 5" + items)}, answer(5, size, whole))),
         whole},
        {"cut at both reads",
         then(then({C("A0004 UID FETCH 5" + items)}, answer(4, size, cut)),
              then({C("A0005 UID FETCH 5" + items)}, answer(5, size, cut))),
         cut,
         {"IMAP server gave message UID 5 of folder \"INBOX\" as 22 bytes, twice, while it "
          "lists its size as 30 bytes; it was copied as given"}},
        {"a size past any message",
         then(then({C("A0004 UID FETCH 5" + items)}, answer(4, "18446744073709551615", whole)),
              then({C("A0005 UID FETCH 5" + items)}, answer(5, "18446744073709551615", whole))),
         whole,
         {"IMAP server gave message UID 5 of folder \"INBOX\" as 30 bytes, twice, while it "
          "lists its size as 18446744073709551615 bytes; it was copied as given"}},
        {"left out of every answer while the search names it",
         {C("A0004 UID FETCH 5" + items), S("A0004 OK"), C("A0005 UID FETCH 5" + items),
          S("A0005 OK"), C("A0006 UID SEARCH UID 5"), S("* SEARCH 5"), S("A0006 OK")},
         "Invalid data or provider response: IMAP server left message UID 5 of folder "
         "\"INBOX\" out of every answer, although its searches still name it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Step> script = {C(R"(A0003 SELECT "INBOX")"), S("* 1 EXISTS"),
                                    S("* OK [UIDVALIDITY 9] ok"), S("A0003 OK done")};
        script = then(then(script, c.answers), {silence()});
        ScriptServer server(InSequence{{provider_check(), signed_in(script)}});
        auto provider = connected_provider(runtime_, server, patient_options());
        const contracts::identity::RemoteRef message{
            provider->account_id(), mail::encode_message_reference("INBOX", 9, 5), std::nullopt};
        auto read = run(provider->fetch_flags(message));
        if (c.body.starts_with("Subject")) {
            ASSERT_TRUE(read.has_value()) << read.error().message();
            EXPECT_EQ(detail_text(read->raw), c.body);
            // The good rows leave the notes out of the table, so they expect an empty list here.
            EXPECT_EQ(read->notes, c.notes);
        } else {
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error().message(), c.body);
        }
        provider->sessions().clear();
        EXPECT_EQ(server.problems(), "");
    }
}

// APPENDUID names the stored copy only with non-zero numbers and the folder's own UIDVALIDITY;
// otherwise the copy is found by its fingerprint.
TEST_F(ImapSessionTest, ImportTrustsOnlyAnAppendUidOfTheFolder) {
    // An import first looks for an existing copy, then appends, and then has to say under which
    // UID the message is stored.
    const std::string message = "Subject: a\r\n\r\nb\r\n";
    const std::string size = std::to_string(message.size());
    // No EXISTS is announced, so the empty answer to UID SEARCH ALL contradicts nothing and the
    // import goes on to APPEND.
    const std::vector<Step> search_empty = {
        C(R"(A0003 SELECT "INBOX")"),
        S("* OK [UIDVALIDITY 9] ok"),
        S("A0003 OK done"),
        C("A0004 UID SEARCH ALL"),
        S("* SEARCH"),
        S("A0004 OK"),
    };
    // The date argument is the request's received_at in UTC. The lines are those of the 17-byte
    // message, with an empty one at the end from the line break that closes the command.
    const auto append = [&](const std::string& code) {
        return std::vector<Step>{
            C(R"(A0005 APPEND "INBOX" () "07-Mar-2024 09:05:00 +0000" {)" + size + "}"),
            S("+ go"),
            C("Subject: a"),
            C(""),
            C("b"),
            C(""),
            S("A0005 OK " + code + " stored"),
        };
    };
    // The search for the stored copy: select again, list the UIDs, compare the sizes, and read a
    // message in full only if its size fits. Then the content decides by its fingerprint.
    const std::vector<Step> search_found = {
        C(R"(A0006 SELECT "INBOX")"),
        S("* OK [UIDVALIDITY 9] ok"),
        S("A0006 OK done"),
        C("A0007 UID SEARCH ALL"),
        S("* SEARCH 3"),
        S("A0007 OK"),
        C("A0008 UID FETCH 3 (UID RFC822.SIZE)"),
        S("* 1 FETCH (UID 3 RFC822.SIZE " + size + ")"),
        S("A0008 OK"),
        C("A0009 UID FETCH 3 (UID RFC822.SIZE BODY.PEEK[])"),
        S("* 1 FETCH (UID 3 BODY[] {" + size + "}\r\n" + message + ")"),
        S("A0009 OK"),
    };
    struct Case {
        std::string code;
        bool searched_again;
    };
    // Only the first code can be believed: UIDVALIDITY 9 is the folder's own and the UID is not 0.
    // The second names another UIDVALIDITY, and the last two contain a zero, which is not a valid
    // number for a message. These three lead to the second search.
    const std::vector<Case> cases = {
        {"[APPENDUID 9 3]", false},
        {"[APPENDUID 7 3]", true},
        {"[APPENDUID 0 0]", true},
        {"[APPENDUID 9 0]", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        std::vector<Step> script = search_empty;
        const auto appended = append(c.code);
        script.insert(script.end(), appended.begin(), appended.end());
        if (c.searched_again) {
            script.insert(script.end(), search_found.begin(), search_found.end());
        }
        script.push_back(silence());
        ScriptServer server(InSequence{{provider_check(), signed_in(script)}});
        auto provider = connected_provider(runtime_, server);
        contracts::provider::ImportRequest request;
        // The buffer gets its full size first, because std::copy writes into existing elements and
        // does not add any.
        request.raw = contracts::support::Bytes(message.size());
        std::copy(message.begin(), message.end(), reinterpret_cast<char*>(request.raw.data()));
        // Computed from the finished bytes. The search compares stored messages with this value,
        // so it must come after the copy.
        request.fingerprint = contracts::support::sha256(request.raw);
        // The seventh of March 2024 at 09:05 UTC, which must appear in the APPEND line as
        // "07-Mar-2024 09:05:00 +0000".
        request.meta.received_at =
            std::chrono::time_point_cast<contracts::model::Timestamp::duration>(
                std::chrono::sys_days(std::chrono::year(2024) / 3 / 7) + std::chrono::hours(9) +
                std::chrono::minutes(5));
        const contracts::identity::RemoteRef inbox{provider->account_id(), "INBOX", std::nullopt};
        auto receipt = run(provider->import_message(inbox, std::move(request)));
        ASSERT_TRUE(receipt.has_value()) << receipt.error().message();
        // Created in both cases: a copy that is found after the own APPEND is the one just stored
        // and not an older one.
        EXPECT_EQ(receipt->kind(), contracts::provider::ImportReceipt::Kind::Created);
        EXPECT_EQ(receipt->remote().remote_id, mail::encode_message_reference("INBOX", 9, 3));
        provider->sessions().clear();
        EXPECT_EQ(server.problems(), "");
    }
}

// Each reader against an answer that leaves out what its command asked for, after a SELECT that
// counted 3 messages: a missing line or item is a failure named with the server's words, never
// an empty or partial result; what the command did not ask for is passed over.
TEST_F(ImapSessionTest, AnswersLackingWhatTheirCommandAskedForFail) {
    using Command = std::function<std::string(ImapSession&, runtime::Runtime&)>;
    // The outcome in words: the error, or the UIDs found.
    const auto words = [](const auto& r, auto&& shown) -> std::string {
        return r ? shown(*r) : "error: " + r.error().message();
    };
    const auto uids_of = [](const std::vector<std::uint32_t>& uids) {
        std::string out = "uids:";
        for (auto u : uids)
            out += " " + std::to_string(u);
        return out;
    };
    const Command status = [&](ImapSession& session, runtime::Runtime& rt) {
        return words(rt.block_on(session.status("Archive")), [](const MailboxStatus& m) {
            // The three members are read without a check. That is allowed because status() fails
            // if one of them is missing, as the rows below require.
            return "status: " + std::to_string(*m.messages) + " " + std::to_string(*m.uidnext) +
                   " " + std::to_string(*m.uidvalidity);
        });
    };
    const auto search = [&](std::string criteria) -> Command {
        // The criteria are captured by value because the parameter is gone when the command runs
        // later. The helper lambdas are locals of the test and can be captured by reference.
        return [&, criteria](ImapSession& session, runtime::Runtime& rt) {
            return words(rt.block_on(session.uid_search(criteria)), uids_of);
        };
    };
    // The text holds a non-ASCII letter, so it takes the path with a charset and a literal, which
    // has to apply the same checks as the plain search.
    const Command text = [&](ImapSession& session, runtime::Runtime& rt) {
        return words(rt.block_on(session.uid_search_text("caf\xc3\xa9")), uids_of);
    };
    const Command fetch = [&](ImapSession& session, runtime::Runtime& rt) {
        return words(rt.block_on(session.uid_fetch("1:2", "(UID RFC822.SIZE)")),
                     [](const std::vector<FetchRecord>& records) {
                         std::string out = "records:";
                         for (const auto& r : records)
                             out += " " + std::to_string(*r.uid) + "=" + std::to_string(*r.size);
                         return out;
                     });
    };
    const auto list = [&](std::optional<ListPattern> pattern) -> Command {
        return [&, pattern](ImapSession& session, runtime::Runtime& rt) {
            return words(rt.block_on(session.list(std::nullopt, pattern)),
                         [](const std::vector<ListEntry>& entries) {
                             std::string out = "folders:";
                             for (const auto& e : entries)
                                 out += " " + e.name;
                             return out;
                         });
        };
    };
    // Tagged A0004 because the loop below selects INBOX first. The folder asked about is a
    // different one than the selected one.
    const std::string asked_status = R"(A0004 STATUS "Archive" (UIDNEXT MESSAGES UIDVALIDITY))";
    struct Case {
        std::string name;
        Command command;
        std::vector<Step> answer;
        std::string expected;
    };
    // What makes an answer incomplete depends on the question. No result is fine for "SINCE" and
    // for one named folder, but not for ALL in a folder of 3 or for a list of every folder. A
    // search of 3,4 may not name 5, while 9:* may name 4, because the star stands for the highest
    // UID. A count of 4294967296 does not fit 32 bits and is treated as left out. In the last row
    // UID 2 stays unanswered, and that is no error at session level.
    const std::vector<Case> cases = {
        {"status",
         status,
         {C(asked_status), S(R"(* STATUS "Archive" (MESSAGES 4 UIDNEXT 9 UIDVALIDITY 7))"),
          S("A0004 OK done")},
         "status: 4 9 7"},
        {"status without its line",
         status,
         {C(asked_status), S("A0004 OK done")},
         "error: Invalid data or provider response: IMAP server ended STATUS without the "
         "folder's status. The IMAP server answered: done"},
        {"status of another mailbox only",
         status,
         {C(asked_status), S(R"(* STATUS "Trash" (MESSAGES 4 UIDNEXT 9 UIDVALIDITY 7))"),
          S("A0004 OK")},
         "error: Invalid data or provider response: IMAP server ended STATUS without the "
         "folder's status"},
        {"status without an item",
         status,
         {C(asked_status), S(R"(* STATUS "Archive" (MESSAGES 4 UIDNEXT 9))"), S("A0004 OK done")},
         "error: Invalid data or provider response: IMAP server left out a count of the "
         "folder's status. The IMAP server answered: done"},
        {"status with a count beyond 32 bits",
         status,
         {C(asked_status), S(R"(* STATUS "Archive" (MESSAGES 4294967296 UIDNEXT 9 UIDVALIDITY 7))"),
          S("A0004 OK done")},
         "error: Invalid data or provider response: IMAP server left out a count of the "
         "folder's status. The IMAP server answered: done"},
        {"search without its line",
         search("SINCE 1-Jan-2024"),
         {C("A0004 UID SEARCH SINCE 1-Jan-2024"), S("A0004 OK \x1b[2JSearch done\x07")},
         "error: Invalid data or provider response: IMAP server ended the search without its "
         "result. The IMAP server answered: [2JSearch done"},
        {"a search of some that names none",
         search("SINCE 1-Jan-2024"),
         {C("A0004 UID SEARCH SINCE 1-Jan-2024"), S("* SEARCH"), S("A0004 OK")},
         "uids:"},
        {"a search of all that names none",
         search("ALL"),
         {C("A0004 UID SEARCH ALL"), S("* SEARCH"), S("A0004 OK done")},
         "error: Invalid data or provider response: IMAP server named no message in a search of "
         "a folder that holds 3. The IMAP server answered: done"},
        {"a search of all",
         search("ALL"),
         {C("A0004 UID SEARCH ALL"), S("* SEARCH 4 8 9"), S("A0004 OK")},
         "uids: 4 8 9"},
        {"a search of given UIDs naming others",
         search("UID 3,4"),
         {C("A0004 UID SEARCH UID 3,4"), S("* SEARCH 3 4 5 6"), S("A0004 OK done")},
         "error: Invalid data or provider response: IMAP server named UID 5 in a search of UIDs "
         "3,4, which does not hold it. The IMAP server answered: done"},
        {"a search from a UID above the highest names the highest",
         search("UID 9:*"),
         {C("A0004 UID SEARCH UID 9:*"), S("* SEARCH 4"), S("A0004 OK")},
         "uids: 4"},
        {"status with a UIDVALIDITY of 0",
         status,
         {C(asked_status), S(R"(* STATUS "Archive" (MESSAGES 4 UIDNEXT 9 UIDVALIDITY 0))"),
          S("A0004 OK done")},
         "error: Invalid data or provider response: IMAP server gave folder \"Archive\" a "
         "UIDVALIDITY of 0, which names no message. The IMAP server answered: done"},
        {"status with a UIDNEXT of 0",
         status,
         {C(asked_status), S(R"(* STATUS "Archive" (MESSAGES 4 UIDNEXT 0 UIDVALIDITY 7))"),
          S("A0004 OK done")},
         "error: Invalid data or provider response: IMAP server gave folder \"Archive\" a "
         "UIDNEXT of 0, which names no message. The IMAP server answered: done"},
        {"text search without its line",
         text,
         {C("A0004 UID SEARCH CHARSET UTF-8 TEXT {5}"), S("+ go"), C("caf\xc3\xa9"),
          S("A0004 OK done")},
         "error: Invalid data or provider response: IMAP server ended the search without its "
         "result. The IMAP server answered: done"},
        {"fetch data without its UID",
         fetch,
         {C("A0004 UID FETCH 1:2 (UID RFC822.SIZE)"), S("* 1 FETCH (UID 1 RFC822.SIZE 5)"),
          S("* 2 FETCH (RFC822.SIZE 6)"), S("A0004 OK done")},
         "error: Invalid data or provider response: IMAP server sent a message's data without "
         "its UID. The IMAP server answered: done"},
        {"a list of every folder",
         list(ListPattern::wildcard("*")),
         {C(R"(A0004 LIST "" *)"), S(R"(* LIST () "/" INBOX)"), S("A0004 OK")},
         "folders: INBOX"},
        {"a list of every folder naming none",
         list(ListPattern::wildcard("*")),
         {C(R"(A0004 LIST "" *)"), S("A0004 OK \x1b]0;List\x07 done")},
         "error: Invalid data or provider response: IMAP server named no folder, not even "
         "INBOX, in its list of every folder. The IMAP server answered: ]0;List done"},
        {"a list of one folder that is not there",
         list(ListPattern::mailbox("Gone")),
         {C(R"(A0004 LIST "" "Gone")"), S("A0004 OK")},
         "folders:"},
        {"flags without a UID and an unasked UID are another client's news",
         fetch,
         {C("A0004 UID FETCH 1:2 (UID RFC822.SIZE)"), S("* 3 FETCH (FLAGS (\\Seen))"),
          S("* 3 FETCH (UID 7 RFC822.SIZE 70)"), S("* 1 FETCH (UID 1 RFC822.SIZE 5)"),
          S("A0004 OK")},
         "records: 1=5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The count of 3 comes from this SELECT and is what the searches of ALL are judged by.
        std::vector<Step> steps = {C(R"(A0003 SELECT "INBOX")"), S("* 3 EXISTS"),
                                   S("* OK [UIDVALIDITY 9] ok"), S("A0003 OK done")};
        steps.insert(steps.end(), c.answer.begin(), c.answer.end());
        ScriptServer server(signed_in(steps));
        auto session = open(server, MailSecurity::Plain, "pa\\ss\"word", patient_options());
        ASSERT_TRUE(session.has_value());
        ASSERT_TRUE(run(session->select("INBOX")).has_value());
        // One comparison covers both outcomes, since an error is written as text with "error: " in
        // front.
        EXPECT_EQ(c.command(*session, runtime_), c.expected);
        session->close();
        EXPECT_EQ(server.problems(), "");
    }
}

// A migration listing of a folder of 3 whose search names 1 to 3: each message the search named
// is listed, or gone as the folder's count and a search of every message say. One whose record
// is left out at every look, or lacks what names it, is listed bare: its reading is one more
// look, which copies it or fails it by name, and the rest of the page is listed as it is.
TEST_F(ImapSessionTest, ListingNamesEveryMessageTheSearchNamedOrFails) {
    const std::string items =
        " (UID RFC822.SIZE INTERNALDATE BODY.PEEK[HEADER.FIELDS (MESSAGE-ID SUBJECT "
        "FROM)]<0.65536>)";
    // A record with its size, date and header fields. Turning `with_uid` off keeps the requested
    // data but leaves out the UID, so the client cannot tell which message it belongs to.
    const auto record = [](int uid, std::string header = "Subject: s\r\n\r\n",
                           std::string date = "17-Jul-2023 02:44:25 -0700", bool with_uid = true) {
        const std::string u = std::to_string(uid);
        return S("* " + u + " FETCH (" + (with_uid ? "UID " + u + " " : "") + "RFC822.SIZE 10" +
                 " INTERNALDATE \"" + date + "\" BODY[HEADER.FIELDS (MESSAGE-ID SUBJECT FROM)] {" +
                 std::to_string(header.size()) + "}\r\n" + header + ")");
    };
    // The first search of the listing. An empty argument gives a SEARCH line that names nothing.
    const auto searched = [](std::string answer) {
        return std::vector<Step>{C("A0004 UID SEARCH UID 1:*"), S("* SEARCH" + answer),
                                 S("A0004 OK done")};
    };
    const auto then = [](std::vector<Step> a, const std::vector<Step>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct Case {
        std::string name;
        std::vector<Step> answer;
        // The UIDs listed, or the failure.
        std::variant<std::vector<std::uint32_t>, std::string> expected;
        // Those of them listed without what names them.
        std::vector<std::uint32_t> bare{};
    };
    // A missing record costs up to three more questions: the FETCH again, a search for that UID,
    // and a search of every message. If one of the searches still names it, it is listed bare; if
    // neither does, it is left out. In the row with separate lines for message 3 the header came
    // earlier, so the later line without it takes nothing away. A message whose record did arrive
    // but lacks its fields, or has an impossible size, is listed bare without another question.
    const std::vector<Case> cases = {
        {"every record",
         then(searched(" 1 2 3"),
              {C("A0005 UID FETCH 1:3" + items), record(1), record(2), record(3), S("A0005 OK")}),
         std::vector<std::uint32_t>{1, 2, 3}},
        {"one left out, answered on the second look",
         then(searched(" 1 2 3"),
              {C("A0005 UID FETCH 1:3" + items), record(1), record(3), S("A0005 OK"),
               C("A0006 UID FETCH 2" + items), record(2), S("A0006 OK")}),
         std::vector<std::uint32_t>{1, 2, 3}},
        {"one left out twice, gone as the folder's count says",
         then(searched(" 1 2 3"),
              {C("A0005 UID FETCH 1:3" + items), record(1), record(3), S("A0005 OK"),
               C("A0006 UID FETCH 2" + items), S("* 2 EXPUNGE"), S("A0006 OK"),
               C("A0007 UID SEARCH UID 2"), S("* SEARCH"), S("A0007 OK"), C("A0008 UID SEARCH ALL"),
               S("* SEARCH 1 3"), S("A0008 OK")}),
         std::vector<std::uint32_t>{1, 3}},
        {"one left out twice that the search of every message still names",
         then(searched(" 1 2 3"), {C("A0005 UID FETCH 1:3" + items), record(1), record(3),
                                   S("A0005 OK"), C("A0006 UID FETCH 2" + items), S("A0006 OK"),
                                   C("A0007 UID SEARCH UID 2"), S("* SEARCH"), S("A0007 OK"),
                                   C("A0008 UID SEARCH ALL"), S("* SEARCH 1 2 3"), S("A0008 OK")}),
         std::vector<std::uint32_t>{1, 2, 3},
         {2}},
        {"one left out twice that the search still names",
         then(searched(" 1 2 3"), {C("A0005 UID FETCH 1:3" + items), record(1), record(3),
                                   S("A0005 OK"), C("A0006 UID FETCH 2" + items), S("A0006 OK"),
                                   C("A0007 UID SEARCH UID 2"), S("* SEARCH 2"), S("A0007 OK")}),
         std::vector<std::uint32_t>{1, 2, 3},
         {2}},
        {"records without their UID",
         then(searched(" 1 2 3"), {C("A0005 UID FETCH 1:3" + items),
                                   record(1, "Subject: s\r\n\r\n", "", false), S("A0005 OK done")}),
         std::string("Invalid data or provider response: IMAP server sent a message's data "
                     "without its UID. The IMAP server answered: done")},
        {"a record without its header fields",
         then(searched(" 1 2 3"),
              {C("A0005 UID FETCH 1:3" + items), record(1), record(2), record(3),
               S("* 2 FETCH (UID 2 FLAGS ())"),
               S("* 3 FETCH (UID 3 RFC822.SIZE 10 INTERNALDATE \"17-Jul-2023 02:44:25 -0700\")"),
               S("A0005 OK")}),
         std::vector<std::uint32_t>{1, 2, 3}},
        {"a message only ever answered without its header fields",
         then(searched(" 1 2 3"),
              {C("A0005 UID FETCH 1:3" + items), record(1), record(2),
               S("* 3 FETCH (UID 3 RFC822.SIZE 10 INTERNALDATE \"17-Jul-2023 02:44:25 -0700\")"),
               S("A0005 OK")}),
         std::vector<std::uint32_t>{1, 2, 3},
         {3}},
        {"a size past the bound of a message",
         then(searched(" 1 2 3"),
              {C("A0005 UID FETCH 1:3" + items), record(1), record(2),
               S("* 3 FETCH (UID 3 RFC822.SIZE 18446744073709551615 INTERNALDATE "
                 "\"17-Jul-2023 02:44:25 -0700\" BODY[HEADER.FIELDS (MESSAGE-ID SUBJECT FROM)] "
                 "\"\")"),
               S("A0005 OK")}),
         std::vector<std::uint32_t>{1, 2, 3},
         {3}},
        {"a search that names none of the 3", searched(""),
         std::string("Invalid data or provider response: IMAP server named no message in a "
                     "search of a folder that holds 3. The IMAP server answered: done")},
        {"header fields beyond the listing's bound",
         then(searched(" 1 2 3"),
              {C("A0005 UID FETCH 1:3" + items),
               S("* 1 FETCH (UID 1 RFC822.SIZE 10 BODY[HEADER.FIELDS (MESSAGE-ID SUBJECT FROM)] "
                 "{4194304}")}),
         ProviderError::too_large(kListingFieldsLimit).message()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // EXISTS 3 and UIDNEXT 4 fit the messages 1 to 3, so the SELECT itself gives no reason for
        // an error.
        std::vector<Step> steps = {C(R"(A0003 SELECT "INBOX")"), S("* 3 EXISTS"),
                                   S("* OK [UIDNEXT 4] ok"), S("* OK [UIDVALIDITY 9] ok"),
                                   S("A0003 OK done")};
        steps = then(then(steps, c.answer), {silence()});
        ScriptServer server(InSequence{{provider_check(), signed_in(steps)}});
        auto provider = connected_provider(runtime_, server, patient_options());
        const contracts::identity::RemoteRef inbox{provider->account_id(), "INBOX", std::nullopt};
        auto page = run(provider->migration_inventory(inbox, std::nullopt));
        // The type held by the variant tells which outcome the row expects: a list of UIDs for a
        // page, a text for a failure.
        if (const auto* uids = std::get_if<std::vector<std::uint32_t>>(&c.expected)) {
            ASSERT_TRUE(page.has_value()) << page.error().message();
            std::vector<std::uint32_t> listed;
            for (const auto& item : page->items)
                listed.push_back(mail::decode_message_reference(item.remote_id)->uid);
            EXPECT_EQ(listed, *uids);
            ASSERT_EQ(page->identities.size(), uids->size());
            std::vector<std::uint32_t> bare;
            for (std::size_t i = 0; i < listed.size(); ++i) {
                // A bare entry has its reference in the items and an empty string at the same
                // place in the identities. The two lists stay equally long, so positions still
                // match.
                if (page->identities[i].empty())
                    bare.push_back(listed[i]);
            }
            EXPECT_EQ(bare, c.bare);
        } else {
            ASSERT_FALSE(page.has_value());
            EXPECT_EQ(page.error().message(), std::get<std::string>(c.expected));
        }
        provider->sessions().clear();
        EXPECT_EQ(server.problems(), "");
    }
}

// What a listing keeps of a message names it to the user: control and invisible format
// characters of its header fields are gone, and an arrival time shows only as a parsed date.
TEST_F(ImapSessionTest, ListedIdentityShowsNoServerControlCharacters) {
    // The subject is split into two literals after \xae because a hex escape takes in as many hex
    // digits as follow, and the e of "exe" would be one of them. The sender hides its unwanted
    // characters inside an encoded word, so they appear only after decoding.
    const std::string header =
        "Message-ID: <m1@example.test>\r\n"
        "Subject: Invoice\x1b[31m \x07paid\x08 \xe2\x80\xae"
        "exe.pdf\r\n"
        "From: =?utf-8?q?Ann=E2=80=AE=1B_Lee?= <ann@example.test>\r\n\r\n";
    struct Case {
        std::string date;
        std::string received;
    };
    // The second date is no date at all. The message is still listed, with an empty arrival time
    // instead of the server's text.
    for (const Case& c : {Case{"17-Jul-2023 02:44:25 -0700", "2023-07-17T09:44:25Z"},
                          Case{"\x1b]0;owned\x07 tomorrow", ""}}) {
        SCOPED_TRACE(c.received);
        ScriptServer server(InSequence{{
            provider_check(),
            signed_in({
                C(R"(A0003 SELECT "INBOX")"),
                S("* 1 EXISTS"),
                S("* OK [UIDVALIDITY 9] ok"),
                S("A0003 OK done"),
                C("A0004 UID SEARCH UID 1:*"),
                S("* SEARCH 1"),
                S("A0004 OK"),
                C("A0005 UID FETCH 1 (UID RFC822.SIZE INTERNALDATE BODY.PEEK[HEADER.FIELDS "
                  "(MESSAGE-ID SUBJECT FROM)]<0.65536>)"),
                S("* 1 FETCH (UID 1 RFC822.SIZE 10 INTERNALDATE \"" + c.date +
                  "\" BODY[HEADER.FIELDS (MESSAGE-ID SUBJECT FROM)] {" +
                  std::to_string(header.size()) + "}\r\n" + header + ")"),
                S("A0005 OK"),
                silence(),
            }),
        }});
        auto provider = connected_provider(runtime_, server, patient_options());
        const contracts::identity::RemoteRef inbox{provider->account_id(), "INBOX", std::nullopt};
        auto page = run(provider->migration_inventory(inbox, std::nullopt));
        ASSERT_TRUE(page.has_value()) << page.error().message();
        ASSERT_EQ(page->identities.size(), 1u);
        const auto listed = contracts::provider::read_listed_identity(page->identities[0]);
        ASSERT_TRUE(listed.has_value());
        // The escape byte, the two other control characters and the format character are removed,
        // but the visible rest of the sequence, "[31m", stays. Cleaning drops characters and does
        // not try to understand terminal sequences.
        EXPECT_EQ(listed->subject, "Invoice[31m paid exe.pdf");
        // This can only come out right if the cleaning is done after the encoded word has been
        // decoded. The underscore became the blank between the two names.
        EXPECT_EQ(listed->sender, "Ann Lee <ann@example.test>");
        EXPECT_EQ(listed->received, c.received);
        EXPECT_EQ(listed->message_id, "m1@example.test");
        provider->sessions().clear();
        EXPECT_EQ(server.problems(), "");
    }
}

// The check for a stored copy before APPEND reads the same answers: one that lacks its line or
// leaves a message out fails the import, and nothing is appended.
TEST_F(ImapSessionTest, ImportNeverAppendsWhenTheCheckForACopyLacksItsAnswer) {
    // The message to import is 17 bytes long; the stored one that does get a size in these rows is
    // 99 bytes and cannot be a copy of it.
    const std::string message = "Subject: a\r\n\r\nb\r\n";
    const std::string size = std::to_string(message.size());
    // The count of 2 is what makes an empty search suspicious in the second row.
    const std::vector<Step> selected = {C(R"(A0003 SELECT "INBOX")"), S("* 2 EXISTS"),
                                        S("* OK [UIDVALIDITY 9] ok"), S("A0003 OK done")};
    struct Case {
        std::string name;
        std::vector<Step> answer;
        std::string error;
    };
    // No row contains an APPEND line. If the check were cut short and taken as "no copy found",
    // the message would be stored a second time. A message without any record is asked for again
    // and then searched for, while a record that came without its size fails at once.
    const std::vector<Case> cases = {
        {"a search without its line",
         {C("A0004 UID SEARCH ALL"), S("A0004 OK done")},
         "Invalid data or provider response: IMAP server ended the search without its result. "
         "The IMAP server answered: done"},
        {"an empty search of a folder of 2",
         {C("A0004 UID SEARCH ALL"), S("* SEARCH"), S("A0004 OK")},
         "Invalid data or provider response: IMAP server named no message in a search of a "
         "folder that holds 2"},
        {"a size left out while the search names its message",
         {C("A0004 UID SEARCH ALL"), S("* SEARCH 3 4"), S("A0004 OK"),
          C("A0005 UID FETCH 3:4 (UID RFC822.SIZE)"), S("* 1 FETCH (UID 3 RFC822.SIZE 99)"),
          S("A0005 OK"), C("A0006 UID FETCH 4 (UID RFC822.SIZE)"), S("A0006 OK"),
          C("A0007 UID SEARCH UID 4"), S("* SEARCH 4"), S("A0007 OK")},
         "Invalid data or provider response: IMAP server twice left 1 of the folder's messages "
         "out of its answer while its search still names them"},
        {"a record without its size",
         {C("A0004 UID SEARCH ALL"), S("* SEARCH 3 4"), S("A0004 OK"),
          C("A0005 UID FETCH 3:4 (UID RFC822.SIZE)"), S("* 1 FETCH (UID 3 RFC822.SIZE 99)"),
          S("* 2 FETCH (UID 4 FLAGS ())"), S("A0005 OK")},
         "Invalid data or provider response: IMAP server left a message's size out of its "
         "answer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Step> script = selected;
        script.insert(script.end(), c.answer.begin(), c.answer.end());
        script.push_back(silence());
        ScriptServer server(InSequence{{provider_check(), signed_in(script)}});
        auto provider = connected_provider(runtime_, server, patient_options());
        // The request has no arrival time, which does not matter here because the import must fail
        // before it would be needed.
        contracts::provider::ImportRequest request;
        request.raw = contracts::support::Bytes(message.size());
        std::copy(message.begin(), message.end(), reinterpret_cast<char*>(request.raw.data()));
        request.fingerprint = contracts::support::sha256(request.raw);
        const contracts::identity::RemoteRef inbox{provider->account_id(), "INBOX", std::nullopt};
        auto receipt = run(provider->import_message(inbox, std::move(request)));
        ASSERT_FALSE(receipt.has_value());
        EXPECT_EQ(receipt.error().message(), c.error);
        provider->sessions().clear();
        EXPECT_EQ(server.problems(), "");
    }
}

// One folder the server names outside modified UTF-7 must not cost the account's other folders.
TEST_F(ImapSessionTest, FolderListingKeepsNamesThatDoNotDecode) {
    // Two of the four names are not valid in the encoding for folder names, and the two others
    // are. All four have to appear in the result, in the order of the server.
    ScriptServer server(InSequence{{
        provider_check(),
        signed_in({
            C(R"(A0003 LIST "" *)"),
            S(R"(* LIST (\HasNoChildren) "/" INBOX)"),
            S(R"(* LIST (\HasNoChildren) "/" "R&D")"),
            S(R"(* LIST (\HasNoChildren) "/" "&2D0-")"),
            S(R"(* LIST (\HasNoChildren) "/" "Entw&APw-rfe")"),
            S("A0003 OK done"),
            silence(),
        }),
    }});
    auto provider = connected_provider(runtime_, server);
    auto folders = run(provider->list_folders());
    ASSERT_TRUE(folders.has_value()) << folders.error().message();
    // The first of a pair is the name the server uses and later commands need, the second is the
    // one to show. A name that does not decode is shown as it came, and a valid one is decoded, as
    // in the last pair.
    const std::vector<std::pair<std::string, std::string>> want = {
        {"INBOX", "INBOX"},
        {"R&D", "R&D"},
        {"&2D0-", "&2D0-"},
        {"Entw&APw-rfe", "Entw\xc3\xbcrfe"},
    };
    // Checked with an ASSERT, since the loop reads as many entries as are expected and would
    // otherwise go past the end of a shorter list.
    ASSERT_EQ(folders->size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ((*folders)[i].remote.remote_id, want[i].first);
        EXPECT_EQ((*folders)[i].name, want[i].second);
    }
    provider->sessions().clear();
    EXPECT_EQ(server.problems(), "");
}

// The quoting that the command lines above rely on. An empty text becomes a pair of quotes, so the
// argument does not vanish from the command.
TEST(ImapQuote, DoublesBackslashesAndEscapesQuotes) {
    EXPECT_EQ(lib::quote(R"(a"b\c)"), R"("a\"b\\c")");
    EXPECT_EQ(lib::quote(""), R"("")");
    // A quoted string has no way to hold a line break, not even escaped, so the result is empty
    // and the caller has to refuse the argument or choose another form.
    EXPECT_FALSE(lib::quote("a\rb").has_value());
    EXPECT_FALSE(lib::quote("a\nb").has_value());
}

}  // namespace
}  // namespace quillmere::imap
