// Shared helpers of the journal's operations: SQLite failures become the journal's
// unavailable error, and columns are read with their exact storage class.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>

#include "quillmere/migration/journal/journal_error.hpp"
#include "quillmere/store/sqlite.hpp"

namespace quillmere::migration::journal::detail {

namespace sqlite = store::sqlite;

template <class T>
std::expected<T, JournalError> db(sqlite::Result<T> result) {
    if (!result)
        return std::unexpected(progress_error(result.error()));
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

#define QM_CONCAT_INNER(a, b) a##b
#define QM_CONCAT(a, b) QM_CONCAT_INNER(a, b)
// Declares `lhs` from an expected-valued expression, or returns its error.
#define QM_TRY(lhs, expr)                                                        \
    auto QM_CONCAT(qm_try_, __LINE__) = (expr);                                  \
    if (!QM_CONCAT(qm_try_, __LINE__))                                           \
        return std::unexpected(std::move(QM_CONCAT(qm_try_, __LINE__).error())); \
    lhs = std::move(*QM_CONCAT(qm_try_, __LINE__))
// Returns the error of a void expected-valued expression.
#define QM_CHECK(expr)                                           \
    do {                                                         \
        if (auto qm_check = (expr); !qm_check)                   \
            return std::unexpected(std::move(qm_check.error())); \
    } while (false)

// Prepares and binds a statement; failures are unavailable.
template <class... Args>
std::expected<sqlite::Statement, JournalError> prepare(sqlite::Connection& conn,
                                                       std::string_view sql, const Args&... args) {
    auto stmt = conn.prepare(sql);
    if (!stmt)
        return std::unexpected(progress_error(stmt.error()));
    if (auto bound = stmt->bind_all(args...); !bound)
        return std::unexpected(progress_error(bound.error()));
    return std::move(*stmt);
}

template <class... Args>
std::expected<void, JournalError> execute(sqlite::Connection& conn, std::string_view sql,
                                          const Args&... args) {
    QM_TRY(auto stmt, prepare(conn, sql, args...));
    if (auto done = stmt.execute(); !done)
        return std::unexpected(progress_error(done.error()));
    return {};
}

inline std::expected<bool, JournalError> step(sqlite::Statement& stmt) {
    return db(stmt.step());
}

// Column readers that accept only the expected storage class (NULL for the optional forms).
std::expected<std::string, JournalError> text(const sqlite::Statement& stmt, int index);
std::expected<std::optional<std::string>, JournalError> optional_text(const sqlite::Statement& stmt,
                                                                      int index);
std::expected<std::int64_t, JournalError> integer(const sqlite::Statement& stmt, int index);
std::expected<std::optional<std::int64_t>, JournalError> optional_integer(
    const sqlite::Statement& stmt, int index);
std::expected<std::optional<sqlite::Bytes>, JournalError> optional_blob(
    const sqlite::Statement& stmt, int index);

// A deferred transaction; rolled back unless committed.
std::expected<sqlite::Transaction, JournalError> begin(sqlite::Connection& conn);
std::expected<void, JournalError> commit(sqlite::Transaction& tx);

}  // namespace quillmere::migration::journal::detail
