#pragma once

// The position texts of the mail slots: the migration cursor of a folder's inventory and the
// checkpoint of a bounded synchronization. Both are JSON texts the caller stores verbatim.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere/contracts/model/timestamp.hpp"

namespace quillmere::ews::mail {

// Items per inventory page. The inventory follows the folder's change feed (SyncFolderItems
// from an empty state): a message that stays in the folder is reported once whatever leaves or
// arrives between two pages, which an offset into a listing cannot promise.
inline constexpr std::uint32_t kInventoryPage = 200;

struct MigrationCursor {
    std::string folder;
    // Exchange's SyncState after the last page; empty to start the folder again.
    std::string state;

    friend bool operator==(const MigrationCursor&, const MigrationCursor&) = default;
};

// ["folder","state"] without white space.
std::string encode_migration_cursor(const MigrationCursor& cursor);
// Exactly a two-member array of two strings (JSON white space allowed). The form of earlier
// versions, a string and an unsigned 32-bit offset, reads as the folder with an empty state:
// its listing starts over, and what it lists again is kept once by the caller. Nothing for
// anything else.
std::optional<MigrationCursor> decode_migration_cursor(std::string_view text);

struct BoundedCheckpoint {
    std::string folder;
    std::uint16_t days = 0;
    contracts::model::Timestamp cutoff{};
    // The inner SyncFolderItems checkpoint text.
    std::string token;

    friend bool operator==(const BoundedCheckpoint&, const BoundedCheckpoint&) = default;
};

// {"folder":…,"days":…,"cutoff":…,"token":…}, the cutoff in UTC with the fewest exact
// fraction digits.
std::string encode_bounded_checkpoint(const BoundedCheckpoint& checkpoint);
// The object (members in any order, others ignored) or the array of the four values.
std::optional<BoundedCheckpoint> decode_bounded_checkpoint(std::string_view text);

}  // namespace quillmere::ews::mail
