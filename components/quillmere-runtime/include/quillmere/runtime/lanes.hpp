// A few calls of one kind at a time, for peers that take several requests at once.
#pragma once

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <cstddef>

#include "quillmere/runtime/task.hpp"

namespace quillmere::runtime {

// The most lanes in_lanes runs.
inline constexpr std::size_t kMostLanes = 3;

// Awaits `body(i, first)` for every i in [0, count), on up to `width` lanes at once (at most
// kMostLanes), lane k taking k, k + lanes, ... in turn; `first` says that i is its lane's first
// index. Ends when every lane has; `body` and what it refers to must outlive the task.
template <class Body>
Task<void> in_lanes(std::size_t count, std::size_t width, Body& body) {
    using namespace boost::asio::experimental::awaitable_operators;
    const std::size_t lanes = std::clamp<std::size_t>(std::min(width, count), 1, kMostLanes);
    const auto lane = [&body, count, lanes](std::size_t start) -> Task<void> {
        for (std::size_t i = start; i < count; i += lanes)
            co_await body(i, i == start);
    };
    if (count == 0)
        co_return;
    if (lanes == 1)
        co_await lane(0);
    else if (lanes == 2)
        co_await (lane(0) && lane(1));
    else
        co_await (lane(0) && lane(1) && lane(2));
}

// Passes in a row, and the time since the last change, before one more lane is tried; the time
// doubles with each try, up to the longest.
inline constexpr std::size_t kPassesBeforeTry = 100;
inline constexpr std::chrono::minutes kFirstTrySpacing{2};
inline constexpr std::chrono::minutes kLongestTrySpacing{64};

// How many calls go to one peer at once, as its refusals taught. `most` (0: no bound) holds until
// the peer refuses one call of several open together: it takes no more than the others open then,
// and that holds for a long while. One more is tried only after a run of kPassesBeforeTry passes
// and a spacing of time that doubles with each try, so that a peer taking two costs a few
// refusals in a whole run, not one every few calls. Not thread-safe; the time is the caller's.
class LaneLimit {
  public:
    using Clock = std::chrono::steady_clock;

    explicit LaneLimit(std::size_t most = 0);

    // Calls that may be open at once now; 0: no bound.
    std::size_t width() const { return width_; }
    // A call was refused for the number open while `others` more were open. Refused alone, the
    // number is not what the peer refused: only the run of passes starts again.
    void refused(std::size_t others, Clock::time_point now);
    // A call passed.
    void passed(Clock::time_point now);

  private:
    std::size_t most_;
    std::size_t width_;
    std::size_t passes_ = 0;
    Clock::duration spacing_ = kFirstTrySpacing;
    Clock::time_point next_try_{};
};

}  // namespace quillmere::runtime
