#pragma once

// Control and white-space characters, for the checks on names, identifiers, header values and
// other texts that must be printable.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace quillmere::contracts::support {

// The C0 controls U+0000 to U+001F, DEL U+007F and the C1 controls U+0080 to U+009F.
constexpr bool is_control(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// One byte that is a C0 control or DEL. Bytes of multi-byte UTF-8 sequences never are.
constexpr bool is_ascii_control(char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
}

// Whether any byte is a C0 control or DEL; a C1 control written in UTF-8 (C2 80 to C2 9F) is
// not seen. For texts checked byte by byte: protocol lines, header values, content lines.
constexpr bool has_ascii_control(std::string_view bytes) {
    for (const char c : bytes)
        if (is_ascii_control(c))
            return true;
    return false;
}

// The Unicode White_Space property.
constexpr bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// How a byte that does not start a well-formed UTF-8 sequence is read.
enum class IllFormed : std::uint8_t {
    Skipped,    // as U+FFFD: neither control nor white space
    ByteValue,  // as the code point of its value, so a stray C1 byte (0x80 to 0x9F) is a control
};

// Whether a control character (is_control) occurs in UTF-8 text.
bool has_control(std::string_view text, IllFormed ill_formed = IllFormed::Skipped);
// Whether a control or a white-space character occurs in UTF-8 text.
bool has_control_or_white_space(std::string_view text, IllFormed ill_formed = IllFormed::Skipped);

// Characters that change how the text around them is shown without being seen themselves: the
// directional marks, embeddings, overrides and isolates, the zero-width ones and the BOM.
constexpr bool is_invisible_format(char32_t c) {
    return c == 0x061C || c == 0x00AD || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2069) || c == 0xFEFF;
}

// A text a server wrote in a message's header (a subject, a sender) as it may reach the user:
// UTF-8 kept, a byte that is not UTF-8 as U+FFFD, controls and invisible format characters
// dropped, each run of white space one space, trimmed, and at most `longest` bytes, cut between
// characters.
std::string shown_text(std::string_view text, std::size_t longest = 400);

}  // namespace quillmere::contracts::support
