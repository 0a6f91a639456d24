#include "quillmere/core/text_rules.hpp"

#include <cstddef>
#include <cstdint>

namespace quillmere::core {

namespace {

// Decodes the code point at `at` and advances past it.
char32_t next(std::string_view text, std::size_t& at) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
    const std::uint8_t lead = byte(at);
    std::size_t length = 0;
    char32_t c = 0;
    if (lead < 0x80) {
        ++at;
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2;
        c = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        c = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        c = lead & 0x07;
    } else {
        ++at;
        return U'\uFFFD';
    }
    if (at + length > text.size()) {
        ++at;
        return U'\uFFFD';
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(at + i) & 0xC0) != 0x80) {
            ++at;
            return U'\uFFFD';
        }
        c = (c << 6) | (byte(at + i) & 0x3F);
    }
    at += length;
    return c;
}

// Length in bytes of the last code point, for trimming from the end.
std::size_t last_length(std::string_view text) {
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 &&
           (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) {
        --start;
    }
    return text.size() - start;
}

}  // namespace

std::string_view trim(std::string_view text) {
    while (!text.empty()) {
        std::size_t at = 0;
        if (!is_white_space(next(text, at)))
            break;
        text.remove_prefix(at);
    }
    while (!text.empty()) {
        const std::size_t length = last_length(text);
        std::string_view tail = text.substr(text.size() - length);
        std::size_t at = 0;
        const char32_t c = next(tail, at);
        if (at != tail.size() || !is_white_space(c))
            break;
        text.remove_suffix(length);
    }
    return text;
}

}  // namespace quillmere::core
