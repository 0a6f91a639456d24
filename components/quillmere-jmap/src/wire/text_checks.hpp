#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/contracts/support/char_classes.hpp"

namespace quillmere::jmap::wire {

// Cuts to at most `max_chars` Unicode scalar values, never inside one (an ill-formed byte counts
// as one character).
std::string truncate_chars(std::string_view text, std::size_t max_chars);

using contracts::support::has_control;
using contracts::support::is_control;
using contracts::support::is_white_space;
// The scalar values of a text; an ill-formed byte is taken as U+FFFD.
std::vector<char32_t> code_points(std::string_view text);
// True when nothing but White_Space is left after trimming both ends.
bool is_blank(std::string_view text);
// True when the text begins or ends with White_Space.
bool has_outer_white_space(std::string_view text);

// "~" -> "~0", then "/" -> "~1" (one JSON Pointer reference token).
std::string escape_pointer_segment(std::string_view segment);

}  // namespace quillmere::jmap::wire
