#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quillmere::contracts::support {

// A SHA-256 digest, bytes in the standard order.
using Digest = std::array<std::uint8_t, 32>;

// SHA-256 (FIPS 180-4) of the whole input, in one pass. Pure; safe from any thread.
Digest sha256(std::span<const std::uint8_t> bytes);
Digest sha256(std::string_view bytes);

// 64 lower-case hexadecimal characters, high nibble first.
std::string hex_encode_digest(const Digest& digest);

}  // namespace quillmere::contracts::support
