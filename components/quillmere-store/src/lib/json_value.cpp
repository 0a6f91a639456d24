/*
 * Bridges JSON text and JsonValue trees for the store, and turns parser errors into the error type
 * the caller works with: StoreError for general use, sqlite::Error for text taken from a query. It
 * also defines the store's own notion of equality and its printed form, in which member order does
 * not matter.
 */
#include "quillmere/store/json_value.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "quillmere/contracts/json/reader.hpp"
#include "quillmere/contracts/json/value.hpp"
#include "quillmere/contracts/json/writer.hpp"

namespace quillmere::store::lib {

namespace cj = contracts::json;

StoreError json_error(const cj::Error& e) {
    return StoreError::json(e.to_string());
}

// Describes a value by its actual type for a type mismatch error; scalars carry their value,
// arrays and objects only their kind.
cj::Unexpected unexpected_of(const JsonValue& v) {
    switch (v.type()) {
        case JsonValue::value_t::boolean:
            return cj::Unexpected::boolean(v.get<bool>());
        case JsonValue::value_t::number_unsigned:
            return cj::Unexpected::unsigned_integer(v.get<std::uint64_t>());
        case JsonValue::value_t::number_integer:
            return cj::Unexpected::signed_integer(v.get<std::int64_t>());
        case JsonValue::value_t::number_float:
            return cj::Unexpected::floating(v.get<double>());
        case JsonValue::value_t::string:
            return cj::Unexpected::string(v.get_ref<const std::string&>());
        case JsonValue::value_t::array:
            return cj::Unexpected::sequence();
        case JsonValue::value_t::object:
            return cj::Unexpected::map();
        // Null, and any type not listed above.
        default:
            return cj::Unexpected::null();
    }
}

StoreResult<JsonValue> value_from_text(std::string_view text) {
    auto value = cj::parse_value(text);
    if (!value)
        return std::unexpected(json_error(value.error()));
    return std::move(*value);
}

namespace {

bool is_integer(const JsonValue& v) {
    return v.type() == JsonValue::value_t::number_unsigned ||
           v.type() == JsonValue::value_t::number_integer;
}

}  // namespace

// Sorting makes the text independent of insertion order, so trees with the same members print
// alike.
std::string value_to_json_text(const JsonValue& value) {
    return cj::to_text(value, cj::MemberOrder::Sorted);
}

// Integers compare by value whether stored as signed or unsigned, but an integer never equals a
// float: 1 and 1.0 differ.
bool deep_equal(const JsonValue& a, const JsonValue& b) {
    if (is_integer(a) && is_integer(b)) {
        // Signs are compared first because the unsigned conversion below would make -1 equal to
        // 18446744073709551615.
        const bool an = a.type() == JsonValue::value_t::number_integer && a.get<std::int64_t>() < 0;
        const bool bn = b.type() == JsonValue::value_t::number_integer && b.get<std::int64_t>() < 0;
        if (an != bn)
            return false;
        if (an)
            return a.get<std::int64_t>() == b.get<std::int64_t>();
        return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    }
    if (a.type() != b.type())
        return false;
    switch (a.type()) {
        case JsonValue::value_t::array: {
            if (a.size() != b.size())
                return false;
            for (std::size_t i = 0; i < a.size(); ++i)
                if (!deep_equal(a[i], b[i]))
                    return false;
            return true;
        }
        case JsonValue::value_t::object: {
            if (a.size() != b.size())
                return false;
            // Equal sizes and unique keys mean that finding each member of a in b is enough.
            // Recursing applies the integer rule to nested values.
            for (auto it = a.begin(); it != a.end(); ++it) {
                auto other = b.find(it.key());
                if (other == b.end() || !deep_equal(it.value(), *other))
                    return false;
            }
            return true;
        }
        case JsonValue::value_t::number_float:
            return a.get<double>() == b.get<double>();
        default:
            return a == b;
    }
}

JsonValue strings_to_value(const std::vector<std::string>& items) {
    JsonValue array = JsonValue::array();
    for (const auto& s : items)
        array.push_back(s);
    return array;
}

// Same parse as value_from_text, but a failure becomes an SQLite conversion error tagged as text,
// so it can pass through code that returns sqlite::Result.
sqlite::Result<JsonValue> value_from_json_text(std::string_view text) {
    auto value = cj::parse_value(text);
    if (!value)
        return std::unexpected(
            sqlite::Error::conversion(0, value.error().to_string(), SQLITE_TEXT));
    return std::move(*value);
}

StoreResult<std::int64_t> integer_from_json(std::string_view text) {
    cj::Reader reader(text);
    auto v = reader.read_signed(std::numeric_limits<std::int64_t>::min(),
                                std::numeric_limits<std::int64_t>::max(), "i64");
    if (!v)
        return std::unexpected(json_error(v.error()));
    // Rejects anything left after the number, so "7 8" is an error and not 7.
    if (auto end = reader.finish(); !end)
        return std::unexpected(json_error(end.error()));
    return *v;
}

}  // namespace quillmere::store::lib
