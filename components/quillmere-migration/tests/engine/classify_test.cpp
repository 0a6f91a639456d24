#include "quillmere/migration/engine/classify.hpp"

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "engine/engine_step_fixture.hpp"
#include "journal/frame.hpp"

namespace quillmere::migration::testing {
namespace {

using namespace std::chrono_literals;
using contracts::provider::AuthKind;
using contracts::provider::ThrottleDetail;
using journal::Side;
using model::RetryInfo;

ProviderError throttled(std::chrono::milliseconds delay,
                        std::optional<ThrottleDetail> detail = std::nullopt) {
    return ProviderError::throttled(delay, std::move(detail));
}

JournalError step(ProviderError error, Side side = Side::Source, std::string operation = "read") {
    return JournalError::provider_step(std::move(error), side, std::move(operation));
}

class ClassifyTest : public EngineStepTest {
  protected:
    void SetUp() override {
        EngineStepTest::SetUp();
        source->set_server_host("imap.source.test");
        destination->set_server_host("jmap.destination.test");
        run_ = create(plan({mail("INBOX")}));
    }

    std::expected<void, JournalError> classify(const JournalError& failure, bool inventory) {
        return await(engine::classify_failure(context(), run_, failure, inventory));
    }
    std::string column(const std::string& name) {
        return quoted("SELECT " + name + " FROM runs WHERE id=" + run_);
    }
    std::string retry_at(std::int64_t after_now) { return std::to_string(kNow + after_now); }
    std::optional<RetryInfo> stored_retry_info() { return ok(journal().run_view(run_)).retry_info; }

