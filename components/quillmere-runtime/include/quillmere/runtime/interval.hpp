#pragma once

// A repeating tick on a monotonic clock. The first tick is at once; a tick missed while the
// caller was busy is skipped, not made up, so a late caller gets one tick and then the next on
// the original grid.

#include "quillmere/runtime/clock.hpp"

namespace quillmere::runtime {

class Interval {
  public:
    Interval(MonotonicClock& clock, Duration period)
        : clock_(&clock), period_(period), next_(clock.now()) {}

    // Completes at the next tick and answers its instant.
    Task<TimePoint> tick() {
        co_await clock_->wait_until(next_);
        const TimePoint due = next_;
        const TimePoint now = clock_->now();
        next_ = saturating_add(next_, period_);
        if (next_ <= now) {
            const auto missed = (now - next_) / period_ + 1;
            next_ = saturating_add(next_, period_ * missed);
        }
        co_return due;
    }

  private:
    MonotonicClock* clock_;
    Duration period_;
    TimePoint next_;
};

}  // namespace quillmere::runtime
