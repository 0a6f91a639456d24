#pragma once

// Monotonic time behind an interface, so code that waits by the clock (retry delays, idle
// timers, rate samples) can be driven by hand in tests instead of by real time.

#include <chrono>
#include <memory>

#include "quillmere/runtime/task.hpp"

namespace quillmere::runtime {

using TimePoint = std::chrono::steady_clock::time_point;
using Duration = std::chrono::steady_clock::duration;

class MonotonicClock {
  public:
    virtual ~MonotonicClock() = default;
    virtual TimePoint now() const = 0;
    // Completes once now() has reached `deadline`; abandonable at its waiting point.
    virtual Task<void> wait_until(TimePoint deadline) = 0;
};

// std::chrono::steady_clock with the runtime's timers; one shared instance.
std::shared_ptr<MonotonicClock> steady_clock();

// `now + d`, or the farthest instant when that would overflow.
TimePoint saturating_add(TimePoint now, Duration d);

// Waits `d` on `clock`.
inline Task<void> sleep_on(MonotonicClock& clock, Duration d) {
    co_await clock.wait_until(saturating_add(clock.now(), d));
}

}  // namespace quillmere::runtime
