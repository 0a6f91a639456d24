#pragma once

#include <string_view>

#include "quillmere/contracts/provider/provider_error.hpp"

namespace quillmere::contracts::support {

// The shared constructor of ProviderError::Protocol from a text.
inline provider::ProviderError invalid_data_error(std::string_view text) {
    return provider::ProviderError::protocol(text);
}

}  // namespace quillmere::contracts::support
