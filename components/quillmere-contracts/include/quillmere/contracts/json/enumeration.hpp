#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "quillmere/contracts/json/codec_fwd.hpp"

namespace quillmere::contracts::json {

template <class E>
struct EnumVariant {
    std::string_view name;
    E value;
};

template <class E>
constexpr EnumVariant<E> variant(std::string_view name, E value) {
    return {name, value};
}

// An enumeration of unit variants, written as the variant's name in a JSON string. Reading
// takes the name (byte for byte) or an object with one member named after the variant whose
// value is null; other names are "unknown variant `x`, expected ...".
template <class E, std::size_t N>
struct Enumeration {
    std::string_view name;
    std::array<EnumVariant<E>, N> variants;
    std::array<std::string_view, N> names;

    constexpr std::string_view name_of(E value) const {
        for (const auto& v : variants) {
            if (v.value == value)
                return v.name;
        }
        return {};
    }
    constexpr std::optional<E> find(std::string_view text) const {
        for (const auto& v : variants) {
            if (v.name == text)
                return v.value;
        }
        return std::nullopt;
    }
};

template <class E, class... Vs>
constexpr Enumeration<E, sizeof...(Vs)> enumeration(std::string_view name, Vs... variants) {
    return {name, {variants...}, {variants.name...}};
}

template <class E, std::size_t N>
void write_enumeration(Writer& writer, const Enumeration<E, N>& en, E value) {
    writer.string(en.name_of(value));
}

template <class E, std::size_t N>
std::expected<E, Error> read_enumeration(Reader& reader, const Enumeration<E, N>& en) {
    auto form = reader.begin_enum();
    if (!form)
        return std::unexpected(std::move(form.error()));
    auto name = reader.read_string("variant identifier");
    if (!name)
        return std::unexpected(std::move(name.error()));
    auto value = en.find(*name);
    if (!value)
        return reader.fail(unknown_variant(*name, en.names));
    if (*form == Form::Object) {
        if (auto c = reader.colon(); !c)
            return std::unexpected(std::move(c.error()));
        if (auto n = reader.read_null("unit"); !n)
            return std::unexpected(std::move(n.error()));
        if (auto e = reader.end_enum(); !e)
            return std::unexpected(std::move(e.error()));
    }
    return *value;
}

}  // namespace quillmere::contracts::json
