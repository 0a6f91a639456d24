/*
 * Wraps the SQLite C API in owning types whose failures come back as Error values in a Result
 * instead of raw codes. A Connection prepares a Statement, which is bound, stepped and read by
 * column; on release it goes back, reset and unbound, to the connection's cache for the next
 * caller with the same SQL. The connection owns that cache while its statements only refer to it
 * weakly, so a statement that outlives close() finalizes its own handle. A Transaction points at
 * its connection and rolls back on destruction unless commit() was called.
 */
#include "quillmere/sqlite/sqlite.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>

#include "quillmere/contracts/support/ascii.hpp"
#include "quillmere/contracts/support/utf8.hpp"

namespace quillmere::sqlite {

namespace {

// Builds an error raised by this layer rather than by SQLite. Both codes are a plain SQLITE_ERROR,
// so these errors are told apart by condition; a and b carry the numbers behind the message, or
// stay 0.
Error layer_error(Condition condition, std::string message, std::int64_t a = 0,
                  std::int64_t b = 0) {
    Error e;
    e.condition = condition;
    e.code = SQLITE_ERROR;
    e.extended_code = SQLITE_ERROR;
    e.message = std::move(message);
    e.a = a;
    e.b = b;
    return e;
}

using contracts::support::valid_utf8;

using contracts::support::ascii_iequals;

// data is the BusyHandler that the connection's busy_ owns. count is the number of earlier calls
// for the same lock, 0 at first; returning 1 tries again, 0 lets the call fail as busy.
int busy_trampoline(void* data, int count) {
    auto* handler = static_cast<Connection::BusyHandler*>(data);
    return (*handler)(count) ? 1 : 0;
}

}  // namespace

// ---- Error ----

Error Error::from_code(int code, std::string message) {
    Error e;
    e.code = code & 0xFF;
    e.extended_code = code;
    e.message = std::move(message);
    return e;
}

// code must be the result of the failed call. When its low byte agrees with the handle's, the
// handle wins because it knows more: 19 returned with 2067 in the handle gives code 19,
// extended_code 2067 and the handle's message. A handle reporting 0 against a returned 21 is
// overruled by the generic text for 21.
Error Error::from_handle(sqlite3* db, int code) {
    Error e;
    if (db) {
        e.extended_code = sqlite3_extended_errcode(db);
        e.message = sqlite3_errmsg(db);
        // The handle's code can be stale when the call failed before touching it.
        if ((e.extended_code & 0xFF) != (code & 0xFF)) {
            e.extended_code = code;
            e.message = sqlite3_errstr(code);
        }
    } else {
        e.extended_code = code;
        e.message = sqlite3_errstr(code);
    }
    e.code = e.extended_code & 0xFF;
    return e;
}

// Extended busy codes count too, because code holds only the low byte: 517 & 0xFF is 5,
// SQLITE_BUSY.
bool Error::is_busy() const {
    return condition == Condition::Sqlite && code == SQLITE_BUSY;
}

Error Error::no_rows() {
    return layer_error(Condition::NoRows, "Query returned no rows");
}
Error Error::returned_rows() {
    return layer_error(Condition::ReturnedRows,
                       "Execute returned results - did you mean to call query?");
}
Error Error::parameter_count(std::int64_t given, std::int64_t expected) {
    return layer_error(Condition::ParameterCount,
                       fmt::format("Wrong number of parameters passed to query. Got {}, needed {}",
                                   given, expected),
                       given, expected);
}
Error Error::column_index(std::int64_t index) {
    return layer_error(Condition::ColumnIndex, fmt::format("Invalid column index: {}", index),
                       index);
}
Error Error::column_name(std::string name) {
    return layer_error(Condition::ColumnName, std::move(name));
}
Error Error::column_type(std::int64_t index) {
    return layer_error(Condition::ColumnType,
                       fmt::format("Invalid column type at index: {}", index), index);
}
// a is the index and b the value, the reverse of their order in the message.
Error Error::out_of_range(std::int64_t index, std::int64_t value) {
    return layer_error(Condition::OutOfRange,
                       fmt::format("Integer {} out of range at index {}", value, index), index,
                       value);
}
Error Error::invalid_query() {
    return layer_error(Condition::InvalidQuery, "Query is not valid");
}
Error Error::utf8(std::int64_t index) {
    return layer_error(Condition::Utf8, fmt::format("Invalid UTF-8 text at index {}", index),
                       index);
}
Error Error::conversion(std::int64_t index, std::string cause, std::int64_t column_type) {
    return layer_error(Condition::Conversion, std::move(cause), index, column_type);
}

std::string Error::text() const {
    switch (condition) {
        case Condition::Sqlite:
            return fmt::format("{} (code {}, extended {})", message, code, extended_code);
        case Condition::ColumnName:
            return fmt::format("Invalid column name: {}", message);
        case Condition::InvalidPath:
            return fmt::format("Invalid path: {}", message);
        default:
            return message;
    }
}

// ---- StatementCache ----

// Idle compiled statements of one connection, keyed by their SQL text. A statement in use is
// out of the cache, so two live Statements never share a handle.
class StatementCache {
  public:
    // Enough for every statement text of one store operation; a text past it is finalized.
    static constexpr std::size_t kCapacity = 256;

