/*
 * Tests HttpClient against a local HTTP and HTTPS fixture server whose paths each produce one
 * behaviour: echoing, redirecting, stalling, truncating, crowding or asking for credentials. The
 * server is started once for the suite, so its log and counters also hold the requests of earlier
 * tests; each test gets its own runtime and a client made after SSL_CERT_FILE names the fixture's
 * CA. Most tests send a request, wait for the result and judge it by the response, by the echoed
 * request or by the server's log. Tests of parallel work use awaitable operators or threads that
 * share the client.
 */
#include "quillmere/net/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <fstream>
#include <thread>

#include "fixture_support.hpp"
#include "quillmere/net/traffic.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "quillmere/runtime/timeout.hpp"

namespace quillmere::net {
namespace {

using namespace std::chrono_literals;
using testing::HttpFixtureServer;
using testing::ScopedEnv;

// What /echo reports about the request it received.
struct Echo {
    std::string method;
    std::string target;
    // The server's number for the connection that carried the request; equal numbers in two
    // answers mean that the connection was reused.
    int connection = 0;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // Header names are compared without regard to case, and the first match wins.
    std::optional<std::string> header(const std::string& name) const {
        for (const auto& [k, v] : headers)
            if (strcasecmp(k.c_str(), name.c_str()) == 0)
                return v;
        return std::nullopt;
    }
};

// Reads lines such as "method POST", "target /echo?x=1", "connection 3" and "header X-First: 1",
// then a blank line and the request's body as it arrived.
Echo parse_echo(const std::string& text) {
    Echo e;
    const auto split = text.find("\n\n");
    std::istringstream in(text.substr(0, split));
    // Only the first blank line separates the parts, so a body may contain blank lines itself.
    // Without one, the whole text is taken as header lines and the body is empty.
    e.body = split == std::string::npos ? "" : text.substr(split + 2);
    std::string line;
    while (std::getline(in, line)) {
        if (line.starts_with("method "))
            e.method = line.substr(7);
        if (line.starts_with("target "))
            e.target = line.substr(7);
        if (line.starts_with("connection "))
            e.connection = std::stoi(line.substr(11));
        if (line.starts_with("header ")) {
            // In "header X-First: 1" the search from 7 finds the colon at 14, so the name is the 7
            // characters from 7 and the value starts at 16. A later ": " stays part of the value.
            const auto colon = line.find(": ", 7);
            e.headers.emplace_back(line.substr(7, colon - 7), line.substr(colon + 2));
        }
    }
    return e;
}

class HttpClientTest : public ::testing::Test {
  protected:
    // One server serves the whole suite, so a test that reads its log or counters must allow for
    // requests made before it.
    static void SetUpTestSuite() { server_ = new HttpFixtureServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        // Must come before the client is made, as in the tests below that build a client under
        // another trust setting.
        trust_.emplace("SSL_CERT_FILE", server_->ca().ca_file.string());
        client_.emplace(runtime_.executor());
    }

    NetResult<HttpResponse> send(HttpRequest request) {
        return runtime_.block_on(client_->send(std::move(request)));
    }
    static HttpRequest get(std::string url) {
        HttpRequest r;
        r.url = std::move(url);
        return r;
    }
    // Takes the number after the first space of the answer, or -1 if the request failed. The
    // question goes through client_ over plain HTTP, so it may itself open a connection.
    int server_connections() {
        auto r = send(get(server_->http("/_stats")));
        EXPECT_TRUE(r.has_value());
        return r ? std::stoi(r->body.substr(r->body.find(' ') + 1)) : -1;
    }
    std::string server_log() {
        auto r = send(get(server_->http("/_log")));
        return r ? r->body : "";
    }

