// Thin RAII layer over the SQLite C API.
//
// Ownership: a Connection owns its sqlite3 handle and closes it when destroyed; a Statement
// owns its sqlite3_stmt and finalizes it when destroyed (a finalize error is dropped). A
// Statement must not outlive the Connection it was prepared on. A Transaction refers to its
// Connection and rolls back on destruction unless commit() succeeded.
//
// Threading: connections are opened with SQLITE_OPEN_NOMUTEX by default; a Connection and
// its statements are used by one thread at a time.
//
// Statements are kept per connection after use: a Statement taken by prepare() goes back,
// reset and unbound, when it is destroyed, so the same SQL text is compiled once per
// connection rather than on every call.
//
// Values are always bound as parameters, never spliced into SQL text.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_blob;

namespace quillmere::sqlite {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Conditions of this layer beside SQLite's own result codes.
enum class Condition : std::uint8_t {
    Sqlite,          // an SQLite result code; see `code`, `extended_code` and `message`
    NoRows,          // a single-row query found no row
    ReturnedRows,    // an executed statement produced a row
    ParameterCount,  // values given (`a`) differ from parameters expected (`b`)
    ColumnIndex,     // index `a` outside the result columns
    ColumnName,      // `message` holds a name not among the result columns
    ColumnType,      // column `a` holds a value of the wrong storage class
    OutOfRange,      // column `a` holds value `b` that does not fit the requested type
    InvalidQuery,    // a stored text that is not one of the expected values
    InvalidPath,     // a database path that is not valid text
    Utf8,            // column `a` holds text that is not valid UTF-8
    Conversion,      // column `a` could not be converted; `message` holds the cause
};

struct Error {
    Condition condition = Condition::Sqlite;
    int code = 0;           // primary SQLite result code (SQLITE_ERROR for layer conditions)
    int extended_code = 0;  // extended SQLite result code
    std::string message;    // SQLite's message, or the detail of a layer condition
    std::int64_t a = 0;     // condition detail (see Condition)
    std::int64_t b = 0;     // condition detail (see Condition)

    static Error from_code(int code, std::string message);
    static Error from_handle(sqlite3* db, int code);
    static Error no_rows();
    static Error returned_rows();
    static Error parameter_count(std::int64_t given, std::int64_t expected);
    static Error column_index(std::int64_t index);
    static Error column_name(std::string name);
    static Error column_type(std::int64_t index);
    static Error out_of_range(std::int64_t index, std::int64_t value);
    static Error invalid_query();
    static Error utf8(std::int64_t index);
    // `column_type` is the column's storage class (SQLITE_TEXT, ...) when known, else 0.
    static Error conversion(std::int64_t index, std::string cause, std::int64_t column_type = 0);

    bool is_no_rows() const { return condition == Condition::NoRows; }
    // Another connection held the lock past the busy handler: worth trying again later.
    bool is_busy() const;
    // A readable one-line description.
    std::string text() const;
};

template <class T>
using Result = std::expected<T, Error>;

// SQLite open flags, as SQLITE_OPEN_* values.
inline constexpr int kOpenReadOnly = 0x00000001;
inline constexpr int kOpenReadWrite = 0x00000002;
inline constexpr int kOpenCreate = 0x00000004;
inline constexpr int kOpenUri = 0x00000040;
inline constexpr int kOpenNoMutex = 0x00008000;
inline constexpr int kOpenDefault = kOpenReadWrite | kOpenCreate | kOpenUri | kOpenNoMutex;

// A bindable value (for lists of parameters of mixed kinds).
struct Null {};
// Text bound without a copy, for large values: the caller keeps it alive and unchanged until
// the statement has run (its bindings are cleared when it goes back to the cache).
struct BorrowedText {
    std::string_view text;
};
// Borrowed text with a NUL after its last byte, as a std::string has. SQLite is told so: a reader
// that wants terminated text (a full-text index tokenizing it, say) then reads it in place instead
// of copying it whole to add the terminator. Text holding a NUL is bound by its length instead.
struct TerminatedText {
    explicit TerminatedText(const std::string& s) : text(s) {}
    std::string_view text;
};
// A blob bound without a copy, on the terms of BorrowedText: SQLite writes the caller's bytes
// straight into the row's pages. An empty one binds a zero-length blob, never NULL.
struct BorrowedBlob {
    ByteView bytes;
};
struct Value {
    enum class Kind : std::uint8_t { Null, Integer, Real, Text, Blob };
    Kind kind = Kind::Null;
    std::int64_t integer = 0;
    double real = 0;
    std::string text;
    Bytes blob;

    static Value null() { return {}; }
    static Value of(std::int64_t v) { return Value{Kind::Integer, v, 0, {}, {}}; }
    static Value of(double v) { return Value{Kind::Real, 0, v, {}, {}}; }
    static Value of(std::string v) { return Value{Kind::Text, 0, 0, std::move(v), {}}; }
    static Value of(Bytes v) { return Value{Kind::Blob, 0, 0, {}, std::move(v)}; }
};

class Connection;
class StatementCache;

class Statement {
  public:
    Statement() = default;
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    sqlite3_stmt* handle() const { return stmt_; }
    int parameter_count() const;
    int column_count() const;

