#pragma once

// Store and keychain work never runs on an asynchronous worker: each call below moves its
// function (with its own store clone) to the blocking pool and resumes the caller with the
// result. A caller that is abandoned leaves the job to finish there; its result is dropped.

#include <expected>
#include <string_view>
#include <type_traits>
#include <utility>

#include "quillmere/core/core_error.hpp"
#include "quillmere/core/lib/store_errors.hpp"
#include "quillmere/runtime/blocking_pool.hpp"
#include "quillmere/runtime/spawn_blocking.hpp"
#include "quillmere/runtime/task.hpp"

namespace quillmere::core::lib {

inline constexpr std::string_view kStorageWorkerStopped = "Storage worker stopped";

namespace detail {
template <class R>
struct StoreValue;
template <class T>
struct StoreValue<store::StoreResult<T>> {
    using type = T;
};
}  // namespace detail

// `f` answers a StoreResult<T>: a store failure is mapped to its CoreError, a lost job becomes
// {"Protocol", lost, false}. `lost` must name static text (the caller's constant).
template <class F>
runtime::Task<std::expected<typename detail::StoreValue<std::invoke_result_t<F&>>::type, CoreError>>
store_call(runtime::BlockingPool& pool, F f, std::string_view lost) {
    auto done = co_await runtime::spawn_blocking(pool, std::move(f));
    if (!done)
        co_return std::unexpected(protocol_error(lost));
    if (!*done)
        co_return std::unexpected(store_error_to_core_error(std::move(done->error())));
    if constexpr (std::is_void_v<typename detail::StoreValue<std::invoke_result_t<F&>>::type>) {
        co_return std::expected<void, CoreError>{};
    } else {
        co_return std::move(**done);
    }
}

// `f` answers std::expected<T, CoreError>, passed on unchanged; a lost job becomes
// {"Protocol", lost, false}.
template <class F>
runtime::Task<std::invoke_result_t<F&>> core_call(runtime::BlockingPool& pool, F f,
                                                  std::string_view lost) {
    auto done = co_await runtime::spawn_blocking(pool, std::move(f));
    if (!done)
        co_return std::unexpected(protocol_error(lost));
    co_return std::move(*done);
}

}  // namespace quillmere::core::lib
