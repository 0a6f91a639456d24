/*
 * Checks the EWS transport at two levels: direct calls to its helpers, and whole posts over TLS to
 * a scripted fixture server. One server lives for the whole suite, while each test has its own
 * runtime and hands the server a JSON configuration that sets the sign-in scheme and scripts the
 * next answers. A test posts an envelope, compares the result or error, then reads the server's
 * log to prove how many requests arrived and on which connection. Script entries are spent by
 * signed-in requests, one each in order; once they run out, the server answers normally, so an
 * unexpected repeat shows up as an extra log entry.
 */
#include "quillmere/ews/transport.hpp"

#include <gtest/gtest.h>

#include "ews_fixture.hpp"
#include "quillmere/ews/send_operation.hpp"
#include "quillmere/ews/xml.hpp"
#include "quillmere/runtime/timeout.hpp"

namespace quillmere::ews::transport {
namespace {

using namespace std::chrono_literals;
using contracts::provider::AuthKind;
using net::testing::ScopedEnv;
using testing::EwsFixtureServer;
using testing::LoggedRequest;

// A read, which the transport may repeat after a broken connection; kCreateItem below is a write,
// which it must send at most once. Tests choose between the two to choose the retry behaviour.
const std::string kGetItem = xml::soap_envelope(
    "<m:GetItem><m:ItemShape><t:BaseShape>IdOnly</t:BaseShape></m:ItemShape><m:ItemIds>"
    "<t:ItemId Id=\"AAMkAGI1-msg-1\"/></m:ItemIds></m:GetItem>");
const std::string kCreateItem = xml::soap_envelope(
    "<m:CreateItem MessageDisposition=\"SaveOnly\"><m:Items><t:Message><t:Subject>x</t:Subject>"
    "</t:Message></m:Items></m:CreateItem>");

// Leaves out the unauthenticated rounds of a sign-in, logged as "none". "ntlm-connection" marks a
// request on a connection that an earlier NTLM handshake has already signed in.
bool authorised(const LoggedRequest& r) {
    return r.auth == "basic" || r.auth == "ntlm" || r.auth == "ntlm-connection";
}

// Tests share the server but not its state: SetUp resets it, and a test that needs another scheme
// or script resets it again before posting.
class EwsTransportTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = new EwsFixtureServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        // The fixture's certificate comes from its own CA, so the trust file must be named before
        // a test builds its transport.
        trust_.emplace("SSL_CERT_FILE", server_->ca().ca_file.string());
        reset(R"({"auth": "basic"})");
    }

    // Replaces the configuration and script and empties the request log, so counts taken
    // afterwards start from zero. Transports built earlier stay usable.
    void reset(const std::string& config) { server_->reset(runtime_, config); }
    // With no arguments this signs in with the password the server accepts. Tests of refusal pass
    // another one, tests of time-outs pass other settings.
    static EwsTransport transport(TransportSettings settings = {},
                                  std::string password = EwsFixtureServer::kPassword) {
        auto made =
            new_client(server_->url(), EwsFixtureServer::kUser, std::move(password), settings);
        EXPECT_TRUE(made.has_value());
        return *made;
    }
    ProviderResult<std::string> post(const EwsTransport& t, const std::string& envelope) {
        return runtime_.block_on(post_with_retry(t, envelope));
    }
    // Counts taken from here are the same whether or not a challenge round came first, so one post
    // that is not repeated gives one entry.
    std::vector<LoggedRequest> authorised_requests() {
        auto log = server_->log(runtime_);
        std::erase_if(log, [](const LoggedRequest& r) { return !authorised(r); });
        return log;
    }

    // Static because gtest creates a new fixture object for each test, while the server is made
    // once in SetUpTestSuite and deleted in TearDownTestSuite.
    static EwsFixtureServer* server_;
    runtime::Runtime runtime_;
    std::optional<ScopedEnv> trust_;
};

EwsFixtureServer* EwsTransportTest::server_ = nullptr;

