#pragma once

// The few Unicode text tests of the Gmail mail code, on UTF-8 bytes. Bytes that do not decode
// count as ordinary characters: these tests only ever look for white space and controls.

#include <cstdint>
#include <string_view>

#include "quillmere/contracts/support/ascii.hpp"
#include "quillmere/contracts/support/char_classes.hpp"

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

using contracts::support::is_white_space;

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

using contracts::support::ascii_iequals;
using contracts::support::has_control;

}  // namespace quillmere::gmail::mail
