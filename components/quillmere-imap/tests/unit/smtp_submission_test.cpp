/*
 * Checks how a message is turned into SMTP commands and how each reply is turned into a result.
 * The text helpers are tested alone first: dot-stuffing, mailbox syntax, Bcc removal and
 * Message-ID lookup. The fixture tests then send whole messages through submit() to a scripted
 * server, with signed_in() supplying the greeting and sign-in and context() the account and
 * deadlines. The point that divides the outcomes is the final dot of the body: before it a failure
 * means that nothing was sent, after it a missing reply leaves the outcome unknown.
 */
#include "quillmere/imap/smtp_submission.hpp"

#include <gtest/gtest.h>

#include "quillmere/contracts/support/base64.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "script_server.hpp"

namespace quillmere::imap::mail {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using contracts::model::SmtpEnvelope;
using contracts::support::Bytes;
using contracts::support::Credentials;

Bytes bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// A line that starts with a dot gets a second one, since a lone dot ends DATA: unstuffed,
// "a\r\n.\r\nb" would stop after "a" and leave "b" to be read as a command. Bare CR and bare LF
// count as line ends and become CRLF, so "bare lf\n.dot\n" turns into "bare lf\r\n..dot\r\n" plus
// the terminator. Dots inside a line stay single. Text without a final line end gets one first,
// which is why empty input yields "\r\n.\r\n".
TEST(SmtpSubmissionText, DataBodyStuffsDotsAndEndsOnce) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {".starts with a dot", "..starts with a dot\r\n.\r\n"},
        {"a\r\n.\r\nb\r\n", "a\r\n..\r\nb\r\n.\r\n"},
        {"bare lf\n.dot\n", "bare lf\r\n..dot\r\n.\r\n"},
        {"bare cr\r.dot", "bare cr\r\n..dot\r\n.\r\n"},
        {"no final line end", "no final line end\r\n.\r\n"},
        {"", "\r\n.\r\n"},
        {"a.b\r\n..\r\n", "a.b\r\n...\r\n.\r\n"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(data_body(in), out) << in;
    }
}

TEST(SmtpSubmissionText, MailboxSyntax) {
    // A space is fine inside a quoted local part, and an address literal in brackets may stand in
    // for the domain.
    for (const char* good : {"alice@example.test", "a.b+c@sub.example.test", "\"a b\"@example.test",
                             "x@[127.0.0.1]", "o'neil@example.test"}) {
        EXPECT_TRUE(valid_mailbox(good)) << good;
    }
    // Addresses are placed between angle brackets in MAIL and RCPT lines, so a ">" would close the
    // path early and a CRLF would start a new command. Control characters, unquoted spaces,
    // non-ASCII bytes, empty parts, stray dots and a label that starts with a hyphen are refused
    // too.
    for (const char* bad :
         {"", "alice", "@example.test", "alice@", "a>b@example.test", "a<b@example.test",
          "a b@example.test", "alice@exa mple.test", "a..b@example.test", ".a@example.test",
          "alice@-x.test", "alice@example.test\r\nRCPT TO:<x@y>", "al\x01ice@example.test",
          "\xc3\xa9@example.test", "alice@example.test>"}) {
        EXPECT_FALSE(valid_mailbox(bad)) << bad;
    }
}

TEST(SmtpSubmissionText, BccLeavesOnlyTheHeaderSection) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"From: a@x.test\r\nBcc: secret@x.test\r\nSubject: s\r\n\r\nBcc: stays in body\r\n",
         "From: a@x.test\r\nSubject: s\r\n\r\nBcc: stays in body\r\n"},
        {"BCC: one@x.test,\r\n two@x.test\r\nTo: b@x.test\r\n\r\nbody", "To: b@x.test\r\n\r\nbody"},
        {"Bcc-Like: kept\r\n\r\n", "Bcc-Like: kept\r\n\r\n"},
        {"To: b@x.test\nbcc:\n\nbody\n", "To: b@x.test\n\nbody\n"},
        // The DATA writer ends a line at a bare CR too, and a reader takes "Bcc :" for Bcc.
        {"To: b@x.test\rBcc: secret@x.test\r\n\r\nbody", "To: b@x.test\r\r\nbody"},
        {"Subject: s\r\nBcc : secret@x.test\r\n\r\nbody", "Subject: s\r\n\r\nbody"},
        {"Subject: s\r\nBcc\t:\r secret@x.test\r\n\r\nbody", "Subject: s\r\n\r\nbody"},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(without_bcc(in), out) << in;
    }
    // The value may be folded onto the next line and has its surrounding blanks removed. The
    // lookup ends with the header section, so an ID that stands in the body gives an empty result.
    EXPECT_EQ(message_id_of("Subject: x\r\nMessage-Id:\r\n <a@b.test> \r\n\r\n"), "<a@b.test>");
    EXPECT_EQ(message_id_of("Subject: x\r\n\r\nMessage-ID: <body@b.test>\r\n"), "");
}