TEST(EwsClient, EndpointAndCredentialChecks) {
    const std::string endpoint_text = "EWS requires an HTTPS Exchange.asmx URL without credentials";
    struct Case {
        std::string url;
        std::string user;
        std::string password;
        // Empty when the client must be created; otherwise the exact error expected.
        std::optional<ProviderError> error;
    };
    // For addresses that parse but break a rule: wrong scheme or path, a user or password part, a
    // query or a fragment. Even a bare "?" with nothing after it is refused. Text that does not
    // parse, such as port 99999 (above 65535), gets the other message.
    const auto bad_endpoint = ProviderError::protocol(endpoint_text);
    // Unusable credentials ask for sign-in rather than report a protocol error: a user name that
    // is blank, a lone no-break space included, or holds a control character such as a tab, or an
    // empty password.
    const auto sign_in = ProviderError::auth(AuthKind::SignInRequired);
    const Case cases[] = {
        {"https://mail.example.test/EWS/Exchange.asmx", "ann", "pw", std::nullopt},
        {"HTTPS://Mail.Example.Test/EWS/Exchange.asmx", "ann", "pw", std::nullopt},
        {"https://mail.example.test:8443/EWS/Exchange.asmx", "ann", "pw", std::nullopt},
        // The server compares the path without regard to case.
        {"https://mail.example.test/ews/exchange.asmx", "ann", "pw", std::nullopt},
        {"https://mail.example.test/EWS/Exchange.asmx/", "ann", "pw", bad_endpoint},
        {"https://mail.example.test/EWS/Exchange.asmx?", "ann", "pw", bad_endpoint},
        {"https://mail.example.test/EWS/Exchange.asmx#top", "ann", "pw", bad_endpoint},
        {"https://ann@mail.example.test/EWS/Exchange.asmx", "ann", "pw", bad_endpoint},
        {"https://:pw@mail.example.test/EWS/Exchange.asmx", "ann", "pw", bad_endpoint},
        {"http://mail.example.test/EWS/Exchange.asmx", "ann", "pw", bad_endpoint},
        {"https://mail.example.test/EWS/Exchange", "ann", "pw", bad_endpoint},
        {"https://mail.example.test:99999/EWS/Exchange.asmx", "ann", "pw",
         ProviderError::protocol("Invalid EWS server address")},
        {"not a url", "ann", "pw", ProviderError::protocol("Invalid EWS server address")},
        {"https://mail.example.test/EWS/Exchange.asmx", "   ", "pw", sign_in},
        {"https://mail.example.test/EWS/Exchange.asmx", "\xC2\xA0", "pw", sign_in},
        {"https://mail.example.test/EWS/Exchange.asmx", "ann\tx", "pw", sign_in},
        {"https://mail.example.test/EWS/Exchange.asmx", "ann", "", sign_in},
        // Taken as given: the user name is not trimmed, the password not looked at.
        {"https://mail.example.test/EWS/Exchange.asmx", " EXAMPLE\\ann ", " ", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url + " [" + c.user + "]");
        auto made = new_client(c.url, c.user, c.password);
        if (!c.error) {
            ASSERT_TRUE(made.has_value()) << made.error().message();
            EXPECT_EQ(made->user_name(), c.user);
            // Creating a client transfers nothing, so these example hosts are not contacted.
            EXPECT_EQ(made->transfer_counter(), 0u);
        } else {
            ASSERT_FALSE(made.has_value());
            EXPECT_EQ(made.error(), *c.error);
        }
    }
    // Normalising lowers the scheme and host and drops port 443, the default for https, but keeps
    // the case of the path.
    auto made = new_client("HTTPS://MAIL.example.test:443/EWS/Exchange.asmx", "ann", "pw");
    ASSERT_TRUE(made.has_value());
    EXPECT_EQ(made->endpoint().href(), "https://mail.example.test/EWS/Exchange.asmx");
    EXPECT_EQ(url_host(*made), "mail.example.test");
}

