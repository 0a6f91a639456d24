// An item of a run as the engine holds it while working on it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/migration/model.hpp"

namespace quillmere::migration {

using Bytes = std::vector<std::uint8_t>;

// A message's bytes as they were read from the source: their size and SHA-256, and the source's
// revision of the message at that read (absent where a message's bytes never change under its
// id).
struct SourceFingerprint {
    std::uint64_t size = 0;
    contracts::support::Digest digest{};
    std::optional<std::string> revision{};

    friend bool operator==(const SourceFingerprint&, const SourceFingerprint&) = default;
};

// Content the journal holds for an item, named without its bytes: a hand-out leaves them in the
// journal, and the item's transfer reads them once, when it needs them.
struct StagedContent {
    std::uint64_t size = 0;
    // A message's attachment count as its staging wrote it, counted from these bytes.
    std::uint64_t attachments = 0;

    friend bool operator==(const StagedContent&, const StagedContent&) = default;
};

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
    // Events, contacts and tasks: the UID. Mail: the message's identity across moves, where the
    // source gives one (MigrationPage::identities).
    std::optional<std::string> uid;
    // The import receipt: the copy in the destination account, once there is one.
    std::optional<model::RemoteRef> target;
    // The destination already held the item.
    bool present = false;
    // Attachment count of a staged mail message; always 0 when fresh from the journal.
    std::uint64_t attachments = 0;
    // Mail: what the staged bytes were as read (kept with the receipt), or the earlier run's
    // fingerprint of an adopted copy whose source has not changed since (then nothing is staged).
    std::optional<SourceFingerprint> fingerprint{};
    // Mail: false where the source dated the message by its reading (FetchedMessage). Not kept
    // by the journal.
    bool arrival_known = true;
    // Content the journal holds for the item. With `payload` absent it is not read yet; with
    // `payload` present the payload is that content, which staging keeps instead of writing it
    // again. Whatever replaces the payload clears it.
    std::optional<StagedContent> staged{};

    // The record the inventory makes of one listed item: no meta, target or attachments.
    static ItemRecord create(model::DataKind kind, model::RemoteRef source,
                             std::optional<Bytes> payload, std::optional<std::string> uid);
};

}  // namespace quillmere::migration