    StatementCache() = default;
    StatementCache(const StatementCache&) = delete;
    StatementCache& operator=(const StatementCache&) = delete;
    ~StatementCache() { clear(); }

    // Hands the handle over and forgets it, so a second prepare of the same text while the first
    // is in use finds nothing and compiles its own.
    sqlite3_stmt* take(std::string_view sql) {
        auto it = idle_.find(sql);
        if (it == idle_.end())
            return nullptr;
        sqlite3_stmt* stmt = it->second;
        idle_.erase(it);
        return stmt;
    }

    // Takes ownership of stmt, which is either kept idle or finalized here. The reset ends a read
    // left mid-result, and clearing the bindings drops pointers to borrowed text or blobs that may
    // die before the next use. A full cache evicts nothing; the newcomer goes.
    void give_back(sqlite3_stmt* stmt) {
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        const char* text = sqlite3_sql(stmt);
        if (!text || idle_.size() >= kCapacity) {
            sqlite3_finalize(stmt);
            return;
        }
        // text belongs to stmt, so the map keeps a string copy as its key. When two statements
        // with one text were in use, the first returned stays and the second is finalized.
        auto [it, inserted] = idle_.try_emplace(text, stmt);
        if (!inserted)
            sqlite3_finalize(stmt);
    }

    void clear() {
        for (auto& [text, stmt] : idle_)
            sqlite3_finalize(stmt);
        idle_.clear();
    }

  private:
    // Together with std::equal_to<>, is_transparent lets find() take a string_view without
    // building a std::string.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const {
            return std::hash<std::string_view>{}(text);
        }
    };
    // Keyed by sqlite3_sql(), the text that was compiled; a caller's text that differs from it
    // (a trailing statement, say) only misses the cache.
    std::unordered_map<std::string, sqlite3_stmt*, TextHash, std::equal_to<>> idle_;
};

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cache_(std::move(other.cache_)) {}

// Releases its own handle first, else it would leak; the self check keeps release() from giving
// away the handle that should stay.
Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        release();
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
        cache_ = std::move(other.cache_);
    }
    return *this;
}

Statement::~Statement() {
    release();
}

void Statement::release() {
    sqlite3_stmt* stmt = std::exchange(stmt_, nullptr);
    if (!stmt)
        return;
    // A statement that outlives its connection's cache is finalized on its own.
    if (auto cache = cache_.lock())
        cache->give_back(stmt);
    else
        sqlite3_finalize(stmt);
    cache_.reset();
}

// SQLite reports the highest parameter index rather than a tally, so a lone ?5 counts as 5.
int Statement::parameter_count() const {
    return stmt_ ? sqlite3_bind_parameter_count(stmt_) : 0;
}
int Statement::column_count() const {
    return stmt_ ? sqlite3_column_count(stmt_) : 0;
}

// Returns from the enclosing function on success and failure alike, so nothing after it on the
// same path runs. The do/while makes it one statement, fit to be the unbraced body of an if.
#define QM_BIND_CHECK(call)                                       \
    do {                                                          \
        const int rc_ = (call);                                   \
        if (rc_ != SQLITE_OK)                                     \
            return std::unexpected(Error::from_handle(db_, rc_)); \
        return {};                                                \
    } while (0)