// The first element in the messages namespace decides. In the case with t:GetItem before
// m:DeleteItem, the first is in the types namespace and is skipped, so DeleteItem makes it a
// write. Anything that cannot be classified counts as a write, which keeps it from being repeated.
TEST(EwsClient, ReadOnlyOperationsByTheirFirstMessagesElement) {
    struct Case {
        std::string envelope;
        bool read_only;
    };
    const Case cases[] = {
        {kGetItem, true},
        {kCreateItem, false},
        {xml::soap_envelope("<m:SyncFolderItems/>"), true},
        {xml::soap_envelope("<m:GetUserOofSettingsRequest/>"), true},
        {xml::soap_envelope("<m:UpdateItem/>"), false},
        {xml::soap_envelope("<t:GetItem/><m:DeleteItem/>"), false},
        // No element of the messages namespace, or no document at all.
        {xml::soap_envelope("<GetItem/>"), false},
        {"<m:GetItem xmlns:m=\"urn:other\"/>", false},
        {"<s:Envelope><m:GetItem/>", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.envelope);
        EXPECT_EQ(is_retryable_operation(c.envelope), c.read_only);
    }
}

// The codes are libcurl's result numbers. Connection trouble becomes a Network error that carries
// the code, certificate trouble a Protocol error without it, and a denied login the same sign-in
// error as a refused password.
TEST(EwsClient, TransportCodes) {
    struct Case {
        int code;
        ProviderError error;
    };
    // Codes 58, 60 and 83 share this text.
    const std::string tls =
        "Exchange TLS certificate validation failed. Check the server certificate and the "
        "device's trusted certificates.";
    const Case cases[] = {
        {6, ProviderError::network("Exchange could not resolve the server (transport code 6)")},
        {7, ProviderError::network("Exchange could not connect to the server (transport code 7)")},
        {28, ProviderError::network("Exchange timed out (transport code 28)")},
        {35, ProviderError::network("Exchange TLS handshake failed; check the server certificate "
                                    "and certificate revocation access (transport code 35)")},
        {52, ProviderError::network("Exchange connection interrupted (transport code 52)")},
        {58, ProviderError::protocol(tls)},
        {60, ProviderError::protocol(tls)},
        {83, ProviderError::protocol(tls)},
        {67, ProviderError::auth(AuthKind::SignInRequired)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(describe_transport_error(c.code), c.error) << c.code;
    // The kind alone is compared here, so the wording for this code may change freely.
    EXPECT_EQ(describe_transport_error(4).kind(), ProviderError::Kind::Unsupported);
    // The start of the text is compared, not its end; get_if is checked first because a different
    // kind of error would give a null pointer.
    const auto negotiation = describe_transport_error(94);
    ASSERT_NE(negotiation.get_if<ProviderError::Protocol>(), nullptr);
    EXPECT_TRUE(negotiation.get_if<ProviderError::Protocol>()->text.starts_with(
        "Exchange authentication negotiation failed (transport code 94). On Windows, use "
        "DOMAIN\\username"));
    EXPECT_EQ(prepare_failed_error(), ProviderError::network("Could not prepare EWS request"));
}

// One variable is carried through all the calls, as it would be through the headers of one answer:
// empty, then "7", still "7" twice, then "120". A header that does not count must leave the
// earlier value alone.
TEST(EwsClient, RetryAfterFieldsByExactName) {
    std::optional<std::string> captured;
    capture_retry_after({"Content-Type", "text/xml"}, captured);
    EXPECT_EQ(captured, std::nullopt);
    // The name is matched without regard to case and the value is trimmed.
    capture_retry_after({"RETRY-AFTER", " 7 "}, captured);
    EXPECT_EQ(captured, "7");
    // A space after the name makes it a different name, so 9 is not taken.
    capture_retry_after({"Retry-After ", "9"}, captured);
    EXPECT_EQ(captured, "7");
    // A lone 0xFF byte is not valid UTF-8; such a value is ignored and does not clear the earlier
    // one.
    capture_retry_after({"retry-after", "\xFF"}, captured);
    EXPECT_EQ(captured, "7");
    // An ideographic space (U+3000) is trimmed like an ASCII one, and a later valid field replaces
    // the earlier. The literal is split because "\x80" followed directly by 120 would be read as
    // one longer hex escape.
    capture_retry_after({"retry-after",
                         "\xE3\x80\x80"
                         "120"},
                        captured);
    EXPECT_EQ(captured, "120");
}

TEST_F(EwsTransportTest, SignInUnderEachSchemeCarriesTheWholeEnvelope) {
    struct Case {
        std::string mode;
        std::string signed_in_as;
    };
    // Offered both, libcurl takes NTLM.
    const Case cases[] = {{"basic", "basic"}, {"ntlm", "ntlm"}, {"both", "ntlm"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // For the first case the pieces join to {"auth": "basic"}.
        reset(R"({"auth": ")" + c.mode + R"("})");
        const auto t = transport();
        auto answer = post(t, kGetItem);
        ASSERT_TRUE(answer.has_value()) << answer.error().message();
        EXPECT_TRUE(xml::check_response_message(*answer, "GetItem").has_value());
        // The last entry is the request that was finally accepted; challenge and handshake rounds
        // come before it.
        const auto log = server_->log(runtime_);
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back().auth, c.signed_in_as);
        EXPECT_EQ(log.back().operation, "GetItem");
        // A sign-in can take several rounds, so this proves that the accepted one carried the
        // envelope byte for byte.
        EXPECT_EQ(server_->body(runtime_, log.back().index), kGetItem);
        const std::string headers = server_->headers(runtime_, log.back().index);
        EXPECT_NE(headers.find("Content-Type: text/xml; charset=utf-8\n"), std::string::npos);
        EXPECT_NE(headers.find("Accept: text/xml\n"), std::string::npos);
        EXPECT_EQ(headers.find("User-Agent"), std::string::npos) << headers;
        EXPECT_EQ(headers.find("Accept-Encoding"), std::string::npos) << headers;

        // A new transport, because the one above already holds a connection that may be signed in.
        const auto wrong = transport({}, "not-the-password");
        auto refused = post(wrong, kGetItem);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error(), ProviderError::auth(AuthKind::SignInRequired));
    }
}

// NTLM signs in a connection, not a single request. Three posts must therefore share one
// connection and one handshake, which fails if a post opens a connection of its own.
TEST_F(EwsTransportTest, OneNtlmHandshakeServesTheSession) {
    reset(R"({"auth": "ntlm"})");
    const auto t = transport();
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(post(t, kGetItem).has_value());
    EXPECT_EQ(server_->ntlm_handshakes(runtime_), 1);
    const auto requests = authorised_requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& r : requests)
        EXPECT_EQ(r.connection, requests.front().connection);
    EXPECT_EQ(requests.back().auth, "ntlm-connection");
}

