#pragma once

// The backslash escapes of iCalendar and vCard TEXT values, and the caret escapes of their
// parameter values.

#include <cstdint>
#include <string>
#include <string_view>

namespace quillmere::contracts::support {

// What a carriage return becomes in an escaped TEXT value.
enum class CarriageReturn : std::uint8_t {
    Dropped,    // every one: CRLF and a lone CR alike
    KeptAlone,  // dropped before a line feed (CRLF is one line break), a lone one kept as it is
};

// A TEXT value: "\" as "\\", ";" as "\;", "," as "\,", a line feed as "\n". Nothing else
// changes; control characters are the caller's to refuse or remove.
std::string escape_text(std::string_view text, CarriageReturn cr = CarriageReturn::Dropped);

// What a backslash before any other character than "\", ";", ",", "n" and "N" means.
enum class OtherEscape : std::uint8_t {
    Kept,     // nothing: both stay as written
    Dropped,  // the backslash goes, the character stays
};

// The escaped TEXT value decoded: "\n" and "\N" become a line feed, "\\", "\;" and "\," the
// character itself. A backslash at the very end stays.
std::string decode_text(std::string_view raw, OtherEscape other = OtherEscape::Kept);

// A parameter value with the caret escapes: "^" as "^^", a double quote as "^'", a line feed as
// "^n"; a carriage return is dropped.
std::string escape_param_value(std::string_view text);

}  // namespace quillmere::contracts::support
