#pragma once

// The few Unicode text tests of the Gmail mail code, on UTF-8 bytes. Bytes that do not decode
// count as ordinary characters: these tests only ever look for white space and controls.

#include <cstdint>
#include <string_view>

namespace quillmere::gmail::mail {

// The code point starting at `text[i]` and its length in bytes (one for a byte that does not
// start a valid sequence).
inline std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    auto cont = [&](std::size_t k) -> int {
        if (i + k >= text.size())
            return -1;
        const auto b = static_cast<unsigned char>(text[i + k]);
        return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
    };
    if (b0 < 0x80)
        return {b0, 1};
    if (b0 >= 0xC2 && b0 < 0xE0 && cont(1) >= 0)
        return {static_cast<char32_t>(((b0 & 0x1F) << 6) | cont(1)), 2};
    if (b0 >= 0xE0 && b0 < 0xF0 && cont(1) >= 0 && cont(2) >= 0) {
        const char32_t c = ((b0 & 0x0F) << 12) | (cont(1) << 6) | cont(2);
        if (c >= 0x800)
            return {c, 3};
    }
    if (b0 >= 0xF0 && b0 < 0xF5 && cont(1) >= 0 && cont(2) >= 0 && cont(3) >= 0) {
        const char32_t c = ((b0 & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
        if (c >= 0x10000 && c <= 0x10FFFF)
            return {c, 4};
    }
    return {0xFFFD, 1};
}

// Unicode's White_Space property.
inline bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

inline std::string_view trim_white_space(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        const auto [c, n] = decode_at(text, start);
        if (!is_white_space(c))
            break;
        start += n;
    }
    std::size_t end = start;
    for (std::size_t i = start; i < text.size();) {
        const auto [c, n] = decode_at(text, i);
        i += n;
        if (!is_white_space(c))
            end = i;
    }
    return text.substr(start, end - start);
}

// U+0000 to U+001F and U+007F to U+009F.
inline bool has_control_character(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        const auto [c, n] = decode_at(text, i);
        if (c <= 0x1F || (c >= 0x7F && c <= 0x9F))
            return true;
        i += n;
    }
    return false;
}

// Letter case of ASCII letters aside.
inline bool same_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

}  // namespace quillmere::gmail::mail
