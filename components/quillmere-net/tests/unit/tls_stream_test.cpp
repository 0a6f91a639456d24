/*
 * Exercises TlsStream over loopback sockets: connecting, certificate checks, line and counted
 * reads, deadlines, the read budget and the step from plain text to TLS. The fixture keeps one
 * HTTPS server for the suite and names its CA in SSL_CERT_FILE before each test. Peers that must
 * misbehave are made by hand: one sends chosen bytes or nothing, another takes DNS questions in
 * silence. Coroutines are driven to their end by the fixture's runtime, so the test bodies read as
 * plain sequential code.
 */
#include "quillmere/net/tls_stream.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/tls1.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "fixture_support.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "quillmere/runtime/timeout.hpp"

namespace quillmere::net {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using boost::asio::ip::tcp;
using testing::ScopedEnv;

// A loopback listener whose connections the kernel accepts; the test decides what, if anything,
// is ever written to them.
class LocalListener {
  public:
    LocalListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        // The port stays zero from the initialisation above, so bind takes a free one and
        // getsockname reads it back below.
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        ::listen(fd_, 8);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    // The writer still uses fd_ in accept, so it is joined before the socket is closed. A test
    // that calls answer_once must therefore also connect, or the join waits for a client that
    // never comes.
    ~LocalListener() {
        if (writer_.joinable())
            writer_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }
    // Accepts one connection, writes `bytes` at once and keeps it open for `hold`.
    void answer_once(std::string bytes, std::chrono::milliseconds hold) {
        // The thread owns its bytes, so the caller's string may go at once. One call per listener:
        // assigning to a std::thread that is still joinable ends the process.
        writer_ = std::thread([this, bytes = std::move(bytes), hold] {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0)
                return;
            (void)::write(c, bytes.data(), bytes.size());
            // With a long hold the client sees silence after the bytes; with 0ms it sees the end
            // of the stream right after them.
            std::this_thread::sleep_for(hold);
            ::close(c);
        });
    }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread writer_;
};

// A UDP socket on loopback that takes DNS questions and never answers them.
class SilentDns {
  public:
    // The socket is bound but never read, so questions just pile up in its buffer. A closed port
    // could be reported as unreachable at once, and the look-up would then fail before a deadline
    // had been tested.
    SilentDns() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~SilentDns() { ::close(fd_); }
    ResolverOptions options() const {
        ResolverOptions o;
        // The only server in the list, so there is no second one to fall back on.
        o.servers = {DnsServer{"127.0.0.1", port_}};
        o.query_timeout = 20s;  // far past every deadline below
        return o;
    }

  private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

class TlsStreamTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = new testing::HttpFixtureServer(); }
    // Runs after the last test of the suite, when no fixture object is left to use the server.
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    // gtest builds a new fixture object for each test, so the variable is set anew each time.
    // SetUpTestSuite has run by then, which is why server_ can be used here.
    void SetUp() override { trust_.emplace("SSL_CERT_FILE", server_->ca().ca_file.string()); }

    // The address is fixed while the name is passed separately, so a certificate can be checked
    // against a name such as "wrong.invalid" without any look-up.
    NetResult<TlsStream> connect_to(std::uint16_t port, std::string name, Security security,
                                    StreamOptions options = {}) {
        return runtime_.block_on(TlsStream::connect_to(
            runtime_.executor(), {tcp::endpoint(make_address("127.0.0.1"), port)}, std::move(name),
            security, options));
    }
    template <class T>
    T run(runtime::Task<T> task) {
        return runtime_.block_on(std::move(task));
    }

    static testing::HttpFixtureServer* server_;
    // The streams are locals of the test bodies, so they are gone before this runtime, whose
    // executor they were given.
    runtime::Runtime runtime_;
    std::optional<ScopedEnv> trust_;
};

testing::HttpFixtureServer* TlsStreamTest::server_ = nullptr;

