#pragma once

// JSON forms of the identity types: a LocalId is a string of decimal digits (never a number),
// a RemoteRef the object {account_id, remote_id, remote_rev} (or its three-element array).

#include <string>

#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/contracts/identity/remote_ref.hpp"
#include "quillmere/contracts/json/codec.hpp"

template <>
struct quillmere::contracts::json::Codec<quillmere::contracts::identity::LocalId> {
    using LocalId = quillmere::contracts::identity::LocalId;
    // A JSON string whose decoded text passes LocalId::parse; its refusal text is the message.
    static std::expected<LocalId, Error> read(Reader& reader) {
        auto text = reader.read_string("a string");
        if (!text)
            return std::unexpected(std::move(text.error()));
        auto id = LocalId::parse(*text);
        if (!id)
            return reader.fail(custom_error(id.error()));
        return *id;
    }
    static void write(Writer& writer, const LocalId& id) { writer.string(id.to_string()); }
};

template <>
struct quillmere::contracts::json::Codec<quillmere::contracts::identity::RemoteRef> {
    using T = quillmere::contracts::identity::RemoteRef;
    static constexpr auto record = json::record<T>(
        "RemoteRef", json::member("account_id", &T::account_id),
        json::member("remote_id", &T::remote_id), json::member("remote_rev", &T::remote_rev));
};
