/*
 * Turns bytes into base64 text without padding and back, taking 24-bit groups on the way out and a
 * small bit accumulator on the way in. The encoder indexes the alphabet string while the decoder
 * maps characters through range tests, so both must keep the same order of the 64 characters.
 */
#include "text/base64.hpp"

#include <cstdint>

namespace quillmere::imap::text {

namespace {
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Gives 0 to 63, or -1 for a character outside the alphabet, '=' included.
int sextet(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}
}  // namespace

std::string base64_encode_unpadded(std::string_view bytes) {
    std::string out;
    // Rounds up: 1 byte gives (4 + 2) / 3 = 2 characters, 2 bytes give 3 and 3 bytes give 4.
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        // The step through uint8_t keeps a byte of 0x80 or more from being sign-extended over its
        // neighbours where char is signed.
        const std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                                (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) |
                                std::uint8_t(bytes[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
    } else if (rest == 2) {
        const std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                                (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

std::optional<std::string> base64_decode_unpadded(std::string_view text) {
    if (text.size() % 4 == 1) {
        return std::nullopt;
    }
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        const int v = sextet(c);
        if (v < 0) {
            return std::nullopt;
        }
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
            // Drops the bits just written, so acc stays within 12 bits and ends as the leftover
            // alone. "TQ" gives 19 * 64 + 16 = 1232, writes 1232 >> 4 = 77 ('M') and leaves 0;
            // "TR" leaves 1 and is refused.
            acc &= (1u << bits) - 1;
        }
    }
    if (acc != 0) {  // leftover bits of the last character must be zero
        return std::nullopt;
    }
    return out;
}

}  // namespace quillmere::imap::text