TEST_F(TlsStreamTest, ImplicitTlsLinesAndCountedBytes) {
    // "localhost." as a resolver writes it: the certificate names "localhost".
    for (const std::string name : {"localhost", "localhost.", "127.0.0.1"}) {
        SCOPED_TRACE(name);
        auto stream = connect_to(static_cast<std::uint16_t>(server_->https_port()), name,
                                 Security::ImplicitTls);
        ASSERT_TRUE(stream.has_value()) << stream.error().message;
        EXPECT_TRUE(stream->is_tls());
        // "Connection: close" makes the server end the stream after its reply; the last read below
        // depends on that to see Closed.
        ASSERT_TRUE(run(stream->write("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n"
                                      "Connection: close\r\n\r\nhello"))
                        .has_value());
        auto status = run(stream->read_line(100));
        ASSERT_TRUE(status.has_value()) << status.error().message;
        EXPECT_EQ(*status, "HTTP/1.1 200 OK");
        std::size_t length = 0;
        for (;;) {
            auto line = run(stream->read_line(1000));
            ASSERT_TRUE(line.has_value());
            // read_line drops the line end, so the blank line that closes the headers arrives as
            // an empty string.
            if (line->empty())
                break;
            // "Content-Length: " is 16 characters long, so the number starts at offset 16.
            if (line->starts_with("Content-Length: "))
                length = std::stoul(line->substr(16));
        }
        // The echoed reply holds more than the 5 bytes of "hello". A missing header leaves length
        // at 0 and stops the test here, before a read of nothing could pass.
        ASSERT_GT(length, 5u);
        auto body = run(stream->read_exact(length));
        ASSERT_TRUE(body.has_value());
        EXPECT_TRUE(body->ends_with("\n\nhello"));
        // The body was read to its exact length, so nothing is left and the next read meets the
        // server's close.
        auto after = run(stream->read_line(100));
        ASSERT_FALSE(after.has_value());
        EXPECT_EQ(after.error().kind, NetErrorKind::Closed);
    }
}

TEST_F(TlsStreamTest, LineLongerThanTheBoundFails) {
    auto stream = connect_to(static_cast<std::uint16_t>(server_->https_port()), "localhost",
                             Security::ImplicitTls);
    ASSERT_TRUE(stream.has_value());
    ASSERT_TRUE(run(stream->write("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n")).has_value());
    // "HTTP/1.1 200 OK" is 15 bytes: a bound of 15 takes it, 14 does not.
    auto exact = run(stream->read_line(15));
    ASSERT_TRUE(exact.has_value());
    EXPECT_EQ(*exact, "HTTP/1.1 200 OK");
    // The stream now stands at the first header line, which is longer than 5 bytes.
    auto too_long = run(stream->read_line(5));
    ASSERT_FALSE(too_long.has_value());
    EXPECT_EQ(too_long.error().kind, NetErrorKind::TooLarge);
    // A line over the bound ends the use of the stream: the next read fails although 1000 would be
    // room enough, so a caller never goes on from the middle of a line.
    auto later = run(stream->read_line(1000));
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error().kind, NetErrorKind::Closed);
}

TEST_F(TlsStreamTest, RawLinesKeepTheirLineEndsAndBoundIncludesThem) {
    LocalListener listener;
    // "ok\r\n" is 4 bytes, "x\n" 2; "tail" never ends before the server closes.
    listener.answer_once("ok\r\nx\n12345\ntail", 50ms);
    auto stream = connect_to(listener.port(), "localhost", Security::Plain);
    ASSERT_TRUE(stream.has_value());
    EXPECT_EQ(run(stream->read_raw_line(4)).value(), "ok\r\n");
    EXPECT_EQ(run(stream->read_raw_line(2)).value(), "x\n");
    // The single write put 16 bytes on the wire and 6 have been taken, so "12345\n" and "tail"
    // remain: 6 + 4 = 10.
    EXPECT_EQ(stream->buffered(), 10u);
    // "12345\n" is 6 bytes with its line feed, one more than the bound. read_line counts
    // differently: its bound leaves the line end out.
    auto too_long = run(stream->read_raw_line(5));
    ASSERT_FALSE(too_long.has_value());
    EXPECT_EQ(too_long.error().kind, NetErrorKind::TooLarge);

    LocalListener closing;
    closing.answer_once("tail", 0ms);
    // The peer sends 4 bytes without a line feed and closes at once.
    auto second = connect_to(closing.port(), "localhost", Security::Plain);
    ASSERT_TRUE(second.has_value());
    // Exactly the bound without a line feed is not yet too long: the close decides.
    auto cut = run(second->read_raw_line(4));
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error().kind, NetErrorKind::Closed);
}