    static HttpFixtureServer* server_;
    runtime::Runtime runtime_;
    std::optional<ScopedEnv> trust_;
    // Declared last and so destroyed first, before the trust setting is restored and the runtime
    // ends.
    std::optional<HttpClient> client_;
};

HttpFixtureServer* HttpClientTest::server_ = nullptr;

TEST_F(HttpClientTest, MethodsSendHeadersAndBodies) {
    const auto file = server_->dir() / "upload.bin";
    std::string file_bytes(70'000, '\0');
    // Since 7 and 256 share no factor, the pattern runs through all 256 byte values, zero bytes
    // and line breaks included, and a body cut at a NUL would show.
    for (std::size_t i = 0; i < file_bytes.size(); ++i)
        file_bytes[i] = static_cast<char>(i * 7);
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // request reads it.
    std::ofstream(file, std::ios::binary) << file_bytes;

    struct Case {
        std::string method;
        HttpBody body;
        std::string expected_body;
    };
    // Covers the kinds of body: none, a string, a file and shared bytes. The empty string is a
    // case apart from no body at all.
    const std::vector<Case> cases = {
        {"GET", std::monostate{}, ""},
        {"POST", std::string("{\"a\":1}"), "{\"a\":1}"},
        {"PUT", file, file_bytes},
        {"DELETE", std::monostate{}, ""},
        {"PROPFIND", std::string("<propfind/>"), "<propfind/>"},
        {"POST", std::string(), ""},
        {"POST",
         std::make_shared<const std::vector<std::uint8_t>>(file_bytes.begin(), file_bytes.end()),
         file_bytes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        HttpRequest r = get(server_->https("/echo?x=1"));
        r.method = c.method;
        r.body = c.body;
        r.headers = {{"X-First", "1"}, {"Content-Type", "application/test"}, {"X-Last", "z"}};
        auto response = send(r);
        ASSERT_TRUE(response.has_value()) << response.error().message;
        EXPECT_EQ(response->status, 200);
        EXPECT_EQ(response->final_url, server_->https("/echo?x=1"));
        const Echo echo = parse_echo(response->body);
        EXPECT_EQ(echo.method, c.method);
        EXPECT_EQ(echo.target, "/echo?x=1");
        EXPECT_EQ(echo.body, c.expected_body);
        EXPECT_EQ(echo.header("X-First"), "1");
        // libcurl by default adds "Expect: 100-continue" to larger uploads and then waits for the
        // server's go-ahead; the header must not be sent.
        EXPECT_EQ(echo.header("Expect"), std::nullopt);
        std::vector<std::string> order;
        // Only the test's own X- headers are compared, because the client adds others of its own.
        for (const auto& [k, v] : echo.headers)
            if (k.starts_with("X-"))
                order.push_back(k);
        EXPECT_EQ(order, (std::vector<std::string>{"X-First", "X-Last"}));
    }
}

// The bytes a request sends and those its answer brings both count as they go, a body read
// from a file too.
TEST_F(HttpClientTest, BodiesBothWaysCountAsTraffic) {
    const auto file = server_->dir() / "traffic.bin";
    std::ofstream(file, std::ios::binary) << std::string(300'000, 'f');
    for (HttpBody body : {HttpBody(std::string(200'000, 'm')), HttpBody(file)}) {
        // The counter keeps running across requests, so only its growth during this one is
        // compared.
        const std::uint64_t before = traffic_bytes();
        HttpRequest r = get(server_->https("/echo"));
        r.method = "POST";
        r.body = body;
        auto response = send(r);
        ASSERT_TRUE(response.has_value()) << response.error().message;
        const std::uint64_t sent = std::holds_alternative<std::string>(body) ? 200'000 : 300'000;
        // A lower bound, since headers may count as well.
        EXPECT_GE(traffic_bytes() - before, sent + response->body.size());
        // The echo repeats the body after its report lines, so the answer must be larger than what
        // was sent.
        EXPECT_GT(response->body.size(), sent);
    }
}

TEST_F(HttpClientTest, InvalidRequestsAreRefusedBeforeSending) {
    const std::vector<HttpRequest> bad = [&] {
        // Starts from four valid requests and spoils each in one way: a header value with a line
        // break, a method with a space, a scheme that is not HTTP and a body file that does not
        // exist.
        std::vector<HttpRequest> v(4, get(server_->https("/echo")));
        v[0].headers = {{"X-Bad", "a\r\nInjected: yes"}};
        v[1].method = "GE T";
        v[2].url = "ftp://127.0.0.1/";
        v[3].body = std::filesystem::path("/nonexistent/body");
        // Every control byte but tab, alone in a value: a lone CR or LF splits a header for
        // some parsers, the rest have no business there.
        for (int c = 0; c < 0x20; ++c) {
            if (c == '\t')
                continue;
            v.push_back(get(server_->https("/echo")));
            v.back().headers = {{"X-Bad", std::string("a") + static_cast<char>(c) + "b"}};
        }
        v.push_back(get(server_->https("/echo")));
        // DEL lies outside the loop's range. The literal is split because "\x7fb" would be read as
        // one longer hexadecimal escape.
        v.back().headers = {{"X-Bad",
                             "a\x7f"
                             "b"}};
        return v;
    }();
    for (const auto& r : bad) {
        SCOPED_TRACE(r.headers.empty() ? r.url : r.headers.front().value);
        auto response = send(r);
        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(response.error().kind, NetErrorKind::InvalidRequest);
    }
    // The error alone would not show that nothing went out; the server's log does.
    EXPECT_EQ(server_log().find("Injected"), std::string::npos);

    // Tab is the one control character that the loop skipped, and it must arrive unchanged.
    HttpRequest tab = get(server_->https("/echo"));
    tab.method = "POST";  // the redirect test counts the GETs of /echo
    tab.headers = {{"X-Tab", "a\tb"}};
    auto sent = send(tab);
    ASSERT_TRUE(sent.has_value()) << sent.error().message;
    EXPECT_EQ(parse_echo(sent->body).header("X-Tab"), "a\tb");
}

#if defined(__SANITIZE_ADDRESS__)
}  // namespace
}  // namespace quillmere::net
// The sanitizer runtime's allocation hooks (its header is not installed with GCC).
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*,
                                                                             std::size_t),
                                                         void (*free_hook)(const volatile void*));
namespace quillmere::net {
namespace {

// Allocations of at least `kBig` bytes, counted through the sanitizer's hooks.
constexpr std::size_t kBig = 16u << 20;
// Atomic because the hook runs on whichever thread allocates.
std::atomic<int> big_allocations{0};
// Called from inside the allocator, so it must not allocate memory itself.
void count_big(const volatile void*, std::size_t size) {
    if (size >= kBig)
        ++big_allocations;
}
// The hooks are installed as a pair, and frees are of no interest here.
void ignore_free(const volatile void*) {}
#endif

TEST_F(HttpClientTest, RequestBodyIsMovedWhenNoRedirectCanReuseIt) {
#if defined(__SANITIZE_ADDRESS__)
    // Static, so the hooks are installed once per process even when the test is repeated.
    static const bool installed =
        __sanitizer_install_malloc_and_free_hooks(&count_big, &ignore_free) != 0;
    ASSERT_TRUE(installed);
    HttpRequest r = get(server_->https("/status/200"));
    r.method = "PUT";
    // 16 MiB and 1024 bytes: a single copy of the body needs an allocation over the threshold and
    // is counted.
    r.body = std::string(kBig + 1024, 'b');
    // Reset after the body was built, because building it is a large allocation too.
    big_allocations = 0;
    // The move matters: passing r as an lvalue would copy the body into send's parameter and be
    // counted.
    auto response = send(std::move(r));
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(big_allocations.load(), 0) << "the body was copied on its way";

    // Shared bytes stay the caller's and are sent from where they are.
    auto shared = std::make_shared<const std::vector<std::uint8_t>>(kBig + 1024, 'c');
    HttpRequest again = get(server_->https("/status/200"));
    again.method = "PUT";
    again.body = shared;
    big_allocations = 0;
    response = send(std::move(again));
    ASSERT_TRUE(response.has_value()) << response.error().message;
    EXPECT_EQ(response->status, 200);
    EXPECT_EQ(big_allocations.load(), 0) << "the shared body was copied on its way";
    // Back to one owner, so neither the request nor the client holds on to the bytes after the
    // answer.
    EXPECT_EQ(shared.use_count(), 1);
#else
    GTEST_SKIP() << "counts allocations through the address sanitizer";
#endif
}

TEST_F(HttpClientTest, NoSharedTlsVersionIsNotWorthARetry) {
    // The server is held to TLS 1.1, which the client does not accept. OpenSSL needs security
    // level 0 to offer that version at all.
    testing::NarrowTlsServer narrow(server_->ca(), TLS1_1_VERSION, "DEFAULT:@SECLEVEL=0");
    auto refused = send(get(fmt::format("https://localhost:{}/", narrow.port())));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, NetErrorKind::Tls) << refused.error().message;
    // Another try would meet the same mismatch, so the error must not invite one.
    EXPECT_FALSE(refused.error().retryable()) << refused.error().message;
}

// Only a failure before the first request byte counts as never sent: a refused TLS handshake
// does, a connection cut or a time-out after the request went out does not.
TEST_F(HttpClientTest, NeverSentOnlyBeforeTheRequestLeft) {
    testing::NarrowTlsServer narrow(server_->ca(), TLS1_1_VERSION, "DEFAULT:@SECLEVEL=0");
    HttpRequest refused = get("http://127.0.0.1:1/");
    // Without this, a proxy set in the environment could answer in place of the closed port.
    refused.proxy = ProxyMode::None;
    HttpRequest hang = get(server_->https("/hang?ms=4000"));
    // The server stays silent for 4000ms, so the limit strikes after the request has gone out.
    hang.total_timeout = 300ms;
    struct Case {
        const char* name;
        HttpRequest request;
        bool never_sent;
    };
    std::vector<Case> cases;
    cases.push_back(
        {"handshake refused", get(fmt::format("https://localhost:{}/", narrow.port())), true});
    cases.push_back({"connection refused", std::move(refused), true});
    cases.push_back({"cut after the request", get(server_->https("/truncated")), false});
    cases.push_back({"no answer in time", std::move(hang), false});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto failed = send(std::move(c.request));
        ASSERT_FALSE(failed.has_value());
        // The four cases cover both sides: two fail while the connection is being made, two after
        // the request was sent.
        EXPECT_EQ(never_sent(failed.error()), c.never_sent) << failed.error().message;
    }
    // A stream's TLS failure cannot tell handshake from record; a transfer's shutdown comes last.
    EXPECT_FALSE(never_sent(NetError{NetErrorKind::Tls, "record"}));
    NetError shutdown{NetErrorKind::Tls, "shutdown"};
    // With the same error kind, the libcurl code alone marks this as a failure at the end of a
    // transfer, when the request had long been sent.
    shutdown.transport_code = CURLE_SSL_SHUTDOWN_FAILED;
    EXPECT_FALSE(never_sent(shutdown));
}

TEST_F(HttpClientTest, RepeatedHeadersKeepEveryValueInOrder) {
    auto response = send(get(server_->https("/headers")));
    ASSERT_TRUE(response.has_value());
    // Looked up in lower case to show that letter case does not matter; both values come back in
    // the order sent.
    EXPECT_EQ(response->header_values("set-cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
    EXPECT_EQ(response->header_values("X-Multi"), (std::vector<std::string_view>{"one", "two"}));
    // header gives the first of several values and header_values all of them.
    EXPECT_EQ(response->header("x-multi"), "one");
    EXPECT_EQ(response->header("Absent"), std::nullopt);
}

TEST_F(HttpClientTest, ThrottlingAnswersReachTheCaller) {
    const std::pair<long, std::string_view> cases[] = {{429L, "Too Many Requests"},
                                                       {503L, "Service Unavailable"}};
    for (const auto& [status, reason] : cases) {
        auto response =
            send(get(server_->https("/status/" + std::to_string(status) + "?retry_after=7")));
        ASSERT_TRUE(response.has_value());
        // A refusal with 429 or 503 is a response and not an error, so the caller can read
        // Retry-After.
        EXPECT_EQ(response->status, status);
        EXPECT_EQ(response->header("Retry-After"), "7");
        EXPECT_EQ(response->reason, reason);
    }
}

TEST_F(HttpClientTest, RedirectPolicies) {
    // An origin is scheme, host and port, so another host name on the same port counts as another
    // origin although the same server answers.
    const std::string plain_other_host =
        "http://localhost:" + std::to_string(server_->http_port()) + "/echo";
    struct Case {
        std::string name;
        std::string url;
        RedirectPolicy policy;
        // When set, a response with this status is expected; when empty, the request must fail
        // with the error below.
        std::optional<long> status;  // else the error kind below
        NetErrorKind error = NetErrorKind::Io;
        std::string final_path;
    };
    // /chain/3 leads to 2, 1 and 0, which is three redirects: follow(3) ends at /chain/0 and
    // follow(2) fails. Passing false as the second argument lets a redirect go to another origin,
    // but a step from https to http is refused even then.
    const std::vector<Case> cases = {
        {"off returns the redirect", server_->https("/chain/1"), RedirectPolicy::off(), 302,
         NetErrorKind::Io, "/chain/1"},
        {"within the bound", server_->https("/chain/3"), RedirectPolicy::follow(3), 200,
         NetErrorKind::Io, "/chain/0"},
        {"over the bound", server_->https("/chain/3"), RedirectPolicy::follow(2), std::nullopt,
         NetErrorKind::Redirect, ""},
        {"other origin refused", server_->http("/redirect?to=" + plain_other_host),
         RedirectPolicy::follow(3), std::nullopt, NetErrorKind::Redirect, ""},
        {"https to http refused", server_->https("/redirect?to=" + server_->http("/echo")),
         RedirectPolicy::follow(3, false), std::nullopt, NetErrorKind::Redirect, ""},
        {"other origin allowed", server_->http("/redirect?to=" + plain_other_host),
         RedirectPolicy::follow(3, false), 200, NetErrorKind::Io, "/echo"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HttpRequest r = get(c.url);
        r.redirects = c.policy;
        auto response = send(r);
        if (c.status) {
            ASSERT_TRUE(response.has_value()) << response.error().message;
            EXPECT_EQ(response->status, *c.status);
            EXPECT_TRUE(response->final_url.ends_with(c.final_path)) << response->final_url;
        } else {
            ASSERT_FALSE(response.has_value());
            EXPECT_EQ(response.error().kind, c.error);
        }
    }
    // Refused targets were never contacted: the only /echo the server saw came from the allowed
    // case.
    const std::string log = server_log();
    std::size_t echoes = 0;
    // Exactly "/echo": the log holds the other tests' requests too ("/echo?x=1").
    for (auto pos = log.find("GET /echo "); pos != std::string::npos;
         pos = log.find("GET /echo ", pos + 1))
        ++echoes;
    // Counts on the tests above sending no plain GET of /echo. Later tests do send them, so this
    // test relies on gtest running tests in the order of declaration.
    EXPECT_EQ(echoes, 1u) << log;
}

TEST_F(HttpClientTest, RedirectRewritesMethodAndDropsCredentialsAcrossOrigins) {
    const std::string other = "http://localhost:" + std::to_string(server_->http_port()) + "/echo";
    struct Case {
        int status;
        std::string method;
        std::string expected_method;
        std::string expected_body;
    };
    // 307 and 308 repeat the method and the body at the new address; after 302 on a POST or 303 on
    // a PUT the client goes on with a GET without a body.
    for (const auto& c : std::vector<Case>{{307, "POST", "POST", "payload"},
                                           {308, "PUT", "PUT", "payload"},
                                           {302, "POST", "GET", ""},
                                           {303, "PUT", "GET", ""}}) {
        SCOPED_TRACE(c.status);
        HttpRequest r =
            get(server_->http("/redirect?status=" + std::to_string(c.status) + "&to=" + other));
        r.method = c.method;
        r.body = std::string("payload");
        r.headers = {{"Authorization", "Bearer secret"}, {"X-Keep", "k"}};
        // False is needed because the target is another origin, which the default policy refuses.
        r.redirects = RedirectPolicy::follow(2, false);
        auto response = send(r);
        ASSERT_TRUE(response.has_value()) << response.error().message;
        const Echo echo = parse_echo(response->body);
        EXPECT_EQ(echo.method, c.expected_method);
        EXPECT_EQ(echo.body, c.expected_body);
        // The credentials must not reach another origin, while an ordinary header such as X-Keep
        // travels on.
        EXPECT_EQ(echo.header("Authorization"), std::nullopt);
        EXPECT_EQ(echo.header("X-Keep"), "k");
    }
    // On the same origin the Authorization header stays.
    HttpRequest same = get(server_->http("/redirect?status=307&to=/echo"));
    same.headers = {{"Authorization", "Bearer secret"}};
    same.redirects = RedirectPolicy::follow(1);
    auto response = send(same);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(parse_echo(response->body).header("Authorization"), "Bearer secret");
}

TEST_F(HttpClientTest, TimeOutsAndFailuresAreClassified) {
    HttpRequest hang = get(server_->https("/hang?ms=4000"));
    hang.total_timeout = 300ms;
    const auto start = std::chrono::steady_clock::now();
    auto response = send(hang);
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, NetErrorKind::Timeout);
    // Between the 300ms limit and the server's 4000ms, so waiting for the answer would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    auto truncated = send(get(server_->https("/truncated")));
    ASSERT_FALSE(truncated.has_value());
    // A connection cut in the middle of an answer is told apart from one that never came about.
    EXPECT_EQ(truncated.error().kind, NetErrorKind::Closed);

    // Leaves the connection attempt without an answer, so that only connect_timeout can end it.
    testing::FullBacklogListener unanswered;
    HttpRequest connect = get("http://127.0.0.1:" + std::to_string(unanswered.port()) + "/");
    connect.proxy = ProxyMode::None;
    connect.connect_timeout = 300ms;
    const auto connect_start = std::chrono::steady_clock::now();
    auto no_answer = send(connect);
    ASSERT_FALSE(no_answer.has_value());
    EXPECT_EQ(no_answer.error().kind, NetErrorKind::Timeout) << no_answer.error().message;
    EXPECT_LT(std::chrono::steady_clock::now() - connect_start, 2s);

    // Port 1 on loopback: nothing listens, the connection is refused at once.
    HttpRequest refused = get("http://127.0.0.1:1/");
    refused.proxy = ProxyMode::None;
    auto no_server = send(refused);
    ASSERT_FALSE(no_server.has_value());
    EXPECT_EQ(no_server.error().kind, NetErrorKind::Connect);
}

// The read time-out counts silence, not the whole exchange: a server that goes quiet after the
// connection fails soon; one that keeps sending pieces closer together than the limit finishes.
TEST_F(HttpClientTest, ReadTimeOutEndsOnlySilence) {
    HttpRequest silent = get(server_->https("/hang?ms=20000"));
    silent.read_timeout = 300ms;
    const auto start = std::chrono::steady_clock::now();
    auto quiet = send(silent);
    ASSERT_FALSE(quiet.has_value());
    EXPECT_EQ(quiet.error().kind, NetErrorKind::Timeout) << quiet.error().message;
    // Half of the server's 20 seconds of silence: loose enough for a coarse check of the silence,
    // tight enough to show that the limit ended it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);

    // 30 pieces at 100ms take about 3 seconds, twice the read limit, while no single gap comes
    // near 1500ms. A limit on the whole exchange would fail here.
    HttpRequest trickle = get(server_->https("/slow?chunks=30&delay_ms=100"));
    trickle.read_timeout = 1500ms;
    auto kept = send(trickle);
    ASSERT_TRUE(kept.has_value()) << kept.error().message;
    // Ten bytes for each of the 30 pieces.
    EXPECT_EQ(kept->body.size(), 300u);

    // The client is still usable after a silent server.
    EXPECT_EQ(send(get(server_->https("/echo"))).value().status, 200);
}

// Without a connection cache every request opens its own connection.
TEST_F(HttpClientTest, NoCachedConnectionsOpensOnePerRequest) {
    HttpClientOptions options;
    options.max_cached_connections = 0;
    HttpClient uncached(runtime_.executor(), std::move(options));
    std::set<int> connections;
    for (int i = 0; i < 3; ++i) {
        auto response = runtime_.block_on(uncached.send(get(server_->https("/echo"))));
        ASSERT_TRUE(response.has_value());
        // A set keeps distinct numbers only, so three entries mean that no connection was used
        // twice.
        connections.insert(parse_echo(response->body).connection);
    }
    EXPECT_EQ(connections.size(), 3u);
    EXPECT_EQ(uncached.connections_opened(), 3u);
}

// The bound holds for a successful body; an error answer's body, declared or chunked, is read
// up to kErrorBodyBytes and the answer comes back with its status, however small the bound.
TEST_F(HttpClientTest, ResponseSizeBound) {
    struct Case {
        std::string path;
        std::uint64_t bound;
        // The body the answer comes back with; none: TooLarge.
        std::optional<std::size_t> body;
    };
    const std::size_t cut = kErrorBodyBytes;
    // The bound is inclusive: 10,000 bytes pass a bound of 10,000. A chunked body declares no
    // length, so its excess shows only while it is read. Error bodies ignore the bound of 50: the
    // one of 1000 bytes comes back whole, the one of 100,000 cut to kErrorBodyBytes.
    for (const auto& c : std::vector<Case>{{"/big?bytes=100000", 10'000, std::nullopt},
                                           {"/big?bytes=100000&chunked=1", 10'000, std::nullopt},
                                           {"/big?bytes=10000", 10'000, 10'000},
                                           {"/big?bytes=10000&chunked=1", 10'000, 10'000},
                                           {"/big?bytes=100000&status=403", 50, cut},
                                           {"/big?bytes=100000&chunked=1&status=401", 50, cut},
                                           {"/big?bytes=1000&status=503", 50, 1000},
                                           {"/big?bytes=1000&chunked=1&status=404", 50, 1000}}) {
        SCOPED_TRACE(c.path);
        HttpRequest r = get(server_->https(c.path));
        r.max_response_bytes = c.bound;
        auto response = send(r);
        if (c.body) {
            ASSERT_TRUE(response.has_value()) << response.error().message;
            EXPECT_EQ(response->body.size(), *c.body);
            // The expected status is read from the path: "/big?bytes=1000&status=503" gives 503,
            // and a path without "status=" expects 200.
            const auto status = c.path.find("status=");
            EXPECT_EQ(response->status,
                      status == std::string::npos ? 200 : std::stol(c.path.substr(status + 7)));
        } else {
            ASSERT_FALSE(response.has_value());
            EXPECT_EQ(response.error().kind, NetErrorKind::TooLarge);
        }
        // The client is still usable after a refused or cut body.
        EXPECT_EQ(send(get(server_->https("/echo"))).value().status, 200);
    }
}

TEST_F(HttpClientTest, BodySinkTakesSuccessfulBodiesAsTheyArrive) {
    struct Case {
        std::string path;
        std::optional<std::uint64_t> bound;
        std::size_t sunk;  // bytes the sink receives
        std::string body;  // what stays in the response
        std::optional<NetErrorKind> error;
    };
    const std::vector<Case> cases = {
        {"/big?bytes=100000", std::nullopt, 100'000, "", std::nullopt},
        {"/big?bytes=100000&chunked=1", 100'000, 100'000, "", std::nullopt},
        {"/big?bytes=100000&chunked=1", 10'000, 0, "", NetErrorKind::TooLarge},
        // A refusal's body is the caller's error text, not content.
        {"/status/404", std::nullopt, 0, "status", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // Shared with the sink, so that the string lives as long as any copy of the callback does.
        auto sunk = std::make_shared<std::string>();
        auto calls = std::make_shared<int>(0);
        HttpRequest r = get(server_->https(c.path));
        r.max_response_bytes = c.bound;
        r.body_sink = [sunk, calls](std::string_view chunk) {
            sunk->append(chunk);
            ++*calls;
        };
        auto response = send(r);
        if (c.error) {
            ASSERT_FALSE(response.has_value());
            EXPECT_EQ(response.error().kind, *c.error);
            // Parts may have reached the sink before the excess was noticed, so the count is only
            // held to the bound.
            EXPECT_LE(sunk->size(), *c.bound);
            continue;
        }
        ASSERT_TRUE(response.has_value()) << response.error().message;
        EXPECT_EQ(response->body, c.body);
        EXPECT_EQ(sunk->size(), c.sunk);
        // The body of /big is made of the letter x alone, so any other byte would mean damaged
        // data.
        EXPECT_EQ(sunk->find_first_not_of('x'), std::string::npos);
        if (c.sunk > 0) {
            EXPECT_GT(*calls, 1);  // handed over in parts, never gathered first
        }
    }
}

TEST_F(HttpClientTest, AbandonedTransferLeavesTheClientUsable) {
    // The whole body would take about 1500ms, so 200ms ends it part-way; repeating it shows that
    // abandoned transfers do not add up to a blocked client.
    for (int round = 0; round < 3; ++round) {
        auto outcome = runtime_.block_on(runtime::with_timeout(
            client_->send(get(server_->https("/slow?chunks=30&delay_ms=50"))), 200ms));
        EXPECT_FALSE(outcome.has_value());  // timed out mid-body
    }
    // Abandoned before the transfer even started waiting: still prompt.
    const auto start = std::chrono::steady_clock::now();
    // With no time at all, the transfer is given up at its very beginning, and the call must not
    // wait for the server's 3000ms.
    auto at_once = runtime_.block_on(
        runtime::with_timeout(client_->send(get(server_->https("/hang?ms=3000"))), 0ms));
    EXPECT_FALSE(at_once.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    // Abandon one of two parallel requests: the other completes.
    using namespace boost::asio::experimental::awaitable_operators;
    // The || operator finishes with the first result and cancels the other; index 0 means that the
    // echo won.
    auto raced = runtime_.block_on(client_->send(get(server_->https("/echo"))) ||
                                   client_->send(get(server_->https("/hang?ms=3000"))));
    ASSERT_EQ(raced.index(), 0u);
    EXPECT_EQ(std::get<0>(raced).value().status, 200);

    // A body sent in pieces shows that the client still handles a transfer of several steps, not
    // just a short answer.
    auto after = send(get(server_->https("/slow?chunks=3&delay_ms=10")));
    ASSERT_TRUE(after.has_value()) << after.error().message;
    EXPECT_EQ(after->body.size(), 30u);
}

TEST_F(HttpClientTest, ConnectionsAreReused) {
    std::set<int> connections;
    for (int i = 0; i < 5; ++i) {
        auto response = send(get(server_->https("/echo")));
        ASSERT_TRUE(response.has_value());
        connections.insert(parse_echo(response->body).connection);
    }
    EXPECT_EQ(connections.size(), 1u);
    // Checked before server_connections, whose plain HTTP request needs a connection of its own.
    EXPECT_EQ(client_->connections_opened(), 1u);

    // Parallel requests share the cache too: at most one new connection each, and they stay open.
    using namespace boost::asio::experimental::awaitable_operators;
    const int before = server_connections();
    auto both =
        runtime_.block_on(client_->send(get(server_->https("/slow?chunks=2&delay_ms=50"))) &&
                          client_->send(get(server_->https("/slow?chunks=2&delay_ms=50"))));
    EXPECT_TRUE(std::get<0>(both).has_value());
    EXPECT_TRUE(std::get<1>(both).has_value());
    const int after_parallel = server_connections();
    // One of the two parallel requests can take the connection left open above, so at most one
    // more is needed.
    EXPECT_LE(after_parallel - before, 1);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(send(get(server_->https("/echo"))).has_value());
    // Unchanged after three more requests, so the connections of the parallel pair were kept and
    // used again.
    EXPECT_EQ(server_connections(), after_parallel);
}

// Requests of many tasks at once, on strands of their own, over connections the client keeps:
// each task gets its own answer and resumes on its own strand, bodies sent and taken whole; those
// abandoned mid-body end as abandoned, and leave the others and the client unharmed.
TEST_F(HttpClientTest, ConcurrentRequestsGetTheirOwnAnswers) {
    struct Case {
        std::string path;
        std::string body;  // sent with POST when not empty
        bool abandoned = false;
        bool sink = false;
        std::string expected;  // of the answer's body (or the sink's bytes)
    };
    std::vector<Case> cases;
    // Gives six cases of each kind: an echoed upload, a large download and a slow download to be
    // abandoned.
    for (int i = 0; i < 18; ++i) {
        switch (i % 3) {
            case 0: {
                // Size and letter differ from case to case: i = 3 sends 121,000 times d, i = 15
                // sends 601,000 times p. An answer delivered to the wrong task cannot pass.
                std::string body(static_cast<std::size_t>(1000 + i * 40'000),
                                 static_cast<char>('a' + i));
                cases.push_back({fmt::format("/echo?n={}", i), body, false, false, body});
                break;
            }
            case 1: {
                // The sizes differ here too, 51,000 bytes for i = 1 up to 66,000 for i = 16. The
                // odd ones, 1, 7 and 13, take the body through a sink.
                const std::size_t bytes = 50'000 + static_cast<std::size_t>(i) * 1000;
                cases.push_back({fmt::format("/big?bytes={}", bytes), "", false, i % 2 == 1,
                                 std::string(bytes, 'x')});
                break;
            }
            default:
                // 40 pieces at 50ms last about 2 seconds, so the 300ms limit below strikes in the
                // middle of the body.
                cases.push_back({"/slow?chunks=40&delay_ms=50", "", true, false, ""});
        }
    }
    ASSERT_TRUE(send(get(server_->https("/echo"))).has_value());

    struct Outcome {
        NetResult<HttpResponse> response;
        std::string sunk;
        bool on_own_strand = false;
        bool timed_out = false;
    };
    // The coroutine keeps a reference to its case, which is valid because cases outlives the
    // threads that wait for it.
    auto one = [this](const Case& c) -> runtime::Task<Outcome> {
        HttpRequest r = get(server_->https(c.path));
        auto sunk = std::make_shared<std::string>();
        if (!c.body.empty()) {
            r.method = "POST";
            r.body = c.body;
        }
        if (c.sink)
            r.body_sink = [sunk](std::string_view chunk) { sunk->append(chunk); };
        // Starts with an error, so that a result never filled in cannot pass for a response;
        // abandoned cases keep it.
        Outcome out{std::unexpected(NetError{NetErrorKind::Cancelled, "not run"}), "", false,
                    false};
        if (c.abandoned) {
            auto raced = co_await runtime::with_timeout(client_->send(std::move(r)), 300ms);
            out.timed_out = !raced.has_value();
        } else {
            out.response = co_await client_->send(std::move(r));
        }
        auto executor = co_await boost::asio::this_coro::executor;
        using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;
        // target gives null when the executor is of another type, which then counts as not being
        // on a strand.
        const auto* strand = executor.target<Strand>();
        out.on_own_strand = strand != nullptr && strand->running_in_this_thread();
        out.sunk = std::move(*sunk);
        co_return out;
    };
    // Sized beforehand, so each thread writes an element of its own and needs no lock. An entry
    // still empty afterwards means that its task gave no result.
    std::vector<std::optional<Outcome>> outcomes(cases.size());
    {
        // The inner block ends by joining the threads, so all outcomes are written before they are
        // read.
        std::vector<std::jthread> callers;
        for (std::size_t i = 0; i < cases.size(); ++i)
            callers.emplace_back([&, i] { outcomes[i] = runtime_.block_on(one(cases[i])); });
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(fmt::format("{} {}", i, cases[i].path));
        const Case& c = cases[i];
        ASSERT_TRUE(outcomes[i].has_value());
        const Outcome& out = *outcomes[i];
        EXPECT_TRUE(out.on_own_strand);
        if (c.abandoned) {
            EXPECT_TRUE(out.timed_out);
            // An abandoned request has no response to compare; that it timed out on its own strand
            // is enough.
            continue;
        }
        ASSERT_TRUE(out.response.has_value()) << out.response.error().message;
        EXPECT_EQ(out.response->status, 200);
        if (c.body.empty()) {
            // The bytes must be in just one place: with a sink the response body stays empty,
            // without one the sink's string does.
            EXPECT_EQ(c.sink ? out.sunk : out.response->body, c.expected);
            EXPECT_EQ(c.sink ? out.response->body : out.sunk, "");
            continue;
        }
        const Echo echo = parse_echo(out.response->body);
        EXPECT_EQ(echo.target, c.path);
        EXPECT_EQ(echo.body, c.expected);
    }
    // The cache keeps what it can; no more connections than requests at once.
    EXPECT_LE(client_->connections_opened(), cases.size() + 1);
    auto after = send(get(server_->https("/slow?chunks=3&delay_ms=10")));
    ASSERT_TRUE(after.has_value()) << after.error().message;
    EXPECT_EQ(after->body, "012345678901234567890123456789");
}

// A server that takes two requests at once and refuses those beyond: once it refused some of
// several, the client sends no more than it took at once, to that server only, and keeps to it.
TEST_F(HttpClientTest, ParallelTransfersFollowWhatTheServerTakes) {
    constexpr int kAtOnce = 6;
    // Sends the same request from six threads and collects the statuses; 0 stands for a transfer
    // without a response, -1 for a thread that stored nothing.
    const auto at_once = [this](const std::string& url) {
        std::vector<long> statuses(kAtOnce, -1);
        {
            // The threads are joined at the end of this block, before the statuses are returned.
            std::vector<std::jthread> callers;
            for (int i = 0; i < kAtOnce; ++i)
                callers.emplace_back([&, i] {
                    auto response = send(get(url));
                    statuses[static_cast<std::size_t>(i)] = response ? response->status : 0;
                });
        }
        return statuses;
    };
    // The server keeps separate figures under each pool name, as in "peak 2 refused 4", so each
    // round below uses a new name.
    const auto pool = [this](const std::string& name) {
        auto r = send(get(server_->http("/_pool?pool=" + name)));
        EXPECT_TRUE(r.has_value());
        return r ? r->body : "";
    };
    // most is how many requests the server takes at once; the delay keeps them open long enough to
    // overlap.
    const auto crowded = [this](const std::string& pool, int most, int delay_ms) {
        return server_->http(
            fmt::format("/crowded?pool={}&most={}&delay_ms={}", pool, most, delay_ms));
    };

    // Six arrive together and two are taken, so four are refused with 503. This is the round in
    // which the client learns the limit.
    auto first = at_once(crowded("a", 2, 600));
    EXPECT_EQ(std::ranges::count(first, 200), 2);
    EXPECT_EQ(std::ranges::count(first, 503), kAtOnce - 2);
    EXPECT_EQ(pool("a"), fmt::format("peak 2 refused {}", kAtOnce - 2));

    // The client now holds the surplus back: the six run two at a time, and none is refused.
    auto second = at_once(crowded("b", 2, 600));
    EXPECT_EQ(std::ranges::count(second, 200), kAtOnce);
    EXPECT_EQ(pool("b"), "peak 2 refused 0") << "no more at once than the server took";

    // Dropped without an answer beside others, as a proxy's refusal lost on its way is: the
    // same lesson, for a client of its own.
    {
        // What was learned belongs to one client, so a new one starts without the limit and has to
        // find it out from dropped connections.
        HttpClient other(runtime_.executor());
        const auto dropped = [&](const std::string& name) {
            std::vector<long> statuses(kAtOnce, -1);
            std::vector<std::jthread> callers;
            for (int i = 0; i < kAtOnce; ++i)
                callers.emplace_back([&, i] {
                    auto response =
                        runtime_.block_on(other.send(get(crowded(name, 2, 600) + "&drop=1")));
                    statuses[static_cast<std::size_t>(i)] = response ? response->status : 0;
                });
            // Joins the threads, which must happen before the statuses are returned.
            callers.clear();
            return statuses;
        };
        auto cut = dropped("f");
        EXPECT_EQ(std::ranges::count(cut, 200), 2);
        // A dropped request has no status and is counted as 0.
        EXPECT_EQ(std::ranges::count(cut, 0), kAtOnce - 2);
        EXPECT_EQ(pool("f"), fmt::format("peak 2 refused {}", kAtOnce - 2));
        auto kept = dropped("g");
        EXPECT_EQ(std::ranges::count(kept, 200), kAtOnce);
        EXPECT_EQ(pool("g"), "peak 2 refused 0");
    }

    // Another server (the TLS port) is not held to it.
    auto other = at_once(server_->https("/crowded?pool=c&most=100&delay_ms=600"));
    EXPECT_EQ(std::ranges::count(other, 200), kAtOnce);
    // All six at once, although the same client still keeps to two on the plain HTTP port.
    EXPECT_EQ(pool("c"), fmt::format("peak {} refused 0", kAtOnce));

    // A refusal of a lone request says nothing of the number, and a run of passes does not
    // climb back into the limit soon after it was learned (runtime::LaneLimit says when).
    ASSERT_EQ(send(get(crowded("d", 0, 0)))->status, 503);
    for (int i = 0; i < 120; ++i)
        ASSERT_EQ(send(get(crowded("d", 100, 0)))->status, 200);
    // The server would now take 100, yet the peak stays at 2: the 120 passes in a row have not
    // raised the learned limit.
    auto kept = at_once(crowded("e", 100, 600));
    EXPECT_EQ(std::ranges::count(kept, 200), kAtOnce);
    EXPECT_EQ(pool("e"), "peak 2 refused 0");
}

// A server that takes a request on a kept-alive connection and closes without answering: libcurl
// sends a repeatable request again on a fresh connection; one that is not repeatable reaches the
// server once and fails.
TEST_F(HttpClientTest, RequestsThatAreNotRepeatableAreNeverSentTwice) {
    struct Case {
        std::string method;
        HttpBody body;
        bool repeatable;
        // How often the request must show up in the server's log: twice when it was sent again,
        // once when it was not.
        std::size_t arrivals;
    };
    const auto file = server_->dir() / "once.bin";
    std::ofstream(file, std::ios::binary) << std::string(100'000, 'f');
    const std::vector<Case> cases = {
        {"POST", std::string("{\"import\":1}"), true, 2},
        {"POST", std::string("{\"import\":1}"), false, 1},
        {"PUT", std::string(200'000, 'p'), false, 1},
        {"PUT", file, false, 1},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(fmt::format("{} {} repeatable={}", i, c.method, c.repeatable));
        // A connection of this client that the server keeps open.
        ASSERT_TRUE(send(get(server_->https("/echo"))).has_value());
        // The log is shared by the suite, so the case number and the process id make the target
        // one that can be counted by itself.
        const std::string target = fmt::format("/drop-on-reuse?case={}-{}", i, ::getpid());
        HttpRequest r = get(server_->https(target));
        r.method = c.method;
        r.body = c.body;
        r.repeatable = c.repeatable;
        auto response = send(r);
        // The first arrival is dropped in both cases. A repeatable request succeeds at its second
        // arrival, while the other ends with Closed, and the caller has to decide what to do.
        if (c.repeatable) {
            ASSERT_TRUE(response.has_value()) << response.error().message;
            EXPECT_EQ(response->status, 200);
        } else {
            ASSERT_FALSE(response.has_value());
            EXPECT_EQ(response.error().kind, NetErrorKind::Closed) << response.error().message;
        }
        const std::string log = server_log();
        std::size_t arrivals = 0;
        // Each search starts one character after the last hit, so every occurrence is counted
        // once.
        for (auto at = log.find(target); at != std::string::npos; at = log.find(target, at + 1))
            ++arrivals;
        EXPECT_EQ(arrivals, c.arrivals);
    }
    // The client stays usable.
    EXPECT_TRUE(send(get(server_->https("/echo"))).has_value());
}

TEST_F(HttpClientTest, UntrustedCertificatesAreRefused) {
    testing::TempDir other;
    const auto wrong = testing::make_test_ca(other.path(), "other");
    // Tries two settings: a CA file that did not sign the server's certificate, and no
    // SSL_CERT_FILE at all.
    for (std::optional<std::string> trust :
         {std::optional<std::string>(wrong.ca_file.string()), std::optional<std::string>()}) {
        ScopedEnv env("SSL_CERT_FILE", trust);
        // Made inside the loop because the fixture's client was built under the right CA.
        HttpClient client(runtime_.executor());
        auto response = runtime_.block_on(client.send(get(server_->https("/echo"))));
        ASSERT_FALSE(response.has_value());
        EXPECT_EQ(response.error().kind, NetErrorKind::Certificate) << response.error().message;
    }
}

// A name only the caller's resolver knows: pinned, the request reaches the fixture; without the
// pin the system look-up fails.
TEST_F(HttpClientTest, PinnedAddressesReplaceTheSystemLookUp) {
    const auto port = std::to_string(server_->http_port());
    // The .invalid domain is reserved and never resolves, so the look-up can only fail without the
    // pin.
    const auto url = "http://pinned.invalid:" + port + "/echo";
    auto unpinned = send(get(url));
    ASSERT_FALSE(unpinned.has_value());
    EXPECT_EQ(unpinned.error().kind, NetErrorKind::Resolve) << unpinned.error().message;

    HttpRequest pinned = get(url);
    // The entry has libcurl's form of host, port and address; it applies to this host and port
    // only.
    pinned.resolve = {"pinned.invalid:" + port + ":127.0.0.1"};
    auto answered = send(std::move(pinned));
    ASSERT_TRUE(answered.has_value()) << answered.error().message;
    EXPECT_EQ(answered->status, 200);
    // Pinning changes only where the connection goes; the Host header still carries the name from
    // the URL.
    EXPECT_EQ(parse_echo(answered->body).header("Host"), "pinned.invalid:" + port);
}

TEST_F(HttpClientTest, BasicAndNtlmAuthentication) {
    HttpRequest basic = get(server_->https("/basic"));
    // Without credentials the same URL gives 401, so the 200 below is due to them.
    EXPECT_EQ(send(basic).value().status, 401);
    basic.auth = HttpAuth{HttpAuth::Scheme::Basic, "alice", "alice-pass"};
    auto ok = send(basic);
    ASSERT_TRUE(ok.has_value());
    EXPECT_EQ(ok->status, 200);

    HttpRequest ntlm = get(server_->https("/ntlm"));
    ntlm.method = "POST";
    ntlm.auth = HttpAuth{HttpAuth::Scheme::Ntlm, "alice", "alice-pass"};
    // The handshake sends the body again: both kinds of body rewind.
    const std::string soap = "<soap/>";
    for (HttpBody body :
         {HttpBody(soap),
          HttpBody(std::make_shared<const std::vector<std::uint8_t>>(soap.begin(), soap.end()))}) {
        // The same request is sent twice with a different kind of body, since send works on its
        // own copy.
        ntlm.body = body;
        auto answer = send(ntlm);
        ASSERT_TRUE(answer.has_value()) << answer.error().message;
        EXPECT_EQ(answer->status, 200);
        EXPECT_EQ(answer->body, "ntlm user alice");
    }
}

TEST_F(HttpClientTest, ProxyFromTheEnvironment) {
    // libcurl reads this variable in lower case only for plain HTTP.
    ScopedEnv proxy("http_proxy", server_->http(""));
    ScopedEnv no_proxy("no_proxy", std::nullopt);
    ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
    // Port 1 refuses connections: only the proxy can answer.
    auto via_proxy = send(get("http://127.0.0.1:1/through"));
    ASSERT_TRUE(via_proxy.has_value()) << via_proxy.error().message;
    // The proxy names the full URL it was asked for, which shows that the request went through it.
    EXPECT_EQ(via_proxy->body, "proxied http://127.0.0.1:1/through");

    HttpRequest direct = get("http://127.0.0.1:1/through");
    // The proxy variable is still set, so the refused connection shows that this mode ignores it.
    direct.proxy = ProxyMode::None;
    auto refused = send(direct);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind, NetErrorKind::Connect);
}

}  // namespace
}  // namespace quillmere::net

namespace quillmere::net {
namespace {

TEST_F(HttpClientTest, RequestOutlivesTheClientThatMadeIt) {
    // The awaitable holds the multi handle, not the client object.
    auto pending = [&] {
        HttpClient short_lived(runtime_.executor());
        // The client is destroyed as the lambda returns, before block_on runs the transfer to its
        // end.
        return short_lived.send(get(server_->https("/slow?chunks=3&delay_ms=20")));
    }();
    auto response = runtime_.block_on(std::move(pending));
    ASSERT_TRUE(response.has_value()) << response.error().message;
    // Three pieces of ten digits, so a lost or repeated piece would show.
    EXPECT_EQ(response->body, "012345678901234567890123456789");
}

}  // namespace
}  // namespace quillmere::net