    // Binding by 1-based position. An empty blob binds a zero-length blob, never NULL.
    Result<void> bind(int index, std::int64_t value);
    Result<void> bind(int index, int value) { return bind(index, std::int64_t{value}); }
    Result<void> bind(int index, bool value) { return bind(index, std::int64_t{value ? 1 : 0}); }
    Result<void> bind(int index, double value);
    Result<void> bind(int index, std::string_view text);
    Result<void> bind(int index, const std::string& text) {
        return bind(index, std::string_view(text));
    }
    Result<void> bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Result<void> bind(int index, BorrowedText text);
    Result<void> bind(int index, TerminatedText text);
    Result<void> bind(int index, ByteView blob);
    Result<void> bind(int index, const Bytes& blob) { return bind(index, ByteView(blob)); }
    Result<void> bind(int index, BorrowedBlob blob);
    Result<void> bind(int index, Null);
    Result<void> bind(int index, std::nullptr_t) { return bind(index, Null{}); }
    Result<void> bind(int index, const Value& value);
    template <class T>
    Result<void> bind(int index, const std::optional<T>& value) {
        if (!value)
            return bind(index, Null{});
        return bind(index, *value);
    }

    // Binds the values at positions 1..n; the count must equal the parameter count.
    template <class... Args>
    Result<void> bind_all(const Args&... args) {
        if (static_cast<int>(sizeof...(Args)) != parameter_count())
            return std::unexpected(Error::parameter_count(sizeof...(Args), parameter_count()));
        int index = 0;
        Result<void> result;
        ((result.has_value() ? (void)(result = bind(++index, args)) : (void)0), ...);
        return result;
    }
    Result<void> bind_values(std::span<const Value> values);

    // Steps once: true when a row is ready, false when the statement is done.
    Result<bool> step();
    // Steps to the end; a produced row fails with ReturnedRows. Returns the rows changed.
    Result<std::int64_t> execute();
    void reset();
    void clear_bindings();

    // Column reads on the current row (0-based). The plain forms fail with ColumnType on NULL.
    int column_type(
        int index) const;  // SQLITE_INTEGER, SQLITE_FLOAT, SQLITE_TEXT, SQLITE_BLOB, SQLITE_NULL
    bool is_null(int index) const;
    Result<std::string> column_name(int index) const;
    // Finds a result column by name, ignoring ASCII case.
    Result<int> column_index(std::string_view name) const;
    Result<std::int64_t> column_int64(int index) const;
    Result<double> column_double(int index) const;
    Result<bool> column_bool(int index) const;
    Result<std::string> column_text(int index) const;  // must be valid UTF-8
    Result<Bytes> column_blob(int index) const;
    Result<std::optional<std::int64_t>> column_optional_int64(int index) const;
    Result<std::optional<std::string>> column_optional_text(int index) const;
    Result<std::optional<Bytes>> column_optional_blob(int index) const;

    template <class T>
    Result<T> column(int index) const;

  private:
    friend class Connection;
    Statement(sqlite3* db, sqlite3_stmt* stmt, std::weak_ptr<StatementCache> cache)
        : db_(db), stmt_(stmt), cache_(std::move(cache)) {}
    Result<int> check_index(int index) const;
    void release();
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    std::weak_ptr<StatementCache> cache_;
};

template <>
inline Result<std::int64_t> Statement::column<std::int64_t>(int i) const {
    return column_int64(i);
}
template <>
inline Result<double> Statement::column<double>(int i) const {
    return column_double(i);
}
template <>
inline Result<bool> Statement::column<bool>(int i) const {
    return column_bool(i);
}
template <>
inline Result<std::string> Statement::column<std::string>(int i) const {
    return column_text(i);
}
template <>
inline Result<Bytes> Statement::column<Bytes>(int i) const {
    return column_blob(i);
}
template <>
inline Result<std::optional<std::int64_t>> Statement::column<std::optional<std::int64_t>>(
    int i) const {
    return column_optional_int64(i);
}
template <>
inline Result<std::optional<std::string>> Statement::column<std::optional<std::string>>(
    int i) const {
    return column_optional_text(i);
}
template <>
inline Result<std::optional<Bytes>> Statement::column<std::optional<Bytes>>(int i) const {
    return column_optional_blob(i);
}

// A blob open for reading in pieces: SQLite keeps its place among the row's pages, so that
// reading it in order reads each page once. While open it holds its connection's read
// transaction (in autocommit mode); it must not outlive the connection.
class BlobReader {
  public:
    BlobReader() = default;
    BlobReader(BlobReader&& other) noexcept;
    BlobReader& operator=(BlobReader&& other) noexcept;
    BlobReader(const BlobReader&) = delete;
    BlobReader& operator=(const BlobReader&) = delete;
    ~BlobReader();

    std::uint64_t size() const { return size_; }
    // Reads `into.size()` bytes from `offset`; the blob must hold them.
    Result<void> read(std::uint64_t offset, std::span<std::uint8_t> into);

