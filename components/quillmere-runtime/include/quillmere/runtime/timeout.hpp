#pragma once

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <expected>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "quillmere/runtime/detail/run_into.hpp"
#include "quillmere/runtime/spawn_on.hpp"
#include "quillmere/runtime/task.hpp"

namespace quillmere::runtime {

struct TimedOut {
    friend bool operator==(const TimedOut&, const TimedOut&) = default;
};

// Waits `d` on the calling task's executor.
inline Task<void> sleep(std::chrono::steady_clock::duration d) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
    co_await timer.async_wait(boost::asio::use_awaitable);
}

// Waits until the calling task is cancelled: the side of a race that must never win by itself.
inline Task<void> until_cancelled() {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor,
                                    boost::asio::steady_timer::time_point::max());
    co_await timer.async_wait(boost::asio::use_awaitable);
}

namespace detail {
// True when the timer won. Results travel through `out`, so T needs no default constructor.
template <class T>
Task<bool> race_timer(Task<T> op, std::chrono::steady_clock::duration d, std::optional<T>* out) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto outcome = co_await (run_into(std::move(op), out) || sleep(d));
    co_return outcome.index() == 1;
}

inline Task<bool> race_timer(Task<void> op, std::chrono::steady_clock::duration d) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto outcome = co_await (std::move(op) || sleep(d));
    co_return outcome.index() == 1;
}
}  // namespace detail

// Runs `op` for at most `d`. When the time is up, `op` is cancelled at the point where it waits
// and destroyed there; what it waited on stays usable. The race runs on a strand of its own,
// so it is safe whatever executor the caller runs on.
template <class T>
Task<std::expected<T, TimedOut>> with_timeout(Task<T> op, std::chrono::steady_clock::duration d) {
    auto caller = co_await boost::asio::this_coro::executor;
    auto strand = boost::asio::make_strand(caller);
    if constexpr (std::is_void_v<T>) {
        if (co_await spawn_on(strand, detail::race_timer(std::move(op), d)))
            co_return std::unexpected(TimedOut{});
        co_return std::expected<void, TimedOut>{};
    } else {
        std::optional<T> out;
        const bool timed_out =
            co_await spawn_on(strand, detail::race_timer(std::move(op), d, &out));
        if (timed_out || !out)
            co_return std::unexpected(TimedOut{});
        co_return std::expected<T, TimedOut>(std::in_place, std::move(*out));
    }
}

}  // namespace quillmere::runtime
