#pragma once

// Character classes shared by the readers of this library.

#include <string_view>

#include "quillmere/contracts/support/char_classes.hpp"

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

}  // namespace quillmere::imap::text
