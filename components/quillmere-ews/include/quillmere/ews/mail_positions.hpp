#pragma once

// The position texts of the mail slots: the migration cursor of a folder's inventory and the
// checkpoint of a bounded synchronization. Both are JSON texts the caller stores verbatim.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere/contracts/model/timestamp.hpp"

namespace quillmere::ews::mail {

// Items per inventory page, and how far before its cursor each later page starts: a message
// deleted from an earlier page while the inventory runs moves the later ones towards the
// start, and up to this many such deletions between two pages still leave none passed over.
inline constexpr std::uint32_t kInventoryPage = 200;
inline constexpr std::uint32_t kInventoryMargin = 50;

struct MigrationCursor {
    std::string folder;
    std::uint32_t offset = 0;

    friend bool operator==(const MigrationCursor&, const MigrationCursor&) = default;
};

// ["folder",offset] without white space.
std::string encode_migration_cursor(const MigrationCursor& cursor);
// Exactly a two-member array of a string and an unsigned 32-bit integer (JSON white space
// allowed); nothing for anything else.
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