// Each case scripts one answer and compares the entire result. Status 500 is read as SOAP, since
// Exchange sends its faults that way: a good answer under 500 still succeeds, and one that is not
// SOAP gives the XML reader's error. The other failure statuses are judged by the status, with
// Retry-After for 429 and 503.
TEST_F(EwsTransportTest, StatusesOfTheAnswer) {
    struct Case {
        std::string action;
        ProviderResult<std::string> expected;
    };
    const auto ok = testing::read_answer("get-item-ok.xml");
    // Builds the expected throttling error. The server's address and the status are present when
    // an HTTP status caused it; a busy fault inside the SOAP body has neither, and its words come
    // from the fault.
    auto throttled = [](std::chrono::milliseconds delay, std::optional<std::uint16_t> status,
                        bool server_delay, std::optional<std::string> words = std::nullopt) {
        contracts::provider::ThrottleDetail detail;
        if (status)
            detail.server = "127.0.0.1";
        detail.http_status = status;
        detail.server_delay = server_delay;
        detail.words = std::move(words);
        // An empty body: the status line's words.
        if (status == 429)
            detail.words = "Too Many Requests";
        else if (status == 503)
            detail.words = "Service Unavailable";
        return std::unexpected(ProviderError::throttled(delay, detail));
    };
    // Waits for 429 and 503 follow from Retry-After: without it 30 s and server_delay false; "7"
    // gives 7 s and "0" is raised to 1 s, both with server_delay true. "Retry-After : 7", with a
    // space before the colon, does not count, so 30 s stands. Of two fields, 4 and 12, the last
    // wins.
    const Case cases[] = {
        {R"({"status": 200, "file": "get-item-ok.xml"})", ok},
        {R"({"status": 204})", std::unexpected(ProviderError::protocol("EWS returned HTTP 204"))},
        {R"({"status": 302, "raw_headers": ["Location: https://127.0.0.1:1/EWS/Exchange.asmx"]})",
         std::unexpected(ProviderError::protocol("EWS redirected the request"))},
        {R"({"status": 401})", std::unexpected(ProviderError::auth(AuthKind::SignInRequired))},
        {R"({"status": 403})", std::unexpected(ProviderError::auth(AuthKind::PermissionDenied))},
        {R"({"status": 429})", throttled(30s, 429, false)},
        {R"({"status": 500, "file": "fault-server-busy.xml"})",
         throttled(5s, std::nullopt, true,
                   "The server cannot service this request right now. Try again later.")},
        {R"({"status": 500, "file": "fault-access-denied.xml"})",
         std::unexpected(ProviderError::protocol("EWS rejected the operation: ErrorAccessDenied"))},
        {R"({"status": 500, "file": "get-item-ok.xml"})", ok},
        {R"({"status": 500, "body": "<html><body>Server Error</body></html>"})",
         std::unexpected(ProviderError::protocol("Expected EWS SOAP envelope"))},
        {R"({"status": 500, "body": "Server Error"})",
         std::unexpected(ProviderError::protocol("Incomplete EWS XML"))},
        {R"({"status": 500, "file": "doctype-subset.xml"})",
         std::unexpected(ProviderError::protocol("EWS DTD is forbidden"))},
        {R"({"status": 500, "file": "entity-bomb.xml"})",
         std::unexpected(ProviderError::protocol("EWS DTD is forbidden"))},
        {R"({"status": 500, "file": "soap12.xml"})",
         std::unexpected(ProviderError::protocol("Expected EWS SOAP envelope"))},
        {R"({"status": 500, "file": "truncated.xml"})",
         std::unexpected(ProviderError::protocol("Incomplete EWS XML"))},
        {R"({"status": 500, "file": "invalid-utf8.xml"})",
         std::unexpected(ProviderError::protocol("Malformed EWS XML"))},
        {R"({"status": 502})", std::unexpected(ProviderError::protocol("EWS returned HTTP 502"))},
        {R"({"status": 503})", throttled(30s, 503, false)},
        {R"({"status": 503, "raw_headers": ["RETRY-AFTER: 7"]})", throttled(7s, 503, true)},
        {R"({"status": 503, "raw_headers": ["Retry-After : 7"]})", throttled(30s, 503, false)},
        {R"({"status": 503, "raw_headers": ["Retry-After: 0"]})", throttled(1s, 503, true)},
        {R"({"status": 429, "raw_headers": ["Retry-After: 4", "Retry-After: 12"]})",
         throttled(12s, 429, true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        // One script entry is enough: a repeat would get the server's normal answer and change
        // both the result and the count.
        reset(R"({"auth": "basic", "script": [)" + c.action + "]}");
        const auto t = transport();
        EXPECT_EQ(post(t, kGetItem), c.expected);
        // Throttling, redirects and refusals are never repeated, and no redirect is followed.
        EXPECT_EQ(authorised_requests().size(), 1u);
    }
}

// A pause the server asks for holds every later request of the session, the read-ahead's
// too, until it has passed: each is answered with the wait that is left and nothing is sent.
TEST_F(EwsTransportTest, ABackOffHoldsEveryRequestUntilItHasPassed) {
    // The same sixty-second pause asked for in three ways: a busy answer with in_message, one
    // without it, and an HTTP 503 with Retry-After.
    const char* actions[] = {
        R"({"busy_ms": 60000, "in_message": true})",
        R"({"busy_ms": 60000})",
        R"({"status": 503, "raw_headers": ["Retry-After: 60"]})",
    };
    for (const char* action : actions) {
        SCOPED_TRACE(action);
        reset(R"({"auth": "basic", "script": [)" + std::string(action) + "]}");
        const auto t = transport();
        (void)post(t, kGetItem);
        const auto copy = t;  // every copy of the transport shares the hold
        // The server asked for the pause: a new attempt waits for it as well.
        copy.end_attempt();
        // The write is held as well as the read: the hold belongs to the session, not to the kind
        // of operation.
        for (const auto& envelope : {kGetItem, kCreateItem}) {
            auto held = post(copy, envelope);
            ASSERT_FALSE(held);
            const auto* wait = held.error().get_if<ProviderError::Throttled>();
            ASSERT_NE(wait, nullptr) << held.error().message();
            // What comes back is the time left, which shrinks between posts, so a range is
            // checked: above zero and no more than the sixty seconds asked for.
            EXPECT_GT(wait->retry_after, 0ms);
            EXPECT_LE(wait->retry_after, 60s);
        }
        // The one request is the post that received the pause; the two held ones did not reach the
        // server.
        EXPECT_EQ(authorised_requests().size(), 1u);
    }
    // Once the wait has passed, requests go again.
    reset(R"({"auth": "basic", "script": [{"busy_ms": 100, "in_message": true}]})");
    const auto t = transport();
    (void)post(t, kGetItem);
    // Longer than the 100 ms pause, so that the hold has run out before the next post.
    runtime_.block_on(runtime::sleep(150ms));
    EXPECT_TRUE(post(t, kGetItem).has_value());
    EXPECT_EQ(authorised_requests().size(), 2u);
}

// A refused password is offered once per attempt: every later request of the attempt fails at
// once without a request, an NTLM negotiation included; the next attempt offers it again.
TEST_F(EwsTransportTest, ARefusedPasswordIsSentOncePerAttempt) {
    for (const char* mode : {"basic", "ntlm"}) {
        SCOPED_TRACE(mode);
        reset(R"({"auth": ")" + std::string(mode) + R"("})");
        const auto wrong = transport({}, "not-the-password");
        EXPECT_EQ(post(wrong, kGetItem).error(), ProviderError::auth(AuthKind::SignInRequired));
        // The whole log is counted here, not just signed-in requests, so that even a challenge or
        // handshake round would be noticed.
        const auto sent = server_->log(runtime_).size();
        for (const auto& envelope : {kGetItem, kGetItem, kCreateItem})
            EXPECT_EQ(post(wrong, envelope).error(), ProviderError::auth(AuthKind::SignInRequired));
        EXPECT_EQ(server_->log(runtime_).size(), sent);
        const auto copy = wrong;
        // Called on the copy, yet it is `wrong` that may offer its password again: copies share
        // the record of a refusal.
        copy.end_attempt();
        EXPECT_EQ(post(wrong, kGetItem).error(), ProviderError::auth(AuthKind::SignInRequired));
        const auto again = server_->log(runtime_).size();
        // Not an exact number, because the requests one sign-in attempt takes depend on the
        // scheme.
        EXPECT_GT(again, sent);
        EXPECT_EQ(post(wrong, kGetItem).error(), ProviderError::auth(AuthKind::SignInRequired));
        EXPECT_EQ(server_->log(runtime_).size(), again);
    }
    // A refusal the server takes back: the next attempt goes on.
    reset(R"({"auth": "basic", "script": [{"status": 401}]})");
    const auto t = transport();
    EXPECT_EQ(post(t, kGetItem).error(), ProviderError::auth(AuthKind::SignInRequired));
    // The script's single 401 is already spent, so a request sent now would succeed. The error
    // shows that the transport answered by itself.
    EXPECT_EQ(post(t, kGetItem).error(), ProviderError::auth(AuthKind::SignInRequired));
    t.end_attempt();
    EXPECT_TRUE(post(t, kGetItem).has_value());
}

// The 401 challenge carries Retry-After: 9 and the 503 after it carries none. A value kept from
// the challenge would give a 9 s wait marked as the server's; the expected result is the default
// 30 s with server_delay false.
TEST_F(EwsTransportTest, RetryAfterOfTheChallengeIsForgottenAtTheFinalStatus) {
    reset(
        R"({"auth": "basic", "challenge_headers": ["Retry-After: 9"], "script": [{"status": 503}]})");
    const auto t = transport();
    auto answer = post(t, kGetItem);
    ASSERT_FALSE(answer.has_value());
    const auto* throttled = answer.error().get_if<ProviderError::Throttled>();
    ASSERT_NE(throttled, nullptr);
    EXPECT_EQ(throttled->retry_after, 30s);
    EXPECT_FALSE(throttled->detail->server_delay);
    const auto log = server_->log(runtime_);
    // One request without credentials, which drew the challenge, then the signed-in one that got
    // the 503.
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].auth, "none");
}

