#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::contracts::json {

enum class Layout : std::uint8_t {
    // No whitespace anywhere (IPC, journal, store, keychain).
    Compact,
    // Two spaces per level, line feeds, ": " after a name, "[]" and "{}" for empty
    // containers, no line feed after the last byte (the report file).
    Indented,
};

// Appends `text` as a JSON string: `"` and `\` escaped with a backslash, U+0008, U+0009,
// U+000A, U+000C, U+000D as \b \t \n \f \r, other bytes below 0x20 as \u00XX (lower-case hex);
// every other byte, `/`, DEL and non-ASCII included, unchanged.
void append_string(std::string& out, std::string_view text);
// The length of what append_string adds for `text`, quotes included.
std::size_t escaped_size(std::string_view text);

// Shortest decimal form that reads back to the same double: "1.5", "5.0", "-0.0", "1e20",
// "1.8446744073709552e19", "0.001", "1e-7". Not-finite values are written as null by the
// writers; this function is only called with finite values.
void append_double(std::string& out, double value);

// A writer into its own growing buffer (starts with room for 128 bytes). Member names and
// values are written in the order of the calls; the writer only adds the separators and, in
// the indented layout, the line breaks and indentation. Writing never fails.
//
// Usage: begin_object(); key("a"); string("x"); key("b"); begin_array(); ... end_array();
// end_object(); then take().
class Writer {
  public:
    explicit Writer(Layout layout = Layout::Compact);

    Layout layout() const { return layout_; }

    void begin_object();
    void end_object();
    void begin_array();
    void end_array();
    // A member name inside an object; the value follows with one value call.
    void key(std::string_view name);

    void string(std::string_view value);
    void boolean(bool value);
    void null();
    void unsigned_integer(std::uint64_t value);
    void signed_integer(std::int64_t value);
    // Not-finite values are written as null.
    void floating(double value);

    // Room for `size` bytes of text in all, so that a large value is written without regrowing.
    void reserve(std::size_t size) { out_.reserve(size); }

    const std::string& text() const { return out_; }
    std::string take() { return std::move(out_); }

  private:
    struct Frame {
        bool empty = true;
    };
    void before_value();
    void newline_indent(std::size_t depth);

    std::string out_;
    Layout layout_;
    std::vector<Frame> frames_;
    bool after_key_ = false;
};

}  // namespace quillmere::contracts::json