Result<void> Statement::bind(int index, std::int64_t value) {
    QM_BIND_CHECK(sqlite3_bind_int64(stmt_, index, value));
}
Result<void> Statement::bind(int index, double value) {
    QM_BIND_CHECK(sqlite3_bind_double(stmt_, index, value));
}
// SQLITE_TRANSIENT makes SQLite copy the bytes before returning, so the caller may drop them at
// once. A null pointer would bind NULL, so an empty view without data binds "" instead.
Result<void> Statement::bind(int index, std::string_view text) {
    QM_BIND_CHECK(sqlite3_bind_text64(stmt_, index, text.data() ? text.data() : "", text.size(),
                                      SQLITE_TRANSIENT, SQLITE_UTF8));
}
// SQLITE_STATIC promises SQLite that the bytes stay alive and unchanged until the parameter is
// bound again or cleared, or the statement is released.
Result<void> Statement::bind(int index, BorrowedText text) {
    QM_BIND_CHECK(sqlite3_bind_text64(stmt_, index, text.text.data() ? text.text.data() : "",
                                      text.text.size(), SQLITE_STATIC, SQLITE_UTF8));
}
// The byte after the view must be a NUL, and the bytes must live as long as for BorrowedText.
// Length -1 tells SQLite that the text is terminated, so it needs no copy to add a NUL. One inside
// would cut "a\0b" to "a", so such text takes the borrowed path with its explicit length of 3.
Result<void> Statement::bind(int index, TerminatedText text) {
    const std::string_view t = text.text;
    if (t.size() < static_cast<std::size_t>(INT_MAX) &&
        std::memchr(t.data(), '\0', t.size()) == nullptr)
        QM_BIND_CHECK(sqlite3_bind_text(stmt_, index, t.data(), -1, SQLITE_STATIC));
    return bind(index, BorrowedText{t});
}
Result<void> Statement::bind(int index, ByteView blob) {
    // An empty view may have a null data pointer, which SQLite would bind as NULL; a zeroblob of
    // length 0 stays a blob.
    if (blob.empty())
        QM_BIND_CHECK(sqlite3_bind_zeroblob(stmt_, index, 0));
    QM_BIND_CHECK(sqlite3_bind_blob64(stmt_, index, blob.data(), blob.size(), SQLITE_TRANSIENT));
}
Result<void> Statement::bind(int index, BorrowedBlob blob) {
    // Static storage, because SQLite keeps the address after this returns. Only its being non-null
    // matters, as the length is 0.
    static constexpr std::uint8_t kEmpty = 0;
    const std::uint8_t* data = blob.bytes.empty() ? &kEmpty : blob.bytes.data();
    QM_BIND_CHECK(sqlite3_bind_blob64(stmt_, index, data, blob.bytes.size(), SQLITE_STATIC));
}
Result<void> Statement::bind(int index, Null) {
    QM_BIND_CHECK(sqlite3_bind_null(stmt_, index));
}
#undef QM_BIND_CHECK

Result<void> Statement::bind(int index, const Value& value) {
    switch (value.kind) {
        case Value::Kind::Null:
            return bind(index, Null{});
        case Value::Kind::Integer:
            return bind(index, value.integer);
        case Value::Kind::Real:
            return bind(index, value.real);
        case Value::Kind::Text:
            return bind(index, std::string_view(value.text));
        case Value::Kind::Blob:
            return bind(index, ByteView(value.blob));
    }
    return bind(index, Null{});
}

// SQLite numbers parameters from 1, hence the increment before the bind. Too many values fail
// inside bind: with only ?1 and two values, index 2 gives SQLite's own range error. Too few reach
// the count check: one value for two parameters gives ParameterCount with 1 and 2.
Result<void> Statement::bind_values(std::span<const Value> values) {
    int index = 0;
    for (const auto& v : values) {
        if (auto r = bind(++index, v); !r)
            return r;
    }
    if (index != parameter_count())
        return std::unexpected(Error::parameter_count(index, parameter_count()));
    return {};
}

Result<bool> Statement::step() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    return std::unexpected(Error::from_handle(db_, rc));
}

