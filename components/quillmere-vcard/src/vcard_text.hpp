#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/contracts/support/ascii.hpp"

namespace quillmere::vcard::detail {

using contracts::support::ascii_iequals;
using contracts::support::ascii_istarts_with;
using contracts::support::ascii_lower;
using contracts::support::ascii_upper;
// The rest of the first ";"-separated parameter of HEAD that starts with NAME "=" (parameter
// names compare without ASCII case); the name part of HEAD itself is never matched.
std::optional<std::string_view> parameter_value(std::string_view head, std::string_view name);
// Without all leading and trailing double quotes.
std::string strip_quotes(std::string_view text);

// One parameter of a content line's head as written: NAME=VALUE, or only a value (a bare name
// has an empty `name`). The value keeps its quotes.
struct HeadParameter {
    std::string_view name;
    std::string_view value;
    std::string_view text;  // the whole parameter as it stands in the head
};

// A content line's head read into its parts; a ';' inside double quotes belongs to a value.
struct Head {
    std::string_view group;  // empty without one
    std::string_view name;
    std::vector<HeadParameter> parameters;
};
Head read_head(std::string_view head);

}  // namespace quillmere::vcard::detail
