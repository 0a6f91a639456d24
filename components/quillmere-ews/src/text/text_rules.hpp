#pragma once

// Character classes of the checks on user-given texts. Texts are UTF-8; a byte that does not
// start a well-formed sequence counts as neither control nor white space.

#include <string_view>

#include "quillmere/contracts/support/char_classes.hpp"

namespace quillmere::ews::text {

using contracts::support::has_control;
using contracts::support::has_control_or_white_space;
using contracts::support::is_control;
using contracts::support::is_white_space;

// Without White_Space at both ends.
std::string_view trim(std::string_view text);

}  // namespace quillmere::ews::text
