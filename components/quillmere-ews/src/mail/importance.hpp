#pragma once

#include <cstdint>

namespace quillmere::ews::mail {

// MessageHeader::importance, in the order of the shared importance scale.
inline constexpr std::uint8_t kImportanceLow = 0;
inline constexpr std::uint8_t kImportanceNormal = 1;
inline constexpr std::uint8_t kImportanceHigh = 2;

}  // namespace quillmere::ews::mail
