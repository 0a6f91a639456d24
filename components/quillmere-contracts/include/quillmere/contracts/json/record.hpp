#pragma once

#include <fmt/format.h>

#include <array>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "quillmere/contracts/json/codec_fwd.hpp"
#include "quillmere/contracts/json/kinds.hpp"
#include "quillmere/contracts/json/reader.hpp"

namespace quillmere::contracts::json {

// Whether a member may be left out when reading.
enum class Presence : std::uint8_t {
    Required,   // must be there (in the array form: its element must be there)
    Optional,   // std::optional members: missing or null is absent (array form: null)
    Defaulted,  // missing gives the type's empty value (also at the end of the array form)
    // Optional; a value tree may also leave it off the end of the array form (job options
    // written before the member existed), a text may not.
    DefaultedInTree,
};

enum class Strictness : std::uint8_t {
    Lenient,  // undeclared members are read past and dropped
    Strict,   // undeclared members are refused: "unknown field `x`, expected ..."
};

struct MemberOptions {
    bool defaulted = false;
    bool defaulted_in_tree = false;
    // Leave the member out when writing if it is absent (nullopt) or an empty list.
    bool omit_when_absent = false;
};
inline constexpr MemberOptions kDefaulted{.defaulted = true};
inline constexpr MemberOptions kOmitWhenAbsent{.omit_when_absent = true};
inline constexpr MemberOptions kDefaultedOmitWhenAbsent{.defaulted = true,
                                                        .omit_when_absent = true};
inline constexpr MemberOptions kDefaultedInTree{.defaulted_in_tree = true};

// One declared member: its name, the field it fills and the kind that reads and writes it.
template <class T, class M, class K>
struct Member {
    using record_type = T;
    using value_type = M;
    using kind = K;

    std::string_view name;
    M T::*field;
    Presence presence;
    bool omit_when_absent;
};

namespace detail {
template <class K, class M>
struct ResolveKind {
    using type = K;
};
template <class M>
struct ResolveKind<void, M> {
    using type = Codec<M>;
};
template <class K, class M>
struct ResolveKind<K, std::optional<M>> {
    using type = Nullable<K>;
};
template <class M>
struct ResolveKind<void, std::optional<M>> {
    using type = Nullable<Codec<M>>;
};
}  // namespace detail

// member("name", &T::field) declares a member read and written by Codec<M>; member<K>(...)
// uses kind K instead (for an std::optional field, K applies to the held value). A
// std::optional field is optional; every other field is required unless kDefaulted is given.
template <class K = void, class T, class M>
constexpr auto member(std::string_view name, M T::*field, MemberOptions options = {}) {
    using Kind = typename detail::ResolveKind<K, M>::type;
    // An optional field declared kDefaulted may also be left off the end of the array form.
    Presence presence = options.defaulted              ? Presence::Defaulted
                        : options.defaulted_in_tree    ? Presence::DefaultedInTree
                        : detail::IsOptional<M>::value ? Presence::Optional
                                                       : Presence::Required;
    return Member<T, M, Kind>{name, field, presence, options.omit_when_absent};
}

// A record: its name (for the expectations "struct Name" and "struct Name with N elements"),
// its strictness and its members in declaration order. The members must list every field of T
// in T's declaration order: the reader builds T by aggregate initialisation from them (debug
// builds check the order).
template <class T, class... Ms>
struct Record {
    static_assert((std::is_same_v<typename Ms::record_type, T> && ...),
                  "every member must belong to the record's type");
    static constexpr std::size_t size = sizeof...(Ms);

