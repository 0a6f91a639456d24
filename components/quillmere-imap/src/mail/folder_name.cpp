/*
 * Converts IMAP folder names between their raw form, modified UTF-7, and UTF-8. Encoding gathers
 * characters outside printable ASCII as UTF-16 units and writes each run as one "&...-" section.
 * Decoding is strict and refuses spellings the encoder would not produce, so that a name maps back
 * to the same raw text. folder_display_name is the lenient way in: it falls back to a cleaned copy
 * of the raw bytes where decoding fails.
 */
#include "quillmere/contracts/support/base64.hpp"
#include "quillmere/contracts/support/utf8.hpp"
#include "quillmere/imap/message_ref.hpp"
#include "text/text_rules.hpp"

namespace quillmere::imap::mail {

namespace {

// Modified UTF-7 sections: the standard alphabet without padding, "," standing for "/".
constexpr contracts::support::Base64Form kUnpadded{
    .padding = contracts::support::Base64Padding::Forbidden};

constexpr std::string_view kInvalidEncoding = "Invalid IMAP folder encoding";

// Expects a real code point and does not check for surrogates; callers pair or refuse those first.
// U+00E9 becomes 0xc3 0xa9.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xe0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
}

// One "&...-" section, without its delimiters, to UTF-8. Shortest form only: a character that
// may stand as itself outside a section is refused inside one, so one display name has one raw
// form.
bool decode_section(std::string_view section, std::string& out) {
    // Checked before the replacement below, after which a "/" in the input could no longer be told
    // from a ",".
    if (section.find_first_of("/=") != std::string_view::npos) {
        return false;
    }
    std::string b64(section);
    for (char& c : b64) {
        if (c == ',') {
            c = '/';
        }
    }
    auto bytes = contracts::support::base64_decode_text(b64, kUnpadded);
    if (!bytes || bytes->size() % 2 != 0) {
        return false;
    }
    const auto add = [&out](char32_t c) {
        if ((c >= 0x20 && c <= 0x7e) || text::is_control(c)) {
            return false;
        }
        append_utf8(out, c);
        return true;
    };
    char32_t high = 0;
    for (std::size_t i = 0; i < bytes->size(); i += 2) {
        const char32_t unit =
            (char32_t(std::uint8_t((*bytes)[i])) << 8) | std::uint8_t((*bytes)[i + 1]);
        // A nonzero `high` is the first half of a surrogate pair, and the next unit must be its
        // second half. 0xd83d 0xde00 gives 0x10000 + (0x3d << 10) + 0x200 = U+1F600.
        if (high != 0) {
            if (unit < 0xdc00 || unit > 0xdfff) {
                return false;
            }
            append_utf8(out, 0x10000 + ((high - 0xd800) << 10) + (unit - 0xdc00));
            high = 0;
        } else if (unit >= 0xd800 && unit <= 0xdbff) {
            high = unit;
        } else if ((unit >= 0xdc00 && unit <= 0xdfff) || !add(unit)) {
            return false;
        }
    }
    // A section that ends between the halves of a pair is refused.
    return high == 0;
}

// Closes the running section, if there is one. With nothing pending it writes nothing, so the
// encoder may call it before every plain character.
void flush(std::string& pending, std::string& out) {
    if (pending.empty()) {
        return;
    }
    std::string b64 = contracts::support::base64_encode(pending, kUnpadded);
    for (char& c : b64) {
        if (c == '/') {
            c = ',';
        }
    }
    out += '&';
    out += b64;
    out += '-';
    pending.clear();
}

void push_unit(std::string& pending, char32_t unit) {
    pending += static_cast<char>((unit >> 8) & 0xff);
    pending += static_cast<char>(unit & 0xff);
}

}  // namespace

Result<std::string> decode_folder_name(std::string_view raw) {
    std::string out;
    // Two sections in a row would be one in the shortest form.
    bool after_section = false;
    std::size_t pos = 0;
    while (pos < raw.size()) {
        const char c = raw[pos];
        if (c != '&') {
            // An 8-bit byte is caught whether char is signed or not: it is negative and below
            // 0x20, or above 0x7e.
            if (c < 0x20 || c > 0x7e) {
                return std::unexpected(ProviderError::protocol(kInvalidEncoding));
            }
            out += c;
            after_section = false;
            ++pos;
            continue;
        }
        // "-" is not in the section alphabet, so the first one ends the section.
        const std::size_t dash = raw.find('-', pos + 1);
        if (dash == std::string_view::npos) {
            return std::unexpected(ProviderError::protocol(kInvalidEncoding));
        }
        const std::string_view section = raw.substr(pos + 1, dash - pos - 1);
        if (section.empty()) {
            out += '&';
            after_section = false;
        } else if (after_section || !decode_section(section, out)) {
            return std::unexpected(ProviderError::protocol(kInvalidEncoding));
        } else {
            after_section = true;
        }
        pos = dash + 1;
    }
    return out;
}

// Does not fail: in a name that cannot be decoded, control characters and bytes that are not UTF-8
// become U+FFFD. The result is for display and may not encode back to `raw`.
std::string folder_display_name(std::string_view raw) {
    if (auto decoded = decode_folder_name(raw)) {
        return std::move(*decoded);
    }
    std::string out;
    std::size_t i = 0;
    while (i < raw.size()) {
        const auto seq = contracts::support::decode_utf8_at(raw, i);
        if (seq && !text::is_control(seq->code_point)) {
            out.append(raw.substr(i, seq->length));
            i += seq->length;
        } else {
            append_utf8(out, 0xfffd);
            // A bad byte moves the position by one, so the loop advances and a valid character
            // after it is still found.
            i += seq ? seq->length : 1;
        }
    }
    return out;
}

Result<std::string> encode_folder_name(std::string_view name) {
    std::string out;
    std::string pending;
    std::size_t i = 0;
    while (i < name.size()) {
        const auto seq = contracts::support::decode_utf8_at(name, i);
        if (!seq || text::is_control(seq->code_point)) {
            return std::unexpected(ProviderError::protocol("Invalid folder name"));
        }
        const char32_t c = seq->code_point;
        i += seq->length;
        if (c >= 0x20 && c <= 0x7e) {
            // The section must be closed before a plain character follows, or the two would change
            // places in the output. "é!" becomes "&AOk-!".
            flush(pending, out);
            if (c == '&') {
                out += "&-";
            } else {
                out += static_cast<char>(c);
            }
        } else if (c >= 0x10000) {
            const char32_t v = c - 0x10000;
            push_unit(pending, 0xd800 + (v >> 10));
            push_unit(pending, 0xdc00 + (v & 0x3ff));
        } else {
            // Neighbouring characters collect in `pending` and share one section, because
            // decode_folder_name refuses two sections in a row.
            push_unit(pending, c);
        }
    }
    // A name that ends outside ASCII still has its last section open here.
    flush(pending, out);
    return out;
}

}  // namespace quillmere::imap::mail
