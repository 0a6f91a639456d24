#include "journal/support.hpp"

namespace quillmere::migration::journal::detail {

namespace {

std::expected<void, JournalError> expect_type(const sqlite::Statement& stmt, int index, int type) {
    if (index >= stmt.column_count() || stmt.column_type(index) != type)
        return std::unexpected(progress_error());
    return {};
}

}  // namespace

std::expected<std::string, JournalError> text(const sqlite::Statement& stmt, int index) {
    QM_CHECK(expect_type(stmt, index, SQLITE_TEXT));
    return db(stmt.column_text(index));
}

std::expected<std::optional<std::string>, JournalError> optional_text(const sqlite::Statement& stmt,
                                                                      int index) {
    if (index < stmt.column_count() && stmt.is_null(index))
        return std::optional<std::string>{};
    QM_TRY(auto value, text(stmt, index));
    return std::optional<std::string>(std::move(value));
}

std::expected<std::int64_t, JournalError> integer(const sqlite::Statement& stmt, int index) {
    QM_CHECK(expect_type(stmt, index, SQLITE_INTEGER));
    return db(stmt.column_int64(index));
}

std::expected<std::optional<std::int64_t>, JournalError> optional_integer(
    const sqlite::Statement& stmt, int index) {
    if (index < stmt.column_count() && stmt.is_null(index))
        return std::optional<std::int64_t>{};
    QM_TRY(auto value, integer(stmt, index));
    return std::optional<std::int64_t>(value);
}

std::expected<std::optional<sqlite::Bytes>, JournalError> optional_blob(
    const sqlite::Statement& stmt, int index) {
    if (index < stmt.column_count() && stmt.is_null(index))
        return std::optional<sqlite::Bytes>{};
    QM_CHECK(expect_type(stmt, index, SQLITE_BLOB));
    QM_TRY(auto value, db(stmt.column_blob(index)));
    return std::optional<sqlite::Bytes>(std::move(value));
}

std::expected<sqlite::Transaction, JournalError> begin(sqlite::Connection& conn) {
    return db(sqlite::Transaction::begin(conn, sqlite::TransactionKind::Deferred));
}

std::expected<void, JournalError> commit(sqlite::Transaction& tx) {
    return db(tx.commit());
}

}  // namespace quillmere::migration::journal::detail
