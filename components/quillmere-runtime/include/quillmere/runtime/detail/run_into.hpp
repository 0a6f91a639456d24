#pragma once

#include <optional>

#include "quillmere/runtime/task.hpp"

namespace quillmere::runtime::detail {

// Runs `task` and leaves its result in `out`; keeps co_spawn and the race operators away from
// T's default constructor.
template <class T>
Task<void> run_into(Task<T> task, std::optional<T>* out) {
    out->emplace(co_await std::move(task));
}

}  // namespace quillmere::runtime::detail