TEST_F(TlsStreamTest, CertificateMustBeTrustedAndNameTheHost) {
    const auto port = static_cast<std::uint16_t>(server_->https_port());
    auto wrong_name = connect_to(port, "wrong.invalid", Security::ImplicitTls);
    ASSERT_FALSE(wrong_name.has_value());
    EXPECT_EQ(wrong_name.error().kind, NetErrorKind::Certificate) << wrong_name.error().message;

    auto wrong_address = connect_to(port, "127.0.0.2", Security::ImplicitTls);
    ASSERT_FALSE(wrong_address.has_value());
    EXPECT_EQ(wrong_address.error().kind, NetErrorKind::Certificate);

    testing::TempDir other;
    const auto wrong = testing::make_test_ca(other.path(), "other");
    for (std::optional<std::string> trust :
         {std::optional<std::string>(wrong.ca_file.string()), std::optional<std::string>()}) {
        // Replaces the fixture's CA for one round, first with a foreign CA and then with no value.
        // The name is right in both, so only the missing trust can refuse the connection. The
        // setting has to take effect for each new connection, not once per process.
        ScopedEnv env("SSL_CERT_FILE", trust);
        auto refused = connect_to(port, "localhost", Security::ImplicitTls);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind, NetErrorKind::Certificate) << refused.error().message;
    }
}

TEST_F(TlsStreamTest, DeadlinesFireAgainstASilentServer) {
    LocalListener silent;  // accepts (in the kernel) and never says anything
    StreamOptions options;
    options.io_timeout = 200ms;
    options.handshake_timeout = 200ms;

    const auto start = std::chrono::steady_clock::now();
    auto plain = connect_to(silent.port(), "localhost", Security::Plain, options);
    // A plain connection needs no word from the server, so it succeeds; the first read is what
    // runs into io_timeout.
    ASSERT_TRUE(plain.has_value());
    auto line = run(plain->read_line(100));
    ASSERT_FALSE(line.has_value());
    EXPECT_EQ(line.error().kind, NetErrorKind::Timeout);
    auto literal = run(plain->read_exact(10));
    ASSERT_FALSE(literal.has_value());
    EXPECT_EQ(literal.error().kind, NetErrorKind::Closed);  // unusable after the time-out

    // Here the TCP connection itself stays unanswered, so connect_timeout is the limit that has to
    // fire.
    testing::FullBacklogListener unanswered;
    options.connect_timeout = 200ms;
    auto no_connection = connect_to(unanswered.port(), "localhost", Security::Plain, options);
    ASSERT_FALSE(no_connection.has_value());
    EXPECT_EQ(no_connection.error().kind, NetErrorKind::Timeout);

    // The TCP connection succeeds but the handshake gets no reply, which leaves handshake_timeout
    // to end it.
    auto tls = connect_to(silent.port(), "localhost", Security::ImplicitTls, options);
    ASSERT_FALSE(tls.has_value());
    EXPECT_EQ(tls.error().kind, NetErrorKind::Timeout);
    // Three waits of 200ms come to about 600ms, and the read on the unusable stream adds none; 3s
    // leaves slack for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST_F(TlsStreamTest, StartTlsRefusesBytesSentBeforeTheHandshake) {
    LocalListener server;
    // One write carries all three lines, so the third is there before the upgrade starts. The
    // 500ms keep the connection open, so that a close cannot be the reason for the failure.
    server.answer_once("* OK ready\r\n. OK begin TLS\r\n* injected plaintext\r\n", 500ms);
    auto stream = connect_to(server.port(), "localhost", Security::Plain);
    ASSERT_TRUE(stream.has_value());
    EXPECT_FALSE(stream->is_tls());
    ASSERT_EQ(run(stream->read_line(100)).value(), "* OK ready");
    ASSERT_EQ(run(stream->read_line(100)).value(), ". OK begin TLS");
    // The third line came in clear text. Carried over into the TLS session, it would be read as if
    // it had been protected, so start_tls has to fail instead of keeping or dropping it.
    auto upgraded = run(stream->start_tls());
    ASSERT_FALSE(upgraded.has_value());
    EXPECT_EQ(upgraded.error().kind, NetErrorKind::Protocol);
}

