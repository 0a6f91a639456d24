/*
 * Reading and writing both come down to one compile-time choice: read_as and write_as look at
 * which member a codec type offers and hand the Reader or Writer to the matching routine. The text
 * and tree entry points create that Reader or Writer, and the container codecs at the end call
 * back into json::read and json::write for their elements, so nested types resolve level by level.
 * Reading returns std::expected, and the container readers here stop at the first failure and pass
 * it up. Writing returns no error.
 */
#pragma once

// The declarative codec layer: include this header to read and write any type that has a
// Codec (see codec_fwd.hpp for the four shapes of a codec).

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/contracts/json/codec_fwd.hpp"
#include "quillmere/contracts/json/enumeration.hpp"
#include "quillmere/contracts/json/kinds.hpp"
#include "quillmere/contracts/json/reader.hpp"
#include "quillmere/contracts/json/record.hpp"
#include "quillmere/contracts/json/tagged.hpp"
#include "quillmere/contracts/json/value.hpp"
#include "quillmere/contracts/json/writer.hpp"

namespace quillmere::contracts::json {

namespace detail {
template <class K>
concept RecordKind = requires {
    K::record;
};
template <class K>
concept EnumerationKind = requires {
    K::enumeration;
};
template <class K>
concept TaggedKind = requires {
    K::tagged;
};
// A V without a value_type makes this concept false, not ill-formed, so such codecs fall through
// to the plain read. Having a value_type is not enough either: std::string has one (char), but
// Codec<std::string>::read is no template, so it is still read plainly.
template <class K, class V>
concept TemplateKind = requires(Reader& r) {
    K::template read<typename V::value_type>(r);
};
}  // namespace detail

// The first matching shape wins: a codec that has both a record member and a read function is read
// as a record, and its read is never called from here. write_as tests the shapes in the same
// order, which keeps the two directions on the same description.
template <class K, class V>
std::expected<V, Error> read_as(Reader& reader) {
    if constexpr (detail::RecordKind<K>) {
        return read_record(reader, K::record);
    } else if constexpr (detail::EnumerationKind<K>) {
        return read_enumeration(reader, K::enumeration);
    } else if constexpr (detail::TaggedKind<K>) {
        return read_tagged(reader, K::tagged);
    } else if constexpr (detail::TemplateKind<K, V>) {
        return K::template read<typename V::value_type>(reader);
    } else {
        return K::read(reader);
    }
}

template <class K, class V>
void write_as(Writer& writer, const V& value) {
    if constexpr (detail::RecordKind<K>) {
        write_record(writer, K::record, value);
    } else if constexpr (detail::EnumerationKind<K>) {
        write_enumeration(writer, K::enumeration, value);
    } else if constexpr (detail::TaggedKind<K>) {
        write_tagged(writer, K::tagged, value);
    } else {
        // Template codecs need no branch of their own as they do in read_as: a write template can
        // deduce its element type from the value argument, while a read has only its return type
        // to go by.
        K::write(writer, value);
    }
}

// --- whole texts and trees ---

// Compact (or indented) text of a value.
template <class T>
std::string to_json(const T& value, Layout layout = Layout::Compact) {
    Writer writer(layout);
    write(writer, value);
    return writer.take();
}
// K is given by the caller and V deduced, so a value can be written in another form than the one
// Codec<V> gives it.
template <class K, class V>
std::string to_json_as(const V& value, Layout layout = Layout::Compact) {
    Writer writer(layout);
    write_as<K, V>(writer, value);
    return writer.take();
}

// One whole text: whitespace around the value, nothing else after it.
template <class K, class V>
std::expected<V, Error> from_json_as(std::string_view text) {
    Reader reader(text);
    auto value = read_as<K, V>(reader);
    if (!value)
        return value;
    // Checked only once the value itself was read, so an error inside the value is reported ahead
    // of trailing text. With "7 8" read as std::uint8_t, the 7 is read and this step then refuses
    // the rest.
    if (auto end = reader.finish(); !end)
        return std::unexpected(std::move(end.error()));
    return value;
}
template <class T>
std::expected<T, Error> from_json(std::string_view text) {
    return from_json_as<Codec<T>, T>(text);
}

// A value tree (IPC arguments, job options): members are visited in ascending byte order of
// their names, errors carry no position, nesting is limited as for texts.
template <class K, class V>
std::expected<V, Error> from_value_as(const Value& tree) {
    // The tree is turned back into text so that the same codecs serve both sources. Sorting
    // settles which of several bad members is reported: for a map to std::uint8_t,
    // {"b":"x","a":300} fails on "a". No finish() is needed, since the text is written from a
    // single tree.
    const std::string text = to_text(tree, MemberOrder::Sorted);
    Reader reader(text, Source::Tree);
    return read_as<K, V>(reader);
}
template <class T>
std::expected<T, Error> from_value(const Value& tree) {
    return from_value_as<Codec<T>, T>(tree);
}

// --- built-in kinds ---

template <>
struct Codec<std::string> {
    static std::expected<std::string, Error> read(Reader& reader) { return reader.read_string(); }
    static void write(Writer& writer, const std::string& value) { writer.string(value); }
};

template <>
struct Codec<bool> {
    static std::expected<bool, Error> read(Reader& reader) { return reader.read_bool(); }
    static void write(Writer& writer, bool value) { writer.boolean(value); }
};

namespace detail {
// Picks the name from width and signedness: std::int16_t has size 2 and is signed, giving "i16".
// The default branch serves the 8-byte types.
template <class I>
constexpr std::string_view integer_name() {
    constexpr bool s = std::numeric_limits<I>::is_signed;
    switch (sizeof(I)) {
        case 1:
            return s ? "i8" : "u8";
        case 2:
            return s ? "i16" : "u16";
        case 4:
            return s ? "i32" : "u32";
        default:
            return s ? "i64" : "u64";
    }
}
// The type's own limits go to the reader along with its name, and the narrowing cast relies on
// that range check. For std::uint8_t the limit is 255; a 256 that reached the cast would silently
// become 0.
template <class I>
struct IntegerCodec {
    static std::expected<I, Error> read(Reader& reader) {
        if constexpr (std::numeric_limits<I>::is_signed) {
            auto v = reader.read_signed(std::numeric_limits<I>::min(),
                                        std::numeric_limits<I>::max(), integer_name<I>());
            if (!v)
                return std::unexpected(std::move(v.error()));
            return static_cast<I>(*v);
        } else {
            auto v = reader.read_unsigned(std::numeric_limits<I>::max(), integer_name<I>());
            if (!v)
                return std::unexpected(std::move(v.error()));
            return static_cast<I>(*v);
        }
    }
    static void write(Writer& writer, I value) {
        if constexpr (std::numeric_limits<I>::is_signed) {
            writer.signed_integer(value);
        } else {
            writer.unsigned_integer(value);
        }
    }
};
}  // namespace detail

// The eight specialisations cover the fixed-width types only. Where std::uint64_t is unsigned
// long, unsigned long long is a distinct type and matches none of them.
template <>
struct Codec<std::uint8_t> : detail::IntegerCodec<std::uint8_t> {};
template <>
struct Codec<std::uint16_t> : detail::IntegerCodec<std::uint16_t> {};
template <>
struct Codec<std::uint32_t> : detail::IntegerCodec<std::uint32_t> {};
template <>
struct Codec<std::uint64_t> : detail::IntegerCodec<std::uint64_t> {};
template <>
struct Codec<std::int8_t> : detail::IntegerCodec<std::int8_t> {};
template <>
struct Codec<std::int16_t> : detail::IntegerCodec<std::int16_t> {};
template <>
struct Codec<std::int32_t> : detail::IntegerCodec<std::int32_t> {};
template <>
struct Codec<std::int64_t> : detail::IntegerCodec<std::int64_t> {};

// Any JSON number, held as a double ("f64").
template <>
struct Codec<double> {
    static std::expected<double, Error> read(Reader& reader);
    static void write(Writer& writer, double value) { writer.floating(value); }
};

// Wrappers compose: std::optional<std::vector<bool>> becomes Nullable over the vector's codec,
// which is ListOf over Codec<bool>.
template <class T>
struct Codec<std::optional<T>> : Nullable<Codec<T>> {};

template <class T>
struct Codec<std::vector<T>> : ListOf<Codec<T>> {};

// A fixed-length array ("an array of length N"); a digest is std::array<std::uint8_t, 32>.
template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
    static std::expected<std::array<T, N>, Error> read(Reader& reader) {
        // A lambda, so the text is formatted only when a failure needs it.
        auto expected = [] { return fmt::format("an array of length {}", N); };
        // This call is made for its error alone, which carries the length in its expectation.
        // Taking error() is valid only if begin_array fails, so the condition must stay in step
        // with what begin_array refuses.
        if (reader.peek_token() != '[') {
            auto open = reader.begin_array(expected());
            return std::unexpected(std::move(open.error()));
        }
        if (auto open = reader.begin_array(); !open)
            return std::unexpected(std::move(open.error()));
        // T must be default-constructible, because every slot exists before its element is read.
        std::array<T, N> out{};
        for (std::size_t i = 0; i < N; ++i) {
            auto more = reader.next_element();
            if (!more)
                return std::unexpected(std::move(more.error()));
            // Here i equals the number of elements already read: a 31-element array read for N =
            // 32 ends with i = 31 and reports length 31 against "an array of length 32".
            if (!*more)
                return detail::fail_array(reader, invalid_length(i, expected()));
            auto element = json::read<T>(reader);
            if (!element)
                return std::unexpected(std::move(element.error()));
            out[i] = std::move(*element);
        }
        // The loop stops after N elements without asking for another, so a surplus element is
        // first met here.
        if (auto e = reader.end_array(); !e)
            return std::unexpected(std::move(e.error()));
        return out;
    }
    static void write(Writer& writer, const std::array<T, N>& values) {
        writer.begin_array();
        for (const T& value : values)
            json::write(writer, value);
        writer.end_array();
    }
};

