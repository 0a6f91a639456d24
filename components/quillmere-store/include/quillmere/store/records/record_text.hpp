// Whole stored texts read and written with the record codecs of the contracts JSON layer.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "quillmere/contracts/json/codec.hpp"
#include "quillmere/store/sqlite.hpp"
#include "quillmere/store/store_error.hpp"

namespace quillmere::store::lib {

namespace cj = contracts::json;

// The failure of a JSON column read inside a row mapper: the database layer's conversion
// failure of column 0 (a text column) with the JSON error as its cause.
sqlite::Error column_json_error(const cj::Error& error);

// One whole column text read with kind K; only white space may follow the value.
template <class K, class V>
sqlite::Result<V> column_from_json_as(std::string_view text) {
    auto value = cj::from_json_as<K, V>(text);
    if (!value)
        return std::unexpected(column_json_error(value.error()));
    return std::move(*value);
}
template <class T>
sqlite::Result<T> column_from_json(std::string_view text) {
    return column_from_json_as<cj::Codec<T>, T>(text);
}

// The compact text of a record. Writing into memory cannot fail; the result type is the one
// the store's writers share.
template <class T>
StoreResult<std::string> record_to_json(const T& value) {
    return cj::to_json(value);
}

}  // namespace quillmere::store::lib