std::string b64(std::string_view s) {
    return contracts::support::base64_encode(s);
}

// Extends the greeting through a successful PLAIN sign-in, so the steps in then begin with the
// first command after it. The EHLO list must offer AUTH PLAIN, as the sign-in line is fixed here.
std::vector<Step> signed_in(std::vector<std::string> ehlo, std::vector<Step> then) {
    std::vector<Step> script = {S("220 sink ready"), C("EHLO localhost")};
    for (std::size_t i = 0; i < ehlo.size(); ++i) {
        script.push_back(S(std::string("250") + (i + 1 == ehlo.size() ? " " : "-") + ehlo[i]));
    }
    // The explicit length 13 keeps the leading NUL from cutting the string to nothing.
    script.push_back(C("AUTH PLAIN " + b64(std::string("\0alice\0secret", 13))));
    script.push_back(S("235 ok"));
    script.insert(script.end(), then.begin(), then.end());
    return script;
}

class SmtpSubmissionTest : public ::testing::Test {
  protected:
    SubmissionContext context(std::uint16_t port) {
        SubmissionContext c;
        c.smtp = {"127.0.0.1", port, MailSecurity::Plain};
        c.credentials = Credentials::password("alice", "secret");
        c.identities = {"Alice@Example.test"};
        c.options.client = 1s;
        c.options.quit = 200ms;
        c.timeouts.data_block = 1s;
        // The deadlines are small enough for a silent server to be given up well within the 4 s
        // that Transactions allows.
        c.timeouts.data_termination = 1500ms;
        return c;
    }
    runtime::Runtime runtime_;
};

// Kept apart from a refusal and from a temporary failure: the server may already have taken the
// message, so a plain retry could deliver it twice.
const ProviderError kUnknown = ProviderError::protocol(kSubmissionUnknown);
const ProviderError kTemporary =
    ProviderError::network("The SMTP server is temporarily unavailable; try again later");
const ProviderError kRefused = ProviderError::protocol("The SMTP server refused the message");

