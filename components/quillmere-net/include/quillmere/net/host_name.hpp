#pragma once

#include <string_view>

namespace quillmere::net {

// 1 to 253 characters of "."-separated labels, each 1 to 63 ASCII letters, digits or hyphens and
// neither beginning nor ending with a hyphen. No trailing dot, no underscore.
bool is_valid_host_name(std::string_view name);

}  // namespace quillmere::net
