#pragma once

#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "quillmere/runtime/task.hpp"

namespace quillmere::runtime::detail {

// True when the awaiting task has been asked to stop.
inline Task<bool> cancel_requested() {
    auto state = co_await boost::asio::this_coro::cancellation_state;
    co_return state.cancelled() != boost::asio::cancellation_type::none;
}

[[noreturn]] inline void throw_aborted() {
    throw boost::system::system_error(boost::asio::error::operation_aborted);
}

}  // namespace quillmere::runtime::detail
