#pragma once

// The operation pattern: one closure on the blocking pool, whose result is the operation's;
// a closure that never delivers reads as "Local worker stopped".

#include <type_traits>
#include <utility>

#include "quillmere/local/local_provider.hpp"
#include "quillmere/runtime/spawn_blocking.hpp"

namespace quillmere::local::detail {

// `work` returns a ProviderResult<T>; the task answers it unchanged.
template <class F>
auto run_local(runtime::BlockingPool& pool, F work) -> runtime::Task<std::invoke_result_t<F&>> {
    using Result = std::invoke_result_t<F&>;
    auto done = co_await runtime::spawn_blocking(pool, std::move(work));
    if (!done)
        co_return Result(std::unexpect, ProviderError::protocol(kWorkerStopped));
    co_return std::move(*done);
}

}  // namespace quillmere::local::detail
