#pragma once

// One row of the settings table: a key and its JSON text. Each call runs on the caller's
// connection, inside or outside its transaction; an SQLite failure comes back as Sql.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere/store/sqlite.hpp"
#include "quillmere/store/store_error.hpp"

namespace quillmere::store::settings {

// The JSON text stored under the key; none when there is no such row.
StoreResult<std::optional<std::string>> read_value(sqlite::Connection& c, std::string_view key);
// Stores the text under the key, replacing an earlier one; answers the rows changed.
StoreResult<std::int64_t> write_value(sqlite::Connection& c, std::string_view key,
                                      std::string_view value_json);
// Removes the key's row; a missing key is not an error.
StoreResult<void> remove_value(sqlite::Connection& c, std::string_view key);

}  // namespace quillmere::store::settings
