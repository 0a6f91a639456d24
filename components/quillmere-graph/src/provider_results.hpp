#pragma once

// Answers shared by the provider's operations.

#include "quillmere/graph/graph_provider.hpp"
#include "quillmere/graph/lib.hpp"

namespace quillmere::graph {

// A write this source never makes.
inline cp::ProviderError read_only() {
    return cp::ProviderError::unsupported(kReadOnlySource);
}

inline std::expected<void, cp::ProviderError> done() {
    return {};
}

}  // namespace quillmere::graph
