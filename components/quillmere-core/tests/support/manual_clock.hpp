#pragma once

// A monotonic clock moved by hand: waits end when a test advances it past their deadline, so
// tests of time limits never wait for real time.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "quillmere/core/oauth/clock.hpp"

namespace quillmere::core::testing {

class ManualClock final : public oauth::MonotonicClock {
  public:
    explicit ManualClock(oauth::TimePoint start = oauth::TimePoint{} + std::chrono::hours(1000))
        : now_(start) {}

    oauth::TimePoint now() const override {
        std::lock_guard guard(mutex_);
        return now_;
    }

    runtime::Task<void> wait_until(oauth::TimePoint deadline) override {
        auto executor = co_await boost::asio::this_coro::executor;
        for (;;) {
            auto timer = std::make_shared<boost::asio::steady_timer>(
                executor, boost::asio::steady_timer::time_point::max());
            {
                std::lock_guard guard(mutex_);
                if (now_ >= deadline)
                    co_return;
                waiters_.push_back(timer);
            }
            co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            {
                std::lock_guard guard(mutex_);
                std::erase_if(waiters_, [&](const auto& w) { return w.lock() == timer; });
            }
            auto state = co_await boost::asio::this_coro::cancellation_state;
            if (state.cancelled() != boost::asio::cancellation_type::none)
                co_return;
        }
    }

    void advance(std::chrono::steady_clock::duration by) {
        std::vector<std::shared_ptr<boost::asio::steady_timer>> woken;
        {
            std::lock_guard guard(mutex_);
            now_ += by;
            for (auto& w : waiters_)
                if (auto timer = w.lock())
                    woken.push_back(timer);
        }
        // Cancelled on their own executors: a timer is not to be touched from this thread.
        for (auto& timer : woken)
            boost::asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    }

    // Waits in progress (a test advances only once the code under test is waiting).
    std::size_t waiting() const {
        std::lock_guard guard(mutex_);
        std::size_t n = 0;
        for (auto& w : waiters_)
            n += w.expired() ? 0 : 1;
        return n;
    }

  private:
    mutable std::mutex mutex_;
    oauth::TimePoint now_;
    std::vector<std::weak_ptr<boost::asio::steady_timer>> waiters_;
};

}  // namespace quillmere::core::testing
