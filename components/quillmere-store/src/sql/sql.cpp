/*
 * Puts the store's own result type over the SQLite wrapper, so callers meet StoreError instead of
 * sqlite::Error. The one-parameter execute helpers share a single path that prepares, checks the
 * parameter count, binds and steps; execute_params takes a list of values sized at run time and
 * leaves the binding to bind_values. The lib half holds checked conversions for times and column
 * values, which refuse what does not fit instead of wrapping it.
 */
#include "quillmere/store/sql.hpp"

#include <sqlite3.h>

#include <climits>

namespace quillmere::store::sql {

namespace {

StoreError wrap(sqlite::Error e) {
    return StoreError::sql(std::move(e));
}

// Compares the count before it binds or steps, since SQLite reads an unbound parameter as NULL and
// would run the statement anyway. An id passed to text with two parameters fails with given 1 and
// expected 2, and no row is touched.
template <class Bind>
StoreResult<std::int64_t> execute_one(Connection& connection, std::string_view text, int given,
                                      Bind bind) {
    auto stmt = prepare(connection, text);
    if (!stmt)
        return std::unexpected(stmt.error());
    const int expected = stmt->parameter_count();
    if (given != expected)
        return std::unexpected(wrap(sqlite::Error::parameter_count(given, expected)));
    if (given > 0) {
        if (auto r = bind(*stmt); !r)
            return std::unexpected(wrap(std::move(r.error())));
    }
    return step_execute(*stmt);
}

}  // namespace

StoreResult<Statement> prepare(Connection& connection, std::string_view text) {
    return lift(connection.prepare(text));
}

std::int64_t last_insert_rowid(const Connection& connection) {
    return connection.last_insert_rowid();
}

// The lambda is there just to fit the template: with a count of 0 it is not called. Text that does
// contain a parameter is refused.
StoreResult<std::int64_t> execute_no_params(Connection& connection, std::string_view text) {
    return execute_one(connection, text, 0, [](Statement&) { return sqlite::Result<void>{}; });
}

StoreResult<std::int64_t> execute_id_param(Connection& connection, std::string_view text,
                                           std::int64_t id) {
    return execute_one(connection, text, 1, [&](Statement& s) { return s.bind(1, id); });
}

// Binding and stepping both finish inside execute_one, so the view into value stays valid for as
// long as the statement needs it.
StoreResult<std::int64_t> execute_string_param(Connection& connection, std::string_view text,
                                               std::string value) {
    return execute_one(connection, text, 1,
                       [&](Statement& s) { return s.bind(1, std::string_view(value)); });
}

StoreResult<std::int64_t> execute_str_param(Connection& connection, std::string_view text,
                                            std::string_view value) {
    return execute_one(connection, text, 1, [&](Statement& s) { return s.bind(1, value); });
}

StoreResult<std::int64_t> execute_blob_param(Connection& connection, std::string_view text,
                                             Bytes blob) {
    return execute_one(connection, text, 1,
                       [&](Statement& s) { return s.bind(1, ByteView(blob)); });
}

StoreResult<std::int64_t> execute_bytes_param(Connection& connection, std::string_view text,
                                              ByteView blob) {
    return execute_one(connection, text, 1, [&](Statement& s) { return s.bind(1, blob); });
}

// Makes no count check of its own; an error from bind_values returns before the step, so the
// statement does not run half bound.
StoreResult<std::int64_t> execute_params(Connection& connection, std::string_view text,
                                         std::span<const Value> values) {
    auto stmt = prepare(connection, text);
    if (!stmt)
        return std::unexpected(stmt.error());
    if (auto r = bind_dyn_params(*stmt, values); !r)
        return std::unexpected(r.error());
    return step_execute(*stmt);
}

StoreResult<void> bind_dyn_params(Statement& statement, std::span<const Value> values) {
    return lift(statement.bind_values(values));
}

StoreResult<std::int64_t> step_execute(Statement& statement) {
    return lift(statement.execute());
}

// Binds but does not step: the caller fetches the rows. The statement must have exactly one
// parameter.
StoreResult<void> query_with_id(Statement& statement, std::int64_t id) {
    const int expected = statement.parameter_count();
    if (expected != 1)
        return std::unexpected(wrap(sqlite::Error::parameter_count(1, expected)));
    return lift(statement.bind(1, id));
}

StoreResult<int> column_index(const Statement& statement, std::string_view name) {
    return lift(statement.column_index(name));
}

StoreResult<std::string> column_name(const Statement& statement, int index) {
    return lift(statement.column_name(index));
}

StoreResult<void> commit(Connection& connection) {
    return lift(sqlite::commit(connection));
}

// Returns nothing, so a caller on its way out can still report the error that made it roll back.
void rollback(Connection& connection) {
    sqlite::rollback_quietly(connection);
}

// IMMEDIATE asks for SQLite's write lock at once, so a clash with another writer shows up here and
// not halfway through the work.
StoreResult<void> begin_immediate(Connection& connection) {
    return lift(connection.exec("BEGIN IMMEDIATE"));
}

}  // namespace quillmere::store::sql