  private:
    friend class Connection;
    BlobReader(sqlite3* db, sqlite3_blob* blob, std::uint64_t size)
        : db_(db), blob_(blob), size_(size) {}
    sqlite3* db_ = nullptr;
    sqlite3_blob* blob_ = nullptr;
    std::uint64_t size_ = 0;
};

class Connection {
  public:
    // Returns true to retry the lock; `count` is how often the handler already ran for it.
    using BusyHandler = std::function<bool(int count)>;

    Connection() = default;
    Connection(Connection&& other) noexcept;
    Connection& operator=(Connection&& other) noexcept;
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection();

    static Result<Connection> open(const std::string& path, int flags = kOpenDefault);

    sqlite3* handle() const { return db_; }
    explicit operator bool() const { return db_ != nullptr; }
    void close();

    // Runs a batch of statements separated by semicolons; rows are discarded.
    Result<void> exec(std::string_view sql);
    // Writes `bytes` in place into the blob in `column` of row `rowid` of `table` (of "main"),
    // which must be that long already (a zeroblob written with the row): a large value goes into
    // its pages without the whole record an INSERT of it builds in memory first.
    Result<void> write_blob(const std::string& table, const std::string& column, std::int64_t rowid,
                            ByteView bytes);
    // Reads the first `into.size()` bytes of that blob into `into`, straight from its pages; the
    // blob must be at least that long.
    Result<void> read_blob(const std::string& table, const std::string& column, std::int64_t rowid,
                           std::span<std::uint8_t> into);
    // That blob open for reading piece by piece.
    Result<BlobReader> open_blob(const std::string& table, const std::string& column,
                                 std::int64_t rowid);
    // The path of the connection's main database file; empty for one in memory.
    std::string filename() const;
    // Prepares exactly one statement (plain prepare, no persistent flag).
    Result<Statement> prepare(std::string_view sql);

    // Prepares, binds, and steps to the end; a produced row fails with ReturnedRows.
    template <class... Args>
    Result<std::int64_t> execute(std::string_view sql, const Args&... args) {
        auto stmt = prepare(sql);
        if (!stmt)
            return std::unexpected(std::move(stmt.error()));
        if (auto b = stmt->bind_all(args...); !b)
            return std::unexpected(std::move(b.error()));
        return stmt->execute();
    }
    // Prepares, binds, and reads column 0 of the first row; no row fails with NoRows.
    template <class T, class... Args>
    Result<T> query_one(std::string_view sql, const Args&... args) {
        auto stmt = prepare(sql);
        if (!stmt)
            return std::unexpected(std::move(stmt.error()));
        if (auto b = stmt->bind_all(args...); !b)
            return std::unexpected(std::move(b.error()));
        auto row = stmt->step();
        if (!row)
            return std::unexpected(std::move(row.error()));
        if (!*row)
            return std::unexpected(Error::no_rows());
        return stmt->template column<T>(0);
    }

    Result<void> set_busy_handler(BusyHandler handler);
    Result<void> set_busy_timeout(int milliseconds);
    // Runs "PRAGMA name=value".
    Result<void> pragma(std::string_view name, std::string_view value);
    Result<void> pragma(std::string_view name, std::int64_t value);
    // Reads the first column of "PRAGMA name" as text.
    Result<std::string> pragma_text(std::string_view name);

    bool in_transaction() const;  // not in autocommit mode
    std::int64_t last_insert_rowid() const;
    std::int64_t changes() const;
    // Rows changed by every statement since the connection was opened.
    std::int64_t total_changes() const;
    Error last_error(int code) const;

  private:
    explicit Connection(sqlite3* db);
    sqlite3* db_ = nullptr;
    std::unique_ptr<BusyHandler> busy_;
    std::shared_ptr<StatementCache> cache_;
};

enum class TransactionKind : std::uint8_t { Deferred, Immediate, Exclusive };

class Transaction {
  public:
    static Result<Transaction> begin(Connection& connection,
                                     TransactionKind kind = TransactionKind::Deferred);

    Transaction(Transaction&& other) noexcept;
    Transaction& operator=(Transaction&&) = delete;
    Transaction(const Transaction&) = delete;
    ~Transaction();

    // Runs "COMMIT"; when the connection is still inside a transaction afterwards (the commit
    // failed) runs "ROLLBACK" and ignores its outcome. The result is that of "COMMIT".
    Result<void> commit();
    // Runs "ROLLBACK" when still inside a transaction; its outcome is ignored.
    void rollback();
    bool active() const { return connection_ != nullptr; }

  private:
    explicit Transaction(Connection& connection) : connection_(&connection) {}
    Connection* connection_ = nullptr;
};

// Runs "COMMIT", then "ROLLBACK" when still inside a transaction; the result is that of COMMIT.
Result<void> commit(Connection& connection);
// Runs "ROLLBACK" when inside a transaction, ignoring its outcome.
void rollback_quietly(Connection& connection);

}  // namespace quillmere::sqlite
