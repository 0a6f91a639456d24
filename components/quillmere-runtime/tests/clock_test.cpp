/*
 * Timers here follow a ManualClock, so ticks and deadlines fall due when a test moves the clock,
 * while eventually and with_timeout bound the waiting in real time. The interval test alternates
 * between seeing the task parked on the clock and advancing it. The first_of tests repeat their
 * race because the winner among ready tasks may differ from round to round.
 */
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "quillmere/runtime/interval.hpp"
#include "quillmere/runtime/manual_clock.hpp"
#include "quillmere/runtime/notify.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "quillmere/runtime/select.hpp"
#include "quillmere/runtime/timeout.hpp"
#include "test_support.hpp"

namespace quillmere::runtime {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

TEST(Interval, TicksAtOnceThenOnItsGridSkippingMissedTicks) {
    Runtime rt;
    ManualClock clock;
    const TimePoint start = clock.now();
    Interval interval(clock, 1s);
    EXPECT_EQ(rt.block_on(interval.tick()), start);

    std::vector<TimePoint> ticks;
    // The closure is a temporary that is gone after this statement, so it captures nothing; the
    // references are parameters, which the coroutine frame keeps.
    auto task = rt.spawn_owned([](Interval& i, std::vector<TimePoint>& out) -> Task<void> {
        for (int n = 0; n < 2; ++n)
            out.push_back(co_await i.tick());
    }(interval, ticks));
    // The clock moves only once the task is parked on it, so the jump meets a registered wait and
    // not a tick still to be asked for.
    ASSERT_TRUE(eventually([&] { return clock.waits_until(start + 1s); }));
    // Busy for 3.5 s: the ticks at 1, 2 and 3 s are one tick, the next is at 4 s.
    clock.advance(3500ms);
    ASSERT_TRUE(eventually([&] { return clock.waits_until(start + 4s); }));
    clock.advance(500ms);
    ASSERT_TRUE(eventually([&] { return task.is_finished(); }));
    EXPECT_EQ(ticks, (std::vector<TimePoint>{start + 1s, start + 4s}));
}

TEST(FirstOf, FavoursNeitherOfTwoReadyEvents) {
    Runtime rt;
    auto ready = [](int v) -> Task<int> { co_return v; };
    std::set<int> winners;
    // Ends early once each value has won. With even, independent picks, a given task would lose
    // all 64 rounds with chance (2/3)^64, about 5e-12.
    for (int n = 0; n < 64 && winners.size() < 3; ++n)
        winners.insert(rt.block_on(first_of(ready(1), ready(2), ready(3))));
    EXPECT_EQ(winners, (std::set<int>{1, 2, 3}));
}

TEST(FirstOf, AWakeUpThatLosesTheRaceStaysPending) {
    Runtime rt;
    ManualClock clock;
    Notify wake;
    for (int n = 0; n < 16; ++n) {
        wake.notify_one();
        auto woken = [](Notify& w) -> Task<int> {
            co_await w.notified();
            co_return 1;
        };
        auto due = [](ManualClock& c) -> Task<int> {
            co_await c.wait_until(c.now());
            co_return 2;
        };
        const int won = rt.block_on(first_of(woken(wake), due(clock)));
        // When the deadline wins, the wake-up is still there for the next wait.
        EXPECT_EQ(wake.pending(), won == 2);
        // Takes the kept wake-up so that the next round starts with none pending.
        if (won == 2) {
            ASSERT_TRUE(rt.block_on(with_timeout(wake.notified(), 2s)).has_value());
        }
    }
}

}  // namespace
}  // namespace quillmere::runtime
