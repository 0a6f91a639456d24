// The store's single error type. Callers inspect it by kind; the texts of Unsupported,
// Conflict and Invalid are fixed sentences chosen by the failing operation, never user input.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "quillmere/store/sqlite.hpp"

namespace quillmere::store {

enum class StoreErrorKind : std::uint8_t {
    Sql,
    Io,
    Pool,
    PoolTimeout,
    Json,
    NotFound,
    Forbidden,
    Unsupported,
    Busy,
    Conflict,
    CacheLimit,
    Invalid,
};

std::string_view kind_name(StoreErrorKind kind);

// An operating-system I/O error: errno and its text, or a fixed message of our own
// (`custom`) classed by an errno value.
struct IoError {
    int code = 0;
    std::string message;
    bool custom = false;

    static IoError from_errno(int code);
    static IoError with_message(int code, std::string message);
    std::string debug_text() const;
    friend bool operator==(const IoError&, const IoError&) = default;
};

// The connection pool's error: the last connection failure text, when there was one.
struct PoolError {
    std::optional<std::string> message;
    std::string debug_text() const;
    friend bool operator==(const PoolError&, const PoolError&) = default;
};

// A JSON reading or writing failure, with the reader's full message.
struct JsonError {
    std::string message;
    friend bool operator==(const JsonError&, const JsonError&) = default;
};

class StoreError {
  public:
    static StoreError sql(sqlite::Error e) { return StoreError(StoreErrorKind::Sql, std::move(e)); }
    static StoreError io(IoError e) { return StoreError(StoreErrorKind::Io, std::move(e)); }
    static StoreError io_errno(int code) { return io(IoError::from_errno(code)); }
    static StoreError pool(PoolError e) { return StoreError(StoreErrorKind::Pool, std::move(e)); }
    static StoreError pool_timeout(PoolError e) {
        return StoreError(StoreErrorKind::PoolTimeout, std::move(e));
    }
    static StoreError json(JsonError e) { return StoreError(StoreErrorKind::Json, std::move(e)); }
    static StoreError json(std::string message) { return json(JsonError{std::move(message)}); }
    static StoreError not_found() { return StoreError(StoreErrorKind::NotFound, std::monostate{}); }
    static StoreError forbidden() {
        return StoreError(StoreErrorKind::Forbidden, std::monostate{});
    }
    static StoreError unsupported(std::string_view text) {
        return StoreError(StoreErrorKind::Unsupported, std::string(text));
    }
    static StoreError busy() { return StoreError(StoreErrorKind::Busy, std::monostate{}); }
    static StoreError conflict(std::string_view text) {
        return StoreError(StoreErrorKind::Conflict, std::string(text));
    }
    static StoreError cache_limit(std::uint64_t limit) {
        return StoreError(StoreErrorKind::CacheLimit, limit);
    }
    static StoreError invalid(std::string_view text) {
        return StoreError(StoreErrorKind::Invalid, std::string(text));
    }

    StoreErrorKind kind() const { return kind_; }
    bool is(StoreErrorKind k) const { return kind_ == k; }

    // Payload accessors; each is valid only for its kinds.
    const sqlite::Error& sql_error() const { return std::get<sqlite::Error>(payload_); }
    const IoError& io_error() const { return std::get<IoError>(payload_); }
    const PoolError& pool_error() const { return std::get<PoolError>(payload_); }
    const JsonError& json_error() const { return std::get<JsonError>(payload_); }
    // The fixed text of Unsupported, Conflict and Invalid; empty for other kinds.
    std::string_view text() const;
    std::uint64_t limit() const { return std::get<std::uint64_t>(payload_); }

    // Debugging text: "NotFound", "Invalid(\"...\")", "CacheLimit { limit: 5 }", and with
    // `pretty` the multi-line form with the payload on its own indented line.
    std::string debug_text(bool pretty = false) const;

  private:
    using Payload = std::variant<std::monostate, sqlite::Error, IoError, PoolError, JsonError,
                                 std::string, std::uint64_t>;
    StoreError(StoreErrorKind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}
    StoreErrorKind kind_;
    Payload payload_;
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

// Quotes a text with the escapes of a debugging string.
std::string debug_quote(std::string_view text);
// Debugging text of an SQL layer error.
std::string sql_debug_text(const sqlite::Error& e);

}  // namespace quillmere::store
