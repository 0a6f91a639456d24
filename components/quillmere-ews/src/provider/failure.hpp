/*
 * Wraps a text as a protocol error, ready to return from any function with a matching result type.
 */
#pragma once

#include <string_view>

#include "quillmere/contracts/provider/provider_task.hpp"

namespace quillmere::ews::provider {

inline std::unexpected<contracts::provider::ProviderError> protocol_failure(std::string_view text) {
    return std::unexpected(contracts::provider::ProviderError::protocol(text));
}

}  // namespace quillmere::ews::provider
