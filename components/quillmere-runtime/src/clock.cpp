/*
 * Supplies a process-wide steady clock whose waits run on the awaiting task's executor, and
 * deadline arithmetic that does not overflow for long durations.
 */
#include "quillmere/runtime/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillmere::runtime {

namespace {

class SteadyClock final : public MonotonicClock {
  public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    Task<void> wait_until(TimePoint deadline) override {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
};

}  // namespace

std::shared_ptr<MonotonicClock> steady_clock() {
    static const std::shared_ptr<MonotonicClock> clock = std::make_shared<SteadyClock>();
    return clock;
}

TimePoint saturating_add(TimePoint now, Duration d) {
    // Compares by subtracting, as the sum itself could overflow. If the maximum were 100, now 95
    // and d 10, then 95 > 90 gives 100.
    if (d > Duration::zero() && now > TimePoint::max() - d)
        return TimePoint::max();
    return now + d;
}

}  // namespace quillmere::runtime