TEST_F(SmtpSubmissionTest, Transactions) {
    // Carries a Bcc field and a body line with a leading dot, so the transactions that reach the
    // body also test header removal and dot-stuffing.
    const std::string message =
        "From: alice@example.test\r\nBcc: hidden@example.test\r\n\r\n.hi\r\n";
    struct Case {
        std::string name;
        bool receipts;
        std::vector<Step> script;
        std::optional<ProviderError> error;
    };
    // What must arrive after "354 go": the Bcc line is gone, ".hi" has become "..hi", and a lone
    // dot ends the message.
    const std::vector<Step> body = {C("From: alice@example.test"), C(""), C("..hi"), C(".")};
    // Takes the outer lists by value because it appends to the first and returns it; the shared
    // body is only read.
    auto with = [](std::vector<Step> a, const std::vector<Step>& b, std::vector<Step> c) {
        a.insert(a.end(), b.begin(), b.end());
        a.insert(a.end(), c.begin(), c.end());
        return a;
    };
    // Receipts trigger a second EHLO after sign-in, and DSN is looked for in that reply, in either
    // case: the first reply in the second case does not offer it, the second says "dsn". Without
    // it the client quits before MAIL, so no message goes out lacking the receipts that were asked
    // for. Before the body, a 5xx names the stage that refused and a 4xx is temporary. DATA
    // answered with 250 sends no body, as the server could read its lines as commands. After a 250
    // to the body, a missing QUIT reply no longer matters.
    const std::vector<Case> cases = {
        {"plain transaction, DSN offered but not used", false,
         signed_in({"sink", "DSN", "AUTH PLAIN"},
                   with({C("MAIL FROM:<alice@example.test>"), S("250 ok"), C("RCPT TO:<b@x.test>"),
                         S("250 ok"), C("RCPT TO:<c@x.test>"), S("250 ok"), C("DATA"), S("354 go")},
                        body, {S("250 queued"), C("QUIT"), S("221 bye")})),
         std::nullopt},
        {"receipts ask RET and NOTIFY", true,
         signed_in({"sink", "AUTH PLAIN"},
                   with({C("EHLO localhost"), S("250-sink"), S("250 dsn"),
                         C("MAIL FROM:<alice@example.test> RET=HDRS"), S("250 ok"),
                         C("RCPT TO:<b@x.test> NOTIFY=SUCCESS,FAILURE,DELAY"), S("250 ok"),
                         C("RCPT TO:<c@x.test> NOTIFY=SUCCESS,FAILURE,DELAY"), S("250 ok"),
                         C("DATA"), S("354 go")},
                        body, {S("250 queued"), C("QUIT"), S("221 bye")})),
         std::nullopt},
        {"receipts without DSN quit before MAIL", true,
         signed_in({"sink", "AUTH PLAIN"}, {C("EHLO localhost"), S("250-sink"), S("250 8BITMIME"),
                                            C("QUIT"), S("221 bye")}),
         ProviderError::unsupported("This SMTP server does not advertise delivery receipts (DSN)")},
        {"a 5xx at RCPT names the refused recipient", false,
         signed_in({"sink", "AUTH PLAIN"},
                   {C("MAIL FROM:<alice@example.test>"), S("250 ok"), C("RCPT TO:<b@x.test>"),
                    S("250 ok"), C("RCPT TO:<c@x.test>"), S("550 no such user"), silence()}),
         ProviderError::protocol("The SMTP server refused the recipient c@x.test")},
        {"a 5xx at MAIL refuses the sender", false,
         signed_in({"sink", "AUTH PLAIN"},
                   {C("MAIL FROM:<alice@example.test>"), S("553 not yours"), silence()}),
         ProviderError::protocol("The SMTP server refused the sender")},
        {"a 4xx at MAIL is temporary", false,
         signed_in({"sink", "AUTH PLAIN"},
                   {C("MAIL FROM:<alice@example.test>"), S("451 later"), silence()}),
         kTemporary},
        {"a 4xx at RCPT is temporary", false,
         signed_in({"sink", "AUTH PLAIN"}, {C("MAIL FROM:<alice@example.test>"), S("250 ok"),
                                            C("RCPT TO:<b@x.test>"), S("452 full"), silence()}),
         kTemporary},
        {"a 5xx at DATA refuses the message", false,
         signed_in({"sink", "AUTH PLAIN"},
                   {C("MAIL FROM:<alice@example.test>"), S("250 ok"), C("RCPT TO:<b@x.test>"),
                    S("250 ok"), C("RCPT TO:<c@x.test>"), S("250 ok"), C("DATA"),
                    S("554 no valid recipients"), silence()}),
         kRefused},
        {"DATA answered other than 354 sends no body", false,
         signed_in({"sink", "AUTH PLAIN"},
                   {C("MAIL FROM:<alice@example.test>"), S("250 ok"), C("RCPT TO:<b@x.test>"),
                    S("250 ok"), C("RCPT TO:<c@x.test>"), S("250 ok"), C("DATA"), S("250 what"),
                    silence()}),
         ProviderError::protocol("Unexpected SMTP reply; the message was not sent")},
        {"a 5xx after the body is a definite refusal", false,
         signed_in({"sink", "AUTH PLAIN"},
                   with({C("MAIL FROM:<alice@example.test>"), S("250 ok"), C("RCPT TO:<b@x.test>"),
                         S("250 ok"), C("RCPT TO:<c@x.test>"), S("250 ok"), C("DATA"), S("354 go")},
                        body, {S("554 spam"), silence()})),
         kRefused},
        {"a 4xx after the body is temporary", false,
         signed_in({"sink", "AUTH PLAIN"},
                   with({C("MAIL FROM:<alice@example.test>"), S("250 ok"), C("RCPT TO:<b@x.test>"),
                         S("250 ok"), C("RCPT TO:<c@x.test>"), S("250 ok"), C("DATA"), S("354 go")},
                        body, {S("451 local error"), silence()})),
         kTemporary},
        {"silence after the body is an unknown outcome, not a hang", false,
         signed_in({"sink", "AUTH PLAIN"},
                   with({C("MAIL FROM:<alice@example.test>"), S("250 ok"), C("RCPT TO:<b@x.test>"),
                         S("250 ok"), C("RCPT TO:<c@x.test>"), S("250 ok"), C("DATA"), S("354 go")},
                        body, {silence()})),
         kUnknown},
        {"QUIT unanswered after acceptance is still a success", false,
         signed_in({"sink", "AUTH PLAIN"},
                   with({C("MAIL FROM:<alice@example.test>"), S("250 ok"), C("RCPT TO:<b@x.test>"),
                         S("250 ok"), C("RCPT TO:<c@x.test>"), S("250 ok"), C("DATA"), S("354 go")},
                        body, {S("250 queued"), C("QUIT"), silence()})),
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptServer server(c.script);
        SmtpEnvelope envelope{c.receipts, "alice@example.test", {"b@x.test", "c@x.test"}};
        const auto started = std::chrono::steady_clock::now();
        auto sent = runtime_.block_on(submit(context(server.port()), bytes(message), envelope));
        // Catches a wait that uses a longer deadline than those in context(), even when the result
        // itself is right.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
        if (c.error) {
            ASSERT_FALSE(sent.has_value());
            EXPECT_EQ(sent.error(), *c.error);
        } else {
            // EXPECT is enough on this branch, because nothing reads the result afterwards and the
            // script check below should still run.
            EXPECT_TRUE(sent.has_value()) << sent.error().message();
        }
        EXPECT_EQ(server.problems(), "");
    }
}

// BODY=8BITMIME goes with a message that holds 8-bit bytes, where the server offers it.
TEST_F(SmtpSubmissionTest, EightBitMessagesAreDeclaredWhereOffered) {
    struct Case {
        std::string name;
        std::string body;
        std::string offered;
        std::string mail_from;
    };
    // The bytes c3 and b6 have the top bit set, which is what makes the first two bodies 8-bit.
    // The keyword counts in lower case too. Without the offer the message is still sent with its
    // bytes unchanged and only the parameter is left out; with 7-bit text the offer is ignored.
    const std::vector<Case> cases = {
        {"8-bit, offered", "K\xc3\xb6ln", "8bitmime",
         "MAIL FROM:<alice@example.test> BODY=8BITMIME"},
        {"8-bit, not offered", "K\xc3\xb6ln", "SIZE 1000", "MAIL FROM:<alice@example.test>"},
        {"7-bit, offered", "Koeln", "8BITMIME", "MAIL FROM:<alice@example.test>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The extension under test sits in the middle of the EHLO reply, so sign-in stays possible
        // in each case.
        ScriptServer server(
            signed_in({"sink", c.offered, "AUTH PLAIN"},
                      {C(c.mail_from), S("250 ok"), C("RCPT TO:<b@x.test>"), S("250 ok"), C("DATA"),
                       S("354 go"), C("Subject: s"), C(""), C(c.body), C("."), S("250 queued"),
                       C("QUIT"), S("221 bye")}));
        SmtpEnvelope envelope{false, "alice@example.test", {"b@x.test"}};
        auto sent = runtime_.block_on(submit(
            context(server.port()), bytes("Subject: s\r\n\r\n" + c.body + "\r\n"), envelope));
        EXPECT_TRUE(sent.has_value()) << sent.error().message();
        EXPECT_EQ(server.problems(), "");
    }
}

TEST_F(SmtpSubmissionTest, EnvelopeRefusedBeforeAnyConnection) {
    const ProviderError invalid = ProviderError::protocol("Invalid SMTP envelope");
    const std::vector<std::pair<SmtpEnvelope, ProviderError>> cases = {
        {{false, "alice@example.test", {}}, invalid},
        {{false, "alice", {"b@x.test"}}, invalid},
        {{false, "alice@example.test", {"b"}}, invalid},
        {{false, "alice@example.test", {"b@x.test> NOTIFY=NEVER"}}, invalid},
        {{false, "alice@example.test", {"b@x.test\r\nDATA"}}, invalid},
        {{false, "mallory@example.test", {"b@x.test"}},
         ProviderError::protocol("The sender is not an address of this account")},
    };
    for (const auto& [envelope, error] : cases) {
        // Port 1 refuses connections: any attempt would show as a network error.
        auto sent = runtime_.block_on(submit(context(1), bytes("x"), envelope));
        ASSERT_FALSE(sent.has_value());
        EXPECT_EQ(sent.error(), error) << envelope.from;
    }
}

}  // namespace
}  // namespace quillmere::imap::mail