    std::string run_;
};

struct SuspensionCase {
    std::string name;
    JournalError failure;
    bool inventory;
    std::string state;
    std::optional<std::int64_t> retry_after_now;  // absent: no retry time
    std::optional<RetryInfo> info;
};

TEST_F(ClassifyTest, EachFailureGivesItsStateRetryTimeAndReason) {
    const std::string src = "imap.source.test";
    const std::string dst = "jmap.destination.test";
    const auto network = ProviderError::network("timed out");
    const auto auth = ProviderError::auth(AuthKind::AccessTokenExpired);
    auto info = [](std::string side, std::string op, std::optional<std::string> server,
                   std::optional<std::uint16_t> status, std::string reason, std::uint64_t delay,
                   bool server_delay) {
        return RetryInfo{std::move(side),   std::move(op), std::move(server), status,
                         std::move(reason), delay,         server_delay};
    };
    const std::vector<SuspensionCase> cases = {
        {"network while copying", step(network), false, "waiting", 16,
         info("source", "read", src, std::nullopt, "connection", 15, false)},
        {"network while listing", step(network, Side::Source, "inventory"), true, "waiting", 61,
         info("source", "inventory", src, std::nullopt, "connection", 60, false)},
        {"other provider error while listing",
         step(ProviderError::not_found(), Side::Destination, "folder_mapping"), true, "waiting", 61,
         info("destination", "folder_mapping", dst, std::nullopt, "connection", 60, false)},
        {"sign-in", step(auth, Side::Destination, "import"), false, "auth_required", std::nullopt,
         info("destination", "import", dst, std::nullopt, "authentication", 0, false)},
        {"throttled without delay waits a second", step(throttled(0ms)), false, "waiting", 2,
         info("source", "read", src, std::nullopt, "server_busy", 1, false)},
        {"throttled delay rounds up", step(throttled(2001ms)), false, "waiting", 4,
         info("source", "read", src, std::nullopt, "server_busy", 3, false)},
        {"upload quota",
         step(throttled(30s, ThrottleDetail{"upload.test", 429, true, true}), Side::Destination,
              "import"),
         false, "waiting", 31,
         info("destination", "import", "upload.test", 429, "upload_quota", 30, true)},
        {"rate limit", step(throttled(7s, ThrottleDetail{"api.test", 429, true, false})), false,
         "waiting", 8, info("source", "read", "api.test", 429, "rate_limit", 7, true)},
        {"rate limit answered 403",
         step(throttled(60s, ThrottleDetail{"gmail.test", 403, false, false})), false, "waiting",
         61, info("source", "read", "gmail.test", 403, "rate_limit", 60, false)},
        {"daily quota answered 403",
         step(throttled(14h, ThrottleDetail{"gmail.test", 403, false, false, true})), false,
         "waiting", 50401, info("source", "read", "gmail.test", 403, "daily_quota", 50400, false)},
        {"unavailable", step(throttled(5s, ThrottleDetail{std::nullopt, 503, false, false})), true,
         "waiting", 6, info("source", "read", src, 503, "unavailable", 5, false)},
        {"other status", step(throttled(5s, ThrottleDetail{std::nullopt, 500, true, false})), false,
         "waiting", 6, info("source", "read", src, 500, "server_busy", 5, true)},
        {"details without status",
         step(throttled(5s, ThrottleDetail{std::nullopt, std::nullopt, false, false})), false,
         "waiting", 6, info("source", "read", src, std::nullopt, "server_busy", 5, false)},
        {"remote network while copying", JournalError::provider(network), false, "waiting", 16,
         std::nullopt},
        {"remote conflict while listing", JournalError::provider(ProviderError::conflict()), true,
         "waiting", 61, std::nullopt},
        {"remote sign-in", JournalError::provider(auth), true, "auth_required", std::nullopt,
         std::nullopt},
        {"remote throttled", JournalError::provider(throttled(9500ms)), true, "waiting", 11,
         std::nullopt},
        {"journal unavailable while copying",
         JournalError::unavailable(std::string(journal::kProgressUnavailable)), false, "waiting",
         16, std::nullopt},
        {"worker stopped while listing", JournalError::worker_stopped(), true, "waiting", 61,
         std::nullopt},
        {"message while listing", JournalError::message("Source inventory did not advance"), true,
         "waiting", 61, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("UPDATE runs SET state='running',detail=NULL,retry_at=NULL,retry_info=NULL");
        auto result = classify(c.failure, c.inventory);
        ASSERT_TRUE(result.has_value()) << result.error().fmt();
        EXPECT_EQ(column("state"), "'" + c.state + "'");
        EXPECT_EQ(column("retry_at"), c.retry_after_now ? retry_at(*c.retry_after_now) : "NULL");
        EXPECT_EQ(column("detail"), "'" + c.failure.fmt() + "'");
        EXPECT_EQ(stored_retry_info(), c.info);
    }
}

TEST_F(ClassifyTest, ThrottledWaitIsShownInTheServerWords) {
    ThrottleDetail said{.server = "jmap.destination.test", .http_status = 503};
    said.words = "Maintenance until noon";
    const ThrottleDetail silent{.server = "jmap.destination.test", .http_status = 503};
    struct Case {
        std::string name;
        JournalError failure;
        std::string detail;
    };
    const auto said_error = throttled(30s, said);
    const auto silent_error = throttled(30s, silent);
    const std::vector<Case> cases = {
        {"words of the step", step(said_error, Side::Destination, "import"),
         "Maintenance until noon"},
        {"words of a remote failure", JournalError::provider(said_error), "Maintenance until noon"},
        {"nothing said", step(silent_error, Side::Destination, "import"), silent_error.message()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        exec("UPDATE runs SET state='running',detail=NULL,retry_at=NULL,retry_info=NULL");
        ASSERT_TRUE(classify(c.failure, false).has_value());
        EXPECT_EQ(column("state"), "'waiting'");
        EXPECT_EQ(column("detail"), "'" + c.detail + "'");
    }
}

TEST_F(ClassifyTest, ThrottleDelayIsCapped) {
    const std::uint64_t cap = std::chrono::seconds(contracts::provider::kMaxThrottleDelay).count();
    for (auto delay : {std::chrono::milliseconds(std::chrono::hours(24 * 365 * 136)),
                       std::chrono::milliseconds::max()}) {
        SCOPED_TRACE(delay.count());
        exec("UPDATE runs SET state='running'");
        auto failure = step(throttled(delay, ThrottleDetail{"api.test", 429, true, false}));
        ASSERT_TRUE(classify(failure, false).has_value());
        EXPECT_EQ(column("retry_at"), retry_at(static_cast<std::int64_t>(cap) + 1));
        auto info = stored_retry_info();
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->delay_seconds, cap);
    }
}

// The same request refused again waits longer each time: double the wait before, never below
// the server's own and never above the longest, with up to a quarter more at random.
TEST_F(ClassifyTest, ThrottleRefusedAgainWaitsLonger) {
    const std::int64_t longest = engine::kLongestThrottleWait.count();
    struct Case {
        std::chrono::milliseconds delay;
        int attempt;
        std::int64_t least;  // seconds of the wait, before the random part
    };
    const std::vector<Case> cases = {
        {1s, 1, 1}, {1s, 2, 2}, {1s, 4, 8}, {3s, 3, 12}, {1s, 30, longest}, {600s, 3, 600},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.delay.count()) + " ms, attempt " + std::to_string(c.attempt));
        exec("UPDATE runs SET state='running'");
        auto failure = step(throttled(c.delay, ThrottleDetail{"api.test", 503, true, false}));
        ASSERT_TRUE(await(engine::classify_failure(context(), run_, failure, false, c.attempt))
                        .has_value());
        auto info = stored_retry_info();
        ASSERT_TRUE(info.has_value());
        const auto waited = static_cast<std::int64_t>(info->delay_seconds);
        EXPECT_GE(waited, c.least);
        EXPECT_LE(waited, c.attempt == 1 ? c.least : c.least + c.least / 4);
        EXPECT_EQ(column("retry_at"), retry_at(waited + 1));
    }
}

TEST_F(ClassifyTest, ServerHostComesFromTheFailedSide) {
    struct Case {
        std::string name;
        JournalError failure;
        std::optional<std::string> server;
        std::size_t source_asks;
        std::size_t destination_asks;
    };
    destination->set_server_host(std::nullopt);
    const std::vector<Case> cases = {
        {"source", step(ProviderError::network("x")), "imap.source.test", 1, 0},
        {"destination without a host name", step(throttled(1s), Side::Destination, "verify"),
         std::nullopt, 0, 1},
        {"throttled error names its server",
         step(throttled(1s, ThrottleDetail{"named.test", 503, false, false})), "named.test", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        source->clear_calls();
        destination->clear_calls();
        exec("UPDATE runs SET state='running'");
        ASSERT_TRUE(classify(c.failure, false).has_value());
        auto info = stored_retry_info();
        ASSERT_TRUE(info.has_value());
        EXPECT_EQ(info->server, c.server);
        EXPECT_EQ(source->call_count("server_host"), c.source_asks);
        EXPECT_EQ(destination->call_count("server_host"), c.destination_asks);
    }
}

TEST_F(ClassifyTest, PausedRunStaysPausedAndEndedRunsAreLeftAlone) {
    struct Case {
        std::string before;
        std::string after;
        bool written;
    };
    const auto failure = step(ProviderError::network("timed out"));
    for (const auto& c : {Case{"paused", "paused", true}, Case{"auth_required", "waiting", true},
                          Case{"completed", "completed", false},
                          Case{"completed_with_errors", "completed_with_errors", false},
                          Case{"cancelled", "cancelled", false}}) {
        SCOPED_TRACE(c.before);
        exec("UPDATE runs SET state='" + c.before + "',detail='before',retry_at=5,retry_info=NULL");
        auto result = classify(failure, false);
        ASSERT_TRUE(result.has_value()) << result.error().fmt();
        EXPECT_EQ(column("state"), "'" + c.after + "'");
        EXPECT_EQ(column("detail"), c.written ? "'" + failure.fmt() + "'" : "'before'");
        EXPECT_EQ(column("retry_at"), c.written ? retry_at(16) : "5");
        EXPECT_EQ(column("retry_info IS NOT NULL"), c.written ? "1" : "0");
    }
}

TEST_F(ClassifyTest, JournalFailureOfTheSuspensionIsReturned) {
    auto crashed = await(journal::detail::JournalAccess::run<void>(
        journal(), [](sqlite::Connection&) -> std::expected<void, JournalError> {
            throw std::runtime_error("died holding the lock");
        }));
    ASSERT_FALSE(crashed.has_value());
    auto result = classify(step(ProviderError::network("x")), false);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().fmt(), "Migration worker stopped");
    EXPECT_EQ(column("state"), "'running'");
}

TEST_F(ClassifyTest, RunMayGoOnOnlyWhileRunning) {
    for (std::string state : {"running", "waiting", "paused", "auth_required", "completed",
                              "completed_with_errors", "cancelled"}) {
        SCOPED_TRACE(state);
        exec("UPDATE runs SET state='" + state + "'");
        auto answer = await(engine::check_run_state(journal(), run_));
        ASSERT_TRUE(answer.has_value()) << answer.error().fmt();
        EXPECT_EQ(*answer, state == "running");
    }
    // A stored state that is none of the names does not read, so nothing goes on.
    exec("UPDATE runs SET state='Running'");
    EXPECT_EQ(error_of(engine::check_run_state(journal(), run_)), journal::kInvalidRecord);
    EXPECT_EQ(error_of(engine::check_run_state(journal(), "999")), unavailable());
}

}  // namespace
}  // namespace quillmere::migration::testing