// A map from text to V, written in key order; a repeated key keeps the last value.
template <class V>
struct Codec<std::map<std::string, V>> {
    static std::expected<std::map<std::string, V>, Error> read(Reader& reader) {
        auto open = reader.begin_object("a map");
        if (!open)
            return std::unexpected(std::move(open.error()));
        std::map<std::string, V> out;
        for (;;) {
            auto key = reader.next_key();
            if (!key)
                return std::unexpected(std::move(key.error()));
            // Tests whether a key is present, not whether its text is empty, so a member named ""
            // is still read as an entry.
            if (!*key)
                break;
            if (auto c = reader.colon(); !c)
                return std::unexpected(std::move(c.error()));
            auto value = json::read<V>(reader);
            if (!value)
                return std::unexpected(std::move(value.error()));
            // insert_or_assign is what makes the last value win: {"a":1,"a":2} gives 2, where
            // emplace would keep 1. An earlier duplicate must still be readable as V, or the whole
            // map fails.
            out.insert_or_assign(std::move(**key), std::move(*value));
        }
        if (auto e = reader.end_object(); !e)
            return std::unexpected(std::move(e.error()));
        return out;
    }
    static void write(Writer& writer, const std::map<std::string, V>& values) {
        writer.begin_object();
        // std::map iterates in sorted key order, so equal maps give the same text whatever order
        // their entries were inserted in.
        for (const auto& [key, value] : values) {
            writer.key(key);
            json::write(writer, value);
        }
        writer.end_object();
    }
};

// A free-form value, written in its own member order.
template <>
struct Codec<Value> {
    static std::expected<Value, Error> read(Reader& reader) { return reader.read_value(); }
    static void write(Writer& writer, const Value& value) { write_value(writer, value); }
};

}  // namespace quillmere::contracts::json
