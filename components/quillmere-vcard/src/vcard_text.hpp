#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "quillmere/contracts/support/ascii.hpp"

namespace quillmere::vcard::detail {

using contracts::support::ascii_istarts_with;
using contracts::support::ascii_lower;
using contracts::support::ascii_upper;
// The rest of the first ";"-separated parameter of HEAD that starts with NAME "=" (parameter
// names compare without ASCII case); the name part of HEAD itself is never matched.
std::optional<std::string_view> parameter_value(std::string_view head, std::string_view name);
// Without all leading and trailing double quotes.
std::string strip_quotes(std::string_view text);

}  // namespace quillmere::vcard::detail
