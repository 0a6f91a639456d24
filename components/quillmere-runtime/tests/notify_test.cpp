/*
 * Checks that Notify stores at most one wake-up, and that a TaskHandle reports the end of its task
 * whether it returned, was aborted or went down with its Runtime. Waits that could hang are
 * bounded by with_timeout or eventually, so a lost wake-up fails the test instead of blocking it.
 */
#include "quillmere/runtime/notify.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "quillmere/runtime/runtime.hpp"
#include "quillmere/runtime/timeout.hpp"
#include "test_support.hpp"

namespace quillmere::runtime {
namespace {

using namespace std::chrono_literals;

TEST(Notify, KeepsOneWakeUpForTheNextWaitOnly) {
    Runtime rt;
    Notify notify;
    notify.notify_one();
    notify.notify_one();
    notify.notify_one();
    EXPECT_TRUE(notify.pending());
    // Three notifications without a waiter end one wait, not three.
    auto first = rt.block_on(with_timeout(notify.notified(), 2s));
    EXPECT_TRUE(first.has_value());
    // The first wait used up the stored wake-up, so this one can end only through its timeout.
    auto second = rt.block_on(with_timeout(notify.notified(), 20ms));
    EXPECT_FALSE(second.has_value());
    EXPECT_FALSE(notify.pending()) << "an abandoned wait leaves nothing behind";
}

TEST(Notify, WakesAWaiterThatIsAlreadyWaiting) {
    Runtime rt;
    Notify notify;
    std::atomic<bool> woken{false};
    TaskHandle waiter = rt.spawn_owned([](Notify& n, std::atomic<bool>& w) -> Task<void> {
        co_await n.notified();
        w = true;
    }(notify, woken));
    // The pause lets the task reach its wait, so that notify_one meets a waiter instead of being
    // stored for a later one.
    std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(woken.load());
    notify.notify_one();
    ASSERT_TRUE(testing::eventually([&] { return waiter.is_finished(); }));
    EXPECT_TRUE(woken.load());
    EXPECT_FALSE(notify.pending()) << "the waiter took the wake-up";
}

TEST(TaskHandle, TellsTheEndAbortsAndJoins) {
    Runtime rt;
    TaskHandle sleeper = rt.spawn_owned(sleep(std::chrono::hours(1)));
    EXPECT_FALSE(sleeper.is_finished());
    sleeper.abort();
    // If the two seconds ran out first, value() would throw and fail the test; the sleep itself
    // has an hour to go, so only the abort can end it in time.
    rt.block_on(with_timeout(sleeper.join(), 2s)).value();
    EXPECT_TRUE(sleeper.is_finished());

    TaskHandle quick = rt.spawn_owned([]() -> Task<void> { co_return; }());
    rt.block_on(with_timeout(quick.join(), 2s)).value();
    quick.abort();  // after its end: nothing happens
    EXPECT_TRUE(quick.is_finished());

    // A task the runtime cancels at shutdown counts as ended too.
    TaskHandle left;
    {
        // The handle is declared outside this scope because it must still answer after the runtime
        // that ran its task is destroyed.
        Runtime other;
        left = other.spawn_owned(sleep(std::chrono::hours(1)));
    }
    EXPECT_TRUE(left.is_finished());
    EXPECT_TRUE(TaskHandle().is_finished());
}

}  // namespace
}  // namespace quillmere::runtime
