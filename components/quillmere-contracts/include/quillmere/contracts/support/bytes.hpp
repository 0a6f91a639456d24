#pragma once

#include <cstdint>
#include <vector>

namespace quillmere::contracts::support {

// Raw bytes: complete messages, message parts, blobs.
using Bytes = std::vector<std::uint8_t>;

}  // namespace quillmere::contracts::support
