// Free-form JSON values kept in store columns: parsing, the compact sorted text form, and the
// deep equality the configuration ledger compares with.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/contracts/json/error.hpp"
#include "quillmere/store/sqlite.hpp"
#include "quillmere/store/store_error.hpp"

namespace quillmere::store::lib {

using JsonValue = nlohmann::ordered_json;

// The JSON layer's error as the store's Json kind.
StoreError json_error(const contracts::json::Error& e);

// The reader's description of a value found where another kind was expected.
contracts::json::Unexpected unexpected_of(const JsonValue& value);

// Parses one JSON value (nesting budget 128, only white space after it).
StoreResult<JsonValue> value_from_text(std::string_view text);
// Compact text; object members in ascending byte order of their names; a non-finite number
// is written as null.
std::string value_to_json_text(const JsonValue& value);
// Same kind, equal numbers (integers never equal floats), equal strings byte for byte, arrays
// element by element, objects with the same names and equal values in any order.
bool deep_equal(const JsonValue& a, const JsonValue& b);
// A JSON array value of strings, in list order.
JsonValue strings_to_value(const std::vector<std::string>& items);
// A `jobs` column parsed into a value under the stored-record reading rules; a failure is the
// column conversion failure.
sqlite::Result<JsonValue> value_from_json_text(std::string_view text);
// One JSON integer in the signed 64-bit range, white space allowed around it.
StoreResult<std::int64_t> integer_from_json(std::string_view text);

}  // namespace quillmere::store::lib