    std::string_view name;
    Strictness strictness;
    std::tuple<Ms...> members;
    std::array<std::string_view, sizeof...(Ms)> names;
};

template <class T, class... Ms>
constexpr Record<T, Ms...> record(std::string_view name, Ms... members) {
    return {name, Strictness::Lenient, std::tuple<Ms...>{members...}, {members.name...}};
}
template <class T, class... Ms>
constexpr Record<T, Ms...> strict_record(std::string_view name, Ms... members) {
    return {name, Strictness::Strict, std::tuple<Ms...>{members...}, {members.name...}};
}

namespace detail {

template <class V>
bool is_absent(const V& value) {
    if constexpr (IsOptional<V>::value) {
        return !value.has_value();
    } else if constexpr (requires { value.empty(); }) {
        return value.empty();
    } else {
        return false;
    }
}

template <class T, class... Ms>
bool members_in_declaration_order(const Record<T, Ms...>& rec, const T& value) {
    std::uintptr_t previous = 0;
    bool ordered = true;
    std::apply(
        [&](const auto&... m) {
            ((ordered = ordered && reinterpret_cast<std::uintptr_t>(
                                       std::addressof(value.*(m.field))) > previous,
              previous = reinterpret_cast<std::uintptr_t>(std::addressof(value.*(m.field)))),
             ...);
        },
        rec.members);
    return ordered;
}

template <class T, class... Ms>
void check_order([[maybe_unused]] const Record<T, Ms...>& rec, [[maybe_unused]] const T& value) {
#ifndef NDEBUG
    assert(members_in_declaration_order(rec, value) &&
           "record members must follow the field order of the type");
#endif
}

// The error path of a record: the container is still closed (so that the position is where
// reading stopped), then a position-less error is placed there.
inline std::unexpected<Error> fail_object(Reader& reader, Error error) {
    (void)reader.end_object();
    return reader.fail(std::move(error));
}
inline std::unexpected<Error> fail_array(Reader& reader, Error error) {
    (void)reader.end_array();
    return reader.fail(std::move(error));
}

}  // namespace detail

template <class T, class... Ms>
void write_record(Writer& writer, const Record<T, Ms...>& rec, const T& value) {
    detail::check_order(rec, value);
    writer.begin_object();
    std::apply(
        [&](const auto&... m) {
            (
                [&] {
                    using M = std::remove_cvref_t<decltype(m)>;
                    const auto& field = value.*(m.field);
                    if (m.omit_when_absent && detail::is_absent(field))
                        return;
                    writer.key(m.name);
                    write_as<typename M::kind, typename M::value_type>(writer, field);
                }(),
                ...);
        },
        rec.members);
    writer.end_object();
}

template <class T, class... Ms>
std::expected<T, Error> read_record(Reader& reader, const Record<T, Ms...>& rec) {
    constexpr std::size_t N = sizeof...(Ms);
    using Slots = std::tuple<std::optional<typename Ms::value_type>...>;
    using Indices = std::index_sequence_for<Ms...>;

    auto form = reader.begin_record(rec.name);
    if (!form)
        return std::unexpected(std::move(form.error()));

    Slots slots;
    // Reads member `index` into its slot; false with `error` set on failure.
    std::optional<Error> error;
    auto read_member = [&]<std::size_t... I>(std::size_t index, std::index_sequence<I...>) {
        (void)((index == I ? (
                                 [&] {
                                     using M = std::tuple_element_t<I, std::tuple<Ms...>>;
                                     auto value =
                                         read_as<typename M::kind, typename M::value_type>(reader);
                                     if (value) {
                                         std::get<I>(slots).emplace(std::move(*value));
                                     } else {
                                         error = std::move(value.error());
                                     }
                                 }(),
                                 true)
                           : false) ||
               ...);
        return !error.has_value();
    };
    auto fill_missing = [&]<std::size_t... I>(std::index_sequence<I...>) {
        (
            [&] {
                auto& slot = std::get<I>(slots);
                using V = typename std::remove_cvref_t<decltype(slot)>::value_type;
                // Only optional and defaulted members can be missing here.
                if constexpr (std::is_default_constructible_v<V>) {
                    if (!slot)
                        slot.emplace();
                }
            }(),
            ...);
    };
    auto presence_of = [&](std::size_t index) {
        Presence out = Presence::Required;
        std::size_t i = 0;
        std::apply([&](const auto&... m) { ((i++ == index ? (out = m.presence, 0) : 0), ...); },
                   rec.members);
        return out;
    };

    if (*form == Form::Object) {
        std::array<bool, N> seen{};
        for (;;) {
            auto key = reader.next_key();
            if (!key)
                return std::unexpected(std::move(key.error()));
            if (!*key)
                break;
            std::size_t index = 0;
            while (index < N && rec.names[index] != **key)
                ++index;
            if (index == N) {
                if (rec.strictness == Strictness::Strict) {
                    return detail::fail_object(reader, unknown_field(**key, rec.names));
                }
                if (auto c = reader.colon(); !c)
                    return std::unexpected(std::move(c.error()));
                if (auto s = reader.skip_value(); !s)
                    return std::unexpected(std::move(s.error()));
                continue;
            }
            if (seen[index])
                return detail::fail_object(reader, duplicate_field(rec.names[index]));
            seen[index] = true;
            if (auto c = reader.colon(); !c)
                return std::unexpected(std::move(c.error()));
            if (!read_member(index, Indices{}))
                return std::unexpected(std::move(*error));
        }
        for (std::size_t i = 0; i < N; ++i) {
            if (!seen[i] && presence_of(i) == Presence::Required) {
                return detail::fail_object(reader, missing_field(rec.names[i]));
            }
        }
        if (auto e = reader.end_object(); !e)
            return std::unexpected(std::move(e.error()));
    } else {
        for (std::size_t i = 0; i < N; ++i) {
            auto more = reader.next_element();
            if (!more)
                return std::unexpected(std::move(more.error()));
            if (!*more) {
                const Presence presence = presence_of(i);
                if (presence == Presence::Defaulted ||
                    (presence == Presence::DefaultedInTree && reader.source() == Source::Tree))
                    continue;
                return detail::fail_array(
                    reader,
                    invalid_length(i, fmt::format("struct {} with {} elements", rec.name, N)));
            }
            if (!read_member(i, Indices{}))
                return std::unexpected(std::move(*error));
        }
        if (auto e = reader.end_array(); !e)
            return std::unexpected(std::move(e.error()));
    }
    fill_missing(Indices{});
    T value = [&]<std::size_t... I>(std::index_sequence<I...>) {
        return T{std::move(*std::get<I>(slots))...};
    }
    (Indices{});
    detail::check_order(rec, value);
    return value;
}

}  // namespace quillmere::contracts::json
