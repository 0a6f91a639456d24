// The store's statement layer over the SQLite layer: one prepared statement per call, no
// statement cache, every failure the Sql kind of StoreError carrying the error unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/store/sql_rows.hpp"
#include "quillmere/store/sqlite.hpp"
#include "quillmere/store/store_error.hpp"

namespace quillmere::store::sql {

using sqlite::Bytes;
using sqlite::ByteView;
using sqlite::Connection;
using sqlite::Statement;
using sqlite::Value;

StoreResult<Statement> prepare(Connection& connection, std::string_view sql);
std::int64_t last_insert_rowid(const Connection& connection);

// Executors: prepare, bind, step once, finalize. Each returns the rows changed. A statement
// that yields a row fails with the returned-rows condition; a count of values different from
// the statement's parameters fails with the parameter-count condition before stepping.
StoreResult<std::int64_t> execute_no_params(Connection& connection, std::string_view sql);
StoreResult<std::int64_t> execute_id_param(Connection& connection, std::string_view sql,
                                           std::int64_t id);
StoreResult<std::int64_t> execute_string_param(Connection& connection, std::string_view sql,
                                               std::string text);
StoreResult<std::int64_t> execute_str_param(Connection& connection, std::string_view sql,
                                            std::string_view text);
StoreResult<std::int64_t> execute_blob_param(Connection& connection, std::string_view sql,
                                             Bytes blob);
StoreResult<std::int64_t> execute_bytes_param(Connection& connection, std::string_view sql,
                                              ByteView blob);
StoreResult<std::int64_t> execute_params(Connection& connection, std::string_view sql,
                                         std::span<const Value> values);

StoreResult<void> bind_dyn_params(Statement& statement, std::span<const Value> values);
StoreResult<std::int64_t> step_execute(Statement& statement);

// Binds one integer; rows are then read with Statement::step.
StoreResult<void> query_with_id(Statement& statement, std::int64_t id);

StoreResult<int> column_index(const Statement& statement, std::string_view name);
StoreResult<std::string> column_name(const Statement& statement, int index);

// "COMMIT"; "ROLLBACK" when still inside a transaction afterwards; the result is COMMIT's.
StoreResult<void> commit(Connection& connection);
// "ROLLBACK" when inside a transaction; its outcome is ignored.
void rollback(Connection& connection);
// "BEGIN IMMEDIATE" for write transactions.
StoreResult<void> begin_immediate(Connection& connection);

// Single-row query reading column 0; no row gives the no-rows condition.
template <class T, class... Args>
StoreResult<T> query_row(Connection& connection, std::string_view sql, const Args&... args) {
    auto r = connection.query_one<T>(sql, args...);
    if (!r)
        return std::unexpected(StoreError::sql(std::move(r.error())));
    return std::move(*r);
}

// Executes one statement with typed parameters.
template <class... Args>
StoreResult<std::int64_t> execute(Connection& connection, std::string_view sql,
                                  const Args&... args) {
    auto r = connection.execute(sql, args...);
    if (!r)
        return std::unexpected(StoreError::sql(std::move(r.error())));
    return *r;
}

// Wraps an SQLite-layer result as a store result.
template <class T>
StoreResult<T> lift(sqlite::Result<T> r) {
    if (!r)
        return std::unexpected(StoreError::sql(std::move(r.error())));
    if constexpr (std::is_void_v<T>)
        return {};
    else
        return std::move(*r);
}

}  // namespace quillmere::store::sql

namespace quillmere::store::lib {

// An unsigned integer as decimal text (row identifiers travel as text).
std::string integer_to_string(std::uint64_t n);
// Unix seconds to a UTC time; outside about the years -262,000 to +262,000 it fails with the
// out-of-range condition carrying column 0 and the value.
StoreResult<std::chrono::sys_seconds> datetime_from_unix(std::int64_t seconds);
// The same conversion without a zone; out of range gives no value.
std::optional<std::chrono::local_seconds> naive_datetime_from_unix(std::int64_t seconds);

enum class OsIndexState : std::uint8_t { None, Indexed, Stale };
// Reads the column "os_index_state" of the current row: NULL gives no state.
StoreResult<std::optional<OsIndexState>> os_index_state_column(const sqlite::Statement& row);

// A 16-bit unsigned column: integers 0 to 65535, else the out-of-range condition.
StoreResult<std::uint16_t> column_u16(const sqlite::Statement& row, int index);

}  // namespace quillmere::store::lib