TEST_F(TlsStreamTest, ReadBudgetCountsEveryByteTakenFromTheSocket) {
    LocalListener server;
    server.answer_once("line one\r\nline two\r\n", 500ms);
    StreamOptions budgeted;
    // "line one\r\n" takes 10 of the 12 bytes. The 2 that are left cannot complete the second
    // line, which needs 10 more.
    budgeted.read_budget = 12;
    auto plain = connect_to(server.port(), "localhost", Security::Plain, budgeted);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(run(plain->read_line(100)).value(), "line one");
    auto spent = run(plain->read_line(100));
    ASSERT_FALSE(spent.has_value());
    EXPECT_EQ(spent.error().kind, NetErrorKind::TooLarge);
    // The line bound of 100 gives TooLarge as well, so the message shows that the budget was what
    // ran out.
    EXPECT_EQ(spent.error().message, "read budget spent");

    // TLS records count too: a budget smaller than the server's handshake ends it.
    const auto port = static_cast<std::uint16_t>(server_->https_port());
    budgeted.read_budget = 200;
    EXPECT_FALSE(connect_to(port, "localhost", Security::ImplicitTls, budgeted).has_value());
    budgeted.read_budget = 131'072;
    // The raised budget has to cover the handshake as well as the reply read below.
    auto roomy = connect_to(port, "localhost", Security::ImplicitTls, budgeted);
    ASSERT_TRUE(roomy.has_value()) << roomy.error().message;
    ASSERT_TRUE(run(roomy->write("GET /echo HTTP/1.1\r\nHost: x\r\n\r\n")).has_value());
    EXPECT_EQ(run(roomy->read_line(100)).value(), "HTTP/1.1 200 OK");
}

TEST_F(TlsStreamTest, ConnectFailuresAreClassified) {
    // Nothing listens on port 1; every address is tried and the last failure reported.
    auto refused = runtime_.block_on(TlsStream::connect_to(
        runtime_.executor(),
        {tcp::endpoint(make_address("127.0.0.1"), 1), tcp::endpoint(make_address("127.0.0.1"), 1)},
        "localhost", Security::Plain));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, NetErrorKind::Connect);

    // A name lookup through the system resolver, then the first address that answers.
    auto by_name = runtime_.block_on(TlsStream::connect(
        runtime_.executor(), "localhost", static_cast<std::uint16_t>(server_->https_port()),
        Security::ImplicitTls));
    EXPECT_TRUE(by_name.has_value()) << by_name.error().message;
}

