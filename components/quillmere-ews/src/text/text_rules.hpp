#pragma once

// Character classes of the checks on user-given texts. Texts are UTF-8; a byte that does not
// start a well-formed sequence counts as neither control nor white space.

#include <string_view>

namespace quillmere::ews::text {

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

bool has_control(std::string_view text);
// A control, white-space or U+0080 to U+009F character anywhere.
bool has_control_or_white_space(std::string_view text);
// Without White_Space at both ends.
std::string_view trim(std::string_view text);

}  // namespace quillmere::ews::text
