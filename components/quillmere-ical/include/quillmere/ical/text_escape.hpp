#pragma once

// The escapes of written iCalendar (and vCard) values.

#include <cstdint>
#include <string>
#include <string_view>

namespace quillmere::ical {

// What a carriage return becomes in an escaped TEXT value.
enum class CarriageReturn : std::uint8_t {
    Dropped,    // every one: CRLF and a lone CR alike
    KeptAlone,  // dropped before a line feed (CRLF is one line break), a lone one kept as it is
};

// A TEXT value: "\" as "\\", ";" as "\;", "," as "\,", a line feed as "\n". Nothing else
// changes; control characters are the caller's to refuse or remove.
std::string escape_text(std::string_view text, CarriageReturn cr = CarriageReturn::Dropped);

// A parameter value with the caret escapes: "^" as "^^", a double quote as "^'", a line feed as
// "^n"; a carriage return is dropped.
std::string escape_param_value(std::string_view text);

}  // namespace quillmere::ical
