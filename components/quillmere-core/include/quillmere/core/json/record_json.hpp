#pragma once

// The small JSON helpers beside the keychain records: a generic value from bytes (token and
// profile answers) and the identity array behind the name of a Google grant entry.

#include <expected>
#include <string>
#include <string_view>

#include "quillmere/contracts/json/error.hpp"
#include "quillmere/contracts/json/value.hpp"

namespace quillmere::core::json {

// One JSON value of any kind; 127 levels of nesting at most, the last of a repeated member
// wins, only white space may follow.
std::expected<contracts::json::Value, contracts::json::Error> value_from_slice(
    std::string_view bytes);

// ["a","b","c"] with no white space; strings escaped as every compact text of ours.
std::string string_triple_to_json(std::string_view a, std::string_view b, std::string_view c);

}  // namespace quillmere::core::json
