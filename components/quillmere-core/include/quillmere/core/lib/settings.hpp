#pragma once

#include <cstdint>
#include <string_view>

#include "quillmere/store/sqlite.hpp"
#include "quillmere/store/store_error.hpp"

namespace quillmere::core::lib {

// Writes one row of the store's settings table (key, JSON text), replacing an earlier value,
// and answers the number of rows changed. Runs on the caller's write connection, inside or
// outside a transaction; an SQLite failure comes back as Sql, neither retried nor mapped.
store::StoreResult<std::int64_t> upsert_setting(store::sqlite::Connection& writer,
                                                std::string_view key, std::string_view value_json);

}  // namespace quillmere::core::lib
