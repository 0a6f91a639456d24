#include "quillmere/contracts/support/base64.hpp"

namespace quillmere::contracts::support {

namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int sextet(char c, Base64Alphabet alphabet) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    const bool url = alphabet == Base64Alphabet::Url;
    if (c == (url ? '-' : '+'))
        return 62;
    if (c == (url ? '_' : '/'))
        return 63;
    return -1;
}

bool is_skipped_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

template <class Out>
bool decode_into(std::string_view text, Base64Form form, Out& out) {
    std::uint32_t acc = 0;
    int bits = 0;
    std::size_t digits = 0;
    std::size_t padding = 0;
    for (const char c : text) {
        if (form.skip_white_space && is_skipped_space(c))
            continue;
        if (c == '=') {
            if (form.padding == Base64Padding::Forbidden)
                return false;
            ++padding;
            continue;
        }
        if (padding != 0)  // a digit after padding
            return false;
        const int v = sextet(c, form.alphabet);
        if (v < 0)
            return false;
        ++digits;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<typename Out::value_type>((acc >> bits) & 0xFF));
            acc &= (1U << bits) - 1;
        }
    }
    if (digits % 4 == 1)
        return false;
    if (acc != 0)  // leftover bits of the last character must be zero
        return false;
    const std::size_t missing = (4 - digits % 4) % 4;
    return form.padding == Base64Padding::Forbidden || padding == missing;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes, Base64Form form) {
    const std::string_view alphabet = form.alphabet == Base64Alphabet::Url ? kUrl : kStandard;
    const bool pad = form.padding == Base64Padding::Required;
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) |
                                (std::uint32_t{bytes[i + 1]} << 8) | std::uint32_t{bytes[i + 2]};
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    if (const std::size_t rest = bytes.size() - i; rest > 0) {
        std::uint32_t v = std::uint32_t{bytes[i]} << 16;
        if (rest == 2)
            v |= std::uint32_t{bytes[i + 1]} << 8;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (rest == 2)
            out += alphabet[(v >> 6) & 63];
        if (pad)
            out.append(3 - rest, '=');
    }
    return out;
}

std::string base64_encode(std::string_view bytes, Base64Form form) {
    return base64_encode(
        std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), form);
}

std::optional<Bytes> base64_decode(std::string_view text, Base64Form form) {
    Bytes out;
    out.reserve(text.size() / 4 * 3 + 2);
    if (!decode_into(text, form, out))
        return std::nullopt;
    return out;
}

std::optional<std::string> base64_decode_text(std::string_view text, Base64Form form) {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    if (!decode_into(text, form, out))
        return std::nullopt;
    return out;
}

}  // namespace quillmere::contracts::support