// The count is the connection's latest: after a statement that is no INSERT, UPDATE or DELETE,
// such as CREATE TABLE, it is still that of an earlier write. If a row comes back, the statement
// stays mid-result until it is reset or released.
Result<std::int64_t> Statement::execute() {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_DONE)
        return static_cast<std::int64_t>(sqlite3_changes64(db_));
    if (rc == SQLITE_ROW)
        return std::unexpected(Error::returned_rows());
    return std::unexpected(Error::from_handle(db_, rc));
}

// Needed between a run and the next bind, which SQLite refuses on a stepped statement. The
// bindings themselves survive.
void Statement::reset() {
    sqlite3_reset(stmt_);
}
void Statement::clear_bindings() {
    sqlite3_clear_bindings(stmt_);
}

// The index is not checked here. Ask before reading the value, since SQLite no longer vouches for
// the type once a read has converted it.
int Statement::column_type(int index) const {
    return sqlite3_column_type(stmt_, index);
}
bool Statement::is_null(int index) const {
    return column_type(index) == SQLITE_NULL;
}

Result<int> Statement::check_index(int index) const {
    if (index < 0 || index >= column_count())
        return std::unexpected(Error::column_index(index));
    return index;
}

Result<std::string> Statement::column_name(int index) const {
    if (auto c = check_index(index); !c)
        return std::unexpected(c.error());
    const char* name = sqlite3_column_name(stmt_, index);
    return std::string(name ? name : "");
}

// Ignores ASCII case, and the leftmost column wins when two share a name.
Result<int> Statement::column_index(std::string_view name) const {
    const int n = column_count();
    for (int i = 0; i < n; ++i) {
        const char* col = sqlite3_column_name(stmt_, i);
        if (col && ascii_iequals(col, name))
            return i;
    }
    return std::unexpected(Error::column_name(std::string(name)));
}

// Converts nothing: the text '12', the real 2.5 and NULL are all ColumnType errors.
Result<std::int64_t> Statement::column_int64(int index) const {
    if (auto c = check_index(index); !c)
        return std::unexpected(c.error());
    if (column_type(index) != SQLITE_INTEGER)
        return std::unexpected(Error::column_type(index));
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

Result<double> Statement::column_double(int index) const {
    if (auto c = check_index(index); !c)
        return std::unexpected(c.error());
    const int t = column_type(index);
    if (t == SQLITE_FLOAT)
        return sqlite3_column_double(stmt_, index);
    // Integers are widened; past 2^53 the result may be rounded.
    if (t == SQLITE_INTEGER)
        return static_cast<double>(sqlite3_column_int64(stmt_, index));
    return std::unexpected(Error::column_type(index));
}

Result<bool> Statement::column_bool(int index) const {
    auto v = column_int64(index);
    if (!v)
        return std::unexpected(v.error());
    return *v != 0;
}

Result<std::string> Statement::column_text(int index) const {
    if (auto c = check_index(index); !c)
        return std::unexpected(c.error());
    if (column_type(index) != SQLITE_TEXT)
        return std::unexpected(Error::column_type(index));
    // The pointer is fetched before the length, because fetching may convert the value and the
    // length must count the converted bytes. Building from that length keeps NULs inside the text.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
    const int len = sqlite3_column_bytes(stmt_, index);
    std::string s(p ? p : "", static_cast<std::size_t>(len));
    // SQLite does not check encoding: CAST(x'ff' AS TEXT) is a TEXT value that fails here.
    if (!valid_utf8(s))
        return std::unexpected(Error::utf8(index));
    return s;
}

Result<Bytes> Statement::column_blob(int index) const {
    if (auto c = check_index(index); !c)
        return std::unexpected(c.error());
    if (column_type(index) != SQLITE_BLOB)
        return std::unexpected(Error::column_type(index));
    // Null for a zero-length blob, which leaves an empty range from p to p + 0.
    const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
    const int len = sqlite3_column_bytes(stmt_, index);
    return Bytes(p, p + len);
}

// The index is checked before is_null, since a column that does not exist could otherwise pass for
// a NULL value. The other two optional readers keep the same order.
Result<std::optional<std::int64_t>> Statement::column_optional_int64(int index) const {
    if (auto c = check_index(index); !c)
        return std::unexpected(c.error());
    if (is_null(index))
        return std::optional<std::int64_t>{};
    auto v = column_int64(index);
    if (!v)
        return std::unexpected(v.error());
    return std::optional<std::int64_t>{*v};
}

Result<std::optional<std::string>> Statement::column_optional_text(int index) const {
    if (auto c = check_index(index); !c)
        return std::unexpected(c.error());
    if (is_null(index))
        return std::optional<std::string>{};
    auto v = column_text(index);
    if (!v)
        return std::unexpected(v.error());
    return std::optional<std::string>{std::move(*v)};
}

Result<std::optional<Bytes>> Statement::column_optional_blob(int index) const {
    if (auto c = check_index(index); !c)
        return std::unexpected(c.error());
    if (is_null(index))
        return std::optional<Bytes>{};
    auto v = column_blob(index);
    if (!v)
        return std::unexpected(v.error());
    return std::optional<Bytes>{std::move(*v)};
}

// ---- Connection ----

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_shared<StatementCache>()) {}

