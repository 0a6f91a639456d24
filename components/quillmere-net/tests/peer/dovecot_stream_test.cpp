/*
 * Speaks IMAP and POP3 to a live Dovecot through TlsStream and checks implicit TLS, the STARTTLS
 * upgrade, refused certificates and the read deadline. Tests open a stream to the peer's address
 * under a TLS name, write raw protocol lines and skip through the answers until the expected
 * prefix turns up. The fixture sets SSL_CERT_FILE to the peer's CA before a stream is opened.
 * Protocol order matters throughout: an answer is read before the step that depends on it.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "peer_support.hpp"
#include "quillmere/net/tls_stream.hpp"
#include "quillmere/runtime/runtime.hpp"

namespace quillmere::net {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using testing::ScopedEnv;

class DovecotStreamTest : public ::testing::Test {
  protected:
    void SetUp() override {
        env_ = testing::require_peer("dovecot");
        ASSERT_FALSE(env_.empty());
        trust_.emplace("SSL_CERT_FILE", env_.at("CA_FILE"));
    }
    std::uint16_t port(const std::string& key) const {
        return static_cast<std::uint16_t>(std::stoi(env_.at(key)));
    }
    template <class T>
    T run(runtime::Task<T> task) {
        return runtime_.block_on(std::move(task));
    }
    NetResult<TlsStream> open(const std::string& port_key, Security security,
                              std::string name = "") {
        // The connection goes to the address in HOST, while the certificate is checked against the
        // separate name; an empty name means the peer's own TLS_NAME.
        return run(TlsStream::connect_to(
            runtime_.executor(), {tcp::endpoint(make_address(env_.at("HOST")), port(port_key))},
            name.empty() ? env_.at("TLS_NAME") : name, security));
    }
    // Reads lines until one starts with `prefix`; returns it.
    std::string read_until(TlsStream& s, const std::string& prefix) {
        // The cap of 100 lines ends the search when a talkative server never sends the prefix.
        for (int i = 0; i < 100; ++i) {
            auto line = run(s.read_line(64 * 1024));
            if (!line) {
                ADD_FAILURE() << line.error().message;
                // The failure is already recorded; the empty string also makes the caller's own
                // starts_with checks fail.
                return "";
            }
            if (line->starts_with(prefix))
                return *line;
        }
        ADD_FAILURE() << "no line starting with " << prefix;
        return "";
    }

    std::map<std::string, std::string> env_;
    std::optional<ScopedEnv> trust_;
    runtime::Runtime runtime_;
};

TEST_F(DovecotStreamTest, ImplicitTlsImapWithLiterals) {
    auto s = open("IMAPS_PORT", Security::ImplicitTls);
    ASSERT_TRUE(s.has_value()) << s.error().message;
    EXPECT_TRUE(read_until(*s, "* OK").find("Dovecot") != std::string::npos);
    ASSERT_TRUE(
        run(s->write("a1 LOGIN " + env_.at("BOB_USER") + " " + env_.at("BOB_PASS") + "\r\n"))
            .has_value());
    EXPECT_TRUE(read_until(*s, "a1 ").starts_with("a1 OK"));

    // Round-trip a message through a literal in both directions.
    const std::string message =
        "From: net test <t@example.test>\r\nSubject: literal\r\n\r\nbody with {braces} and "
        "\xc3\xa4\r\n";
    // An IMAP literal announces its size in bytes, so the two-byte UTF-8 letter in the message
    // counts as two. The server must answer with "+" before the bytes may follow.
    ASSERT_TRUE(
        run(s->write("a2 APPEND INBOX {" + std::to_string(message.size()) + "}\r\n")).has_value());
    ASSERT_TRUE(read_until(*s, "+").starts_with("+"));
    // The added CRLF ends the APPEND command and is not part of the announced size.
    ASSERT_TRUE(run(s->write(message + "\r\n")).has_value());
    const std::string appended = read_until(*s, "a2 ");
    ASSERT_TRUE(appended.starts_with("a2 OK")) << appended;
    // "[APPENDUID <validity> <uid>]"
    const auto uid_end = appended.find(']');
    // For "a2 OK [APPENDUID 17 5] Done" the last space before the bracket is the one in front of
    // 5, so uid becomes "5".
    const auto uid_start = appended.rfind(' ', uid_end) + 1;
    const std::string uid = appended.substr(uid_start, uid_end - uid_start);

    ASSERT_TRUE(run(s->write("a3 SELECT INBOX\r\n")).has_value());
    ASSERT_TRUE(read_until(*s, "a3 ").starts_with("a3 OK"));
    ASSERT_TRUE(run(s->write("a4 UID FETCH " + uid + " BODY.PEEK[]\r\n")).has_value());
    const std::string fetch = read_until(*s, "* ");
    // The line ends in the literal's size, as in "* 1 FETCH (UID 5 BODY[] {90}"; read_line leaves
    // the line ending off, or this check would fail.
    ASSERT_TRUE(fetch.ends_with("}")) << fetch;
    // stoul stops at the closing brace, so "90}" gives 90.
    const auto size = std::stoul(fetch.substr(fetch.rfind('{') + 1));
    // Takes just the literal's bytes, which leaves the closing parenthesis and the tagged answer
    // for the next read_until.
    auto literal = run(s->read_exact(size));
    ASSERT_TRUE(literal.has_value());
    EXPECT_EQ(*literal, message);
    EXPECT_TRUE(read_until(*s, "a4 ").starts_with("a4 OK"));

    // Three commands go out in one write, and only the last answer is checked. Deleting the
    // message keeps it from piling up in the mailbox over repeated runs.
    ASSERT_TRUE(run(s->write("a5 UID STORE " + uid +
                             " +FLAGS.SILENT (\\Deleted)\r\na6 EXPUNGE\r\na7 LOGOUT\r\n"))
                    .has_value());
    EXPECT_TRUE(read_until(*s, "a7 ").starts_with("a7 OK"));
}

TEST_F(DovecotStreamTest, StartTlsUpgradesImapAndPop3) {
    struct Case {
        std::string port_key;
        std::string greeting;
        std::string upgrade;
        std::string agreed;
        std::string after;
        std::string after_ok;
    };
    // CAPA answers with several lines and a final ".", so waiting for that prefix reads the whole
    // list.
    for (const auto& c : std::vector<Case>{
             {"IMAP_PORT", "* OK", "s1 STARTTLS\r\n", "s1 OK", "s2 CAPABILITY\r\n", "s2 OK"},
             {"POP3_PORT", "+OK", "STLS\r\n", "+OK", "CAPA\r\n", "."}}) {
        SCOPED_TRACE(c.port_key);
        auto s = open(c.port_key, Security::Plain);
        ASSERT_TRUE(s.has_value()) << s.error().message;
        EXPECT_FALSE(s->is_tls());
        read_until(*s, c.greeting);
        ASSERT_TRUE(run(s->write(c.upgrade)).has_value());
        // The agreement must be read as plain text first, because the bytes after it belong to the
        // TLS handshake.
        read_until(*s, c.agreed);
        auto upgraded = run(s->start_tls());
        ASSERT_TRUE(upgraded.has_value()) << upgraded.error().message;
        EXPECT_TRUE(s->is_tls());
        ASSERT_TRUE(run(s->write(c.after)).has_value());
        EXPECT_FALSE(read_until(*s, c.after_ok).empty());
    }
}

TEST_F(DovecotStreamTest, WrongNameOrUntrustedCaIsRefused) {
    for (const auto& [key, security] : {std::pair{"IMAPS_PORT", Security::ImplicitTls},
                                        std::pair{"POP3S_PORT", Security::ImplicitTls}}) {
        auto s = open(key, security, "wrong.invalid");
        ASSERT_FALSE(s.has_value());
        EXPECT_EQ(s.error().kind, NetErrorKind::Certificate) << s.error().message;
    }
    // STARTTLS checks the name just the same.
    auto plain = open("IMAP_PORT", Security::Plain, "wrong.invalid");
    // A plain connection shows no certificate, so the wrong name goes unnoticed until start_tls.
    ASSERT_TRUE(plain.has_value());
    read_until(*plain, "* OK");
    ASSERT_TRUE(run(plain->write("s1 STARTTLS\r\n")).has_value());
    read_until(*plain, "s1 OK");
    auto upgraded = run(plain->start_tls());
    ASSERT_FALSE(upgraded.has_value());
    EXPECT_EQ(upgraded.error().kind, NetErrorKind::Certificate);

    ScopedEnv system_store("SSL_CERT_FILE", std::nullopt);
    // The name is right this time, so only the missing CA can cause the refusal.
    auto untrusted = open("IMAPS_PORT", Security::ImplicitTls);
    ASSERT_FALSE(untrusted.has_value());
    EXPECT_EQ(untrusted.error().kind, NetErrorKind::Certificate);
}

TEST_F(DovecotStreamTest, ReadDeadlineWhenTheServerSaysNothing) {
    // After the greeting Dovecot waits for a command: a read now must time out, not hang.
    auto s = open("IMAPS_PORT", Security::ImplicitTls);
    ASSERT_TRUE(s.has_value());
    read_until(*s, "* OK");
    // Shortened only after the greeting, so that connecting and the handshake keep the default
    // limit.
    s->set_io_timeout(std::chrono::milliseconds(300));
    const auto start = std::chrono::steady_clock::now();
    auto line = run(s->read_line(1000));
    ASSERT_FALSE(line.has_value());
    EXPECT_EQ(line.error().kind, NetErrorKind::Timeout);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

}  // namespace
}  // namespace quillmere::net