TEST_F(EwsTransportTest, OnlyReadOnlyRequestsAreRepeated) {
    reset(R"({"auth": "basic", "script": [{"close": true}, {"close": true}, {"close": true}]})");
    const auto t = transport();
    auto answer = post(t, kGetItem);
    ASSERT_FALSE(answer.has_value());
    ASSERT_EQ(answer.error().kind(), ProviderError::Kind::Network) << answer.error().message();
    // The number after the prefix is left open, since a closed connection can surface under more
    // than one libcurl code.
    const auto text = answer.error().get_if<ProviderError::Network>()->text;
    EXPECT_TRUE(text.starts_with("Exchange connection interrupted (transport code ")) << text;
    auto tries = authorised_requests();
    // The first try and two repeats. The script closes exactly three, so a fourth try would have
    // succeeded and the post would not have failed.
    ASSERT_EQ(tries.size(), 3u);
    // Lower bounds for the pauses before the repeats: at least 250 ms, then at least 500 ms. There
    // is no upper bound, so a slow machine does not fail the test.
    EXPECT_GE(tries[1].ms - tries[0].ms, 250);
    EXPECT_GE(tries[2].ms - tries[1].ms, 500);
    // Each try after a failure starts on a connection of its own.
    EXPECT_NE(tries[1].connection, tries[0].connection);
    EXPECT_NE(tries[2].connection, tries[1].connection);

    // Two closes are scripted though one should be used, so a wrongly repeated write fails too and
    // is counted.
    reset(R"({"auth": "basic", "script": [{"close": true}, {"close": true}]})");
    auto create = post(t, kCreateItem);
    ASSERT_FALSE(create.has_value());
    EXPECT_EQ(create.error().kind(), ProviderError::Kind::Network);
    EXPECT_EQ(authorised_requests().size(), 1u);
}

