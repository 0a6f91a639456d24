#pragma once

#include <string>
#include <string_view>

#include "quillmere/contracts/json/codec.hpp"

namespace records_test {

namespace cj = quillmere::contracts::json;

// The error text of reading `text` as a T, or "read" when it reads.
template <class T>
std::string error_of(std::string_view text) {
    auto value = cj::from_json<T>(text);
    return value ? std::string("read") : value.error().to_string();
}

// The canonical text of what `text` reads as, or the error.
template <class T>
std::string rewrite(std::string_view text) {
    auto value = cj::from_json<T>(text);
    return value ? cj::to_json(*value) : "error: " + value.error().to_string();
}

template <class K, class V>
std::string rewrite_as(std::string_view text) {
    auto value = cj::from_json_as<K, V>(text);
    return value ? cj::to_json_as<K, V>(*value) : "error: " + value.error().to_string();
}

// A digest text of `count` numbers, each `byte`.
inline std::string digest_text(int count, int byte = 7) {
    std::string out = "[";
    for (int i = 0; i < count; ++i)
        out += (i ? "," : "") + std::to_string(byte);
    return out + "]";
}

inline const std::string kRef = R"({"account_id":"3","remote_id":"r","remote_rev":null})";

}  // namespace records_test