// The BusyHandler keeps its heap address when busy_ moves, so the pointer registered with SQLite
// stays valid.
Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      busy_(std::move(other.busy_)),
      cache_(std::move(other.cache_)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
        busy_ = std::move(other.busy_);
        cache_ = std::move(other.cache_);
    }
    return *this;
}

Connection::~Connection() {
    close();
}

// Can be called again: db_ is cleared, so the destructor finds nothing left to close. The cache
// goes first because its idle statements would otherwise hold the handle open after
// sqlite3_close_v2.
void Connection::close() {
    // Statements still in use keep their handles; close_v2 waits for them to be finalized.
    cache_.reset();
    if (db_) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
    busy_.reset();
}

Result<Connection> Connection::open(const std::string& path, int flags) {
    // c_str() would end at an inner NUL and name a different file, so such a path is refused.
    if (path.find('\0') != std::string::npos || !valid_utf8(path))
        return std::unexpected(layer_error(Condition::InvalidPath, path));
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // SQLite usually provides a handle even when opening fails, and the message lives in it,
        // so it is copied before the close.
        Error e = Error::from_handle(db, rc);
        if (db)
            sqlite3_close_v2(db);
        return std::unexpected(std::move(e));
    }
    sqlite3_extended_result_codes(db, 1);
    return Connection(db);
}

Result<void> Connection::exec(std::string_view sql) {
    // The copy adds the terminator that sqlite3_exec needs and a string_view may lack. Several
    // statements run in order up to the first failure, and outside a transaction the earlier ones
    // stay done. Rows are dropped.
    std::string text(sql);
    char* err = nullptr;
    const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        Error e = Error::from_handle(db_, rc);
        if (err) {
            e.message = err;
            sqlite3_free(err);
        }
        return std::unexpected(std::move(e));
    }
    return {};
}

namespace {

// Opens the row's blob and moves `size` bytes through `step(blob, offset, piece)` in pieces an
// int can count; the first failure is the code returned (closing reports nothing new after it).
template <class Step>
int move_blob(sqlite3* db, const std::string& table, const std::string& column, std::int64_t rowid,
              bool writable, std::size_t size, Step step) {
    sqlite3_blob* blob = nullptr;
    int rc = sqlite3_blob_open(db, "main", table.c_str(), column.c_str(), rowid, writable ? 1 : 0,
                               &blob);
    std::size_t done = 0;
    // Size 0 skips the loop, but the blob was still opened, so a missing row fails even then.
    while (rc == SQLITE_OK && done < size) {
        const std::size_t piece = std::min<std::size_t>(size - done, 1u << 30);
        rc = step(blob, done, piece);
        done += piece;
    }
    // Closed on every path; after a failed open, blob is null and this does nothing. Outside a
    // transaction a write may commit only here, so the closing code counts when the loop had no
    // error.
    const int closed = sqlite3_blob_close(blob);
    return rc == SQLITE_OK ? closed : rc;
}

}  // namespace

