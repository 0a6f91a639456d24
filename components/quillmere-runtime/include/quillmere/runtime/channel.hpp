#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "quillmere/runtime/detail/cancel_check.hpp"
#include "quillmere/runtime/detail/waiter.hpp"
#include "quillmere/runtime/task.hpp"

namespace quillmere::runtime {

// The receiving side is gone (or closed); the value comes back to the sender.
template <class T>
struct SendError {
    T value;
};

template <class T>
struct TrySendError {
    enum class Kind { Full, Closed };
    Kind kind;
    T value;
};

enum class TryRecvError {
    Empty,   // nothing queued now
    Closed,  // nothing queued and no sender left
};

namespace detail {

template <class T>
struct ChannelState {
    using RecvWaiter = std::shared_ptr<Waiter<std::monostate>>;
    using SendWaiter = std::shared_ptr<Waiter<std::expected<void, SendError<T>>>>;
    struct PendingSend {
        T value;
        SendWaiter waiter;
    };

    explicit ChannelState(std::size_t cap) : capacity(cap) {}

    std::mutex mutex;
    const std::size_t capacity;
    std::deque<T> buffer;
    std::deque<RecvWaiter> receivers_waiting;
    std::deque<PendingSend> senders_waiting;
    bool senders_gone = false;
    bool closed = false;  // receivers closed or gone: sends fail

    bool senders_in_line() {
        while (!senders_waiting.empty() && senders_waiting.front().waiter->claimed())
            senders_waiting.pop_front();
        return !senders_waiting.empty();
    }

    // Queues `value` and wakes one waiting receiver. The value stays queued until a receiver
    // that is still wanted takes it, so a receiver abandoned just as it was woken loses nothing.
    // Called with `mutex` held.
    void deliver(T value) {
        buffer.push_back(std::move(value));
        wake_receiver();
    }

    void wake_receiver() {
        if (auto receiver = claim_front(receivers_waiting))
            receiver->complete({}, std::monostate{});
    }

    // Takes the next value, refilling from a waiting sender. Called with `mutex` held.
    std::optional<T> take() {
        if (buffer.empty())
            return std::nullopt;
        T value = std::move(buffer.front());
        buffer.pop_front();
        while (!senders_waiting.empty()) {
            auto pending = std::move(senders_waiting.front());
            senders_waiting.pop_front();
            if (pending.waiter->claim()) {
                buffer.push_back(std::move(pending.value));
                pending.waiter->complete({}, std::expected<void, SendError<T>>{});
                break;
            }
        }
        return value;
    }

    void close_receiving(bool drop_buffer) {
        std::deque<T> dropped;
        std::lock_guard lock(mutex);
        closed = true;
        for (auto& pending : senders_waiting) {
            if (pending.waiter->claim()) {
                pending.waiter->complete(
                    {}, std::expected<void, SendError<T>>(std::unexpect, std::move(pending.value)));
            }
        }
        senders_waiting.clear();
        if (drop_buffer)
            dropped.swap(buffer);
    }

    void close_sending() {
        std::lock_guard lock(mutex);
        senders_gone = true;
        // Only receivers with nothing left to read are waiting.
        for (auto& receiver : receivers_waiting) {
            if (receiver->claim())
                receiver->complete({}, std::monostate{});
        }
        receivers_waiting.clear();
    }
};

// One per side; copies of a Sender (Receiver) share it, so the side closes with the last copy.
template <class T>
struct SenderSide {
    std::shared_ptr<ChannelState<T>> state;
    ~SenderSide() { state->close_sending(); }
};
template <class T>
struct ReceiverSide {
    std::shared_ptr<ChannelState<T>> state;
    ~ReceiverSide() { state->close_receiving(true); }
};

}  // namespace detail

template <class T>
class Receiver;

// Sending end of a multi-producer, multi-consumer queue. Copies are further producers; when
// the last one is gone, receivers drain what is queued and then see the end.
template <class T>
class Sender {
  public:
    // Waits while a bounded queue is full (senders are served in order). Fails, handing the value
    // back, once no receiver is left. Abandoning a waiting send drops its value.
    Task<std::expected<void, SendError<T>>> send(T value) const {
        return send_on(side_->state, std::move(value));
    }

