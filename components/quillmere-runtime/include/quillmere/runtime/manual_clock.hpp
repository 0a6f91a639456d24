#pragma once

// A monotonic clock moved by hand: waits end when the holder advances it to their deadline.
// The deadlines being waited for are visible, so a test advances only once the code under
// test waits for what it expects.

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <vector>

#include "quillmere/runtime/clock.hpp"
#include "quillmere/runtime/detail/cancel_check.hpp"

namespace quillmere::runtime {

class ManualClock final : public MonotonicClock {
  public:
    explicit ManualClock(TimePoint start = TimePoint{} + std::chrono::hours(1000)) : now_(start) {}

    TimePoint now() const override {
        std::lock_guard guard(mutex_);
        return now_;
    }

    Task<void> wait_until(TimePoint deadline) override {
        auto executor = co_await boost::asio::this_coro::executor;
        for (;;) {
            auto timer = std::make_shared<boost::asio::steady_timer>(
                executor, boost::asio::steady_timer::time_point::max());
            {
                std::lock_guard guard(mutex_);
                if (now_ >= deadline)
                    co_return;
                waiters_.push_back({timer, deadline});
            }
            co_await timer->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
            {
                std::lock_guard guard(mutex_);
                std::erase_if(waiters_, [&](const Waiting& w) { return w.timer.lock() == timer; });
            }
            if (detail::cancelled(co_await boost::asio::this_coro::cancellation_state))
                detail::throw_aborted();
        }
    }

    void advance(Duration by) {
        std::vector<std::shared_ptr<boost::asio::steady_timer>> woken;
        {
            std::lock_guard guard(mutex_);
            now_ += by;
            for (auto& w : waiters_)
                if (auto timer = w.timer.lock(); timer && w.deadline <= now_)
                    woken.push_back(timer);
        }
        // Cancelled on their own executors: a timer is not to be touched from this thread.
        for (auto& timer : woken)
            boost::asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    }

    // The waits in progress that end exactly at `deadline`.
    std::size_t waiting_until(TimePoint deadline) const {
        std::lock_guard guard(mutex_);
        return static_cast<std::size_t>(std::ranges::count_if(waiters_, [&](const Waiting& w) {
            return w.deadline == deadline && !w.timer.expired();
        }));
    }
    bool waits_until(TimePoint deadline) const { return waiting_until(deadline) > 0; }

    std::size_t waiting() const {
        std::lock_guard guard(mutex_);
        return static_cast<std::size_t>(
            std::ranges::count_if(waiters_, [](const Waiting& w) { return !w.timer.expired(); }));
    }

  private:
    struct Waiting {
        std::weak_ptr<boost::asio::steady_timer> timer;
        TimePoint deadline;
    };
    mutable std::mutex mutex_;
    TimePoint now_;
    std::vector<Waiting> waiters_;
};

}  // namespace quillmere::runtime
