/*
 * Brings body bytes and raw header values to well-formed UTF-8. charset_to_utf8() tries the
 * declared charset through iconv, then the bytes as they stand, then windows-1252, which has a
 * mapping for every byte and so ends the chain. valid_utf8_copy() is the last pass over what iconv
 * and GMime return.
 */
#include "text.hpp"

#include <array>
#include <cstdint>

#include "gmime_support.hpp"
#include "quillmere/contracts/support/utf8.hpp"

namespace quillmere::mime::detail {

namespace {

using contracts::support::decode_utf8_at;

// windows-1252 0x80 to 0x9F; the five undefined positions keep their C1 code points.
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Byte 0x80 takes table entry 0, U+20AC, which is three bytes long; from 0xA0 up the byte equals
// its code point, so 0xE9 becomes U+00E9.
std::string windows1252_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    for (const char c : bytes) {
        const auto b = static_cast<std::uint8_t>(c);
        if (b < 0x80) {
            out += c;
        } else if (b < 0xA0) {
            contracts::support::append_utf8(out, kWindows1252High[b - 0x80]);
        } else {
            contracts::support::append_utf8(out, b);
        }
    }
    return out;
}

// ASCII names count as UTF-8, so 8-bit text under such a label skips iconv and can still fall back
// to windows-1252. The charset must not be null.
bool is_utf8_name(const char* charset) {
    return ascii_iequals(charset, "utf-8") || ascii_iequals(charset, "utf8") ||
           ascii_iequals(charset, "us-ascii") || ascii_iequals(charset, "ascii");
}

// iconv works on NUL-terminated results, so a text with NUL bytes converts chunk by chunk.
bool iconv_to_utf8(std::string_view bytes, const char* charset, std::string& out) {
    iconv_t cd = g_mime_iconv_open("UTF-8", charset);
    if (cd == reinterpret_cast<iconv_t>(-1))
        return false;
    bool ok = true;
    std::size_t start = 0;
    while (ok) {
        const std::size_t nul = bytes.find('\0', start);
        const std::string_view chunk = bytes.substr(
            start, nul == std::string_view::npos ? std::string_view::npos : nul - start);
        if (!chunk.empty()) {
            GString converted{g_mime_iconv_strndup(cd, chunk.data(), chunk.size())};
            if (converted) {
                out += converted.get();
            } else {
                // Text from earlier chunks stays in out, so the caller must discard it on failure.
                ok = false;
            }
        }
        if (nul == std::string_view::npos)
            break;
        // Puts back the NUL that separated the chunks, so "a\0b" keeps its three characters.
        out += '\0';
        start = nul + 1;
    }
    g_mime_iconv_close(cd);
    return ok;
}

}  // namespace

std::string valid_utf8_copy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto b = static_cast<std::uint8_t>(bytes[i]);
        if (b < 0x80) {
            out += bytes[i];
            ++i;
            continue;
        }
        if (const auto seq = decode_utf8_at(bytes, i)) {
            out.append(bytes.substr(i, seq->length));
            i += seq->length;
        } else {
            // Replaces one byte and resumes at the next: 61 FF 62 becomes "a", U+FFFD, "b".
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

std::string charset_to_utf8(std::string_view bytes, const char* charset) {
    if (charset != nullptr && *charset != '\0' && !is_utf8_name(charset)) {
        std::string out;
        if (iconv_to_utf8(bytes, charset, out))
            return valid_utf8_copy(out);
    }
    if (contracts::support::valid_utf8(bytes))
        return std::string(bytes);
    return windows1252_to_utf8(bytes);
}

std::string charset_to_utf8(std::string&& bytes, const char* charset) {
    if ((charset == nullptr || *charset == '\0' || is_utf8_name(charset)) &&
        contracts::support::valid_utf8(bytes))
        return std::move(bytes);
    return charset_to_utf8(std::string_view(bytes), charset);
}

std::string decode_header_text(GMimeParserOptions* options, const char* raw) {
    if (raw == nullptr)
        return {};
    GString unfolded{g_mime_utils_header_unfold(raw)};
    GString decoded{g_mime_utils_header_decode_text(options, unfolded.get())};
    if (!decoded)
        return {};
    // The view points into decoded, which must outlive the copy below. Trimming comes after
    // decoding, so blanks held at the ends by an encoded word go too.
    std::string_view text = decoded.get();
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return valid_utf8_copy(text);
}

}  // namespace quillmere::mime::detail
