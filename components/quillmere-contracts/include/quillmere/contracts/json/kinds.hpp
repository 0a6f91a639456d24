#pragma once

#include <optional>
#include <vector>

#include "quillmere/contracts/json/codec_fwd.hpp"

namespace quillmere::contracts::json {

// Optional K: null (or, in a record, a missing member) is absent; anything else is read as K.
// Written as null when absent.
template <class K>
struct Nullable {
    template <class V>
    static std::expected<std::optional<V>, Error> read(Reader& reader) {
        auto null = reader.take_null();
        if (!null)
            return std::unexpected(std::move(null.error()));
        if (*null)
            return std::optional<V>{};
        auto value = read_as<K, V>(reader);
        if (!value)
            return std::unexpected(std::move(value.error()));
        return std::optional<V>{std::move(*value)};
    }
    template <class V>
    static void write(Writer& writer, const std::optional<V>& value) {
        if (value) {
            write_as<K, V>(writer, *value);
        } else {
            writer.null();
        }
    }
};

// List of K: a JSON array whose every element is a K; the first bad element ends the read.
template <class K>
struct ListOf {
    template <class V>
    static std::expected<std::vector<V>, Error> read(Reader& reader) {
        auto open = reader.begin_array("a sequence");
        if (!open)
            return std::unexpected(std::move(open.error()));
        std::vector<V> out;
        for (;;) {
            auto more = reader.next_element();
            if (!more)
                return std::unexpected(std::move(more.error()));
            if (!*more)
                break;
            auto element = read_as<K, V>(reader);
            if (!element)
                return std::unexpected(std::move(element.error()));
            out.push_back(std::move(*element));
        }
        auto close = reader.end_array();
        if (!close)
            return std::unexpected(std::move(close.error()));
        return out;
    }
    template <class V>
    static void write(Writer& writer, const std::vector<V>& values) {
        writer.begin_array();
        for (const V& value : values)
            write_as<K, V>(writer, value);
        writer.end_array();
    }
};

namespace detail {
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {
    using inner = T;
};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {
    using inner = T;
};
}  // namespace detail

}  // namespace quillmere::contracts::json
