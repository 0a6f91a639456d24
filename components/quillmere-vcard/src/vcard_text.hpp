#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmere::vcard::detail {

std::string ascii_upper(std::string_view text);
std::string ascii_lower(std::string_view text);
bool ascii_starts_with_nocase(std::string_view text, std::string_view prefix);
// The rest of the first ";"-separated parameter of HEAD that starts with NAME "=" (parameter
// names compare without ASCII case); the name part of HEAD itself is never matched.
std::optional<std::string_view> parameter_value(std::string_view head, std::string_view name);
// Without all leading and trailing double quotes.
std::string strip_quotes(std::string_view text);

}  // namespace quillmere::vcard::detail
