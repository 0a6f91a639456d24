#pragma once

#include <optional>
#include <string>
#include <vector>

#include "quillmere/contracts/identity/remote_ref.hpp"
#include "quillmere/contracts/json/codec.hpp"
#include "quillmere/contracts/json/folder_codecs.hpp"
#include "quillmere/contracts/json/identity_codecs.hpp"
#include "quillmere/contracts/migration/data_kind.hpp"
#include "quillmere/contracts/support/remote_folder.hpp"

namespace quillmere::contracts::migration {

// One collection of the source account that can be migrated: a mail folder, a calendar, an
// address book or a task list. `key` is unique within a run: the kind's text, ":" and the
// remote id of `remote`.
struct Collection {
    std::string key;
    DataKind kind;
    identity::RemoteRef remote;
    std::string name;
    // The source mail folder, where the catalog has one.
    std::optional<support::RemoteFolder> folder;
    // The destination collection that receives the items; settled by plan validation.
    std::optional<identity::RemoteRef> target;

    friend bool operator==(const Collection&, const Collection&) = default;
};

// A writable collection of the destination account that can receive one kind.
struct Destination {
    DataKind kind;
    identity::RemoteRef remote;
    std::string name;

    friend bool operator==(const Destination&, const Destination&) = default;
};

// A collection of the source that the destination cannot take, shown but never selectable.
// `reason`: "not_offered" (the destination offers no collections of the kind), "no_writable"
// (it offers them, but none it can write to), "other_server" (a collection the source names on
// another server, which is never read) or "destination_home_other_server" (the destination's
// home of the kind is on another server). "destination_other_server" names a collection of the
// destination (`remote` is the destination's) that its server names on another server, which is
// never written.
struct UnavailableCollection {
    DataKind kind;
    identity::RemoteRef remote;
    std::string name;
    std::string reason;

    friend bool operator==(const UnavailableCollection&, const UnavailableCollection&) = default;
};

// What a pair of accounts offers: the source's collections and the destination's targets.
struct Catalog {
    std::vector<Collection> collections;
    std::vector<Destination> destinations;
    std::vector<UnavailableCollection> unavailable;

    friend bool operator==(const Catalog&, const Catalog&) = default;
};

// One collection chosen by the user; only read, never written. `target` is null for mail.
struct Selection {
    std::string key;
    std::optional<identity::RemoteRef> target;

    friend bool operator==(const Selection&, const Selection&) = default;
};

}  // namespace quillmere::contracts::migration

template <>
struct quillmere::contracts::json::Codec<quillmere::contracts::migration::Collection> {
    using T = quillmere::contracts::migration::Collection;
    static constexpr auto record =
        json::record<T>("Collection", json::member("key", &T::key), json::member("kind", &T::kind),
                        json::member("remote", &T::remote), json::member("name", &T::name),
                        json::member("folder", &T::folder), json::member("target", &T::target));
};

template <>
struct quillmere::contracts::json::Codec<quillmere::contracts::migration::Destination> {
    using T = quillmere::contracts::migration::Destination;
    static constexpr auto record =
        json::record<T>("Destination", json::member("kind", &T::kind),
                        json::member("remote", &T::remote), json::member("name", &T::name));
};

template <>
struct quillmere::contracts::json::Codec<quillmere::contracts::migration::UnavailableCollection> {
    using T = quillmere::contracts::migration::UnavailableCollection;
    static constexpr auto record = json::record<T>(
        "UnavailableCollection", json::member("kind", &T::kind), json::member("remote", &T::remote),
        json::member("name", &T::name), json::member("reason", &T::reason));
};

template <>
struct quillmere::contracts::json::Codec<quillmere::contracts::migration::Catalog> {
    using T = quillmere::contracts::migration::Catalog;
    static constexpr auto record =
        json::record<T>("Catalog", json::member("collections", &T::collections),
                        json::member("destinations", &T::destinations),
                        json::member("unavailable", &T::unavailable));
};

template <>
struct quillmere::contracts::json::Codec<quillmere::contracts::migration::Selection> {
    using T = quillmere::contracts::migration::Selection;
    static constexpr auto record = json::record<T>("Selection", json::member("key", &T::key),
                                                   json::member("target", &T::target));
};
