// Account discovery against a scripted HTTPS server on loopback: each source of the search, the
// redirect rules, the session probe and the weighted SRV choice.
#include "quillmere/jmap/discovery.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "discovery/discovery_dns.hpp"
#include "discovery/discovery_http.hpp"
#include "discovery_fixture.hpp"
#include "quillmere/runtime/runtime.hpp"

namespace quillmere::jmap::testing {
namespace {

using namespace std::chrono_literals;
using discovery::DiscoveredAccount;
using discovery::DiscoveryOptions;

const std::string kAddress = "heidi@example.test";
const std::string kDocument = "/.well-known/quillmere.json";
const std::string kWellKnown = "/.well-known/jmap";
// The "@" of kAddress stands here as %40, the form in which the search is expected to put the
// address into the query.
const std::string kServicePath = "/v1/autoconfig?email=heidi%40example.test";

const std::vector<std::pair<std::string, std::string>> kJson = {
    {"Content-Type", "application/json"}};

// The auth argument goes in as raw JSON, so callers pass a whole array such as ["password"]. The
// session and provider are pasted between quotes without escaping and must hold no quote or
// backslash. With the defaults the document is usable, so a test changes just the part it is
// about.
std::string autoconfig(const std::string& session, const std::string& auth = R"(["password"])",
                       const std::string& provider = "tarvexo") {
    return R"({"provider":")" + provider + R"(","jmap_session_url":")" + session + R"(","auth":)" +
           auth + "}";
}

// A 401 with a Basic challenge is enough for a session to count as found, with "password" as its
// sign-in method; no body is needed.
Route basic_session(const std::string& host, const std::string& path) {
    return {host, path, 401, {{"WWW-Authenticate", "Basic realm=\"jmap\""}}, "", 0};
}

// A test calls serve() first and then discover(): serve() fills in the options that lead the
// search to the fixture. What the search asked can be read from server_->requests() afterwards.
class DiscoveryTest : public ::testing::Test {
  protected:
    // May be called again within a test, once for each case. Each call makes a new server and
    // takes the service URL and the host routes from it again, since the old ones belong to the
    // server that is gone. Other options, such as document_timeout, stay as the test set them.
    void serve(std::vector<Route> routes) {
        server_.reset();  // its trust setting goes before the next server's is made
        server_ = std::make_unique<DiscoveryFixtureServer>(routes);
        // The service is the fixture itself; test hosts reach it too. No name server answers
        // on 127.0.0.1:1, so the SRV step ends at once with nothing.
        options_.service_url = server_->base();
        options_.name_servers = {{"127.0.0.1", 1}};
        options_.connect_to = {
            server_->route_host("autoconfig.example.test"), server_->route_host("example.test"),
            server_->route_host("jmap.example.test"), server_->route_host("jmap.elsewhere.test")};
    }
    // Blocks until the whole search has ended, so the request log is complete when this returns.
    std::optional<DiscoveredAccount> discover(const std::string& address = kAddress) {
        return runtime_.block_on(discovery::discover_workspace(address, options_));
    }
    // at() is used so that a missing session URL is an error of its own, not an empty string that
    // gets compared.
    std::string session_of(const DiscoveredAccount& account) {
        return account.settings.endpoints.at("jmap_session_url");
    }

