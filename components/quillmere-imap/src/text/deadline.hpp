#pragma once

// runtime::with_timeout for results that have no default value (streams, sessions).

#include <optional>

#include "quillmere/runtime/timeout.hpp"

namespace quillmere::imap::text {

template <class T>
runtime::Task<std::optional<T>> as_optional(runtime::Task<T> op) {
    co_return std::optional<T>(co_await std::move(op));
}

// The outcome of `op`, or nothing when `d` passed first.
template <class T>
runtime::Task<std::optional<T>> within(runtime::Task<T> op, std::chrono::steady_clock::duration d) {
    auto outcome = co_await runtime::with_timeout(as_optional(std::move(op)), d);
    if (!outcome) {
        co_return std::nullopt;
    }
    co_return std::move(*outcome);
}

}  // namespace quillmere::imap::text
