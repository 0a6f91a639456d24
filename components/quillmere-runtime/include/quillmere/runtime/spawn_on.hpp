#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <memory>
#include <type_traits>
#include <utility>

#include "quillmere/runtime/task.hpp"

namespace quillmere::runtime {

namespace detail {

// The signal that carries the caller's cancellation onto the target strand. Shared by the
// caller's slot handler and the spawned task, so a cancellation that reaches the strand late
// finds it alive. `done` is read and written on the target strand only.
struct CancelRelay {
    boost::asio::cancellation_signal signal;
    bool done = false;
};

struct MarkDone {
    std::shared_ptr<CancelRelay> relay;
    ~MarkDone() { relay->done = true; }
};

template <class T>
Task<T> run_then_mark_done(Task<T> op, std::shared_ptr<CancelRelay> relay) {
    MarkDone mark{std::move(relay)};
    co_return co_await std::move(op);
}

}  // namespace detail

// Awaits `op` on `strand` and forwards the caller's cancellation to it. co_spawn's own
// forwarding hands the strand a raw pointer into the caller's slot, which is freed when the
// caller resumes; a cancellation still queued on the strand then writes freed memory. Here the
// strand only ever touches the shared relay, and drops a cancellation that arrives after `op`
// ended.
template <class T, class Strand>
Task<T> spawn_on(Strand strand, Task<T> op) {
    auto relay = std::make_shared<detail::CancelRelay>();
    boost::asio::cancellation_state state = co_await boost::asio::this_coro::cancellation_state;
    auto caller_slot = state.slot();
    if (caller_slot.is_connected()) {
        caller_slot.assign([relay, strand](boost::asio::cancellation_type type) {
            boost::asio::dispatch(strand, [relay, type] {
                if (!relay->done)
                    relay->signal.emit(type);
            });
        });
    }
    struct ClearSlot {
        boost::asio::cancellation_slot slot;
        ~ClearSlot() {
            if (slot.is_connected())
                slot.clear();
        }
    } clear{caller_slot};
    co_return co_await boost::asio::co_spawn(
        strand, detail::run_then_mark_done(std::move(op), relay),
        boost::asio::bind_cancellation_slot(relay->signal.slot(), boost::asio::use_awaitable));
}

}  // namespace quillmere::runtime
