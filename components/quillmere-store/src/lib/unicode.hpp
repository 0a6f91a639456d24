#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quillmere::store::lib {

// The Unicode White_Space property.
inline bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

struct CodePoint {
    char32_t value;
    std::size_t offset;  // byte offset in the text
    std::size_t length;  // bytes
};

// Decodes UTF-8; nullopt when the text is not valid UTF-8.
std::optional<std::vector<CodePoint>> decode_utf8(std::string_view text);

}  // namespace quillmere::store::lib
