#pragma once

// The character classes the set-up and sign-in checks share. Texts are UTF-8; a byte that does
// not start a valid sequence counts as U+FFFD (neither control nor white space).

#include <string_view>

namespace quillmere::core {

// U+0000..U+001F and U+007F..U+009F.
bool is_control(char32_t c);
// The Unicode White_Space property.
bool is_white_space(char32_t c);

bool has_control(std::string_view text);
bool has_white_space_or_control(std::string_view text);
// Removes white space at both ends.
std::string_view trim(std::string_view text);

}  // namespace quillmere::core
