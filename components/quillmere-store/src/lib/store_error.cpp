/*
 * Turns store errors into short names and one-line debug strings. StoreError::debug_text picks a
 * formatter by kind: SQL, I/O and pool errors have their own text builders, while JSON and
 * plain-text payloads go straight through debug_quote. The kind decides which payload accessor is
 * called, so an error's kind and its payload have to agree. Nested text is always built on one
 * line, and the pretty flag changes only the outermost wrapper.
 */
#include "quillmere/store/store_error.hpp"

#include <fmt/format.h>

#include <cstring>

namespace quillmere::store {

// The switch has no default, so a compiler that warns about unhandled enumerators can point at a
// newly added kind; until then such a value falls through to "Unknown".
std::string_view kind_name(StoreErrorKind kind) {
    switch (kind) {
        case StoreErrorKind::Sql:
            return "Sql";
        case StoreErrorKind::Io:
            return "Io";
        case StoreErrorKind::Pool:
            return "Pool";
        case StoreErrorKind::PoolTimeout:
            return "PoolTimeout";
        case StoreErrorKind::Json:
            return "Json";
        case StoreErrorKind::NotFound:
            return "NotFound";
        case StoreErrorKind::Forbidden:
            return "Forbidden";
        case StoreErrorKind::Unsupported:
            return "Unsupported";
        case StoreErrorKind::Busy:
            return "Busy";
        case StoreErrorKind::Conflict:
            return "Conflict";
        case StoreErrorKind::CacheLimit:
            return "CacheLimit";
        case StoreErrorKind::Invalid:
            return "Invalid";
    }
    return "Unknown";
}

// Wraps text in double quotes and escapes what would break a single line. For example, the three
// characters a, tab, b become "a\tb" with a visible backslash and t.
std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    // The loop variable is unsigned so that bytes from 0x80 upward stay above 0x20 where plain
    // char is signed. They reach the last branch unchanged, which keeps multi-byte UTF-8 sequences
    // whole.
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case 0:
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7F)
                    out += fmt::format("\\u{{{:x}}}", c);
                else
                    out += static_cast<char>(c);
        }
    }
    out += '"';
    return out;
}

// The system's text is looked up here, when the error is made, so debug_text needs only the stored
// fields. The final false selects the "Os" form there.
IoError IoError::from_errno(int code) {
    return IoError{code, std::strerror(code), false};
}
// Keeps the caller's own wording; the true flag makes debug_text print it as "Custom" with the
// field called error.
IoError IoError::with_message(int code, std::string message) {
    return IoError{code, std::move(message), true};
}

std::string IoError::debug_text() const {
    if (custom)
        return fmt::format("Custom {{ code: {}, error: {} }}", code, debug_quote(message));
    return fmt::format("Os {{ code: {}, message: {} }}", code, debug_quote(message));
}

std::string PoolError::debug_text() const {
    return message ? fmt::format("Error(Some({}))", debug_quote(*message))
                   : std::string("Error(None)");
}

// Each condition prints only the fields that carry meaning for it; for instance a ParameterCount
// with a=2 and b=3 prints as ParameterCount(2, 3).
std::string sql_debug_text(const sqlite::Error& e) {
    using sqlite::Condition;
    switch (e.condition) {
        case Condition::Sqlite:
            return fmt::format("Sqlite {{ code: {}, extended_code: {}, message: {} }}", e.code,
                               e.extended_code, debug_quote(e.message));
        case Condition::NoRows:
            return "NoRows";
        case Condition::ReturnedRows:
            return "ReturnedRows";
        case Condition::ParameterCount:
            return fmt::format("ParameterCount({}, {})", e.a, e.b);
        case Condition::ColumnIndex:
            return fmt::format("ColumnIndex({})", e.a);
        case Condition::ColumnName:
            return fmt::format("ColumnName({})", debug_quote(e.message));
        case Condition::ColumnType:
            return fmt::format("ColumnType({})", e.a);
        case Condition::OutOfRange:
            return fmt::format("OutOfRange({}, {})", e.a, e.b);
        case Condition::InvalidQuery:
            return "InvalidQuery";
        case Condition::InvalidPath:
            return fmt::format("InvalidPath({})", debug_quote(e.message));
        case Condition::Utf8:
            return fmt::format("Utf8({})", e.a);
        case Condition::Conversion:
            return fmt::format("Conversion({}, {})", e.a, debug_quote(e.message));
    }
    return "Unknown";
}

// The view points into this error's payload, so it must not outlive the error. A payload of
// another type gives an empty view, not an exception.
std::string_view StoreError::text() const {
    if (const auto* s = std::get_if<std::string>(&payload_))
        return *s;
    return {};
}

std::string StoreError::debug_text(bool pretty) const {
    const auto name = kind_name(kind_);
    std::string inner;
    switch (kind_) {
        case StoreErrorKind::NotFound:
        case StoreErrorKind::Forbidden:
        case StoreErrorKind::Busy:
            // These kinds print as a bare name and return before any payload is read.
            return std::string(name);
        case StoreErrorKind::CacheLimit:
            if (pretty)
                return fmt::format("{} {{\n    limit: {},\n}}", name, limit());
            return fmt::format("{} {{ limit: {} }}", name, limit());
        case StoreErrorKind::Sql:
            inner = sql_debug_text(sql_error());
            break;
        case StoreErrorKind::Io:
            inner = io_error().debug_text();
            break;
        case StoreErrorKind::Pool:
        case StoreErrorKind::PoolTimeout:
            inner = pool_error().debug_text();
            break;
        case StoreErrorKind::Json:
            inner = debug_quote(json_error().message);
            break;
        case StoreErrorKind::Unsupported:
        case StoreErrorKind::Conflict:
        case StoreErrorKind::Invalid:
            inner = debug_quote(text());
            break;
    }
    if (pretty)
        return fmt::format("{}(\n    {},\n)", name, inner);
    return fmt::format("{}({})", name, inner);
}

}  // namespace quillmere::store
