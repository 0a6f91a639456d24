#pragma once

// Character classes shared by the readers of this library.

#include <string_view>

namespace quillmere::imap::text {

// U+0000 to U+001F and U+007F to U+009F.
constexpr bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7f && c <= 0x9f);
}

// The Unicode White_Space property.
constexpr bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
           c == 0x205f || c == 0x3000;
}

// Whether a control character occurs, reading UTF-8 where it is well formed and single bytes
// elsewhere (so a stray C1 byte pair is still seen).
bool has_control(std::string_view s);

// Whether any character is a control or a white-space character.
bool has_control_or_space(std::string_view s);

}  // namespace quillmere::imap::text
