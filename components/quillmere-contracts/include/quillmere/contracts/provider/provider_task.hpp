#pragma once

#include <expected>

#include "quillmere/contracts/provider/provider_error.hpp"
#include "quillmere/runtime/task.hpp"

namespace quillmere::contracts::provider {

template <class T>
using ProviderResult = std::expected<T, ProviderError>;

// A provider operation: lazy (calling it does no work until it is awaited), awaited once, and
// safe to abandon at any waiting point. The caller keeps the provider handle and the arguments'
// sources alive until it completes; arguments are taken by value.
template <class T>
using ProviderTask = runtime::Task<ProviderResult<T>>;

}  // namespace quillmere::contracts::provider
