#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "quillmere/contracts/json/codec.hpp"

namespace quillmere::contracts::testing {

// Reads `text` as one whole JSON text of T and writes it back; the read must succeed.
template <class T>
T read_ok(std::string_view text) {
    auto value = json::from_json<T>(text);
    EXPECT_TRUE(value.has_value()) << text << ": " << (value ? "" : value.error().to_string());
    return std::move(*value);
}

// The reader's complaint about `text`, with its position; empty when it was accepted.
template <class T>
std::string read_error(std::string_view text) {
    auto value = json::from_json<T>(text);
    return value ? std::string() : value.error().to_string();
}

// Same for a value tree, as the IPC arguments arrive.
template <class T>
std::string tree_error(std::string_view text) {
    auto tree = json::parse_value(text);
    EXPECT_TRUE(tree.has_value()) << text;
    auto value = json::from_value<T>(*tree);
    return value ? std::string() : value.error().to_string();
}

}  // namespace quillmere::contracts::testing
