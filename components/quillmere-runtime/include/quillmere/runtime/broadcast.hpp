#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "quillmere/runtime/detail/cancel_check.hpp"
#include "quillmere/runtime/detail/waiter.hpp"
#include "quillmere/runtime/task.hpp"

namespace quillmere::runtime {

// Why a broadcast receive gave no message.
struct BroadcastError {
    enum class Kind {
        Lagged,  // the receiver fell behind; `missed` messages were overwritten
        Closed,  // every sender is gone and the receiver has read all that is left
    };
    Kind kind;
    std::uint64_t missed = 0;
    friend bool operator==(const BroadcastError&, const BroadcastError&) = default;
};

namespace detail {

template <class T>
struct BroadcastState {
    explicit BroadcastState(std::size_t slots) : capacity(slots == 0 ? 1 : slots) {}

    std::mutex mutex;
    const std::size_t capacity;
    std::deque<T> ring;           // the newest `capacity` messages
    std::uint64_t first_seq = 0;  // sequence number of ring.front()
    std::size_t receivers = 0;
    bool closed = false;
    std::vector<std::shared_ptr<Waiter<std::monostate>>> waiting;

    std::uint64_t end_seq() const { return first_seq + ring.size(); }

    void wake_all() {
        for (auto& waiter : waiting) {
            if (waiter->claim())
                waiter->complete({}, std::monostate{});
        }
        waiting.clear();
    }

    void close() {
        std::lock_guard lock(mutex);
        closed = true;
        wake_all();
    }
};

template <class T>
struct BroadcastSide {
    std::shared_ptr<BroadcastState<T>> state;
    ~BroadcastSide() { state->close(); }
};

}  // namespace detail

template <class T>
class BroadcastReceiver;

// The sending side of a broadcast with a fixed number of slots: every receiver sees every
// message sent after it subscribed, unless it falls more than `slots` messages behind; it is
// then told how many it lost and continues with the oldest message still held. Copies share
// the channel; it closes when the last copy is gone or on close().
template <class T>
class Broadcast {
  public:
    explicit Broadcast(std::size_t slots)
        : side_(std::make_shared<detail::BroadcastSide<T>>(
              std::make_shared<detail::BroadcastState<T>>(slots))) {}

    // Returns how many receivers the message reached; with none it is dropped.
    std::size_t send(T value) const {
        auto& s = *side_->state;
        std::lock_guard lock(s.mutex);
        if (s.receivers == 0 || s.closed)
            return 0;
        if (s.ring.size() == s.capacity) {
            s.ring.pop_front();
            ++s.first_seq;
        }
        s.ring.push_back(std::move(value));
        s.wake_all();
        return s.receivers;
    }

    // A receiver that starts with the next message sent.
    BroadcastReceiver<T> subscribe() const { return BroadcastReceiver<T>(side_->state); }

    void close() const { side_->state->close(); }

    std::size_t receiver_count() const {
        std::lock_guard lock(side_->state->mutex);
        return side_->state->receivers;
    }

  private:
    std::shared_ptr<detail::BroadcastSide<T>> side_;
};

template <class T>
class BroadcastReceiver {
  public:
    BroadcastReceiver(BroadcastReceiver&& other) noexcept
        : state_(std::move(other.state_)), next_(other.next_) {}
    BroadcastReceiver& operator=(BroadcastReceiver&& other) noexcept {
        if (this != &other) {
            leave();
            state_ = std::move(other.state_);
            next_ = other.next_;
        }
        return *this;
    }
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    BroadcastReceiver& operator=(const BroadcastReceiver&) = delete;
    ~BroadcastReceiver() { leave(); }

    // The next message, Lagged (once per gap) when messages were lost, or Closed at the end.
    // Abandoning a waiting receive loses nothing. One task at a time per receiver.
    Task<std::expected<T, BroadcastError>> recv() {
        for (;;) {
            co_await detail::park<std::monostate>(
                state_,
                [next = next_](detail::BroadcastState<T>& s,
                               const std::shared_ptr<detail::Waiter<std::monostate>>& waiter)
                    -> std::optional<std::monostate> {
                    if (next < s.end_seq() || s.closed)
                        return std::monostate{};
                    s.waiting.push_back(waiter);
                    return std::nullopt;
                },
                [](detail::BroadcastState<T>& s, const detail::Waiter<std::monostate>* waiter) {
                    detail::erase_waiter(s.waiting, waiter);
                });
            if (detail::cancelled(co_await boost::asio::this_coro::cancellation_state))
                detail::throw_aborted();
            std::lock_guard lock(state_->mutex);
            if (auto got = take_locked())
                co_return std::move(*got);
        }
    }

    // Without waiting: a message, Lagged, Closed, or nothing when no message is there yet.
    std::optional<std::expected<T, BroadcastError>> try_recv() {
        std::lock_guard lock(state_->mutex);
        return take_locked();
    }

  private:
    friend class Broadcast<T>;
    explicit BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state)
        : state_(std::move(state)) {
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
        next_ = state_->end_seq();
    }

    std::optional<std::expected<T, BroadcastError>> take_locked() {
        auto& s = *state_;
        if (next_ < s.first_seq) {
            const std::uint64_t missed = s.first_seq - next_;
            next_ = s.first_seq;
            return std::unexpected(BroadcastError{BroadcastError::Kind::Lagged, missed});
        }
        if (next_ < s.end_seq()) {
            const T& message = s.ring[static_cast<std::size_t>(next_ - s.first_seq)];
            ++next_;
            return std::expected<T, BroadcastError>(message);
        }
        if (s.closed)
            return std::unexpected(BroadcastError{BroadcastError::Kind::Closed, 0});
        return std::nullopt;
    }

    void leave() {
        if (auto state = std::move(state_)) {
            std::lock_guard lock(state->mutex);
            --state->receivers;
        }
    }

    std::shared_ptr<detail::BroadcastState<T>> state_;
    std::uint64_t next_ = 0;
};

}  // namespace quillmere::runtime
