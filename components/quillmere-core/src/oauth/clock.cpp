/*
 * Backs the monotonic clock with the steady clock and one timer per wait, and turns durations into
 * deadlines that saturate rather than overflow.
 */
#include "quillmere/core/oauth/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillmere::core::oauth {

namespace {

class SteadyClock final : public MonotonicClock {
  public:
    TimePoint now() const override { return std::chrono::steady_clock::now(); }
    runtime::Task<void> wait_until(TimePoint deadline) override {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, deadline);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
};

}  // namespace

std::shared_ptr<MonotonicClock> steady_clock() {
    static const std::shared_ptr<MonotonicClock> clock = std::make_shared<SteadyClock>();
    return clock;
}

TimePoint deadline_after(TimePoint now, std::chrono::steady_clock::duration duration) {
    // Tested by subtraction because forming the sum first could already overflow. With 10 s left
    // before the maximum, a 30 s duration yields the maximum itself.
    if (now > TimePoint::max() - duration) {
        return TimePoint::max();  // beyond any wait this process will see
    }
    return now + duration;
}

}  // namespace quillmere::core::oauth
