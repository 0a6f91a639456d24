// One store operation as one job on the blocking pool.
#pragma once

#include <type_traits>
#include <utility>

#include "quillmere/runtime/spawn_blocking.hpp"
#include "quillmere/transfer/lib.hpp"

namespace quillmere::transfer::detail {

enum class Writes : bool { No = false, Yes = true };

// Awaits `f` (a callable answering a StoreResult) on the pool: its value, its StoreError, or
// WorkerStopped when the job could not deliver. A successful write is told to the probe.
template <class F>
auto run_step(const TransferContext& ctx, F f, Writes writes)
    -> TransferTask<typename std::invoke_result_t<F&>::value_type> {
    using T = typename std::invoke_result_t<F&>::value_type;
    auto done = co_await runtime::spawn_blocking(*ctx.pool, std::move(f));
    if (!done)
        co_return std::unexpected(TransferError::worker_stopped());
    if (!*done)
        co_return std::unexpected(TransferError(std::move(done->error())));
    if (writes == Writes::Yes && ctx.probe)
        ctx.probe->wrote();
    if constexpr (std::is_void_v<T>)
        co_return TransferResult<void>{};
    else
        co_return std::move(**done);
}

inline void side_effect(const TransferContext& ctx) {
    if (ctx.probe)
        ctx.probe->side_effect();
}

}  // namespace quillmere::transfer::detail
