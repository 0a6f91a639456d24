/*
 * Decodes, checks and writes UTF-8 one code point at a time. valid_utf8 walks the text by
 * repeatedly calling decode_utf8_at and stepping by the length it reports, so both accept exactly
 * the same sequences.
 */
#include "quillmere/contracts/support/utf8.hpp"

#include <cstdint>

namespace quillmere::contracts::support {

std::optional<Utf8Sequence> decode_utf8_at(std::string_view text, std::size_t offset) {
    if (offset >= text.size())
        return std::nullopt;
    const auto c = static_cast<unsigned char>(text[offset]);
    if (c < 0x80)
        return Utf8Sequence{c, 1};
    std::size_t len = 0;
    char32_t cp = 0;
    // The high bits of the first byte give the length, and its remaining low bits start the code
    // point. A continuation byte in first place matches no pattern and is refused.
    if ((c & 0xE0) == 0xC0) {
        len = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        len = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        len = 4;
        cp = c & 0x07;
    } else {
        return std::nullopt;
    }
    // Written as a subtraction because offset is already known to be below the size, so it cannot
    // wrap.
    if (text.size() - offset < len)
        return std::nullopt;
    for (std::size_t k = 1; k < len; ++k) {
        const auto cc = static_cast<unsigned char>(text[offset + k]);
        if ((cc & 0xC0) != 0x80)
            return std::nullopt;
        cp = (cp << 6) | (cc & 0x3F);
    }
    // A code point must use its shortest form: C0 80 decodes to 0, which fits one byte, and is
    // refused.
    const bool overlong =
        (len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000);
    if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return std::nullopt;
    return Utf8Sequence{cp, len};
}

// Empty text is valid.
bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto seq = decode_utf8_at(text, i);
        if (!seq)
            return false;
        i += seq->length;
    }
    return true;
}

// Does not check the range or surrogates; that is up to the caller. For example, 0xE9 gives C3 A9.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace quillmere::contracts::support