// libcurl itself can send a request again when a reused connection closes before any answer
// arrives. This guards against that hidden repeat, which could create an item twice, apart from
// the retries of post_with_retry.
TEST_F(EwsTransportTest, AWriteOnAKeptConnectionThatDiesIsNotSentAgain) {
    const auto t = transport();
    // Opens and signs in the connection that the write below then reuses.
    ASSERT_TRUE(post(t, kGetItem).has_value());
    reset(R"({"auth": "basic", "script": [{"close": true}]})");
    auto create = post(t, kCreateItem);
    ASSERT_FALSE(create.has_value());
    const auto tries = authorised_requests();
    EXPECT_EQ(tries.size(), 1u);
    // The session goes on, on a new connection.
    auto next = post(t, kGetItem);
    ASSERT_TRUE(next.has_value()) << next.error().message();
    // The log was last emptied before the write, so it holds the write first and this read second.
    const auto after = authorised_requests();
    ASSERT_EQ(after.size(), 2u);
    EXPECT_NE(after[1].connection, after[0].connection);
}

TEST_F(EwsTransportTest, TimeOutsAndAbandonedRequests) {
    // One silence for each half of the test. The first half posts a write, which is not repeated
    // after its time-out and so leaves the second entry for the other half.
    reset(R"({"auth": "basic", "script": [{"silence_ms": 3000}, {"silence_ms": 3000}]})");
    TransportSettings shortened;
    // Far shorter than the 3000 ms of silence, so the transfer's own limit ends the request.
    shortened.transfer_timeout = 300ms;
    const auto t = transport(shortened);
    EXPECT_EQ(post(t, kCreateItem),
              std::unexpected(ProviderError::network("Exchange timed out (transport code 28)")));

    // Given up by its caller, the request is stopped and the session stays usable.
    const auto patient = transport();
    auto pending = post_with_retry(patient, kGetItem);
    // Here the limit lies outside the transport: with_timeout drops the pending post, and its
    // empty outcome means the time ran out.
    auto outcome = runtime_.block_on(runtime::with_timeout(std::move(pending), 300ms));
    EXPECT_FALSE(outcome.has_value());
    // Both silences are spent, so this fails only if the abandoned request left the session
    // unusable.
    auto next = post(patient, kGetItem);
    EXPECT_TRUE(next.has_value()) << next.error().message();
}

