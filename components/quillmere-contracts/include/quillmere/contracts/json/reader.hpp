#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/contracts/json/error.hpp"

namespace quillmere::contracts::json {

// A JSON number as the text held it: an integer without fraction or exponent that fits 64
// bits unsigned, a negative one that fits 64 bits signed, or else a double (so "5.0", "5e0",
// "-0" and integers beyond 64 bits are Float and never satisfy an integer kind).
struct Number {
    enum class Form : std::uint8_t { Unsigned, Signed, Float };
    Form form = Form::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;

    Unexpected unexpected() const;
};

struct Position {
    std::size_t line = 1;
    std::size_t column = 0;
};

// Where the text came from. `Tree` is used by the value-tree readers (from_value): the text is
// the tree written with sorted member names, errors carry no position, and the few errors that
// differ between the two sources take their tree form. Nesting is limited in both, so a deep
// tree built in memory fails like a deep text instead of exhausting the stack.
enum class Source : std::uint8_t { Text, Tree };

// Form of a record or enumeration found by begin_record / begin_enum.
enum class Form : std::uint8_t { Object, Array, String };

// A pull reader over one JSON text held by the caller (not copied; it must outlive the reader).
//
// Each read_* call skips leading whitespace, reads one value and leaves the reader just after
// it. Every failure it returns already carries its position (text source). A converter that
// refuses a value it has just read (a bad LocalId, an unknown enumeration name) reports it with
// `at_current(error)`, which places it just after that value.
//
// Containers are read as: begin_array, then while next_element() read one element, then
// end_array; objects as: begin_object, then while next_key() gives a name, colon() and one
// value, then end_object. At most 127 arrays and objects may be open at once; values passed
// over with skip_value do not count.
class Reader {
  public:
    static constexpr int kDepthBudget = 128;

    explicit Reader(std::string_view text, Source source = Source::Text);

    Source source() const { return source_; }

    // Skips whitespace and shows the next byte without taking it; nullopt at the end.
    std::optional<char> peek_token();
    // The position after everything taken so far, and the one that includes the next byte.
    Position position() const;
    Position peek_position() const;

    // Places a position-less error at position() (text source only); keeps any existing one.
    Error at_current(Error error) const;
    std::unexpected<Error> fail(Error error) const {
        return std::unexpected(at_current(std::move(error)));
    }

    // --- scalars; `expected` names the wanted kind in invalid-type errors ---
    std::expected<std::string, Error> read_string(std::string_view expected = "a string");
    std::expected<bool, Error> read_bool(std::string_view expected = "a boolean");
    std::expected<Number, Error> read_number(std::string_view expected);
    // Integers in [0, max] / [min, max]; an integer outside gives invalid value, a Float or any
    // other kind invalid type. `expected` is the kind's name: "u8", "u16", "u32", "u64", "i64".
    std::expected<std::uint64_t, Error> read_unsigned(std::uint64_t max, std::string_view expected);
    std::expected<std::int64_t, Error> read_signed(std::int64_t min, std::int64_t max,
                                                   std::string_view expected);
    // Reads `null` when it stands next and answers true; answers false and takes nothing else.
    // A misspelt literal starting with n is "expected ident".
    std::expected<bool, Error> take_null();
    // Reads `null`; anything else is invalid type with `expected` (unit of a unit variant).
    std::expected<void, Error> read_null(std::string_view expected = "unit");

    // --- containers ---
    // A record: `{` or `[` is taken and opened; anything else is invalid type with the
    // expectation "struct {record_name}".
    std::expected<Form, Error> begin_record(std::string_view record_name);
    std::expected<void, Error> begin_array(std::string_view expected = "a sequence");
    std::expected<void, Error> begin_object(std::string_view expected = "a map");
    // True when another element follows (takes the comma before it, not the element).
    std::expected<bool, Error> next_element();
    // The next member name, or nullopt at the closing brace (not taken).
    std::expected<std::optional<std::string>, Error> next_key();
    // The colon between a member name and its value.
    std::expected<void, Error> colon();
    // Close the innermost container. Elements left over are "trailing characters" (text source)
    // or "invalid length {all elements}, expected fewer elements in array" (tree source); a
    // comma before `]` or `}` is "trailing comma".
    std::expected<void, Error> end_array();
    std::expected<void, Error> end_object();

    // An enumeration: a string (not taken; read it with read_string) or an object with one
    // member (the `{` is taken; read the name with read_string, then colon(), the variant's
    // value, then end_enum). Any other value is "expected value" (text source) or invalid type
    // "string or map" (tree source); in the tree source an object without exactly one member is
    // invalid value "map with a single key".
    std::expected<Form, Error> begin_enum();
    std::expected<void, Error> end_enum();

    // Reads past one well-formed value without building it and without the nesting budget.
    std::expected<void, Error> skip_value();
    // Reads one value into a generic tree (a repeated member name keeps the place of its first
    // occurrence and the last value).
    std::expected<nlohmann::ordered_json, Error> read_value();
    // Only whitespace may follow the top-level value.
    std::expected<void, Error> finish();

  private:
    struct Frame {
        bool first = true;
        std::size_t elements = 0;
    };

    std::optional<char> peek_byte() const;
    void eat() { ++index_; }
    Error error(std::string_view message) const;
    Error peek_error(std::string_view message) const;
    Error position_error(Error error, std::size_t index) const;
    Error peek_invalid_type(std::string_view expected);
    std::expected<void, Error> parse_ident(std::string_view rest);
    std::expected<Number, Error> parse_number_after_sign(bool positive);
    std::expected<Number, Error> parse_long_integer(bool positive, std::size_t start);
    std::expected<Number, Error> parse_float(bool positive, std::size_t start);
    std::expected<void, Error> ignore_number();
    std::expected<std::string, Error> parse_string_body();
    std::expected<void, Error> ignore_string_body();
    std::expected<std::uint16_t, Error> decode_hex_escape();
    void close();
    std::expected<void, Error> enter();

    std::string_view text_;
    std::size_t index_ = 0;
    Source source_;
    int remaining_depth_ = kDepthBudget;
    std::vector<Frame> frames_;
};

}  // namespace quillmere::contracts::json