TEST_F(TlsStreamTest, AbandonedOperationLeavesTheTaskCancellable) {
    LocalListener silent;
    auto stream = connect_to(silent.port(), "localhost", Security::Plain);
    ASSERT_TRUE(stream.has_value());
    // Abandoned during the read, the task must stop at its next wait, not sleep on.
    auto task = [](TlsStream& s) -> runtime::Task<void> {
        (void)co_await s.read_line(100);
        // The result of the read is thrown away, so its failure does not end the task. If the
        // cancellation were lost there, this sleep would run its full 3s and break the limit of 1s
        // below.
        co_await runtime::sleep(3s);
    };
    const auto start = std::chrono::steady_clock::now();
    auto abandoned = run(runtime::with_timeout(task(*stream), 50ms));
    EXPECT_FALSE(abandoned.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    // A read given up halfway leaves the stream closed, so a later caller cannot pick up in the
    // middle of a line.
    auto later = run(stream->read_line(100));
    ASSERT_FALSE(later.has_value());
    EXPECT_EQ(later.error().kind, NetErrorKind::Closed);
}

TEST_F(TlsStreamTest, DeadDnsServerCannotHoldAConnectPastItsDeadline) {
    SilentDns dns;
    StreamOptions options;
    options.resolver = dns.options();
    options.connect_timeout = 200ms;
    const auto port = static_cast<std::uint16_t>(server_->https_port());

    auto start = std::chrono::steady_clock::now();
    // The HTTPS server is up on this port, so the look-up is the step that stalls. Its own limit
    // is 20s, so connect_timeout has to cover name resolution and not only the TCP connection.
    auto timed_out = run(TlsStream::connect(runtime_.executor(), "mail.test.example", port,
                                            Security::ImplicitTls, options));
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(timed_out.error().kind, NetErrorKind::Timeout) << timed_out.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    // The caller's own deadline cuts the look-up short as well.
    options.connect_timeout = 20s;
    start = std::chrono::steady_clock::now();
    // Both inner limits are 20s now, so only the outer 200ms can end this within the 2s allowed.
    auto abandoned =
        run(runtime::with_timeout(TlsStream::connect(runtime_.executor(), "mail.test.example", port,
                                                     Security::ImplicitTls, options),
                                  200ms));
    EXPECT_FALSE(abandoned.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    // Names in the hosts file never reach the server.
    auto local = run(
        TlsStream::connect(runtime_.executor(), "localhost", port, Security::ImplicitTls, options));
    // The silent server is still the only one configured; a question sent to it would go
    // unanswered, so success shows that none was needed.
    EXPECT_TRUE(local.has_value()) << local.error().message;
}

TEST_F(TlsStreamTest, NoSharedVersionOrCipherIsNotWorthARetry) {
    struct Case {
        const char* what;
        int max_version;
        const char* ciphers;
    };
    // OpenSSL's @SECLEVEL=0 lets the server offer what higher levels bar, so the refusal comes
    // from what the client accepts. The second case stops at TLS 1.2 because cipher strings of
    // this kind do not govern the TLS 1.3 suites, which would otherwise give both sides something
    // in common.
    for (const Case c : {Case{"TLS 1.1 at most", TLS1_1_VERSION, "DEFAULT:@SECLEVEL=0"},
                         Case{"null cipher only", TLS1_2_VERSION, "NULL-SHA:@SECLEVEL=0"}}) {
        SCOPED_TRACE(c.what);
        testing::NarrowTlsServer narrow(server_->ca(), c.max_version, c.ciphers);
        auto refused = connect_to(narrow.port(), "localhost", Security::ImplicitTls);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().kind, NetErrorKind::Tls) << refused.error().message;
        // The same two sides would fail in the same way again, so the error must not invite a
        // retry.
        EXPECT_FALSE(refused.error().retryable()) << refused.error().message;
    }
    // A handshake cut off by the peer may go better next time.
    LocalListener closer;
    closer.answer_once("", 0ms);
    auto cut = connect_to(closer.port(), "localhost", Security::ImplicitTls);
    ASSERT_FALSE(cut.has_value());
    // This is a failed handshake too, yet with the opposite answer: retryable() has to go by the
    // cause and not by the stage.
    EXPECT_TRUE(cut.error().retryable()) << cut.error().message;
}

}  // namespace
}  // namespace quillmere::net
