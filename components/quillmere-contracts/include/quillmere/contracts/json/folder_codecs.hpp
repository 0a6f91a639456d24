#pragma once

// JSON forms of the folder records: FolderRole as its lower-case text, FolderCounts as
// {total, unread}, RemoteFolder as its seven members with null for an absent parent or role.

#include "quillmere/contracts/json/codec.hpp"
#include "quillmere/contracts/json/identity_codecs.hpp"
#include "quillmere/contracts/model/folder.hpp"
#include "quillmere/contracts/support/remote_folder.hpp"

template <>
struct quillmere::contracts::json::Codec<quillmere::contracts::model::FolderRole> {
    using R = quillmere::contracts::model::FolderRole;
    static constexpr auto enumeration = json::enumeration<R>(
        "FolderRole", json::variant("inbox", R::Inbox), json::variant("drafts", R::Drafts),
        json::variant("sent", R::Sent), json::variant("junk", R::Junk),
        json::variant("trash", R::Trash), json::variant("archive", R::Archive),
        json::variant("outbox", R::Outbox), json::variant("all", R::All),
        json::variant("flagged", R::Flagged), json::variant("important", R::Important));
};

template <>
struct quillmere::contracts::json::Codec<quillmere::contracts::model::FolderCounts> {
    using T = quillmere::contracts::model::FolderCounts;
    static constexpr auto record = json::record<T>("FolderCounts", json::member("total", &T::total),
                                                   json::member("unread", &T::unread));
};

template <>
struct quillmere::contracts::json::Codec<quillmere::contracts::support::RemoteFolder> {
    using T = quillmere::contracts::support::RemoteFolder;
    static constexpr auto record = json::record<T>(
        "RemoteFolder", json::member("remote", &T::remote), json::member("parent", &T::parent),
        json::member("name", &T::name), json::member("full_path", &T::full_path),
        json::member("role", &T::role), json::member("counts", &T::counts),
        json::member("is_subscribed", &T::is_subscribed));
};
