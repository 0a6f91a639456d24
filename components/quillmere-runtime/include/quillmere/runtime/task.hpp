#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace quillmere::runtime {

// A lazy asynchronous operation: calling the function that returns it does no work; the work
// runs when the task is awaited. A task may be abandoned at any waiting point (deadline,
// cancellation); it is then destroyed there and everything it waited on stays usable.
template <class T>
using Task = boost::asio::awaitable<T>;

}  // namespace quillmere::runtime
