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

using contracts::support::is_invisible_format;
using contracts::support::shown_text;

}  // namespace quillmere::imap::text
