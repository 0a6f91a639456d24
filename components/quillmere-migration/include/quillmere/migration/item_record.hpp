// An item of a run as the engine holds it while working on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/migration/model.hpp"

namespace quillmere::migration {

using Bytes = std::vector<std::uint8_t>;

struct ItemRecord {
    // The item's identity within the run: the kind text, ":" and the source's remote id. The
    // journal prefixes non-mail keys with their collection's key and "::" when it stores them.
    std::string key;
    model::DataKind kind;
    model::RemoteRef source;
    // The content as it will be imported: absent for mail until staged; iCalendar or vCard text
    // for the other kinds.
    std::optional<Bytes> payload;
    std::optional<model::MessageMeta> meta;
    std::optional<std::string> uid;
    // The import receipt: the copy in the destination account, once there is one.
    std::optional<model::RemoteRef> target;
    // The destination already held the item.
    bool present = false;
    // Attachment count of a staged mail message; always 0 when fresh from the journal.
    std::uint64_t attachments = 0;

    // The record the inventory makes of one listed item: no meta, target or attachments.
    static ItemRecord create(model::DataKind kind, model::RemoteRef source,
                             std::optional<Bytes> payload, std::optional<std::string> uid);
};

}  // namespace quillmere::migration
