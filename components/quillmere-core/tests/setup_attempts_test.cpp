#include "quillmere/core/accounts/setup_attempts.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "quillmere/runtime/runtime.hpp"
#include "quillmere/runtime/timeout.hpp"

namespace quillmere::core::account_setup {
namespace {

using namespace std::chrono_literals;

// The registry's clock, moved by the test.
struct ManualClock {
    std::shared_ptr<std::chrono::steady_clock::time_point> now =
        std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
    MonotonicClock clock() const {
        return [now = now] { return *now; };
    }
    void advance(std::chrono::steady_clock::duration d) const { *now += d; }
};

class SetupAttemptsTest : public ::testing::Test {
  protected:
    ManualClock time;
    std::shared_ptr<SetupAttemptRegistry> registry = new_setup_attempt_registry(time.clock());

    SetupAttemptGuard begin(const std::string& id) {
        auto guard = begin_setup_attempt(registry, id);
        EXPECT_TRUE(guard.has_value()) << (guard ? "" : guard.error().message);
        return std::move(*guard);
    }
    std::string begin_failure(const std::string& id) {
        auto guard = begin_setup_attempt(registry, id);
        EXPECT_FALSE(guard.has_value());
        return guard ? "" : guard.error().message;
    }
    bool cancel(const std::string& id) {
        auto answer = cancel_setup_attempt(*registry, id);
        EXPECT_TRUE(answer.has_value()) << (answer ? "" : answer.error().message);
        return answer.value_or(false);
    }
};

TEST_F(SetupAttemptsTest, IdentifierForm) {
    struct Case {
        std::string id;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"abcdefgh", true},   {std::string(80, 'a'), true},  {"0f8c-41d2_AZ", true},
        {"abcdefg", false},   {std::string(81, 'a'), false}, {"abcd.efgh", false},
        {"abcd efgh", false}, {"abcdefgh\xc3\xa9", false},   {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(valid_attempt_id(c.id), c.valid) << c.id;
        auto begun = begin_setup_attempt(registry, c.id);
        auto cancelled = cancel_setup_attempt(*registry, c.id + "-other");
        if (!c.valid) {
            ASSERT_FALSE(begun.has_value()) << c.id;
            EXPECT_EQ(begun.error().message, kInvalidSetupAttempt);
            EXPECT_EQ(begun.error().code, ErrorCode::Protocol);
            EXPECT_FALSE(begun.error().retryable);
        } else {
            EXPECT_TRUE(begun.has_value()) << c.id;
        }
    }
    auto bad_cancel = cancel_setup_attempt(*registry, "abc");
    ASSERT_FALSE(bad_cancel.has_value());
    EXPECT_EQ(bad_cancel.error().message, kInvalidSetupAttempt);
}

TEST_F(SetupAttemptsTest, EachIdentifierBeginsOnce) {
    auto first = begin("attempt-1");
    EXPECT_EQ(begin_failure("attempt-1"), kSetupAttemptUsed);  // while the first still runs
    ASSERT_TRUE(check_setup_attempt(first).has_value());
    EXPECT_EQ(begin_failure("attempt-1"), kSetupAttemptUsed);
}

TEST_F(SetupAttemptsTest, CancelBeforeThePointOfNoReturn) {
    auto guard = begin("attempt-2");
    EXPECT_FALSE(guard.is_cancelled());
    EXPECT_TRUE(cancel("attempt-2"));
    EXPECT_TRUE(guard.is_cancelled());
    EXPECT_TRUE(cancel("attempt-2"));  // repeated cancel answers true again

    auto check = check_setup_attempt(guard);
    ASSERT_FALSE(check.has_value());
    EXPECT_EQ(check.error(), cancelled_error());
    EXPECT_EQ(check.error().code, ErrorCode::Cancelled);
    EXPECT_EQ(check.error().message, "Account setup cancelled. No account was saved.");
    EXPECT_FALSE(check.error().retryable);
}

TEST_F(SetupAttemptsTest, CancelAfterThePointOfNoReturnAnswersFalse) {
    auto guard = begin("attempt-3");
    ASSERT_TRUE(check_setup_attempt(guard).has_value());
    EXPECT_FALSE(cancel("attempt-3"));
    EXPECT_FALSE(guard.is_cancelled());
    // A second check is no second pass through the point of no return.
    EXPECT_FALSE(check_setup_attempt(guard).has_value());
}

TEST_F(SetupAttemptsTest, CancelThatArrivesFirstStopsTheLaterBegin) {
    EXPECT_TRUE(cancel("attempt-4"));
    auto begun = begin_setup_attempt(registry, "attempt-4");
    ASSERT_FALSE(begun.has_value());
    EXPECT_EQ(begun.error(), cancelled_error());
}

TEST_F(SetupAttemptsTest, EndedAttemptsAreRememberedForFiveMinutes) {
    {
        auto saved = begin("saved-attempt");
        ASSERT_TRUE(check_setup_attempt(saved).has_value());
        auto failed = begin("failed-attempt");  // ends before its check
    }
    for (const char* id : {"saved-attempt", "failed-attempt"}) {
        EXPECT_EQ(begin_failure(id), kSetupAttemptUsed) << id;
        EXPECT_FALSE(cancel(id)) << id;
    }
    time.advance(299s);
    EXPECT_EQ(begin_failure("saved-attempt"), kSetupAttemptUsed);
    time.advance(1s);
    auto again = begin("saved-attempt");
    EXPECT_FALSE(again.is_cancelled());
    auto other = begin("failed-attempt");
}

TEST_F(SetupAttemptsTest, RepeatedCancelRestartsTheMemory) {
    EXPECT_TRUE(cancel("cancelled-1"));
    time.advance(200s);
    EXPECT_TRUE(cancel("cancelled-1"));
    time.advance(200s);
    EXPECT_EQ(begin_failure("cancelled-1"), kSetupCancelled);
    time.advance(100s);
    auto fresh = begin("cancelled-1");
    EXPECT_FALSE(fresh.is_cancelled());
}

TEST_F(SetupAttemptsTest, DroppingACancelledGuardKeepsItCancelled) {
    {
        auto guard = begin("cancelled-2");
        EXPECT_TRUE(cancel("cancelled-2"));
        time.advance(250s);
    }  // the drop restarts the clock but keeps the state
    time.advance(250s);
    EXPECT_EQ(begin_failure("cancelled-2"), kSetupCancelled);
    EXPECT_TRUE(cancel("cancelled-2"));
}

TEST_F(SetupAttemptsTest, RunningAttemptsNeverExpire) {
    auto running = begin("running-1");
    time.advance(3600s);
    EXPECT_EQ(begin_failure("running-1"), kSetupAttemptUsed);
    EXPECT_TRUE(check_setup_attempt(running).has_value());
}

TEST_F(SetupAttemptsTest, ClockGoingBackDoesNotExpire) {
    EXPECT_TRUE(cancel("cancelled-3"));
    time.advance(-400s);
    EXPECT_EQ(begin_failure("cancelled-3"), kSetupCancelled);
}

TEST_F(SetupAttemptsTest, AtMost256Entries) {
    std::vector<SetupAttemptGuard> guards;
    for (int i = 0; i < 255; ++i) {
        guards.push_back(begin("attempt-" + std::to_string(1000 + i)));
    }
    EXPECT_TRUE(cancel("cancel-first-1"));  // the 256th entry
    EXPECT_EQ(begin_failure("attempt-new-1"), kTooManySetupAttempts);
    auto full_cancel = cancel_setup_attempt(*registry, "attempt-new-2");
    ASSERT_FALSE(full_cancel.has_value());
    EXPECT_EQ(full_cancel.error().message, kTooManySetupAttempts);
    // Known identifiers are still answered.
    EXPECT_EQ(begin_failure("attempt-1000"), kSetupAttemptUsed);
    EXPECT_EQ(begin_failure("cancel-first-1"), kSetupCancelled);
    EXPECT_TRUE(cancel("attempt-1001"));
    ASSERT_TRUE(check_setup_attempt(guards[2]).has_value());
    EXPECT_FALSE(cancel("attempt-1002"));

    // Finished entries make room only once they are forgotten.
    guards.erase(guards.begin() + 10, guards.end());
    EXPECT_EQ(begin_failure("attempt-new-1"), kTooManySetupAttempts);
    time.advance(300s);
    auto room = begin("attempt-new-1");
}

TEST_F(SetupAttemptsTest, HolderFailingMarksTheRegistryBroken) {
    auto guard = begin("attempt-5");
    try {
        auto locked = lock_attempt_registry(*registry);
        ASSERT_TRUE(locked.has_value());
        throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    auto begun = begin_setup_attempt(registry, "attempt-6");
    auto cancelled = cancel_setup_attempt(*registry, "attempt-5");
    auto checked = check_setup_attempt(guard);
    ASSERT_FALSE(begun.has_value());
    ASSERT_FALSE(cancelled.has_value());
    ASSERT_FALSE(checked.has_value());
    for (const auto& failure : {begun.error(), cancelled.error(), checked.error()}) {
        EXPECT_EQ(failure.code, ErrorCode::Protocol);
        EXPECT_EQ(failure.message, kSetupUnavailable);
        EXPECT_FALSE(failure.retryable);
    }
}

TEST_F(SetupAttemptsTest, CancelWakesTheWaitingSetUp) {
    runtime::Runtime rt;
    auto guard = begin("attempt-7");
    auto waiting = [](SetupAttemptGuard* g) -> runtime::Task<bool> {
        co_return co_await g->cancelled();
    };
    // Not cancelled: the wait does not end by itself.
    auto quiet = rt.block_on(runtime::with_timeout(waiting(&guard), 20ms));
    EXPECT_FALSE(quiet.has_value());

    std::thread canceller([this] {
        std::this_thread::sleep_for(10ms);
        cancel("attempt-7");
    });
    auto woken = rt.block_on(runtime::with_timeout(waiting(&guard), 5s));
    canceller.join();
    ASSERT_TRUE(woken.has_value());
    EXPECT_TRUE(*woken);

    // Already cancelled before the wait starts: it answers at once.
    auto again = rt.block_on(runtime::with_timeout(waiting(&guard), 5s));
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(*again);
}

}  // namespace
}  // namespace quillmere::core::account_setup
