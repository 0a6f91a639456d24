#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quillmere/imap/folder_actions.hpp"

namespace quillmere::imap::folder_actions {

std::optional<std::pair<std::string_view, std::string_view>> split_once(std::string_view text,
                                                                        std::string_view separator);
bool starts_with_pair(std::string_view text, std::string_view first, std::string_view second);
// `name` is `root` or lies below it.
bool in_tree(std::string_view name, std::string_view root, std::string_view delimiter);
// 32 lower-case hexadecimal digits.
std::string hex128(Uint128 value);

}  // namespace quillmere::imap::folder_actions
