/*
 * Wraps a JSON error as an SQLite conversion error for column 0, typed as text.
 */
#include "quillmere/store/records/record_text.hpp"

#include <sqlite3.h>

namespace quillmere::store::lib {

sqlite::Error column_json_error(const cj::Error& error) {
    return sqlite::Error::conversion(0, error.to_string(), SQLITE_TEXT);
}

}  // namespace quillmere::store::lib
