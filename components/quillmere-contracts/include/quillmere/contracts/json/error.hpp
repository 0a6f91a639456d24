#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quillmere::contracts::json {

// What went wrong, for callers that branch on it; the wording lives in `message`.
enum class ErrorKind : std::uint8_t {
    Syntax,          // the text is not JSON, or a limit was hit (nesting, trailing text)
    InvalidType,     // "invalid type: {}, expected {}"
    InvalidValue,    // "invalid value: {}, expected {}"
    InvalidLength,   // "invalid length {}, expected {}"
    MissingField,    // "missing field `{}`"
    DuplicateField,  // "duplicate field `{}`"
    UnknownField,    // "unknown field `{}`, expected {}"
    UnknownVariant,  // "unknown variant `{}`, expected {}"
    Custom,          // a converter's own text (LocalId, date-time)
};

// One reader failure. Errors raised while reading text carry the position where reading
// stopped: line counted from 1, column counted in bytes from the start of that line. Errors
// raised while reading a value tree carry no position (line 0).
struct Error {
    ErrorKind kind = ErrorKind::Custom;
    std::string message;
    std::size_t line = 0;
    std::size_t column = 0;

    bool has_position() const { return line != 0; }
    // The message, followed by " at line {} column {}" when there is a position.
    std::string to_string() const;

    friend bool operator==(const Error&, const Error&) = default;
};

// The description of a value found where another was expected: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map", and for
// enumerations read from a tree "unit variant".
class Unexpected {
  public:
    static Unexpected null();
    static Unexpected boolean(bool value);
    static Unexpected unsigned_integer(std::uint64_t value);
    static Unexpected signed_integer(std::int64_t value);
    static Unexpected floating(double value);
    static Unexpected string(std::string_view value);
    static Unexpected sequence();
    static Unexpected map();
    static Unexpected unit_variant();

    const std::string& text() const { return text_; }

  private:
    explicit Unexpected(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// Error builders shared by every reader. None of them sets a position; the reader does.
Error invalid_type(const Unexpected& found, std::string_view expected);
Error invalid_value(const Unexpected& found, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected);
Error missing_field(std::string_view name);
Error duplicate_field(std::string_view name);
// `expected` lists the declared names in declaration order.
Error unknown_field(std::string_view name, std::span<const std::string_view> expected);
Error unknown_variant(std::string_view name, std::span<const std::string_view> expected);
Error custom_error(std::string_view message);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

// Syntax messages of the text reader.
namespace syntax {
inline constexpr std::string_view kEofWhileParsingList = "EOF while parsing a list";
inline constexpr std::string_view kEofWhileParsingObject = "EOF while parsing an object";
inline constexpr std::string_view kEofWhileParsingString = "EOF while parsing a string";
inline constexpr std::string_view kEofWhileParsingValue = "EOF while parsing a value";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidUnicodeCodePoint = "invalid unicode code point";
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kKeyMustBeAString = "key must be a string";
inline constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kRecursionLimitExceeded = "recursion limit exceeded";
}  // namespace syntax

}  // namespace quillmere::contracts::json