    std::expected<void, TrySendError<T>> try_send(T value) const {
        auto& s = *side_->state;
        std::lock_guard lock(s.mutex);
        if (s.closed)
            return std::unexpected(
                TrySendError<T>{TrySendError<T>::Kind::Closed, std::move(value)});
        if (s.buffer.size() >= s.capacity || s.senders_in_line()) {
            return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::Full, std::move(value)});
        }
        s.deliver(std::move(value));
        return {};
    }

    bool is_closed() const {
        std::lock_guard lock(side_->state->mutex);
        return side_->state->closed;
    }

    // Sends waiting for room (diagnostics and tests).
    std::size_t waiting() const {
        std::lock_guard lock(side_->state->mutex);
        std::size_t n = 0;
        for (const auto& pending : side_->state->senders_waiting)
            n += pending.waiter->claimed() ? 0 : 1;
        return n;
    }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
    explicit Sender(std::shared_ptr<detail::SenderSide<T>> side) : side_(std::move(side)) {}

    using Sent = std::expected<void, SendError<T>>;

    // Built outside any coroutine: the value moves straight into the wait, never through a
    // coroutine frame's copy of a parameter.
    static Task<Sent> send_on(std::shared_ptr<detail::ChannelState<T>> state, T value) {
        return unwrap(detail::park<Sent>(
            std::move(state),
            [value = std::move(value)](
                detail::ChannelState<T>& s,
                const typename detail::ChannelState<T>::SendWaiter& waiter) mutable
            -> std::optional<Sent> {
                if (s.closed)
                    return Sent(std::unexpect, std::move(value));
                if (s.buffer.size() < s.capacity && !s.senders_in_line()) {
                    s.deliver(std::move(value));
                    // Made in place: a moved temporary would carry its unset error storage along.
                    return std::optional<Sent>(std::in_place);
                }
                s.senders_waiting.push_back({std::move(value), waiter});
                return std::nullopt;
            },
            [](detail::ChannelState<T>& s, const detail::Waiter<Sent>* waiter) {
                detail::erase_waiter(s.senders_waiting, waiter);
            }));
    }

    static Task<Sent> unwrap(Task<std::optional<Sent>> waiting) {
        auto sent = co_await std::move(waiting);
        co_return std::move(*sent);
    }

    std::shared_ptr<detail::SenderSide<T>> side_;
};

// Receiving end. Copies share the queue (each value goes to one of them, in the order they
// asked); when the last copy is gone, senders fail.
template <class T>
class Receiver {
  public:
    // The next value; nothing once every sender is gone and the queue is drained.
    Task<std::optional<T>> recv() const { return recv_on(side_->state); }

    std::expected<T, TryRecvError> try_recv() const {
        auto& s = *side_->state;
        std::lock_guard lock(s.mutex);
        if (auto value = s.take())
            return std::move(*value);
        return std::unexpected(s.senders_gone ? TryRecvError::Closed : TryRecvError::Empty);
    }

    // Refuses further sends; what is queued can still be read.
    void close() const { side_->state->close_receiving(false); }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel(std::size_t);
    explicit Receiver(std::shared_ptr<detail::ReceiverSide<T>> side) : side_(std::move(side)) {}

    static Task<std::optional<T>> recv_on(std::shared_ptr<detail::ChannelState<T>> state) {
        for (;;) {
            co_await detail::park<std::monostate>(
                state,
                [](detail::ChannelState<T>& s,
                   const typename detail::ChannelState<T>::RecvWaiter& waiter)
                    -> std::optional<std::monostate> {
                    if (!s.buffer.empty() || s.senders_gone)
                        return std::monostate{};
                    s.receivers_waiting.push_back(waiter);
                    return std::nullopt;
                },
                [](detail::ChannelState<T>& s, const detail::Waiter<std::monostate>* waiter) {
                    detail::erase_waiter(s.receivers_waiting, waiter);
                });
            if (detail::cancelled(co_await boost::asio::this_coro::cancellation_state)) {
                // Woken but no longer wanted: the wake goes to the next receiver in line.
                std::lock_guard lock(state->mutex);
                if (!state->buffer.empty())
                    state->wake_receiver();
                detail::throw_aborted();
            }
            std::lock_guard lock(state->mutex);
            if (auto v = state->take())
                co_return std::move(v);
            if (state->senders_gone)
                co_return std::nullopt;
            // Another receiver got there first; wait again.
        }
    }

    std::shared_ptr<detail::ReceiverSide<T>> side_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity) {
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(std::make_shared<detail::SenderSide<T>>(state)),
            Receiver<T>(std::make_shared<detail::ReceiverSide<T>>(state))};
}

// A queue holding at most `capacity` values (at least one); senders wait while it is full.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    return make_channel<T>(capacity == 0 ? 1 : capacity);
}

// A queue without bound; send never waits.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
    return make_channel<T>(std::numeric_limits<std::size_t>::max());
}

}  // namespace quillmere::runtime
