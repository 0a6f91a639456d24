#pragma once

// The monotonic clock of the browser sign-ins: the listener's per-connection limits, the
// sign-in deadline and the expiry of cached access tokens all read it, so tests can move time
// by hand instead of waiting for it.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "quillmere/runtime/detail/run_into.hpp"
#include "quillmere/runtime/spawn_on.hpp"
#include "quillmere/runtime/task.hpp"

namespace quillmere::core::oauth {

using TimePoint = std::chrono::steady_clock::time_point;

class MonotonicClock {
  public:
    virtual ~MonotonicClock() = default;
    virtual TimePoint now() const = 0;
    // Completes once now() has reached `deadline`; abandonable at its waiting point.
    virtual runtime::Task<void> wait_until(TimePoint deadline) = 0;
};

// std::chrono::steady_clock with the runtime's timers.
std::shared_ptr<MonotonicClock> steady_clock();

// `now + duration`, or the farthest instant when that addition would overflow.
TimePoint deadline_after(TimePoint now, std::chrono::steady_clock::duration duration);

namespace detail {
// True when the deadline came first. A cancelled `op` may still leave a result in `out`.
template <class T>
runtime::Task<bool> race_deadline(runtime::Task<T> op, MonotonicClock& clock, TimePoint deadline,
                                  std::optional<T>* out) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto outcome =
        co_await (runtime::detail::run_into(std::move(op), out) || clock.wait_until(deadline));
    co_return outcome.index() == 1;
}
}  // namespace detail

// Runs `op` until `deadline` on `clock`; none when the deadline came first (`op` is then
// abandoned where it waits). Raced on a strand of its own, as runtime::with_timeout is.
template <class T>
runtime::Task<std::optional<T>> until_deadline(runtime::Task<T> op, MonotonicClock& clock,
                                               TimePoint deadline) {
    auto caller = co_await boost::asio::this_coro::executor;
    auto strand = boost::asio::make_strand(caller);
    std::optional<T> out;
    const bool late = co_await runtime::spawn_on(
        strand, detail::race_deadline(std::move(op), clock, deadline, &out));
    if (late) {
        co_return std::nullopt;
    }
    co_return out;
}

}  // namespace quillmere::core::oauth
