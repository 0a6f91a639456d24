#pragma once

// Character classes shared by the readers of this library.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quillmere/contracts/support/char_classes.hpp"
#include "quillmere/contracts/support/utf8.hpp"

namespace quillmere::imap::text {

using contracts::support::is_control;
using contracts::support::is_white_space;

// Server texts are read as UTF-8 where they are well formed and as single bytes elsewhere, so a
// stray C1 byte is still seen.
inline bool has_control(std::string_view s) {
    return contracts::support::has_control(s, contracts::support::IllFormed::ByteValue);
}

// Whether any character is a control or a white-space character.
inline bool has_control_or_space(std::string_view s) {
    return contracts::support::has_control_or_white_space(s,
                                                          contracts::support::IllFormed::ByteValue);
}

// A server's own words as they may reach the user: printable ASCII alone, trimmed, and at most
// `longest` bytes, so that no server can write controls or a page of text into a message.
inline std::string server_words(std::string_view s, std::size_t longest = 200) {
    std::string out;
    for (const char c : s) {
        if (c >= 0x20 && c < 0x7f && out.size() < longest && !(out.empty() && c == ' ')) {
            out.push_back(c);
        }
    }
    while (out.ends_with(' ')) {
        out.pop_back();
    }
    return out;
}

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
inline std::string shown_text(std::string_view s, std::size_t longest = 400) {
    std::string out;
    bool space = false;
    for (std::size_t at = 0; at < s.size();) {
        const auto seq = contracts::support::decode_utf8_at(s, at);
        const char32_t c = seq ? seq->code_point : U'\uFFFD';
        at += seq ? seq->length : 1;
        if (is_white_space(c)) {
            space = !out.empty();
            continue;
        }
        if (is_control(c) || is_invisible_format(c)) {
            continue;
        }
        std::string piece = space ? " " : "";
        contracts::support::append_utf8(piece, static_cast<std::uint32_t>(c));
        if (out.size() + piece.size() > longest) {
            break;
        }
        out += piece;
        space = false;
    }
    return out;
}

}  // namespace quillmere::imap::text
