#pragma once

// The frame of every synchronization store step: the work runs on the blocking pool with its
// thread marked as a synchronization writer, so foreground writers go first, and a step whose
// result never arrives is WorkerStopped. A step that succeeded is a probe point.

#include <expected>
#include <type_traits>
#include <utility>

#include "quillmere/runtime/spawn_blocking.hpp"
#include "quillmere/store/writer_queue.hpp"
#include "quillmere/sync/lib/probe.hpp"
#include "quillmere/sync/lib/sync_error.hpp"

namespace quillmere::sync::lib {

template <class T>
using SyncResult = std::expected<T, SyncError>;

// `step` takes nothing and answers a SyncResult or a StoreResult; its inputs move in with it.
template <class F>
auto run_store_step(runtime::BlockingPool& pool, F step)
    -> runtime::Task<SyncResult<typename std::invoke_result_t<F&>::value_type>> {
    using T = typename std::invoke_result_t<F&>::value_type;
    auto marked = [step = std::move(step)]() mutable -> SyncResult<T> {
        const store::writer::SyncWriterScope sync_writer;
        auto r = step();
        if (!r)
            return std::unexpected(SyncError(std::move(r.error())));
        probe_reached(ProbePoint::StoreStep);
        if constexpr (std::is_void_v<T>)
            return {};
        else
            return std::move(*r);
    };
    auto done = co_await runtime::spawn_blocking(pool, std::move(marked));
    if (!done)
        co_return std::unexpected(SyncError::worker_stopped());
    co_return std::move(*done);
}

}  // namespace quillmere::sync::lib