    // Members are destroyed in reverse order: the runtime goes first, so the server outlives
    // whatever work the runtime still holds.
    std::unique_ptr<DiscoveryFixtureServer> server_;
    DiscoveryOptions options_;
    runtime::Runtime runtime_;
};

// The session URL is taken from the document as it stands. jmap.example.test is routed to the
// fixture too, so a probe of the session or a try of the well-known URL would show up as a second
// request in the log.
TEST_F(DiscoveryTest, DomainDocumentAnswersAndNothingElseIsAsked) {
    serve({{"autoconfig.example.test", kDocument, 200, kJson,
            autoconfig("https://jmap.example.test/jmap/"), 0}});
    auto found = discover();
    ASSERT_TRUE(found);
    EXPECT_EQ(session_of(*found), "https://jmap.example.test/jmap/");
    EXPECT_EQ(found->auth, std::vector<std::string>{"password"});
    EXPECT_FALSE(found->confirm_server);
    EXPECT_EQ(found->settings.kind, contracts::model::AccountKind::Tarvexo);
    EXPECT_EQ(found->settings.email, kAddress);
    EXPECT_EQ(found->settings.display_name, kAddress);
    EXPECT_EQ(found->settings.colour, "#0865b9");
    EXPECT_EQ(server_->requests(),
              std::vector<std::string>{"autoconfig.example.test " + kDocument});
}

TEST_F(DiscoveryTest, UnusableDocumentsLeadToTheWellKnownUrl) {
    struct Case {
        std::string name;
        Route document;
    };
    const std::vector<Case> cases = {
        {"invalid json", {"autoconfig.example.test", kDocument, 200, kJson, "{not json", 0}},
        {"other provider",
         {"autoconfig.example.test", kDocument, 200, kJson,
          autoconfig("https://jmap.example.test/jmap/", R"(["password"])", "other"), 0}},
        {"unknown method",
         {"autoconfig.example.test", kDocument, 200, kJson,
          autoconfig("https://jmap.example.test/jmap/", R"(["kerberos"])"), 0}},
        {"plain http session",
         {"autoconfig.example.test", kDocument, 200, kJson, autoconfig("http://jmap.example.test/"),
          0}},
        // Answers after its own 2 seconds (shortened here): a late valid answer is not used.
        {"late",
         {"autoconfig.example.test", kDocument, 200, kJson,
          autoconfig("https://jmap.example.test/late/"), 1.5}},
    };
    // The late route waits 1.5 seconds against this limit of 300 ms, while the other cases answer
    // without a delay. The setting survives each serve() in the loop.
    options_.document_timeout = 300ms;
    for (const Case& c : cases) {
        serve({c.document,
               {"example.test", kWellKnown, 301, {{"Location", "/jmap/"}}, "", 0},
               basic_session("example.test", "/jmap/")});
        auto found = discover();
        ASSERT_TRUE(found) << c.name;
        EXPECT_EQ(session_of(*found), "https://example.test/jmap/") << c.name;
        EXPECT_EQ(found->auth, std::vector<std::string>{"password"}) << c.name;
        EXPECT_FALSE(found->confirm_server) << c.name;
    }
}

// Here the redirect ends on another domain than that of the address. The session is still found,
// but marked for the user to confirm; in the test above, a redirect that stays on example.test is
// not.
TEST_F(DiscoveryTest, RedirectAwayFromTheDomainAsksForConfirmation) {
    serve(
        {{"example.test", kWellKnown, 301, {{"Location", "https://jmap.elsewhere.test/s"}}, "", 0},
         basic_session("jmap.elsewhere.test", "/s")});
    auto found = discover();
    ASSERT_TRUE(found);
    EXPECT_EQ(session_of(*found), "https://jmap.elsewhere.test/s");
    EXPECT_TRUE(found->confirm_server);
}

// Only a Bearer challenge without Basic gives "oauth". Basic anywhere, in the same header or in a
// second one, gives "password", and so do no challenge at all and a header value with bytes
// outside ASCII. The scheme is matched without regard to case.
TEST_F(DiscoveryTest, SignInMethodFromEveryChallenge) {
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> headers;
        std::string method;
    };
    const std::vector<Case> cases = {
        {"none", {}, "password"},
        {"basic", {{"WWW-Authenticate", "Basic realm=\"x\""}}, "password"},
        {"bearer in capitals", {{"WWW-Authenticate", "BEARER realm=\"x\""}}, "oauth"},
        {"bearer and basic in one",
         {{"WWW-Authenticate", "Bearer, Basic realm=\"x\""}},
         "password"},
        {"basic after bearer",
         {{"WWW-Authenticate", "Bearer realm=\"x\""}, {"WWW-Authenticate", "Basic realm=\"x\""}},
         "password"},
        {"non-ascii byte", {{"WWW-Authenticate", "Bearer r\xc3\xa9"}}, "password"},
    };
    for (const Case& c : cases) {
        // The well-known URL itself answers 401 here, without a redirect, so it is the session URL
        // that comes back.
        serve({{"example.test", kWellKnown, 401, c.headers, "", 0}});
        auto found = discover();
        ASSERT_TRUE(found) << c.name;
        EXPECT_EQ(found->auth, std::vector<std::string>{c.method}) << c.name;
        EXPECT_EQ(session_of(*found), "https://example.test/.well-known/jmap") << c.name;
    }
}

// An answer of 200 counts only when "capabilities" is an object with the mail capability as a key;
// the same name in an array does not count. A 403 is no session either, unlike a 401. No other
// route is scripted, so a refused answer leaves the search with nothing.
TEST_F(DiscoveryTest, SessionAnswersThatAreNoMailSession) {
    // The padded answer is a valid mail session in all but its length of more than 5,242,880
    // bytes, so its size is the only reason left to refuse it.
    const std::string padding(5 * 1024 * 1024, 'x');
    struct Case {
        std::string name;
        Route answer;
        bool found;
    };
    const std::vector<Case> cases = {
        {"mail session",
         {"example.test", kWellKnown, 200, kJson,
          R"({"capabilities":{"urn:ietf:params:jmap:mail":{}}})", 0},
         true},
        {"core only",
         {"example.test", kWellKnown, 200, kJson,
          R"({"capabilities":{"urn:ietf:params:jmap:core":{}}})", 0},
         false},
        {"capabilities array",
         {"example.test", kWellKnown, 200, kJson,
          R"({"capabilities":["urn:ietf:params:jmap:mail"]})", 0},
         false},
        {"five MiB",
         {"example.test", kWellKnown, 200, kJson,
          R"({"capabilities":{"urn:ietf:params:jmap:mail":{}},"pad":")" + padding + "\"}", 0},
         false},
        {"forbidden", {"example.test", kWellKnown, 403, {}, "", 0}, false},
    };
    for (const Case& c : cases) {
        serve({c.answer});
        auto found = discover();
        EXPECT_EQ(found.has_value(), c.found) << c.name;
    }
}

