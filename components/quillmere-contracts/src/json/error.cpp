/*
 * Builds the error values and message texts for JSON reading. An Unexpected holds a short phrase
 * for what was found in the input, and invalid_type and invalid_value join such a phrase with the
 * caller's description of what was wanted. The remaining builders put a name, a length or a ready
 * text into a message together with its ErrorKind. None of the builders sets a line or column; a
 * caller that knows the place adds it afterwards, and to_string then appends it.
 */
#include "quillmere/contracts/json/error.hpp"

#include <fmt/format.h>

#include "quillmere/contracts/json/writer.hpp"

namespace quillmere::contracts::json {

std::string Error::to_string() const {
    if (!has_position())
        return message;
    return fmt::format("{} at line {} column {}", message, line, column);
}

Unexpected Unexpected::null() {
    return Unexpected("null");
}
Unexpected Unexpected::boolean(bool value) {
    return Unexpected(value ? "boolean `true`" : "boolean `false`");
}
Unexpected Unexpected::unsigned_integer(std::uint64_t value) {
    return Unexpected(fmt::format("integer `{}`", value));
}
Unexpected Unexpected::signed_integer(std::int64_t value) {
    return Unexpected(fmt::format("integer `{}`", value));
}
// The digits come from append_double rather than from fmt's own formatting, so the message shows a
// float the way that function spells it.
Unexpected Unexpected::floating(double value) {
    std::string digits;
    append_double(digits, value);
    return Unexpected(fmt::format("floating point `{}`", digits));
}

namespace {
// Quoted and escaped as a debug text: \" \\ \n \r \t \0 short, other control characters as
// \u{hex}; everything else unchanged.
std::string debug_quoted(std::string_view value) {
    std::string out = "\"";
    // Reading as unsigned char keeps bytes from 0x80 up out of the `c < 0x20` test, where a signed
    // char would be negative, so multi-byte UTF-8 text passes unchanged.
    for (unsigned char c : value) {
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
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}
}  // namespace

Unexpected Unexpected::string(std::string_view value) {
    return Unexpected("string " + debug_quoted(value));
}
Unexpected Unexpected::sequence() {
    return Unexpected("sequence");
}
Unexpected Unexpected::map() {
    return Unexpected("map");
}
Unexpected Unexpected::unit_variant() {
    return Unexpected("unit variant");
}

// Names are listed in the order given: two give "`a` or `b`", three give "one of `a`, `b`, `c`".
// An empty list gives an empty string, which would leave a sentence unfinished, so unknown_field
// and unknown_variant handle that case before calling.
std::string one_of(std::span<const std::string_view> names) {
    switch (names.size()) {
        case 0:
            return {};
        case 1:
            return fmt::format("`{}`", names[0]);
        case 2:
            return fmt::format("`{}` or `{}`", names[0], names[1]);
        default: {
            std::string out = "one of ";
            for (std::size_t i = 0; i < names.size(); ++i) {
                if (i > 0)
                    out += ", ";
                out += fmt::format("`{}`", names[i]);
            }
            return out;
        }
    }
}

Error invalid_type(const Unexpected& found, std::string_view expected) {
    return {ErrorKind::InvalidType,
            fmt::format("invalid type: {}, expected {}", found.text(), expected)};
}
// For a value of a usable kind that is not acceptable, as when read_unsigned meets 300 with a
// limit of 255; a value of the wrong kind goes to invalid_type.
Error invalid_value(const Unexpected& found, std::string_view expected) {
    return {ErrorKind::InvalidValue,
            fmt::format("invalid value: {}, expected {}", found.text(), expected)};
}
Error invalid_length(std::size_t length, std::string_view expected) {
    return {ErrorKind::InvalidLength,
            fmt::format("invalid length {}, expected {}", length, expected)};
}
Error missing_field(std::string_view name) {
    return {ErrorKind::MissingField, fmt::format("missing field `{}`", name)};
}
Error duplicate_field(std::string_view name) {
    return {ErrorKind::DuplicateField, fmt::format("duplicate field `{}`", name)};
}
Error unknown_field(std::string_view name, std::span<const std::string_view> expected) {
    if (expected.empty()) {
        return {ErrorKind::UnknownField,
                fmt::format("unknown field `{}`, there are no fields", name)};
    }
    return {ErrorKind::UnknownField,
            fmt::format("unknown field `{}`, expected {}", name, one_of(expected))};
}
Error unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
    if (expected.empty()) {
        return {ErrorKind::UnknownVariant,
                fmt::format("unknown variant `{}`, there are no variants", name)};
    }
    return {ErrorKind::UnknownVariant,
            fmt::format("unknown variant `{}`, expected {}", name, one_of(expected))};
}
Error custom_error(std::string_view message) {
    return {ErrorKind::Custom, std::string(message)};
}

}  // namespace quillmere::contracts::json
