#pragma once

#include <string_view>

#include "quillmere/store/sqlite.hpp"
#include "quillmere/store/store_error.hpp"

namespace quillmere::core::lib {

// Writes one row of the store's settings table (key, JSON text), replacing an earlier value.
// Runs on the caller's write connection, inside or outside a transaction.
store::StoreResult<void> upsert_setting(store::sqlite::Connection& writer, std::string_view key,
                                        std::string_view value_json);

}  // namespace quillmere::core::lib