// Neither the domain document nor the well-known URL is scripted, so the search runs through to
// the service. The log pins the order of the HTTP steps; the SRV step asks a name server and
// leaves no line in it. The methods keep the order of the document, and no confirmation is asked
// although the session lies outside the address's domain.
TEST_F(DiscoveryTest, MakersServiceIsAskedLast) {
    serve({{"127.0.0.1", kServicePath, 200, kJson,
            autoconfig("https://jmap.tarvexo.test/jmap/", R"(["oauth","password"])"), 0}});
    auto found = discover();
    ASSERT_TRUE(found);
    EXPECT_EQ(session_of(*found), "https://jmap.tarvexo.test/jmap/");
    EXPECT_EQ(found->auth, (std::vector<std::string>{"oauth", "password"}));
    EXPECT_FALSE(found->confirm_server);
    const std::vector<std::string> asked = {"autoconfig.example.test " + kDocument,
                                            "example.test " + kWellKnown,
                                            "127.0.0.1 " + kServicePath};
    EXPECT_EQ(server_->requests(), asked);

    // The body is a usable document both times, so the status alone must rule it out, and a
    // failing service means no account instead of an error.
    for (int status : {404, 500}) {
        serve({{"127.0.0.1", kServicePath, status, kJson,
                autoconfig("https://jmap.tarvexo.test/jmap/"), 0}});
        EXPECT_FALSE(discover()) << status;
    }
}

// The addresses have no "@", two of them, an empty part on either side, a space, or a length of
// 323 characters (310 and the 13 of "@example.test").
TEST_F(DiscoveryTest, InvalidAddressesSendNothing) {
    serve({});
    for (const std::string& address : std::vector<std::string>{
             "heidi.example.test", "a@b@example.test", "@example.test", "heidi@",
             "he idi@example.test", std::string(310, 'a') + "@example.test"}) {
        EXPECT_FALSE(discover(address)) << address;
    }
    // One server is kept for the whole loop, so its log would show a request made for any of the
    // addresses.
    EXPECT_TRUE(server_->requests().empty());
}

// Drives the redirect handling directly, below the search, so that the exact error can be
// compared; discover() would only show that nothing was found.
class RedirectTest : public DiscoveryTest {
  protected:
    std::expected<net::HttpResponse, contracts::provider::ProviderError> fetch(
        const std::string& path) {
        // The lambda captures nothing and takes its arguments by value. Coroutine parameters are
        // copied into the frame and live as long as the task, whereas captures would stay in the
        // lambda object.
        return runtime_.block_on([](DiscoveryOptions options,
                                    std::string url) -> discovery::ProviderTask<net::HttpResponse> {
            // connect_to leads example.test to the fixture, so serve() must have run before.
            auto client = co_await discovery::build_https_client(options.connect_to);
            if (!client)
                co_return std::unexpected(client.error());
            co_return co_await discovery::fetch_with_redirects(*client, url);
        }(options_, "https://example.test" + path));
    }
};

