// The iCalendar content-line layer: unfolding, reading a calendar into components, properties
// and parameters in text order, and writing it back with RFC 5545 folding.
//
// Values are kept as raw text: parameter values keep their double quotes, property values keep
// their backslash escapes. Whoever needs a decoded TEXT value asks for it (`decode_text`, and
// `property_text` of values.hpp, which decodes UID, SUMMARY, DESCRIPTION and LOCATION and answers
// every other property's raw text).
//
// The reader bounds itself whatever its caller checked: at most kMaxTextBytes of text, BEGIN
// nesting at most kMaxDepth deep (the VCALENDAR counting as one level) and at most kMaxComponents
// BEGIN lines.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::ical::content {

inline constexpr std::size_t kMaxTextBytes = 4'194'304;
inline constexpr std::size_t kMaxDepth = 16;
inline constexpr std::size_t kMaxComponents = 4'096;

struct Parameter {
    std::string name{};
    // Raw value text, double quotes included; absent for a parameter written without "=".
    std::optional<std::string> value{};

    friend bool operator==(const Parameter&, const Parameter&) = default;
};

struct Property {
    std::string name{};
    std::vector<Parameter> parameters{};
    // Raw value text after the first unquoted ":".
    std::string value{};
    // Byte offset of the content line in the unfolded text it was read from.
    std::size_t offset = 0;

    // The first parameter of that exact name that has a value.
    const Parameter* parameter(std::string_view name) const;
};

// A component owns everything below it, so copying one is a deep copy.
struct Component {
    std::string name{};
    std::vector<Property> properties{};
    std::vector<Component> components{};
    // Byte offset of the BEGIN line in the unfolded text.
    std::size_t offset = 0;

    // The first property of that exact name, or null.
    const Property* property(std::string_view name) const;
    bool has_property(std::string_view name) const { return property(name) != nullptr; }
};

enum class ReadFailure {
    // More than kMaxTextBytes.
    TooLarge,
    // Deeper than kMaxDepth, or more than kMaxComponents BEGIN lines.
    TooManyComponents,
    // Anything else the reader cannot take: a line without an unquoted ":", a bad name, an
    // unbalanced BEGIN/END, content outside the one VCALENDAR, text that is not UTF-8, a
    // control character other than tab inside a line (a bare carriage return among them).
    Syntax,
};

// Removes every line break followed by a space or a tab, together with that one character.
// A line break is a line feed with or without a carriage return before it. Folding may split a
// UTF-8 sequence; the unfolded text joins it again.
std::string unfold(std::string_view raw);

// Reads an unfolded text holding exactly one VCALENDAR (blank lines around it are allowed) and
// returns that VCALENDAR: its properties are the calendar properties and its components the
// top-level components. Lines end at a line feed; a carriage return before it is dropped.
// BEGIN and END are matched by their component names, compared without regard to ASCII case.
std::expected<Component, ReadFailure> read_calendar(std::string_view unfolded);

// One unfolded content line read as read_calendar reads each line: UTF-8 without a control
// other than tab, a name, its parameters and the value. Nothing for a line it would refuse.
std::optional<Property> read_property(std::string_view line);

// Writes a component and everything below it as content lines ended by CRLF, each folded
// after 75 octets (never inside a UTF-8 sequence), continuation lines starting with a space.
void write_component(std::string& out, const Component& component);
std::string write_component(const Component& component);

// The length in octets of what write_component writes, without writing it.
std::uint64_t written_size(const Component& component);

// Appends one content line folded as above, with its CRLF.
void append_folded_line(std::string& out, std::string_view line);

// Decodes the TEXT escapes of RFC 5545: "\n" and "\N" become a line feed, "\\", "\;" and "\,"
// the character itself; any other backslash stays as written.
std::string decode_text(std::string_view raw);

// Removes every double quote at the start and at the end of a parameter value.
std::string_view strip_quotes(std::string_view value);

}  // namespace quillmere::ical::content
