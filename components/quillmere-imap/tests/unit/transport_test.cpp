/*
 * Checks the texts and deadlines of the TCP and TLS steps that come before the mail protocol.
 * handshake() connects to a scripted server and then starts TLS on that stream, so a test chooses
 * through the script how the far side misbehaves. The rules for host names are tested separately,
 * with no connection.
 */
#include "quillmere/imap/transport.hpp"

#include <gtest/gtest.h>

#include "quillmere/runtime/runtime.hpp"
#include "script_server.hpp"

namespace quillmere::imap::connection {
namespace {

using namespace std::chrono_literals;
using namespace testing;

class TransportTest : public ::testing::Test {
  protected:
    // The silent-server test wants an answer in less than 2 s, so the 300 ms limit has to be the
    // one that ends the handshake.
    TransportTimeouts fast{2s, 300ms};
    // TCP to the scripted server, then the handshake.
    Result<void> handshake(ScriptServer& server, std::string host = "localhost") {
        // The coroutine reaches its captures through the lambda object, a temporary that lives
        // until the end of this statement. That works because block_on() waits for the result; a
        // task started here and left running would outlive them.
        return runtime_.block_on([&]() -> runtime::Task<Result<void>> {
            auto stream = co_await connect_tcp("127.0.0.1", server.port(), fast, 1s);
            if (!stream)
                co_return std::unexpected(stream.error());
            co_return co_await connect_tls(*stream, host, fast);
        }());
    }
    runtime::Runtime runtime_;
};

TEST_F(TransportTest, ConnectAndHandshakeFailuresHaveTheirTexts) {
    auto refused = runtime_.block_on(connect_tcp("127.0.0.1", 1, fast, 1s));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(),
              ProviderError::network("Mail server could not be reached. Check the hostname and "
                                     "your network connection."));
    {
        ScriptServer silent({silence()});
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(handshake(silent).error(),
                  ProviderError::network("Mail TLS negotiation timed out"));
        EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    }
    {
        ScriptServer plain_text({S("* OK this is not TLS"), close_connection()});
        EXPECT_EQ(handshake(plain_text).error(),
                  ProviderError::network("Mail TLS negotiation failed"));
    }
    {
        ScriptServer unused({silence()});
        // TCP is already connected by then, but the name is checked before the first TLS message.
        // An empty label, as in "bad..name", is enough to refuse it.
        EXPECT_EQ(handshake(unused, "bad..name").error(),
                  ProviderError::protocol("Invalid mail TLS hostname"));
        EXPECT_EQ(unused.problems(), "");  // nothing was sent
    }
}

// A single trailing dot and underscores are accepted, and an IPv6 address is given without
// brackets. Empty labels, a hyphen at either end of a label, blanks and non-ASCII bytes are
// refused.
TEST(TlsServerName, DnsNamesAndAddressLiterals) {
    for (std::string_view ok :
         {"localhost", "mail.example.", "127.0.0.1", "::1", "2001:db8::1", "x_y.example"}) {
        EXPECT_TRUE(valid_tls_server_name(ok)) << ok;
    }
    for (std::string_view bad :
         {"", ".", "a..b", "-a.example", "a-.example", "a b", "[::1]", "\xc3\xa4.example"}) {
        EXPECT_FALSE(valid_tls_server_name(bad)) << bad;
    }
}

}  // namespace
}  // namespace quillmere::imap::connection