TEST_F(RedirectTest, AtMostFiveRedirectsAndOnlyToHttps) {
    std::vector<Route> routes;
    // Builds a chain in which /r0 leads to /r1 and so on up to /r5, which leads to /r6, the only
    // one that answers 200.
    for (int i = 0; i < 6; ++i)
        routes.push_back({"example.test",
                          "/r" + std::to_string(i),
                          302,
                          {{"Location", "/r" + std::to_string(i + 1)}},
                          "",
                          0});
    routes.push_back({"example.test", "/r6", 200, kJson, "{}", 0});
    routes.push_back(
        {"example.test", "/plain", 301, {{"Location", "http://example.test/r6"}}, "", 0});
    routes.push_back({"example.test", "/unchanged", 304, {}, "", 0});
    routes.push_back(
        {"example.test", "/bad", 307, {{"Location", "https://exa mple.test:99999/"}}, "", 0});
    serve(routes);

    // From /r1 to /r6 takes five redirects, the most that is allowed. final_url is the URL of the
    // last answer, not the one asked for.
    auto five = fetch("/r1");
    ASSERT_TRUE(five) << five.error().message();
    EXPECT_EQ(five->status, 200);
    EXPECT_EQ(five->final_url, "https://example.test/r6");

    // Starting one step earlier makes six redirects, so this fails although /r6 would answer.
    auto six = fetch("/r0");
    ASSERT_FALSE(six);
    EXPECT_EQ(six.error(),
              contracts::provider::ProviderError::protocol("Too many account discovery redirects"));

    const auto before = server_->requests().size();
    auto plain = fetch("/plain");
    ASSERT_FALSE(plain);
    EXPECT_EQ(server_->requests().size(), before + 1);  // nothing went to the http URL

    // A 304 lies in the 3xx range but carries no Location; it is reported as an error and not
    // handed back as a response.
    auto unchanged = fetch("/unchanged");
    ASSERT_FALSE(unchanged);
    EXPECT_EQ(unchanged.error(), contracts::provider::ProviderError::protocol(
                                     "Discovery redirect has no destination"));
    // The Location has a space in its host and a port above 65535, so it does not parse as a URL.
    auto bad = fetch("/bad");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(),
              contracts::provider::ProviderError::protocol("Invalid discovery redirect"));
}

TEST(SrvCandidates, OrderLimitsAndRefusals) {
    auto record = [](std::uint16_t priority, std::uint16_t weight, std::uint16_t port,
                     std::string target) {
        return net::SrvRecord{priority, weight, port, target};
    };
    // Priority first; unusable targets never become candidates; duplicates come once.
    auto urls = discovery_dns::srv_candidate_urls({
        record(20, 0, 443, "late.example.test."),
        record(10, 0, 443, "a.example.test."),
        record(10, 0, 0, "zero-port.example.test."),
        record(10, 0, 443, "."),
        record(10, 0, 443, "under_score.example.test."),
        record(10, 0, 443, "-dash.example.test."),
        record(10, 0, 443, "a.example.test."),
    });
    // Of the seven records two remain. Priority 10 comes before 20 although it was listed later;
    // port 0, the bare ".", the underscore and the leading dash are dropped, and the second "a" is
    // a duplicate. The trailing dot of the target goes, and the port is written even when it is
    // 443.
    EXPECT_EQ(urls, (std::vector<std::string>{"https://a.example.test:443/.well-known/jmap",
                                              "https://late.example.test:443/.well-known/jmap"}));

    std::vector<net::SrvRecord> six;
    for (int i = 0; i < 6; ++i)
        six.push_back(record(10, 1, 443, "h" + std::to_string(i) + ".example.test."));
    // Six usable hosts are cut to four candidates.
    EXPECT_EQ(discovery_dns::srv_candidate_urls(six).size(), 4u);

    std::vector<net::SrvRecord> many(64, record(10, 0, 443, "h.example.test."));
    // The limit on records counts them before duplicates go: 64 equal records still give one URL,
    // while a 65th empties the whole list instead of being cut off.
    EXPECT_EQ(discovery_dns::srv_candidate_urls(many).size(), 1u);
    many.push_back(record(10, 0, 443, "h.example.test."));
    EXPECT_TRUE(discovery_dns::srv_candidate_urls(many).empty());

    // Equal weights of 0: each of the group comes first some of the time.
    std::set<std::string> firsts;
    // The order within a group is drawn at random, so the loop runs until both hosts have come
    // first. With even draws, 200 rounds that show only one of them are practically impossible.
    for (int i = 0; i < 200 && firsts.size() < 2; ++i)
        firsts.insert(discovery_dns::srv_candidate_urls({record(10, 0, 443, "x.example.test."),
                                                         record(10, 0, 443, "y.example.test.")})
                          .front());
    EXPECT_EQ(firsts.size(), 2u);
    // A weight of 0 beside a positive one is chosen only when the draw is 0.
    int heavy_first = 0;
    // With a draw from 0 to 1000, the light host comes first about once in 1001 rounds, or 0.2
    // times in 200. The limit below leaves room for nine such rounds, so chance does not fail the
    // test.
    for (int i = 0; i < 200; ++i)
        heavy_first +=
            discovery_dns::srv_candidate_urls({record(10, 0, 443, "light.example.test."),
                                               record(10, 1000, 443, "heavy.example.test.")})
                .front()
                .starts_with("https://heavy.");
    EXPECT_GT(heavy_first, 190);
}

}  // namespace
}  // namespace quillmere::jmap::testing
