// Typed rows of the statement layer with the store's error: the reader of the SQLite layer
// (quillmere/sqlite/rows.hpp), whose failures become the Sql kind of StoreError carrying the
// layer's error unchanged, and a row that must exist answered NotFound (query_found).
//
//     auto ids = sql::query_all(c, "SELECT id FROM messages WHERE account_id=?1",
//                               sql::columns<std::int64_t>, account_id);
//     auto job = sql::query_found(c, "SELECT * FROM jobs WHERE id=?1", lib::job_from_row, id);
#pragma once

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere/sqlite/rows.hpp"
#include "quillmere/store/sqlite.hpp"
#include "quillmere/store/store_error.hpp"

namespace quillmere::sqlite {

template <>
struct ErrorFrom<store::StoreError> {
    static store::StoreError from(Error error) { return store::StoreError::sql(std::move(error)); }
};

}  // namespace quillmere::sqlite

namespace quillmere::store::sql {

using sqlite::Columns;
using sqlite::columns;
using sqlite::mapped_t;
using sqlite::Row;

template <class... Args>
StoreResult<void> bind(sqlite::Statement& statement, const Args&... args) {
    return sqlite::bind<StoreError>(statement, args...);
}

template <class Map>
StoreResult<std::vector<mapped_t<Map>>> all_rows(sqlite::Statement& statement, const Map& map) {
    return sqlite::all_rows<StoreError>(statement, map);
}

template <class Map>
StoreResult<std::optional<mapped_t<Map>>> optional_row(sqlite::Statement& statement,
                                                       const Map& map) {
    return sqlite::optional_row<StoreError>(statement, map);
}

template <class Map>
StoreResult<mapped_t<Map>> single_row(sqlite::Statement& statement, const Map& map) {
    return sqlite::single_row<StoreError>(statement, map);
}

template <class Map, class... Args>
StoreResult<std::vector<mapped_t<Map>>> query_all(sqlite::Connection& connection,
                                                  std::string_view text, const Map& map,
                                                  const Args&... args) {
    return sqlite::query_all<StoreError>(connection, text, map, args...);
}

template <class Map, class... Args>
StoreResult<mapped_t<Map>> query_single(sqlite::Connection& connection, std::string_view text,
                                        const Map& map, const Args&... args) {
    return sqlite::query_single<StoreError>(connection, text, map, args...);
}

template <class Map, class... Args>
StoreResult<std::optional<mapped_t<Map>>> query_optional(sqlite::Connection& connection,
                                                         std::string_view text, const Map& map,
                                                         const Args&... args) {
    return sqlite::query_optional<StoreError>(connection, text, map, args...);
}

// Prepare, bind, read: the first row, NotFound when there is none.
template <class Map, class... Args>
StoreResult<mapped_t<Map>> query_found(sqlite::Connection& connection, std::string_view text,
                                       const Map& map, const Args&... args) {
    auto row = sql::query_optional(connection, text, map, args...);
    if (!row)
        return std::unexpected(std::move(row.error()));
    if (!*row)
        return std::unexpected(StoreError::not_found());
    return std::move(**row);
}

}  // namespace quillmere::store::sql
