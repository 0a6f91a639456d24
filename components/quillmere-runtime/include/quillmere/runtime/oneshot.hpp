/*
 * Passes at most one value from a sending end to a receiving end through a shared, mutex-guarded
 * state that both hold. Sending stores the value and marks the sender gone, while dropping the
 * sender only sets the mark; either one wakes a parked receive. The receive then takes whatever is
 * stored, so an empty slot after the wake-up means that nothing was sent. Dropping the receiver
 * sets its own mark, which makes a later send return the value.
 */
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "quillmere/runtime/detail/cancel_check.hpp"
#include "quillmere/runtime/detail/waiter.hpp"
#include "quillmere/runtime/task.hpp"

namespace quillmere::runtime {

namespace detail {

template <class T>
struct OneshotState {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_gone = false;
    bool receiver_gone = false;
    std::shared_ptr<Waiter<std::monostate>> waiter;

    // Call with the mutex held. The claim fails when a cancellation got there first; the waiter
    // then completes as aborted and the stored value stays put.
    void wake() {
        if (waiter && waiter->claim())
            waiter->complete({}, std::monostate{});
        waiter.reset();
    }
};

}  // namespace detail

template <class T>
class OneshotReceiver;

// Sends one value. Dropping it unsent tells the receiver that no value will come.
template <class T>
class OneshotSender {
  public:
    OneshotSender(OneshotSender&&) noexcept = default;
    OneshotSender& operator=(OneshotSender&& other) noexcept {
        if (this != &other) {
            finish();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotSender() { finish(); }

    // Hands the value back when the receiver is gone.
    std::expected<void, T> send(T value) && {
        // Emptying state_ turns the destructor's finish() into a no-op. The local pointer is
        // declared before the lock, so the mutex is unlocked before the state can be freed.
        auto state = std::move(state_);
        std::lock_guard lock(state->mutex);
        state->sender_gone = true;
        if (state->receiver_gone)
            return std::unexpected(std::move(value));
        state->value.emplace(std::move(value));
        state->wake();
        return {};
    }

    // Needs a sender that still has its state, so not one moved from or already sent. The answer
    // may be outdated at once; send() checks again under the lock.
    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->receiver_gone;
    }

  private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
    explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> state)
        : state_(std::move(state)) {}
    void finish() {
        if (auto state = std::move(state_)) {
            std::lock_guard lock(state->mutex);
            state->sender_gone = true;
            state->wake();
        }
    }
    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
class OneshotReceiver {
  public:
    OneshotReceiver(OneshotReceiver&&) noexcept = default;
    OneshotReceiver& operator=(OneshotReceiver&& other) noexcept {
        if (this != &other) {
            finish();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~OneshotReceiver() { finish(); }

    // The value, or nothing when the sender was dropped unsent. A receive abandoned while
    // waiting leaves the value to a later receive.
    Task<std::optional<T>> recv() { return recv_on(state_); }

  private:
    template <class U>
    friend std::pair<OneshotSender<U>, OneshotReceiver<U>> oneshot();
    explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> state)
        : state_(std::move(state)) {}
    void finish() {
        if (auto state = std::move(state_)) {
            // Declared before the lock and so destroyed after it: T's destructor runs with the
            // mutex released.
            std::optional<T> dropped;
            std::lock_guard lock(state->mutex);
            state->receiver_gone = true;
            dropped.swap(state->value);
        }
    }

    // Holds its own reference to the state, so a suspended receive doesn't depend on the receiver
    // object staying in place.
    static Task<std::optional<T>> recv_on(std::shared_ptr<detail::OneshotState<T>> state) {
        co_await detail::park<std::monostate>(
            state,
            [](detail::OneshotState<T>& s,
               const std::shared_ptr<detail::Waiter<std::monostate>>& waiter)
                -> std::optional<std::monostate> {
                // Tests the mark, not the value, because both sending and dropping set it. It
                // stays set, so a second receive after the value was taken ends at once with
                // nothing.
                if (s.sender_gone)
                    return std::monostate{};
                s.waiter = waiter;
                return std::nullopt;
            },
            [](detail::OneshotState<T>& s, const detail::Waiter<std::monostate>* waiter) {
                if (s.waiter.get() == waiter)
                    s.waiter.reset();
            });
        // Woken but abandoned: the value stays for a later receive.
        if (detail::cancelled(co_await boost::asio::this_coro::cancellation_state))
            detail::throw_aborted();
        std::lock_guard lock(state->mutex);
        std::optional<T> value;
        // Swapping leaves the stored optional empty, whereas moving from it would leave it engaged
        // with a moved-from T.
        value.swap(state->value);
        co_return value;
    }

    std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> oneshot() {
    auto state = std::make_shared<detail::OneshotState<T>>();
    return {OneshotSender<T>(state), OneshotReceiver<T>(state)};
}

}  // namespace quillmere::runtime
