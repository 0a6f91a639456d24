#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "quillmere/runtime/detail/cancel_check.hpp"
#include "quillmere/runtime/detail/waiter.hpp"
#include "quillmere/runtime/task.hpp"

namespace quillmere::runtime {

namespace detail {

struct NotifyState {
    std::mutex mutex;
    bool pending = false;
    std::deque<std::shared_ptr<Waiter<std::monostate>>> waiting;
};

}  // namespace detail

// A wake-up with one stored permit: notify_one() ends one waiting notified(), or, when nobody
// waits, is kept so that the next notified() ends at once. Several notifications without a
// waiter still keep a single permit. A waiter abandoned after being woken hands the wake-up on.
class Notify {
  public:
    Notify() : state_(std::make_shared<detail::NotifyState>()) {}
    Notify(const Notify&) = delete;
    Notify& operator=(const Notify&) = delete;

    void notify_one() const {
        std::lock_guard lock(state_->mutex);
        wake_locked(*state_);
    }

    Task<void> notified() const {
        auto state = state_;
        co_await detail::park<std::monostate>(
            state,
            [](detail::NotifyState& s, const std::shared_ptr<detail::Waiter<std::monostate>>& w)
                -> std::optional<std::monostate> {
                if (s.pending) {
                    s.pending = false;
                    return std::monostate{};
                }
                s.waiting.push_back(w);
                return std::nullopt;
            },
            [](detail::NotifyState& s, const detail::Waiter<std::monostate>* w) {
                detail::erase_waiter(s.waiting, w);
            });
        if (detail::cancelled(co_await boost::asio::this_coro::cancellation_state)) {
            // Woken but no longer wanted: the wake-up stays for the next waiter.
            std::lock_guard lock(state->mutex);
            wake_locked(*state);
            detail::throw_aborted();
        }
    }

    // Whether a wake-up is stored (tests and diagnostics).
    bool pending() const {
        std::lock_guard lock(state_->mutex);
        return state_->pending;
    }

  private:
    static void wake_locked(detail::NotifyState& s) {
        if (auto waiter = detail::claim_front(s.waiting)) {
            waiter->complete({}, std::monostate{});
            return;
        }
        s.pending = true;
    }

    std::shared_ptr<detail::NotifyState> state_;
};

}  // namespace quillmere::runtime