// Overwrites from the first byte and cannot change the stored length: on a zeroblob(5), 8 bytes
// fail, and 3 bytes leave the last 2 as they were.
Result<void> Connection::write_blob(const std::string& table, const std::string& column,
                                    std::int64_t rowid, ByteView bytes) {
    const int rc =
        move_blob(db_, table, column, rowid, true, bytes.size(),
                  [&](sqlite3_blob* blob, std::size_t at, std::size_t piece) {
                      // The casts fit: a SQLite blob is shorter than 2^31 bytes, so a piece
                      // reaching past that fails and ends the loop before at can outgrow an int.
                      return sqlite3_blob_write(blob, bytes.data() + at, static_cast<int>(piece),
                                                static_cast<int>(at));
                  });
    if (rc != SQLITE_OK)
        return std::unexpected(Error::from_handle(db_, rc));
    return {};
}

Result<void> Connection::read_blob(const std::string& table, const std::string& column,
                                   std::int64_t rowid, std::span<std::uint8_t> into) {
    const int rc =
        move_blob(db_, table, column, rowid, false, into.size(),
                  [&](sqlite3_blob* blob, std::size_t at, std::size_t piece) {
                      return sqlite3_blob_read(blob, into.data() + at, static_cast<int>(piece),
                                               static_cast<int>(at));
                  });
    if (rc != SQLITE_OK)
        return std::unexpected(Error::from_handle(db_, rc));
    return {};
}

// SQLite expires an open blob when its row is changed by other means, and reads through the reader
// then fail.
Result<BlobReader> Connection::open_blob(const std::string& table, const std::string& column,
                                         std::int64_t rowid) {
    sqlite3_blob* blob = nullptr;
    const int rc = sqlite3_blob_open(db_, "main", table.c_str(), column.c_str(), rowid, 0, &blob);
    if (rc != SQLITE_OK) {
        sqlite3_blob_close(blob);
        return std::unexpected(Error::from_handle(db_, rc));
    }
    return BlobReader(db_, blob, static_cast<std::uint64_t>(sqlite3_blob_bytes(blob)));
}

std::string Connection::filename() const {
    const char* name = db_ != nullptr ? sqlite3_db_filename(db_, "main") : nullptr;
    return name != nullptr ? std::string(name) : std::string();
}