TEST_F(EwsTransportTest, CertificateOfAnotherAuthority) {
    net::testing::TempDir other;
    const auto stranger = net::testing::make_test_ca(other.path(), "stranger");
    // Overrides the trust file set in SetUp for the rest of this test, and must come before the
    // transport is built. The server's certificate then leads to no trusted authority.
    ScopedEnv wrong_trust("SSL_CERT_FILE", stranger.ca_file.string());
    const auto t = transport();
    EXPECT_EQ(post(t, kGetItem),
              std::unexpected(ProviderError::protocol(
                  "Exchange TLS certificate validation failed. Check the server certificate and "
                  "the device's trusted certificates.")));
}

// The bound is inclusive: a body of exactly kMaxResponseBytes is returned whole, one byte more is
// refused.
TEST_F(EwsTransportTest, BodiesUpToTheBound) {
    // Doubled braces are fmt's escape for single ones, so this gives {"big": N}.
    const std::string exact = fmt::format(R"({{"big": {}}})", kMaxResponseBytes);
    // A chunked answer announces no total length, so the excess can be found only by counting the
    // bytes as they arrive.
    const std::string over =
        fmt::format(R"({{"big": {}, "chunked": true}})", kMaxResponseBytes + 1);
    reset(R"({"auth": "basic", "script": [)" + exact + "," + over + "]}");
    const auto t = transport();
    auto whole = post(t, kGetItem);
    ASSERT_TRUE(whole.has_value()) << whole.error().message();
    EXPECT_EQ(whole->size(), kMaxResponseBytes);
    // The counter runs on over the transport's life, so the second answer is measured as a
    // difference from this value.
    const auto before = t.transfer_counter();
    EXPECT_GE(before, kMaxResponseBytes);
    EXPECT_EQ(post(t, kGetItem), std::unexpected(ProviderError::too_large(kMaxResponseBytes)));
    // Every byte that arrived counts, the refused chunk included.
    EXPECT_EQ(t.transfer_counter() - before, kMaxResponseBytes + 1);
    // One request for each post: a body that is too large is not asked for again, although the
    // operation is a read.
    EXPECT_EQ(authorised_requests().size(), 2u);
}

