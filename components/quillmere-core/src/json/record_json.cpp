/*
 * Parses JSON text into a value and writes three strings as a JSON array, with no state kept
 * between calls.
 */
#include "quillmere/core/json/record_json.hpp"

#include "quillmere/contracts/json/writer.hpp"

namespace quillmere::core::json {

std::expected<contracts::json::Value, contracts::json::Error> value_from_slice(
    std::string_view bytes) {
    return contracts::json::parse_value(bytes);
}

// Order is kept: x, y, z becomes an array of those three strings.
std::string string_triple_to_json(std::string_view a, std::string_view b, std::string_view c) {
    contracts::json::Writer writer;
    writer.begin_array();
    writer.string(a);
    writer.string(b);
    writer.string(c);
    writer.end_array();
    return writer.take();
}

}  // namespace quillmere::core::json
