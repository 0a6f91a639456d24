#pragma once

// Waiting for the first of several events. Which one is looked at first is drawn anew on
// every call, so when several are ready at once none of them always wins.

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <random>
#include <utility>
#include <variant>

#include "quillmere/runtime/task.hpp"

namespace quillmere::runtime {

namespace detail {

inline unsigned draw(unsigned n) {
    thread_local std::minstd_rand bits{std::random_device{}()};
    return static_cast<unsigned>(bits() % n);
}

template <class T, class... V>
T take(std::variant<V...>&& v) {
    return std::visit([](auto&& value) -> T { return std::move(value); }, std::move(v));
}

}  // namespace detail

// The result of whichever of `a` and `b` completes first; the other is abandoned where it
// waits. T must not be void: give each event a value that tells it apart.
template <class T>
Task<T> first_of(Task<T> a, Task<T> b) {
    using namespace boost::asio::experimental::awaitable_operators;
    if (detail::draw(2) == 0)
        co_return detail::take<T>(co_await (std::move(a) || std::move(b)));
    co_return detail::take<T>(co_await (std::move(b) || std::move(a)));
}

template <class T>
Task<T> first_of(Task<T> a, Task<T> b, Task<T> c) {
    using namespace boost::asio::experimental::awaitable_operators;
    switch (detail::draw(3)) {
        case 0:
            co_return detail::take<T>(co_await (std::move(a) || std::move(b) || std::move(c)));
        case 1:
            co_return detail::take<T>(co_await (std::move(b) || std::move(c) || std::move(a)));
        default:
            co_return detail::take<T>(co_await (std::move(c) || std::move(a) || std::move(b)));
    }
}

}  // namespace quillmere::runtime
