/*
 * Runs the image fetcher against an HTTPS fixture on loopback and a DNS fixture, checking what it
 * returns, what it refuses and when it gives up. The fetch tests hand over a URL together with
 * addresses already chosen, while the resolve tests cover the step before, where a name becomes a
 * bounded list of admitted addresses. Both build their fetcher with an address policy picked by
 * the test. Each suite shares one server among its tests, so its counters and log carry over and
 * are read as differences or by distinctive paths.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fixture_support.hpp"
#include "quillmere/core/images/http.hpp"
#include "quillmere/net/http_client.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "support/manual_clock.hpp"

namespace quillmere::core::images {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;
using net::testing::DnsFixtureServer;
using net::testing::HttpFixtureServer;
using net::testing::ScopedEnv;
using Fetched = std::expected<net::HttpResponse, CoreError>;

// These tests reach the fixture on loopback; the program's policy refuses it.
bool loopback_only(const ip::address& address) {
    return address.is_loopback();
}

class ImageFetcherTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { server_ = new HttpFixtureServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    // Points certificate checks at the fixture's own authority. Without it the TLS handshake with
    // the fixture would fail and no fetch could succeed.
    void SetUp() override { trust_.emplace("SSL_CERT_FILE", server_->ca().ca_file.string()); }

    std::shared_ptr<ImageFetcher> fetcher(FetchLimits limits = {}) {
        ImageFetcherOptions options;
        options.admit = loopback_only;
        options.limits = limits;
        return new_image_fetcher(std::move(options));
    }
    static std::string https(const std::string& host, const std::string& path) {
        return "https://" + host + ":" + std::to_string(server_->https_port()) + path;
    }
    // The default port is evaluated at each call, not at declaration, which is why it can use a
    // server that starts only in SetUpTestSuite.
    static SocketAddress at(const char* address, int port = server_->https_port()) {
        return SocketAddress{ip::make_address(address), static_cast<std::uint16_t>(port)};
    }
    // The addresses are passed in as if a look-up had already produced them; fetch itself is not
    // expected to resolve the host.
    Fetched fetch(ImageFetcher& images, const std::string& url,
                  std::vector<SocketAddress> addresses) {
        auto parsed = net::Url::parse(url);
        EXPECT_TRUE(parsed) << url;
        return runtime_.block_on(images.fetch(*parsed, std::move(addresses)));
    }
    Fetched fetch(const std::string& path) {
        return fetch(*fetcher(), https("localhost", path), {at("127.0.0.1")});
    }

    // The fixture's own view, asked over plain HTTP; every question is a connection itself.
    std::string ask(const std::string& what) {
        // A separate plain client keeps the question out of the code under test, and with proxying
        // off it goes straight to the fixture.
        net::HttpClient client(runtime_.executor());
        net::HttpRequest request;
        request.url = server_->http(what);
        request.proxy = net::ProxyMode::None;
        auto answer = runtime_.block_on(client.send(std::move(request)));
        EXPECT_TRUE(answer);
        return answer ? answer->body : "";
    }
    int connections() {
        const std::string stats = ask("/_stats");
        // The count is the number after the first space of the answer, so text such as "name 12"
        // gives 12.
        return std::stoi(stats.substr(stats.find(' ') + 1));
    }

    static HttpFixtureServer* server_;
    runtime::Runtime runtime_;
    std::optional<ScopedEnv> trust_;
};

HttpFixtureServer* ImageFetcherTest::server_ = nullptr;

TEST_F(ImageFetcherTest, AnswersAreReturnedWhateverTheirStatus) {
    struct Case {
        std::string path;
        long status;
    };
    const Case cases[] = {
        {"/status/404", 404},
        {"/status/500", 500},
        {"/redirect?status=302&to=/never-visited", 302},
        {"/redirect?status=301&to=" + https("localhost", "/never-visited"), 301},
    };
    for (const Case& c : cases) {
        auto answer = fetch(c.path);
        ASSERT_TRUE(answer) << c.path << ": " << answer.error().message;
        EXPECT_EQ(answer->status, c.status) << c.path;
    }
    const std::string log = ask("/_log");
    // Finding the redirect request proves that the log does record fetches, which gives the
    // absence checked next its meaning. The space after /never-visited ends the path, so the
    // redirect's own query text cannot match.
    EXPECT_NE(log.find("GET /redirect?status=301"), std::string::npos) << log;
    EXPECT_EQ(log.find("GET /never-visited "), std::string::npos)
        << "a redirect's target is never contacted";

    auto echo = fetch("/echo");
    ASSERT_TRUE(echo);
    // The newline at the end pins the whole header value, so an extra type added to the list would
    // fail here.
    EXPECT_NE(echo->body.find("header Accept: image/png,image/jpeg,image/gif,image/webp\n"),
              std::string::npos)
        << echo->body;
    EXPECT_EQ(echo->body.find("header Referer:"), std::string::npos);
}

TEST_F(ImageFetcherTest, BodiesOverTheLimitAreRefused) {
    // Tests both sides of the limit in both framings. A declared length can be refused from the
    // header, but a chunked body shows its size only as it is read.
    const std::string at_limit = std::to_string(kImageBodyLimit);
    const std::string over = std::to_string(kImageBodyLimit + 1);
    struct Case {
        std::string path;
        bool fits;
    };
    const Case cases[] = {
        {"/big?bytes=" + at_limit, true},
        {"/big?chunked=1&bytes=" + at_limit, true},
        {"/big?bytes=" + over, false},            // the declared length is over
        {"/big?chunked=1&bytes=" + over, false},  // no length: refused while reading
    };
    for (const Case& c : cases) {
        auto answer = fetch(c.path);
        if (c.fits) {
            ASSERT_TRUE(answer) << c.path;
            EXPECT_EQ(answer->body.size(), kImageBodyLimit) << c.path;
        } else {
            ASSERT_FALSE(answer) << c.path;
            EXPECT_EQ(answer.error(), image_download_error()) << c.path;
        }
    }
}

TEST_F(ImageFetcherTest, RefusalsComeBeforeAnyConnection) {
    const auto http_url = "http://localhost:" + std::to_string(server_->http_port()) + "/echo";
    // Built without options, so it applies the policy that refuses loopback. The cases hold
    // references to both fetchers, which must outlive them.
    auto program = new_image_fetcher();  // the program's own policy
    struct Case {
        const char* name;
        ImageFetcher& images;
        std::string url;
        std::vector<SocketAddress> addresses;
    };
    auto test = fetcher();
    // Each case departs in one respect from a fetch that would succeed. One refused address spoils
    // the whole list, even though the loopback address beside it would have answered.
    const Case cases[] = {
        {"http URL", *test, http_url, {at("127.0.0.1", server_->http_port())}},
        {"loopback under the program's policy",
         *program,
         https("localhost", "/echo"),
         {at("127.0.0.1")}},
        {"one address the policy refuses",
         *test,
         https("localhost", "/echo"),
         {at("127.0.0.1"), at("93.184.216.34")}},
        {"no address", *test, https("localhost", "/echo"), {}},
        {"an address of another port",
         *test,
         https("localhost", "/echo"),
         {at("127.0.0.1", server_->http_port())}},
        {"a literal host not given", *test, https("127.0.0.1", "/echo"), {at("127.0.0.2")}},
    };
    for (const Case& c : cases) {
        // This count includes the connection that asks for it. If it reads 7, the second question
        // makes it 8 and the difference is 1; a fetch that had connected would make it 2.
        const int before = connections();
        auto answer = fetch(c.images, c.url, c.addresses);
        ASSERT_FALSE(answer) << c.name;
        EXPECT_EQ(answer.error(), image_download_error()) << c.name;
        EXPECT_EQ(connections() - before, 1) << c.name << ": only the question itself";
    }
    // The same literal, given: fetched.
    auto literal = fetch(*test, https("127.0.0.1", "/status/200"), {at("127.0.0.1")});
    ASSERT_TRUE(literal);
    EXPECT_EQ(literal->status, 200);
}

// The host name connects only to the addresses given: nothing listens on 127.0.0.2.
TEST_F(ImageFetcherTest, HostIsPinnedToTheGivenAddresses) {
    auto images = fetcher();
    // An ordinary look-up of localhost would find the running server, so the failure shows that
    // the fetcher did not resolve the name itself.
    auto nowhere = fetch(*images, https("localhost", "/status/200"), {at("127.0.0.2")});
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(nowhere.error(), image_download_error());
    // An address that cannot be reached does not end the fetch: the next one in the list is tried.
    auto second =
        fetch(*images, https("localhost", "/status/200"), {at("127.0.0.2"), at("127.0.0.1")});
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(second->status, 200);
}

TEST_F(ImageFetcherTest, TimeLimitsEndTheFetch) {
    net::testing::FullBacklogListener unanswered;
    struct Case {
        const char* name;
        FetchLimits limits;
        std::string url;
        std::vector<SocketAddress> addresses;
    };
    // Each case makes one limit short and leaves the others long, so the short one must be what
    // ends the fetch. In "slow in all" the pieces come 100 ms apart, far inside the 5 s read
    // limit, and would go on for 30 s; only the 500 ms total can stop them.
    const Case cases[] = {
        {"silent after connecting",
         {.connect = 5s, .read = 300ms, .total = 20s},
         https("localhost", "/hang?ms=30000"),
         {at("127.0.0.1")}},
        {"slow in all",
         {.connect = 5s, .read = 5s, .total = 500ms},
         https("localhost", "/slow?chunks=300&delay_ms=100"),
         {at("127.0.0.1")}},
        {"connection never accepted",
         {.connect = 300ms, .read = 5s, .total = 20s},
         "https://localhost:" + std::to_string(unanswered.port()) + "/",
         {at("127.0.0.1", unanswered.port())}},
    };
    for (const Case& c : cases) {
        auto images = fetcher(c.limits);
        const auto start = std::chrono::steady_clock::now();
        auto answer = fetch(*images, c.url, c.addresses);
        ASSERT_FALSE(answer) << c.name;
        EXPECT_EQ(answer.error(), image_download_error()) << c.name;
        // Each server would keep the fetch going for 20 s or more without the limit.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << c.name;
    }
    // Pieces that keep coming within the read limit are no silence.
    auto steady = fetch(*fetcher({.connect = 5s, .read = 1500ms, .total = 20s}),
                        https("localhost", "/slow?chunks=30&delay_ms=100"), {at("127.0.0.1")});
    // Thirty pieces 100 ms apart take about 3 s, twice the read limit, so that limit must restart
    // with each piece. The 300 bytes are ten per piece.
    ASSERT_TRUE(steady) << steady.error().message;
    EXPECT_EQ(steady->body.size(), 300U);
}

class ImageResolveTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { dns_ = new DnsFixtureServer(); }
    static void TearDownTestSuite() {
        delete dns_;
        dns_ = nullptr;
    }

    std::shared_ptr<ImageFetcher> fetcher(AddressPolicy admit) {
        ImageFetcherOptions options;
        options.admit = std::move(admit);
        // The fixture is the sole DNS server, so the names are answered by it and not by the
        // machine's own resolver.
        options.resolver.servers = {net::DnsServer{"127.0.0.1", dns_->port()}};
        // Only the look-up limit may end a silent look-up.
        options.resolver.query_timeout = 60s;
        // The look-up limit runs on a clock the test moves by hand, so no test has to wait it out
        // in real time.
        options.clock = clock_;
        return new_image_fetcher(std::move(options));
    }

    static DnsFixtureServer* dns_;
    std::shared_ptr<testing::ManualClock> clock_ = std::make_shared<testing::ManualClock>();
    runtime::Runtime runtime_;
};

DnsFixtureServer* ImageResolveTest::dns_ = nullptr;

TEST_F(ImageResolveTest, FirstSeventeenAdmittedAddressesInOrder) {
    // The fixture's forty addresses: every fifth one (i % 5 == 2) is private.
    const auto forty = [](int i) {
        return ip::make_address((i % 5 == 2 ? "10.9.0." : "93.184.216.") + std::to_string(i));
    };
    struct Case {
        const char* name;
        AddressPolicy admit;
        bool skip_private;
    };
    const Case cases[] = {
        {"every address admitted", [](const ip::address&) { return true; }, false},
        {"the program's policy", is_public_address, true},
    };
    for (const Case& c : cases) {
        std::vector<SocketAddress> expected;
        // Refused addresses use up no places. With everything admitted the seventeen are numbers 0
        // to 16; when 2, 7, 12 and 17 are skipped they run up to 20.
        for (int i = 0; expected.size() < kMaxResolvedAddresses; ++i) {
            if (!(c.skip_private && i % 5 == 2))
                expected.push_back(SocketAddress{forty(i), 8443});
        }
        auto found = runtime_.block_on(fetcher(c.admit)->resolve("forty.test.example", 8443));
        ASSERT_TRUE(found) << c.name;
        EXPECT_EQ(*found, expected) << c.name;
    }

    auto unknown = runtime_.block_on(fetcher(is_public_address)->resolve("none.test.example", 443));
    // A name without addresses is an error, not an empty list.
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(), image_download_error());
}

TEST_F(ImageResolveTest, SilentLookUpEndsAtFourSeconds) {
    // Shared ownership lets the coroutine write its result even if a failed assertion ends the
    // test body first.
    auto result =
        std::make_shared<std::optional<std::expected<std::vector<SocketAddress>, CoreError>>>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto images = fetcher(is_public_address);
    // The lambda takes parameters and captures nothing: a coroutine keeps its parameters in its
    // own frame, while captures would die with the lambda object.
    auto body = [](std::shared_ptr<ImageFetcher> images, decltype(result) result,
                   std::shared_ptr<std::atomic<bool>> done) -> runtime::Task<void> {
        auto found = co_await images->resolve("silent.test.example", 443);
        *result = std::move(found);
        // Set after the result is written, so a thread that sees the flag also sees the result.
        done->store(true);
    };
    // Spawned, not blocked on, because this thread has to stay free to move the clock.
    runtime_.spawn(body(images, result, done));
    const auto eventually = [](const std::function<bool()>& ready) {
        // Polls for about 10 s of real time at most, 2,000 rounds of 5 ms, so a hang becomes a
        // failed check.
        for (int i = 0; i < 2000 && !ready(); ++i)
            std::this_thread::sleep_for(5ms);
        return ready();
    };
    // The look-up must already be waiting on the clock. Time advanced before that would not count
    // towards its limit.
    ASSERT_TRUE(eventually([&] { return clock_->waiting() >= 1; }));
    clock_->advance(kResolveLimit - 1ms);
    // Gives a look-up that ended too early real time to show itself before the check.
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(done->load()) << "still within the limit";
    // The last millisecond reaches the limit exactly, which must be enough to end the look-up.
    clock_->advance(1ms);
    ASSERT_TRUE(eventually([&] { return done->load(); }));
    ASSERT_FALSE(**result);
    EXPECT_EQ((*result)->error(), image_download_error());
}

}  // namespace
}  // namespace quillmere::core::images
