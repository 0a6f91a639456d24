#pragma once

#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "quillmere/runtime/task.hpp"

namespace quillmere::runtime::detail {

// True when the task has been asked to stop. Read it as
// `cancelled(co_await boost::asio::this_coro::cancellation_state)`: awaiting another task here
// would throw before the caller could hand on what it was woken for.
inline bool cancelled(const boost::asio::cancellation_state& state) {
    return state.cancelled() != boost::asio::cancellation_type::none;
}

[[noreturn]] inline void throw_aborted() {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
}

}  // namespace quillmere::runtime::detail