BlobReader::BlobReader(BlobReader&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      blob_(std::exchange(other.blob_, nullptr)),
      size_(std::exchange(other.size_, 0)) {}

BlobReader& BlobReader::operator=(BlobReader&& other) noexcept {
    if (this != &other) {
        if (blob_ != nullptr)
            sqlite3_blob_close(blob_);
        db_ = std::exchange(other.db_, nullptr);
        blob_ = std::exchange(other.blob_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

BlobReader::~BlobReader() {
    if (blob_ != nullptr)
        sqlite3_blob_close(blob_);
}

Result<void> BlobReader::read(std::uint64_t offset, std::span<std::uint8_t> into) {
    // offset is tested first so that size_ - offset cannot wrap. With 5 bytes, offset 3 allows up
    // to 2; offset 5 allows only an empty read, which succeeds without calling SQLite. Since size_
    // came from an int, offset + done fits one too.
    if (blob_ == nullptr || offset > size_ || into.size() > size_ - offset)
        return std::unexpected(Error::from_code(SQLITE_RANGE, sqlite3_errstr(SQLITE_RANGE)));
    std::size_t done = 0;
    while (done < into.size()) {
        const std::size_t piece = std::min<std::size_t>(into.size() - done, 1u << 30);
        const int rc = sqlite3_blob_read(blob_, into.data() + done, static_cast<int>(piece),
                                         static_cast<int>(offset + done));
        if (rc != SQLITE_OK)
            return std::unexpected(Error::from_handle(db_, rc));
        done += piece;
    }
    return {};
}

Result<Statement> Connection::prepare(std::string_view sql) {
    // SQLite takes the length as an int, so a larger size would not survive the cast below.
    if (sql.size() > static_cast<std::size_t>(INT_MAX))
        return std::unexpected(Error::from_code(SQLITE_TOOBIG, sqlite3_errstr(SQLITE_TOOBIG)));
    if (cache_) {
        if (sqlite3_stmt* idle = cache_->take(sql))
            return Statement(db_, idle, cache_);
    }
    sqlite3_stmt* stmt = nullptr;
    // Compiles the first statement only; the null last argument means that text after it is
    // ignored.
    const int rc =
        sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
    if (rc != SQLITE_OK) {
        if (stmt)
            sqlite3_finalize(stmt);
        return std::unexpected(Error::from_handle(db_, rc));
    }
    if (!stmt) {
        // Only white space or a comment: SQLite gives no statement.
        return std::unexpected(Error::from_code(SQLITE_MISUSE, "Statement is empty"));
    }
    return Statement(db_, stmt, cache_);
}

// The old handler is freed only once SQLite points at the new one. If registering fails, the old
// one stays owned by busy_.
Result<void> Connection::set_busy_handler(BusyHandler handler) {
    auto holder = std::make_unique<BusyHandler>(std::move(handler));
    const int rc = sqlite3_busy_handler(db_, &busy_trampoline, holder.get());
    if (rc != SQLITE_OK)
        return std::unexpected(Error::from_handle(db_, rc));
    busy_ = std::move(holder);
    return {};
}

// SQLite has one busy callback and the timeout replaces it, so busy_ can be freed after that but
// not before. Zero or less turns waiting off.
Result<void> Connection::set_busy_timeout(int milliseconds) {
    const int rc = sqlite3_busy_timeout(db_, milliseconds);
    if (rc != SQLITE_OK)
        return std::unexpected(Error::from_handle(db_, rc));
    busy_.reset();
    return {};
}

Result<void> Connection::pragma(std::string_view name, std::string_view value) {
    return exec(fmt::format("PRAGMA {}={}", name, value));
}

Result<void> Connection::pragma(std::string_view name, std::int64_t value) {
    return exec(fmt::format("PRAGMA {}={}", name, value));
}

Result<std::string> Connection::pragma_text(std::string_view name) {
    auto stmt = prepare(fmt::format("PRAGMA {}", name));
    if (!stmt)
        return std::unexpected(stmt.error());
    auto row = stmt->step();
    if (!row)
        return std::unexpected(row.error());
    if (!*row)
        return std::unexpected(Error::no_rows());
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt->handle(), 0));
    return std::string(p ? p : "");
}

// SQLite turns autocommit off from BEGIN until COMMIT or ROLLBACK, so 0 means that a transaction
// is open.
bool Connection::in_transaction() const {
    return db_ && sqlite3_get_autocommit(db_) == 0;
}
std::int64_t Connection::last_insert_rowid() const {
    return sqlite3_last_insert_rowid(db_);
}
std::int64_t Connection::changes() const {
    return sqlite3_changes64(db_);
}
std::int64_t Connection::total_changes() const {
    return sqlite3_total_changes64(db_);
}
Error Connection::last_error(int code) const {
    return Error::from_handle(db_, code);
}

// ---- Transactions ----

Result<void> commit(Connection& connection) {
    // COMMIT can fail and leave the transaction open, as when a deferred foreign key is violated
    // or the database is busy; the rollback is there to end it. result already holds the COMMIT's
    // own error, which the rollback cannot replace.
    auto result = connection.exec("COMMIT");
    if (connection.in_transaction())
        rollback_quietly(connection);
    return result;
}

// SQLite rolls back by itself after some errors, and ROLLBACK without a transaction is an error,
// hence the test.
void rollback_quietly(Connection& connection) {
    if (connection.in_transaction())
        (void)connection.exec("ROLLBACK");
}

// Fails if a transaction is already open, since BEGIN does not nest. The returned object points at
// connection, which must stay in place until the transaction ends.
Result<Transaction> Transaction::begin(Connection& connection, TransactionKind kind) {
    const char* sql = kind == TransactionKind::Immediate   ? "BEGIN IMMEDIATE"
                      : kind == TransactionKind::Exclusive ? "BEGIN EXCLUSIVE"
                                                           : "BEGIN DEFERRED";
    if (auto r = connection.exec(sql); !r)
        return std::unexpected(r.error());
    return Transaction(connection);
}

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {}

Transaction::~Transaction() {
    rollback();
}

Result<void> Transaction::commit() {
    if (!connection_)
        return std::unexpected(Error::from_code(SQLITE_MISUSE, "Transaction already ended"));
    // Let go before the attempt, so neither a second commit() nor the destructor acts on the
    // connection again, even if COMMIT fails.
    auto* c = std::exchange(connection_, nullptr);
    return sqlite::commit(*c);
}

void Transaction::rollback() {
    if (auto* c = std::exchange(connection_, nullptr))
        rollback_quietly(*c);
}

}  // namespace quillmere::sqlite
