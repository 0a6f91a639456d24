#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmere::imap::text {

// Standard alphabet, no '=' padding.
std::string base64_encode_unpadded(std::string_view bytes);

// The canonical inverse: no padding, nothing outside the alphabet, no length leaving a
// remainder of 1 modulo 4, no non-zero bits left over in the last character.
std::optional<std::string> base64_decode_unpadded(std::string_view text);

}  // namespace quillmere::imap::text
