/*
 * Shares one latest value between a sender and its receivers through a WatchState they own
 * jointly. A send replaces the value, raises the version and wakes the parked waiters under one
 * lock. A receiver compares that version with the one it last saw, so it learns that something
 * changed but not how many times, and values sent between two looks are skipped.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "quillmere/runtime/detail/cancel_check.hpp"
#include "quillmere/runtime/detail/waiter.hpp"
#include "quillmere/runtime/task.hpp"

namespace quillmere::runtime {

namespace detail {

template <class T>
struct WatchState {
    explicit WatchState(T initial) : value(std::move(initial)) {}

    std::mutex mutex;
    T value;
    // Counts sends, not differences: sending an equal value still wakes receivers.
    std::uint64_t version = 0;
    bool sender_gone = false;
    std::vector<std::shared_ptr<Waiter<std::monostate>>> waiting;

    // Call with the mutex held. A waiter that something else has already claimed is skipped, and
    // the list is emptied either way, so a receiver that waits again registers anew.
    void wake_all() {
        for (auto& waiter : waiting) {
            if (waiter->claim())
                waiter->complete({}, std::monostate{});
        }
        waiting.clear();
    }
};

}  // namespace detail

template <class T>
class WatchReceiver;

// Holds the latest value; receivers wake on change. Dropping the sender ends every wait.
template <class T>
class WatchSender {
  public:
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&& other) noexcept {
        if (this != &other) {
            // The old cell is finished before its pointer is replaced, or its receivers would go
            // on waiting for a sender that no longer exists.
            finish();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    ~WatchSender() { finish(); }

    void send(T value) const {
        std::optional<T> old;  // destroyed after the lock is released
        {
            std::lock_guard lock(state_->mutex);
            old.emplace(std::exchange(state_->value, std::move(value)));
            ++state_->version;
            state_->wake_all();
        }
    }

    T borrow() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    WatchReceiver<T> subscribe() const;

  private:
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U);
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {}
    void finish() {
        // Moving the pointer out first makes this do nothing on a moved-from sender.
        if (auto state = std::move(state_)) {
            std::lock_guard lock(state->mutex);
            state->sender_gone = true;
            state->wake_all();
        }
    }
    std::shared_ptr<detail::WatchState<T>> state_;
};

// Copies remember what they have seen independently.
template <class T>
class WatchReceiver {
  public:
    T borrow() const {
        std::lock_guard lock(state_->mutex);
        return state_->value;
    }

    // Marks the current value seen and returns it.
    T borrow_and_update() {
        std::lock_guard lock(state_->mutex);
        seen_ = state_->version;
        return state_->value;
    }

    // Waits until the value changes after what this receiver has seen, and marks it seen.
    // False when the sender is gone and nothing new will come.
    Task<bool> changed() {
        co_await detail::park<std::monostate>(
            state_,
            [seen = seen_](detail::WatchState<T>& s,
                           const std::shared_ptr<detail::Waiter<std::monostate>>& waiter)
                -> std::optional<std::monostate> {
                // A send that came before the wait is noticed here, so the receiver goes on
                // without parking.
                if (s.version != seen || s.sender_gone)
                    return std::monostate{};
                s.waiting.push_back(waiter);
                return std::nullopt;
            },
            [](detail::WatchState<T>& s, const detail::Waiter<std::monostate>* waiter) {
                detail::erase_waiter(s.waiting, waiter);
            });
        // Tested before `seen_` moves, so an aborted wait leaves the change unseen for the next
        // call.
        if (detail::cancelled(co_await boost::asio::this_coro::cancellation_state))
            detail::throw_aborted();
        // With `seen_` at 0 and three sends so far, the version is 3: this call returns true and
        // jumps to 3. A value sent just before the sender went is therefore still reported, and
        // false comes on the call after it.
        std::lock_guard lock(state_->mutex);
        if (state_->version == seen_)
            co_return false;
        seen_ = state_->version;
        co_return true;
    }

  private:
    friend class WatchSender<T>;
    template <class U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(U);
    WatchReceiver(std::shared_ptr<detail::WatchState<T>> state, std::uint64_t seen)
        : state_(std::move(state)), seen_(seen) {}
    std::shared_ptr<detail::WatchState<T>> state_;
    std::uint64_t seen_;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
    // Pairs the new receiver with the version of this moment, so only later sends count as changes
    // for it.
    std::lock_guard lock(state_->mutex);
    return WatchReceiver<T>(state_, state_->version);
}

// A watch cell starting at `initial`, which receivers count as already seen.
template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(T initial) {
    auto state = std::make_shared<detail::WatchState<T>>(std::move(initial));
    return {WatchSender<T>(state), WatchReceiver<T>(state, 0)};
}

}  // namespace quillmere::runtime
