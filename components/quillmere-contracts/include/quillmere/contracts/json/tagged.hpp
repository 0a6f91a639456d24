/*
 * Describes a std::variant as a table of named cases and uses that table to write and read it as
 * JSON. Tables are built with unit_case, data_case and tagged, which checks the cases against the
 * variant at compile time. write_tagged and read_tagged then take the same table, so both
 * directions share its names and kinds. The position of a case is the link throughout: it equals
 * the variant's index.
 */
#pragma once

#include <array>
#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "quillmere/contracts/json/codec_fwd.hpp"

namespace quillmere::contracts::json {

// A case of a tagged variant that carries no data (written as its name in a JSON string).
template <class A>
struct UnitCase {
    using type = A;
    static constexpr bool unit = true;
    // A view only: the characters must outlive the table, as those of a string literal do.
    std::string_view name;
};
// A case that carries one value, written as an object with one member named after the case.
template <class A, class K>
struct DataCase {
    using type = A;
    using kind = K;
    static constexpr bool unit = false;
    std::string_view name;
};

template <class A>
constexpr UnitCase<A> unit_case(std::string_view name) {
    return {name};
}
// A must be spelled out by the caller, since no argument carries it. Giving K replaces the type's
// own codec for this case, in reading and writing alike.
template <class A, class K = Codec<A>>
constexpr DataCase<A, K> data_case(std::string_view name) {
    return {name};
}

// A tagged variant over std::variant<A0, A1, ...>: one case per alternative, in the order of
// the alternatives.
template <class V, class... Cs>
struct Tagged {
    // The order check in tagged() looks only at the cases it is given, so two cases for a variant
    // of three alternatives would pass there; this count stops them.
    static_assert(std::variant_size_v<V> == sizeof...(Cs), "one case per alternative");
    std::string_view name;
    std::tuple<Cs...> cases;
    // The case names again, in case order: a tuple can't be indexed at run time, and read_tagged
    // needs to search by position.
    std::array<std::string_view, sizeof...(Cs)> names;
};

template <class V, class... Cs>
constexpr Tagged<V, Cs...> tagged(std::string_view name, Cs... cases) {
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        static_assert((std::is_same_v<typename Cs::type, std::variant_alternative_t<I, V>> && ...),
                      "cases must follow the order of the alternatives");
    }
    (std::index_sequence_for<Cs...>{});
    return {name, std::tuple<Cs...>{cases...}, {cases.name...}};
}

template <class V, class... Cs>
void write_tagged(Writer& writer, const Tagged<V, Cs...>& tg, const V& value) {
    // Turns the run-time index into a constant: the fold runs one lambda per I, and all but the
    // matching one return at once. With index 1 of three cases, only I = 1 writes.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (
            [&] {
                if (value.index() != I)
                    return;
                const auto& c = std::get<I>(tg.cases);
                using C = std::remove_cvref_t<decltype(c)>;
                // Must be a compile-time branch, because a unit case has no `kind` to name.
                if constexpr (C::unit) {
                    writer.string(c.name);
                } else {
                    writer.begin_object();
                    writer.key(c.name);
                    write_as<typename C::kind, typename C::type>(writer, std::get<I>(value));
                    writer.end_object();
                }
            }(),
            ...);
    }
    (std::index_sequence_for<Cs...>{});
}

template <class V, class... Cs>
std::expected<V, Error> read_tagged(Reader& reader, const Tagged<V, Cs...>& tg) {
    auto form = reader.begin_enum();
    if (!form)
        return std::unexpected(std::move(form.error()));
    auto name = reader.read_string("variant identifier");
    if (!name)
        return std::unexpected(std::move(name.error()));
    std::size_t index = 0;
    while (index < tg.names.size() && tg.names[index] != *name)
        ++index;
    // The name is checked before the colon is read, so an unknown name is the error reported even
    // if the text after it is malformed.
    if (index == tg.names.size())
        return reader.fail(unknown_variant(*name, tg.names));
    if (*form == Form::Object) {
        if (auto c = reader.colon(); !c)
            return std::unexpected(std::move(c.error()));
    }
    // Empty until the matching lambda fills it, so V itself needs no default constructor. The
    // index is below the number of cases here, so exactly one lambda matches and each of its paths
    // sets a result.
    std::optional<std::expected<V, Error>> out;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (
            [&] {
                if (index != I)
                    return;
                using C = std::tuple_element_t<I, std::tuple<Cs...>>;
                using A = typename C::type;
                if constexpr (C::unit) {
                    // A unit case is also accepted as an object whose member is null, though
                    // write_tagged produces just the string.
                    if (*form == Form::Object) {
                        if (auto n = reader.read_null("unit"); !n) {
                            out.emplace(std::unexpected(std::move(n.error())));
                            return;
                        }
                    }
                    // Built by index, not by type, so a variant that holds the same type twice
                    // still gets the right alternative.
                    out.emplace(V{std::in_place_index<I>, A{}});
                } else {
                    if (*form == Form::String) {
                        out.emplace(reader.fail(
                            invalid_type(Unexpected::unit_variant(), "newtype variant")));
                        return;
                    }
                    auto data = read_as<typename C::kind, A>(reader);
                    if (!data) {
                        out.emplace(std::unexpected(std::move(data.error())));
                        return;
                    }
                    out.emplace(V{std::in_place_index<I>, std::move(*data)});
                }
            }(),
            ...);
    }
    (std::index_sequence_for<Cs...>{});
    // A failed case returns before the object's end is read, which keeps the first error.
    if (!*out)
        return std::move(*out);
    if (*form == Form::Object) {
        if (auto e = reader.end_enum(); !e)
            return std::unexpected(std::move(e.error()));
    }
    return std::move(*out);
}

}  // namespace quillmere::contracts::json
