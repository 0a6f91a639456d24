/*
 * Runs HttpClient against a live Cyrus server over JMAP and CardDAV and checks redirects, the
 * response size bound, connection reuse, parallel uploads and certificate trust. Each test gets a
 * fresh fixture that reads the peer's settings, points SSL_CERT_FILE at the peer's CA and only
 * then makes the client. Tests build their requests with Alice's Basic credentials and mostly run
 * them one at a time to completion on the fixture's runtime. URLs, user names and passwords come
 * from the peer's environment map.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "peer_support.hpp"
#include "quillmere/net/http_client.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "quillmere/runtime/timeout.hpp"

namespace quillmere::net {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;

class CyrusHttpTest : public ::testing::Test {
  protected:
    void SetUp() override {
        env_ = testing::require_peer("cyrus");
        // require_peer has already recorded a failure when the map is empty; the fatal assertion
        // keeps the at() calls below from throwing on top of it.
        ASSERT_FALSE(env_.empty());
        trust_.emplace("SSL_CERT_FILE", env_.at("CA_FILE"));
        client_.emplace(runtime_.executor());
    }
    HttpRequest request(std::string method, std::string url) const {
        HttpRequest r;
        r.method = std::move(method);
        r.url = std::move(url);
        r.auth = HttpAuth{HttpAuth::Scheme::Basic, env_.at("ALICE_USER"), env_.at("ALICE_PASS")};
        // Bounds the whole exchange, so a server that stops answering fails the test instead of
        // blocking block_on.
        r.total_timeout = 30s;
        return r;
    }
    NetResult<HttpResponse> send(HttpRequest r) {
        return runtime_.block_on(client_->send(std::move(r)));
    }

    std::map<std::string, std::string> env_;
    std::optional<ScopedEnv> trust_;
    runtime::Runtime runtime_;
    // Declared last and so destroyed first, while the runtime whose executor it was given still
    // exists.
    std::optional<HttpClient> client_;
};

TEST_F(CyrusHttpTest, JmapSessionAndRedirectPolicies) {
    auto session = send(request("GET", env_.at("JMAP_SESSION_URL")));
    ASSERT_TRUE(session.has_value()) << session.error().message;
    EXPECT_EQ(session->status, 200);
    EXPECT_NE(session->body.find("\"apiUrl\""), std::string::npos);

    auto unauthenticated = request("GET", env_.at("JMAP_SESSION_URL"));
    unauthenticated.auth.reset();
    // value() throws if the transfer itself failed, which gtest reports as a failure of the test.
    EXPECT_EQ(send(unauthenticated).value().status, 401);

    auto well_known = request("GET", env_.at("JMAP_WELL_KNOWN_URL"));
    // send takes the request by value, so well_known stays intact and can be sent again below with
    // another policy. Here redirects is left at its default, and the 301 itself comes back.
    auto not_followed = send(well_known);
    ASSERT_TRUE(not_followed.has_value());
    EXPECT_EQ(not_followed->status, 301);
    EXPECT_TRUE(not_followed->header("Location").has_value());

    well_known.redirects = RedirectPolicy::follow(3);
    auto followed = send(well_known);
    ASSERT_TRUE(followed.has_value()) << followed.error().message;
    EXPECT_EQ(followed->status, 200);
    // A final URL that differs from the requested one shows that the 200 came from following the
    // redirect.
    EXPECT_NE(followed->final_url, env_.at("JMAP_WELL_KNOWN_URL"));
    EXPECT_NE(followed->body.find("\"apiUrl\""), std::string::npos);
}

TEST_F(CyrusHttpTest, JmapPostAndCardDavPutGetDelete) {
    auto api = request("POST", env_.at("JMAP_SESSION_URL"));
    api.headers = {{"Content-Type", "application/json"}};
    // Core/echo returns its arguments, so finding the word in the answer shows that the posted
    // body arrived.
    api.body = std::string(
        R"({"using":["urn:ietf:params:jmap:core"],"methodCalls":[["Core/echo",{"ping":"quillmere"},"c1"]]})");
    auto echoed = send(api);
    ASSERT_TRUE(echoed.has_value()) << echoed.error().message;
    EXPECT_EQ(echoed->status, 200);
    EXPECT_NE(echoed->body.find("quillmere"), std::string::npos);

    const std::string card_url =
        env_.at("CARDDAV_HOME_URL") + env_.at("ALICE_USER") + "/Default/net-peer-test.vcf";
    const std::string card =
        "BEGIN:VCARD\r\nVERSION:3.0\r\nUID:net-peer-test\r\nFN:Net "
        "Peer\r\nN:Peer;Net;;;\r\nEND:VCARD\r\n";
    auto put = request("PUT", card_url);
    put.headers = {{"Content-Type", "text/vcard; charset=utf-8"}};
    put.body = card;
    auto created = send(put);
    ASSERT_TRUE(created.has_value()) << created.error().message;
    // 201 is the answer for a new card, 204 for one replaced, as when an earlier run stopped
    // before its DELETE.
    EXPECT_TRUE(created->status == 201 || created->status == 204) << created->status;

    auto got = send(request("GET", card_url));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->status, 200);
    EXPECT_NE(got->body.find("UID:net-peer-test"), std::string::npos);
    EXPECT_TRUE(got->header("ETag").has_value());

    auto small = request("GET", card_url);
    // Ten bytes is less than the card just fetched, so the same URL that gave 200 must now be
    // refused.
    small.max_response_bytes = 10;
    auto refused = send(small);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, NetErrorKind::TooLarge);

    auto deleted = send(request("DELETE", card_url));
    ASSERT_TRUE(deleted.has_value());
    EXPECT_EQ(deleted->status, 204);
    EXPECT_EQ(send(request("GET", card_url)).value().status, 404);
}

TEST_F(CyrusHttpTest, ConnectionReusedAcrossRequestsAndAfterAbandonment) {
    // Each request finishes before the next starts, so its connection is idle and can be taken
    // again.
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(send(request("GET", env_.at("JMAP_SESSION_URL"))).value().status, 200);
    EXPECT_EQ(client_->connections_opened(), 1u);

    // 50 microseconds is normally too short for a round trip, so this usually drops the request
    // part-way.
    auto abandoned = runtime_.block_on(runtime::with_timeout(
        client_->send(request("GET", env_.at("JMAP_SESSION_URL"))), std::chrono::microseconds(50)));
    (void)abandoned;  // either outcome is fine; the client must stay usable
    EXPECT_EQ(send(request("GET", env_.at("JMAP_SESSION_URL"))).value().status, 200);
}

// Cyrus speaks HTTP/2, whose flow control holds an upload larger than the server's window
// until the server reads on. Transfers at once each take a connection of their own rather than
// sharing one (where a held upload made the client spin), and each gets its own answer back.
TEST_F(CyrusHttpTest, ConcurrentLargeRequestsTakeConnectionsOfTheirOwn) {
    // Leaves one open connection and a known count of 1, against which the last check of the test
    // is made.
    ASSERT_EQ(send(request("GET", env_.at("JMAP_SESSION_URL"))).value().status, 200);
    ASSERT_EQ(client_->connections_opened(), 1u);
    auto echo = [this](char fill) {
        auto r = request("POST", env_.at("JMAP_SESSION_URL"));
        r.headers = {{"Content-Type", "application/json"}};
        // Doubled braces are fmt's escape for single ones; the only placeholder takes 200,000
        // copies of the fill character, which marks whose answer is whose.
        r.body = fmt::format(
            R"({{"using":["urn:ietf:params:jmap:core"],"methodCalls":[["Core/echo",{{"fill":"{}"}},"c1"]]}})",
            std::string(200'000, fill));
        return client_->send(std::move(r));
    };
    using namespace boost::asio::experimental::awaitable_operators;
    // The && operator runs the three awaitables side by side and waits for all. An error inside a
    // NetResult is an ordinary value to it, so one failed transfer does not cancel the others.
    auto [a, b, c] = runtime_.block_on(echo('a') && echo('b') && echo('c'));
    for (const auto& [answer, fill] :
         {std::pair{&a, 'a'}, std::pair{&b, 'b'}, std::pair{&c, 'c'}}) {
        SCOPED_TRACE(fill);
        ASSERT_TRUE(answer->has_value()) << answer->error().message;
        EXPECT_EQ((*answer)->status, 200);
        EXPECT_NE((*answer)->body.find(std::string(200'000, fill)), std::string::npos);
    }
    EXPECT_GT(client_->connections_opened(), 1u);
}

TEST_F(CyrusHttpTest, UntrustedCaIsRefused) {
    ScopedEnv system_store("SSL_CERT_FILE", std::nullopt);
    HttpClient client(runtime_.executor());
    // The fixture's client was made under the peer's CA, so the check uses a client made after the
    // variable was changed.
    auto refused = runtime_.block_on(client.send(request("GET", env_.at("JMAP_SESSION_URL"))));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, NetErrorKind::Certificate);
}

}  // namespace
}  // namespace quillmere::net
