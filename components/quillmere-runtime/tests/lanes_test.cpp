#include "quillmere/runtime/lanes.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace quillmere::runtime {
namespace {

using namespace std::chrono_literals;
using Clock = LaneLimit::Clock;

// A client that would keep four calls open, to a peer that takes `takes` at once and refuses
// the others at once, in rounds of 100 ms for an hour: the calls refused are counted, each told
// with the others still open when its answer came.
struct Refusals {
    std::size_t refused = 0;
    // Rounds in which more were open than the peer takes.
    std::size_t crowded_rounds = 0;
};
Refusals run_against(std::size_t takes, std::size_t most) {
    LaneLimit limit(most);
    Refusals run;
    auto now = Clock::time_point{} + 1h;
    for (int round = 0; round < 36'000; ++round, now += 100ms) {
        const std::size_t open = limit.width() == 0 ? 4 : std::min<std::size_t>(limit.width(), 4);
        if (open > takes) {
            ++run.crowded_rounds;
            for (std::size_t left = open; left > takes; --left, ++run.refused)
                limit.refused(left - 1, now);
        }
        for (std::size_t i = 0; i < std::min(open, takes); ++i)
            limit.passed(now);
    }
    return run;
}

TEST(LaneLimitTest, APeerThatTakesFewCostsAFewRefusalsInAWholeRun) {
    struct Case {
        std::size_t takes;
        std::size_t most;
        std::size_t most_refused;
    };
    // The first round finds the limit; after it, one refusal per try, the tries 2, 4, 8, 16
    // and 32 minutes apart.
    for (const Case c : {Case{1, 0, 3 + 5}, Case{2, 0, 2 + 5}, Case{3, 0, 1 + 5}, Case{2, 3, 1 + 5},
                         Case{4, 0, 0}, Case{1, 2, 1 + 5}}) {
        SCOPED_TRACE(::testing::Message() << "takes " << c.takes << ", most " << c.most);
        const Refusals run = run_against(c.takes, c.most);
        EXPECT_LE(run.refused, c.most_refused);
        EXPECT_LE(run.crowded_rounds, 1u + 5u);
    }
}

TEST(LaneLimitTest, OneMoreIsTriedOnlyAfterARunOfPassesAndItsSpacing) {
    const auto t0 = Clock::time_point{} + 1h;
    LaneLimit limit;
    EXPECT_EQ(limit.width(), 0u);
    limit.refused(0, t0);
    EXPECT_EQ(limit.width(), 0u) << "refused alone: not a number the peer refused";
    limit.refused(2, t0);
    EXPECT_EQ(limit.width(), 2u);
    limit.refused(3, t0);
    EXPECT_EQ(limit.width(), 2u) << "never raised by a refusal";

    // Passes without the time, the time without the passes: neither raises it.
    for (std::size_t i = 0; i < 10 * kPassesBeforeTry; ++i)
        limit.passed(t0 + kFirstTrySpacing - 1s);
    EXPECT_EQ(limit.width(), 2u);
    limit.refused(0, t0 + kFirstTrySpacing - 1s);
    for (std::size_t i = 0; i + 1 < kPassesBeforeTry; ++i)
        limit.passed(t0 + 1h);
    EXPECT_EQ(limit.width(), 2u) << "a lone refusal starts the run of passes again";
    limit.passed(t0 + 1h);
    EXPECT_EQ(limit.width(), 3u);

    // The try refused: back to two, the next try twice as far off.
    const auto t1 = t0 + 1h + 1s;
    limit.refused(2, t1);
    EXPECT_EQ(limit.width(), 2u);
    for (std::size_t i = 0; i < kPassesBeforeTry; ++i)
        limit.passed(t1 + 2 * kFirstTrySpacing - 1s);
    EXPECT_EQ(limit.width(), 2u);
    limit.passed(t1 + 2 * kFirstTrySpacing);
    EXPECT_EQ(limit.width(), 3u);
}

TEST(LaneLimitTest, ABoundGivenAtFirstIsNeverPassed) {
    const auto t0 = Clock::time_point{} + 1h;
    LaneLimit limit(3);
    EXPECT_EQ(limit.width(), 3u);
    limit.refused(1, t0);
    EXPECT_EQ(limit.width(), 1u);
    auto now = t0;
    for (int tries = 0; tries < 4; ++tries) {
        now += kLongestTrySpacing;
        for (std::size_t i = 0; i < kPassesBeforeTry; ++i)
            limit.passed(now);
    }
    EXPECT_EQ(limit.width(), 3u);
}

}  // namespace
}  // namespace quillmere::runtime
