#pragma once

// Base64 of RFC 4648 in its two alphabets. Decoding is strict: a character outside the
// alphabet, a length that leaves a lone character, or bits set after the last whole byte make
// the text invalid (no value).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quillmere/contracts/support/bytes.hpp"

namespace quillmere::contracts::support {

enum class Base64Alphabet : std::uint8_t {
    Standard,  // "+" and "/"
    Url,       // "-" and "_"
};

enum class Base64Padding : std::uint8_t {
    Required,   // "=" up to a multiple of four characters
    Forbidden,  // no "=" at all
};

struct Base64Form {
    Base64Alphabet alphabet = Base64Alphabet::Standard;
    Base64Padding padding = Base64Padding::Required;
    // Decoding: spaces, tabs, line breaks and form feeds between characters are passed over.
    bool skip_white_space = false;
};

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Form form = {});
std::string base64_encode(std::string_view bytes, Base64Form form = {});

std::optional<Bytes> base64_decode(std::string_view text, Base64Form form = {});
// The decoded bytes as a string.
std::optional<std::string> base64_decode_text(std::string_view text, Base64Form form = {});

}  // namespace quillmere::contracts::support
