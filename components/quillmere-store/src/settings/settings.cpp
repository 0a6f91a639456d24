/*
 * Reads, upserts and deletes single rows of the settings table on the caller's connection. No
 * transaction is opened here, so a caller that needs several keys to change together must open
 * one.
 */
#include "quillmere/store/settings.hpp"

#include "quillmere/store/sql.hpp"
#include "quillmere/store/sql_rows.hpp"

namespace quillmere::store::settings {

// A key without a row gives an empty optional, which keeps "not set" apart from a failed query.
StoreResult<std::optional<std::string>> read_value(sqlite::Connection& c, std::string_view key) {
    return sql::query_optional(c, "SELECT value_json FROM settings WHERE key=?1",
                               sql::columns<std::string>, key);
}

// The primary key on key makes a second write replace the first: two writes to one key leave one
// row. The text is stored as given, so the caller must pass valid JSON.
StoreResult<std::int64_t> write_value(sqlite::Connection& c, std::string_view key,
                                      std::string_view value_json) {
    return sql::execute(c,
                        "INSERT INTO settings(key,value_json) VALUES(?1,?2) ON CONFLICT(key) DO "
                        "UPDATE SET value_json=excluded.value_json",
                        key, value_json);
}

// Removing an absent key succeeds, because the row count is dropped and just an error is passed
// on.
StoreResult<void> remove_value(sqlite::Connection& c, std::string_view key) {
    auto removed = sql::execute(c, "DELETE FROM settings WHERE key=?1", key);
    if (!removed)
        return std::unexpected(std::move(removed.error()));
    return {};
}

}  // namespace quillmere::store::settings
