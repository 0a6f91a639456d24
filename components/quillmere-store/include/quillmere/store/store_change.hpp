// What a committed write changed, announced on the store's change broadcast (256 slots)
// after the commit and after the writer turn was given back.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace quillmere::store {

enum class ChangeAction : std::uint8_t {
    Changed = 0,
    Upserted = 1,
    Removed = 2,
    Evicted = 3,
};

enum class ChangeEntity : std::uint8_t {
    Folder = 0,
    Message = 1,
    Event = 2,
    Contact = 3,
    Task = 4,
    Job = 6,
    Account = 7,
    LocalOperation = 8,
    Configuration = 10,
};

struct StoreChange {
    std::optional<std::int64_t> folder_id;
    std::vector<std::int64_t> ids;
    std::int64_t account_id = 0;  // always 1 for ChangeEntity::Configuration
    ChangeAction action = ChangeAction::Changed;
    ChangeEntity entity = ChangeEntity::Folder;
    friend bool operator==(const StoreChange&, const StoreChange&) = default;
};

inline constexpr std::size_t kChangeSlots = 256;

}  // namespace quillmere::store