namespace quillmere::store::lib {

namespace {

// Days-from-civil bounds of the representable range: -262143-01-01 and 262142-12-31.
constexpr std::int64_t kMinYear = -262143;
constexpr std::int64_t kMaxYear = 262142;

// Counts days from 1970-01-01 in the Gregorian calendar, with years that start in March so that
// the leap day falls last. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080;
// 4 * 146097 + 135080 - 719468 is 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    // Division truncates toward zero, so negative years are shifted by 399 to round down: y = -1
    // gives era -1 and yoe 399. yoe must stay within 0 to 399 for the unsigned cast.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    // From March on, the -3 wraps as unsigned and the sum still comes to m - 3: March gives 0,
    // January 10.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool in_range(std::int64_t seconds) {
    static const std::int64_t min_s = days_from_civil(kMinYear, 1, 1) * 86400;
    // The added 86399 takes in the whole last day, up to 23:59:59; both ends of the range are
    // accepted.
    static const std::int64_t max_s = days_from_civil(kMaxYear, 12, 31) * 86400 + 86399;
    return seconds >= min_s && seconds <= max_s;
}

}  // namespace

std::string integer_to_string(std::uint64_t n) {
    return std::to_string(n);
}

// There is no column to name here, so the range error carries index 0.
StoreResult<std::chrono::sys_seconds> datetime_from_unix(std::int64_t seconds) {
    if (!in_range(seconds))
        return std::unexpected(StoreError::sql(sqlite::Error::out_of_range(0, seconds)));
    return std::chrono::sys_seconds{std::chrono::seconds{seconds}};
}

// Applies the same range as datetime_from_unix but answers with an empty optional, and the result
// is not tied to a time zone.
std::optional<std::chrono::local_seconds> naive_datetime_from_unix(std::int64_t seconds) {
    if (!in_range(seconds))
        return std::nullopt;
    return std::chrono::local_seconds{std::chrono::seconds{seconds}};
}

// The row must have a column named os_index_state, or the lookup error is returned. NULL is a
// success with an empty optional, while the text 'none' is a set value. Matching is exact, so
// 'Indexed' is an error.
StoreResult<std::optional<OsIndexState>> os_index_state_column(const sqlite::Statement& row) {
    auto index = sql::column_index(row, "os_index_state");
    if (!index)
        return std::unexpected(index.error());
    auto text = sql::lift(row.column_optional_text(*index));
    if (!text)
        return std::unexpected(text.error());
    if (!*text)
        return std::optional<OsIndexState>{};
    if (**text == "none")
        return std::optional<OsIndexState>{OsIndexState::None};
    if (**text == "indexed")
        return std::optional<OsIndexState>{OsIndexState::Indexed};
    if (**text == "stale")
        return std::optional<OsIndexState>{OsIndexState::Stale};
    return std::unexpected(StoreError::sql(sqlite::Error::invalid_query()));
}

StoreResult<std::uint16_t> column_u16(const sqlite::Statement& row, int index) {
    auto v = sql::lift(row.column_int64(index));
    if (!v)
        return std::unexpected(v.error());
    // Checked before the cast, which would turn 65536 into 0 and -1 into 65535.
    if (*v < 0 || *v > 65535)
        return std::unexpected(StoreError::sql(sqlite::Error::out_of_range(index, *v)));
    return static_cast<std::uint16_t>(*v);
}

}  // namespace quillmere::store::lib
