#pragma once

#include <expected>

#include "quillmere/contracts/json/error.hpp"
#include "quillmere/contracts/json/reader.hpp"
#include "quillmere/contracts/json/writer.hpp"

namespace quillmere::contracts::json {

// The JSON form of a type. Specialise it next to the type (or in a codec header included
// wherever the type is read or written), in one of four shapes:
//
//   record (object, or array of members by position):
//     template <> struct json::Codec<Plan> {
//       static constexpr auto record = json::record<Plan>("Plan",
//           json::member("source", &Plan::source),
//           json::member("collections", &Plan::collections));
//     };
//   enumeration (variant name as a string):
//     static constexpr auto enumeration = json::enumeration<DataKind>("DataKind",
//         json::variant("mail", DataKind::Mail), ...);
//   tagged variant over std::variant (unit cases as a string, data cases as {"Name": data}):
//     static constexpr auto tagged = json::tagged<SyncWindow>("SyncWindow",
//         json::unit_case<SyncWindow::All>("All"), json::data_case<Days>("Days"));
//   hand-written:
//     static std::expected<LocalId, Error> read(Reader& r);
//     static void write(Writer& w, const LocalId& id);
//
// Inside a hand-written codec, call json::read<U>(r) / json::write(w, u) with the namespace:
// an unqualified `read` finds the codec's own member.
//
// There is deliberately no generic definition: a type without a codec does not compile.
template <class T>
struct Codec;

// A "kind" K is any class of the shapes above (Codec<T> being the usual one, tag types such as
// Rfc3339 for alternative forms of the same C++ type). read_as / write_as apply kind K to a
// value of type V.
template <class K, class V>
std::expected<V, Error> read_as(Reader& reader);
template <class K, class V>
void write_as(Writer& writer, const V& value);

template <class T>
std::expected<T, Error> read(Reader& reader) {
    return read_as<Codec<T>, T>(reader);
}
template <class T>
void write(Writer& writer, const T& value) {
    write_as<Codec<T>, T>(writer, value);
}

}  // namespace quillmere::contracts::json
