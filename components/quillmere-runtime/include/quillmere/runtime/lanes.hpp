// A few calls of one kind at a time, for peers that take several requests at once.
#pragma once

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstddef>

#include "quillmere/runtime/task.hpp"

namespace quillmere::runtime {

// The most lanes in_lanes runs.
inline constexpr std::size_t kMostLanes = 3;

// Awaits `body(i, first)` for every i in [0, count), on up to `width` lanes at once (at most
// kMostLanes), lane k taking k, k + lanes, ... in turn; `first` says that i is its lane's first
// index. Ends when every lane has; `body` and what it refers to must outlive the task.
template <class Body>
Task<void> in_lanes(std::size_t count, std::size_t width, Body& body) {
    using namespace boost::asio::experimental::awaitable_operators;
    const std::size_t lanes = std::clamp<std::size_t>(std::min(width, count), 1, kMostLanes);
    const auto lane = [&body, count, lanes](std::size_t start) -> Task<void> {
        for (std::size_t i = start; i < count; i += lanes)
            co_await body(i, i == start);
    };
    if (count == 0)
        co_return;
    if (lanes == 1)
        co_await lane(0);
    else if (lanes == 2)
        co_await (lane(0) && lane(1));
    else
        co_await (lane(0) && lane(1) && lane(2));
}

}  // namespace quillmere::runtime
