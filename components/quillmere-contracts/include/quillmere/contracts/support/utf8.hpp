#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmere::contracts::support {

struct Utf8Sequence {
    char32_t code_point;
    std::size_t length;  // bytes, 1 to 4
};

// The well-formed UTF-8 sequence starting at `offset`: no overlong forms, no surrogates, nothing
// past U+10FFFF. Nothing for an ill-formed or truncated sequence, or an offset past the end.
std::optional<Utf8Sequence> decode_utf8_at(std::string_view text, std::size_t offset);

// Whether the whole text is well-formed UTF-8.
bool valid_utf8(std::string_view text);

// Appends the UTF-8 form of a scalar value; the caller has checked that `cp` is one.
void append_utf8(std::string& out, std::uint32_t cp);

// Whether the text holds a control character that calendar and contact content lines never
// carry: a C0 control other than the horizontal tab, or DEL. A line break inside a value is
// written escaped, so a raw one is a control character too.
constexpr bool has_line_control(std::string_view text) {
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if ((b < 0x20 && b != '\t') || b == 0x7F)
            return true;
    }
    return false;
}

}  // namespace quillmere::contracts::support
