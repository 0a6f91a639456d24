#pragma once

// The character classes the set-up and sign-in checks share. Texts are UTF-8; a byte that does
// not start a valid sequence counts as U+FFFD (neither control nor white space).

#include <string_view>

#include "quillmere/contracts/support/char_classes.hpp"

namespace quillmere::core {

using contracts::support::has_control;
using contracts::support::has_control_or_white_space;
using contracts::support::is_control;
using contracts::support::is_white_space;

// Removes white space at both ends.
std::string_view trim(std::string_view text);

}  // namespace quillmere::core
