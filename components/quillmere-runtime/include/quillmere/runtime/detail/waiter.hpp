#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "quillmere/runtime/task.hpp"

namespace quillmere::runtime::detail {

// A suspended operation waiting on a primitive. It completes exactly once: whoever wins
// claim() (a grant, a close, a cancellation) calls complete(); the handler then runs through
// its own executor, never inline, so no primitive lock is held while user code runs.
template <class R>
class Waiter {
  public:
    virtual ~Waiter() = default;
    bool claim() noexcept { return !claimed_.exchange(true, std::memory_order_acq_rel); }
    bool claimed() const noexcept { return claimed_.load(std::memory_order_acquire); }
    // Only after a successful claim(). A value left undelivered (the executor is gone) is
    // destroyed, so a guard inside it still releases what it holds.
    virtual void complete(boost::system::error_code error, std::optional<R> value) = 0;
    // Hooks `on_cancel` to the handler's cancellation slot, if it has one.
    virtual void connect_cancellation(std::move_only_function<void()> on_cancel) = 0;

  private:
    std::atomic<bool> claimed_{false};
};

template <class R, class Handler>
class WaiterImpl final : public Waiter<R>,
                         public std::enable_shared_from_this<WaiterImpl<R, Handler>> {
  public:
    explicit WaiterImpl(Handler handler)
        : handler_(std::move(handler)),
          work_(boost::asio::prefer(
              boost::asio::get_associated_executor(
                  handler_, boost::asio::any_io_executor(boost::asio::system_executor())),
              boost::asio::execution::outstanding_work.tracked)) {}

    void complete(boost::system::error_code error, std::optional<R> value) override {
        auto work = work_;
        boost::asio::post(
            work, [self = this->shared_from_this(), error, value = std::move(value)]() mutable {
                auto slot = boost::asio::get_associated_cancellation_slot(self->handler_);
                if (slot.is_connected())
                    slot.clear();
                auto handler = std::move(self->handler_);
                self->work_ = {};
                std::move(handler)(error, std::move(value));
            });
    }

    void connect_cancellation(std::move_only_function<void()> on_cancel) override {
        auto slot = boost::asio::get_associated_cancellation_slot(handler_);
        if (!slot.is_connected())
            return;
        slot.assign([weak = this->weak_from_this(),
                     on_cancel = std::move(on_cancel)](boost::asio::cancellation_type) mutable {
            auto self = weak.lock();
            if (!self || !self->claim())
                return;
            on_cancel();
            self->complete(boost::asio::error::operation_aborted, std::nullopt);
        });
    }

  private:
    Handler handler_;
    boost::asio::any_io_executor work_;
};

template <class R, class Handler>
std::shared_ptr<Waiter<R>> make_waiter(Handler handler) {
    return std::make_shared<WaiterImpl<R, Handler>>(std::move(handler));
}

// Connects cancellation: a cancelled waiter runs `unlink` (take it out of its queue) and then
// completes with operation_aborted. Call before the waiter becomes visible to other threads.
template <class R, class F>
void on_cancel(const std::shared_ptr<Waiter<R>>& waiter, F unlink) {
    waiter->connect_cancellation(std::move(unlink));
}

// The common wait of the primitives: under `state->mutex`, `attempt(state, waiter)` either
// yields the result at once or parks the waiter in the primitive's queue and yields nothing; a
// cancelled waiter is taken out again with `dequeue(state, waiter)` under the same lock and
// completes with operation_aborted, which unwinds an awaiting coroutine. Granters must skip
// queued waiters whose claim() fails.
template <class R, class State, class Attempt, class Dequeue>
Task<std::optional<R>> park(std::shared_ptr<State> state, Attempt attempt, Dequeue dequeue) {
    auto initiate = [state = std::move(state), attempt = std::move(attempt),
                     dequeue = std::move(dequeue)](auto handler) mutable {
        auto waiter = make_waiter<R>(std::move(handler));
        on_cancel(waiter, [weak_state = std::weak_ptr<State>(state), raw = waiter.get(),
                           dequeue = std::move(dequeue)]() mutable {
            if (auto s = weak_state.lock()) {
                std::lock_guard lock(s->mutex);
                dequeue(*s, raw);
            }
        });
        std::optional<R> now;
        {
            std::lock_guard lock(state->mutex);
            now = attempt(*state, waiter);
        }
        if (now && waiter->claim())
            waiter->complete({}, std::move(now));
    };
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&,
                                       void(boost::system::error_code, std::optional<R>)>(
        std::move(initiate), boost::asio::use_awaitable);
}

// Removes `raw` from a queue of waiters (or of entries whose `.waiter` is one).
template <class Queue, class W>
void erase_waiter(Queue& queue, const W* raw) {
    std::erase_if(queue, [raw](const auto& entry) {
        if constexpr (requires { entry.waiter; }) {
            return entry.waiter.get() == raw;
        } else {
            return entry.get() == raw;
        }
    });
}

// Pops queued waiters until one can be claimed; returns it, or null when none is left.
template <class Queue>
auto claim_front(Queue& queue) -> typename Queue::value_type {
    while (!queue.empty()) {
        auto front = std::move(queue.front());
        queue.pop_front();
        if (front->claim())
            return front;
    }
    return nullptr;
}

}  // namespace quillmere::runtime::detail
