/*
 * Tests mail server discovery in three stages: SRV records become an ordered URL list, a scheduler
 * probes such a list, and a single probe talks to one endpoint. The SRV tests are pure computation
 * driven by seeded random generators. The scheduling tests pass in a coroutine in place of the
 * real probe, so that timing, order and concurrency can be observed without a network. The
 * endpoint tests run the real probe against a scripted server on loopback and compare the exact
 * error it returns.
 */
#include "quillmere/imap/mail_discovery.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "quillmere/runtime/runtime.hpp"
#include "quillmere/runtime/timeout.hpp"
#include "script_server.hpp"

namespace quillmere::imap {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using net::SrvRecord;

// The fixed default seed makes a run repeatable, since mt19937 yields the same sequence for the
// same seed. The service name passed here comes back as the scheme of the resulting URLs.
std::vector<std::string> choose(std::vector<SrvRecord> records, unsigned seed = 7) {
    std::mt19937 random(seed);
    return discovery_dns::choose_srv_urls(std::move(records), "imaps", random);
}

TEST(SrvChoice, RecordsBecomeUrlsByTheRules) {
    struct Case {
        std::string name;
        std::vector<SrvRecord> records;
        std::vector<std::string> urls;
    };
    // Hosts are distinct because repeats of target and port collapse into one URL, which would
    // hide the limits. The last entry, m64, is dropped to get 64 records from 65. That pins the
    // boundary: 64 records still yield four URLs, while 65 yield an empty list rather than a
    // truncated one.
    std::vector<SrvRecord> five, sixty_four, sixty_five;
    for (int i = 0; i < 5; ++i)
        five.push_back({10, 0, 993, "m" + std::to_string(i) + ".example.test."});
    for (int i = 0; i < 65; ++i)
        sixty_five.push_back({10, 1, 993, "m" + std::to_string(i) + ".example.test."});
    sixty_four.assign(sixty_five.begin(), sixty_five.end() - 1);
    // Where two records compete, their priorities differ, so the expected order doesn't depend on
    // the seed. A rejected record doesn't spoil the others: with port 0 at priority 0, the result
    // is simply the host at priority 1.
    const std::vector<Case> cases = {
        {"root target means no service", {{0, 0, 993, "."}}, {}},
        {"port 0 is skipped",
         {{0, 0, 0, "a.example.test."}, {1, 0, 993, "b.example.test."}},
         {"imaps://b.example.test:993"}},
        {"case kept, trailing dot gone",
         {{0, 0, 10993, "Mail.Example.TEST."}},
         {"imaps://Mail.Example.TEST:10993"}},
        {"underscore label dropped",
         {{0, 0, 993, "bad_host.example.test."}, {5, 0, 993, "ok.example.test."}},
         {"imaps://ok.example.test:993"}},
        {"same target and port once",
         {{0, 0, 993, "a.example.test."}, {1, 0, 993, "a.example.test."}},
         {"imaps://a.example.test:993"}},
        {"lower priority first",
         {{20, 0, 993, "late.example.test."}, {10, 0, 993, "early.example.test."}},
         {"imaps://early.example.test:993", "imaps://late.example.test:993"}},
        {"65 records give nothing", sixty_five, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(choose(c.records), c.urls);
    }
    EXPECT_EQ(choose(five).size(), 4u) << "four URLs at most";
    EXPECT_EQ(choose(sixty_four).size(), 4u) << "64 records are used";
}

TEST(SrvChoice, WeightsDecideWithinAPriority) {
    // Weight 0 against 10: the zero-weight record goes first only when the draw is 0 (1 in 11).
    int zero_first = 0, heavy_first = 0, a_first = 0;
    // Each seed starts a fresh generator, so the 2000 rounds are separate samples, yet the totals
    // are identical on every run with the same library code.
    for (unsigned seed = 0; seed < 2000; ++seed) {
        auto urls =
            choose({{1, 0, 993, "zero.example.test."}, {1, 10, 993, "ten.example.test."}}, seed);
        ASSERT_EQ(urls.size(), 2u);
        zero_first += urls[0] == "imaps://zero.example.test:993";
        auto weighted = choose(
            {{1, 10, 993, "light.example.test."}, {1, 50, 993, "heavy.example.test."}}, seed);
        heavy_first += weighted[0] == "imaps://heavy.example.test:993";
        auto equal = choose({{1, 0, 993, "a.example.test."}, {1, 0, 993, "b.example.test."}}, seed);
        a_first += equal[0] == "imaps://a.example.test:993";
    }
    // Integer division makes the target 181, so counts from 121 to 241 pass.
    EXPECT_NEAR(zero_first, 2000 / 11, 60);
    // Weights 10 and 50 sum to 60, and a draw from 0 to 60 has 61 values. 2000 * 51 / 61 is 1672,
    // so 1592 to 1752 passes; ignoring the weights would give about 1000 and fail.
    EXPECT_NEAR(heavy_first, 2000 * 51 / 61, 80);
    EXPECT_NEAR(a_first, 1000, 100) << "zero weights: uniform";
}

// GoogleTest builds a new fixture object for each test, so a runtime is not shared between tests.
class ProbeScheduling : public ::testing::Test {
  protected:
    runtime::Runtime runtime_;
};

TEST_F(ProbeScheduling, SixteenAtATimeInOrderEachUrlOnce) {
    std::atomic<int> running{0}, most{0};
    std::mutex m;
    std::vector<std::string> started;
    // A coroutine lambda reaches its captures through the lambda object, so this callable must
    // outlive the tasks it starts. The URL is taken by value because it is read again after the
    // sleep.
    discovery_probe::Probe probe = [&](std::string url) -> runtime::Task<Result<void>> {
        {
            // The inner block releases the mutex before the coroutine suspends; holding it across
            // the wait would block other probes and might unlock it on a different thread.
            std::lock_guard lock(m);
            started.push_back(url);
        }
        most = std::max(most.load(), ++running);
        co_await runtime::sleep(100ms);
        --running;
        if (url.starts_with("imaps://h0.") || url.starts_with("imaps://h10."))
            co_return std::unexpected(ProviderError::network("refused"));
        co_return Result<void>{};
    };
    std::vector<std::string> urls;
    for (int i = 0; i < 17; ++i)
        urls.push_back("imaps://h" + std::to_string(i) + ".example.test:993");
    urls.push_back(urls[3]);  // a repeat is probed once
    const auto start = std::chrono::steady_clock::now();
    auto confirmed = runtime_.block_on(discovery_probe::probe_endpoints(urls, probe));
    // Sixteen probes fill the first 100 ms, and the remaining one needs a second round, hence at
    // least 200 ms.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms) << "the 17th waits for a lane";
    EXPECT_EQ(most.load(), 16);
    EXPECT_EQ(started.size(), 17u);
    // The order is that of the strings, not of the input: h0, h1, h10 to h16, then h2 and so on.
    // Starting in input order would put h9 before h10 and fail here.
    EXPECT_TRUE(std::is_sorted(started.begin(), started.begin() + 16));
    EXPECT_EQ(confirmed.size(), 15u);  // h0 and h10 refused
    EXPECT_FALSE(confirmed.contains("imaps://h10.example.test:993"));

    // The entries are identical, so the limit must be applied to the list as given; removing
    // repeats first would leave one URL to probe.
    std::vector<std::string> too_many(65, "imaps://x.example.test:993");
    started.clear();
    EXPECT_TRUE(runtime_.block_on(discovery_probe::probe_endpoints(too_many, probe)).empty());
    EXPECT_TRUE(started.empty()) << "a list over 64 is not probed at all";
}

TEST_F(ProbeScheduling, ASilentProbeIsAbandonedAfterThreeSeconds) {
    std::atomic<bool> abandoned{false};
    discovery_probe::Probe probe = [&](std::string url) -> runtime::Task<Result<void>> {
        struct Mark {
            std::atomic<bool>* flag;
            ~Mark() { *flag = true; }
        } mark{&abandoned};
        // This probe doesn't finish by itself, so block_on can return only once the scheduler
        // gives up on it.
        if (url.starts_with("imaps://silent"))
            co_await runtime::until_cancelled();
        co_return Result<void>{};
    };
    const auto start = std::chrono::steady_clock::now();
    auto confirmed = runtime_.block_on(discovery_probe::probe_endpoints(
        {"imaps://silent.example.test:993", "smtps://ok.example.test:465"}, probe));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 2900ms);
    EXPECT_LT(took, 4s);
    EXPECT_TRUE(abandoned.load());
    // One endpoint timing out doesn't discard the result of another that succeeded.
    EXPECT_EQ(confirmed, std::set<std::string>{"smtps://ok.example.test:465"});
}

// What one probe says to a scripted plain-text server.
class EndpointProbe : public ::testing::Test {
  protected:
    Result<void> probe(const std::string& scheme, ScriptServer& server) {
        const std::string url = scheme + "://127.0.0.1:" + std::to_string(server.port());
        return runtime_.block_on(discovery_probe::probe_endpoint(url, {}));
    }
    runtime::Runtime runtime_;
};

TEST_F(EndpointProbe, RefusalsAndTheirTexts) {
    // One such line is 70,002 characters, so the case that sends it twice delivers at least
    // 140,004 without a tagged p1 reply.
    const std::string big_line = "* " + std::string(70'000, 'x');
    struct Case {
        std::string name;
        std::string scheme;
        std::vector<Step> script;
        ProviderError error;
    };
    // The three IMAP failures share one error text, as do the SMTP 421 and 454 replies. In the
    // POP3 case with extra bytes, the +OK alone would allow the upgrade, but data sent in the
    // clear must not be read as part of the TLS session. In an SMTP reply, "250-" announces more
    // lines and "250 " ends the list, so the client knows there that STARTTLS was not offered.
    const std::vector<Case> cases = {
        {"IMAP STARTTLS answered NO",
         "imap+starttls",
         {S("* OK ready"), C("p1 STARTTLS"), S("p1 NO not here")},
         ProviderError::protocol("IMAP STARTTLS is unavailable")},
        {"IMAP closes before completion",
         "imap+starttls",
         {S("* OK ready"), C("p1 STARTTLS"), close_connection()},
         ProviderError::protocol("IMAP STARTTLS is unavailable")},
        {"IMAP past the read budget",
         "imap+starttls",
         {S("* OK ready"), C("p1 STARTTLS"), S(big_line), S(big_line), silence()},
         ProviderError::protocol("IMAP STARTTLS is unavailable")},
        {"POP3 -ERR greeting",
         "pop3+starttls",
         {S("-ERR go away")},
         ProviderError::protocol("Invalid POP3 greeting")},
        {"POP3 bytes after the STLS +OK",
         "pop3+starttls",
         {S("+OK ready"), C("STLS"), raw("+OK begin\r\n+OK injected\r\n"), silence()},
         ProviderError::protocol("Unexpected POP3 data before TLS upgrade")},
        {"POP3 STLS refused",
         "pop3+starttls",
         {S("+OK ready"), C("STLS"), S("-ERR no")},
         ProviderError::protocol("POP3 server does not support the requested operation")},
        {"SMTP 421 greeting",
         "smtp+starttls",
         {S("421 busy")},
         ProviderError::protocol("SMTP service is not ready")},
        {"SMTP without STARTTLS",
         "smtp+starttls",
         {S("220 ready"), C("EHLO localhost"), S("250-sink"), S("250 AUTH PLAIN LOGIN")},
         ProviderError::protocol("SMTP STARTTLS is unavailable")},
        {"SMTP STARTTLS refused",
         "smtp+starttls",
         {S("220 ready"), C("EHLO localhost"), S("250-sink"), S("250 STARTTLS"), C("STARTTLS"),
          S("454 not now")},
         ProviderError::protocol("SMTP service is not ready")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptServer server(c.script);
        auto outcome = probe(c.scheme, server);
        // Stops the test before error() is called on a result that holds a value; the remaining
        // cases are then not run.
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error(), c.error) << outcome.error().message();
        // The right error could also follow a wrong dialogue, so the server's own findings are
        // checked too.
        EXPECT_EQ(server.problems(), "");
    }
}

TEST_F(EndpointProbe, PlainSchemesAreRefusedBeforeAnyConnection) {
    // Scheme matching is case-sensitive, so IMAPS is refused, and a bare host with port 993 is not
    // taken as encrypted. The exact error matters: a failed connection to port 1 would be a
    // different failure from this refusal.
    for (const std::string url : {"imap://127.0.0.1:1", "pop3://127.0.0.1:1", "smtp://127.0.0.1:1",
                                  "IMAPS://127.0.0.1:1", "127.0.0.1:993"}) {
        SCOPED_TRACE(url);
        auto outcome = runtime_.block_on(discovery_probe::probe_endpoint(url, {}));
        ASSERT_FALSE(outcome.has_value());
        EXPECT_EQ(outcome.error(),
                  ProviderError::protocol("Discovery requires an encrypted mail endpoint"));
    }
}

}  // namespace
}  // namespace quillmere::imap