// Unlike post, send_operation takes the bare operation body and its name, and gives back the
// single response message or an error.
TEST_F(EwsTransportTest, SendOperationReturnsTheOneResponseMessage) {
    const auto t = transport();
    const std::string body =
        "<m:GetItem><m:ItemShape><t:BaseShape>IdOnly</t:BaseShape></m:ItemShape><m:ItemIds>"
        "<t:ItemId Id=\"AAMkAGI1-msg-1\"/><t:ItemId Id=\"AAMkAGI1-gone\"/></m:ItemIds>"
        "</m:GetItem>";
    // Two ids, two response messages: not the one message the operation expects.
    auto two = runtime_.block_on(provider::send_operation(t, "GetItem", body));
    EXPECT_EQ(two, std::unexpected(ProviderError::protocol("Expected one EWS GetItem response")));

    const std::string one =
        "<m:GetItem><m:ItemShape><t:BaseShape>IdOnly</t:BaseShape></m:ItemShape><m:ItemIds>"
        "<t:ItemId Id=\"AAMkAGI1-msg-1\"/></m:ItemIds></m:GetItem>";
    auto message = runtime_.block_on(provider::send_operation(t, "GetItem", one));
    ASSERT_TRUE(message.has_value()) << message.error().message();
    // Reading the id and revision out of the message shows that it holds the item itself, not just
    // a success code.
    auto ref = xml::read_item_reference(*contracts::identity::LocalId::parse("7"), *message);
    ASSERT_TRUE(ref.has_value());
    EXPECT_EQ(ref->remote_id, "AAMkAGI1-msg-1");
    EXPECT_EQ(ref->remote_rev, "CQAAABYA-1");

    const std::string gone =
        "<m:GetItem><m:ItemShape><t:BaseShape>IdOnly</t:BaseShape></m:ItemShape><m:ItemIds>"
        "<t:ItemId Id=\"AAMkAGI1-gone\"/></m:ItemIds></m:GetItem>";
    // An item the server does not have comes back as the not-found error rather than as a message
    // to inspect.
    EXPECT_EQ(runtime_.block_on(provider::send_operation(t, "GetItem", gone)),
              std::unexpected(ProviderError::not_found()));
}

}  // namespace
}  // namespace quillmere::ews::transport
