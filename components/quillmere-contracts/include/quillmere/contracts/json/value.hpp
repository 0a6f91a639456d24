#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "quillmere/contracts/json/codec_fwd.hpp"

namespace quillmere::contracts::json {

// The generic tree. Built only by our reader (parse_value, Reader::read_value) and written
// only by our writer.
using Value = nlohmann::ordered_json;

enum class MemberOrder : std::uint8_t {
    AsStored,  // the tree's own member order
    Sorted,    // ascending byte order of the member names (free-form values, tree readers)
};

// One whole JSON text as a tree: nesting limit, trailing text and messages as for records.
// Integers keep their form (unsigned, signed; everything else is a double); a repeated member
// name keeps its first place and the last value.
std::expected<Value, Error> parse_value(std::string_view text);

// Writes a tree of any depth (without recursion); doubles in their shortest form, not-finite
// doubles and discarded values as null.
void write_value(Writer& writer, const Value& value, MemberOrder order = MemberOrder::AsStored);
std::string to_text(const Value& value, MemberOrder order = MemberOrder::AsStored,
                    Layout layout = Layout::Compact);

// Kind: a free-form value written with sorted member names.
struct SortedValue {
    static std::expected<Value, Error> read(Reader& reader) { return reader.read_value(); }
    static void write(Writer& writer, const Value& value) {
        write_value(writer, value, MemberOrder::Sorted);
    }
};

}  // namespace quillmere::contracts::json
