#pragma once

// JSON forms of a message's state: Flags as its seven members, MessageMeta as
// {received_at (RFC 3339), flags, keywords}. The journal keeps MessageMeta as a whole text.

#include "quillmere/contracts/json/codec.hpp"
#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/contracts/model/flags.hpp"

template <>
struct quillmere::contracts::json::Codec<quillmere::contracts::model::Flags> {
    using T = quillmere::contracts::model::Flags;
    static constexpr auto record = json::record<T>(
        "Flags", json::member("seen", &T::seen), json::member("flagged", &T::flagged),
        json::member("answered", &T::answered), json::member("forwarded", &T::forwarded),
        json::member("draft", &T::draft), json::member("deleted", &T::deleted),
        json::member("junk", &T::junk));
};

template <>
struct quillmere::contracts::json::Codec<quillmere::contracts::model::MessageMeta> {
    using T = quillmere::contracts::model::MessageMeta;
    static constexpr auto record =
        json::record<T>("MessageMeta", json::member<json::Rfc3339>("received_at", &T::received_at),
                        json::member("flags", &T::flags), json::member("keywords", &T::keywords));
};
