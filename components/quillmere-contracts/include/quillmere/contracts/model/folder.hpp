#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quillmere::contracts::model {

// The special use of a folder. A folder without a special use has no role at all; there is no
// catch-all value. Written and read only as the lower-case name.
enum class FolderRole : std::uint8_t {
    Inbox,
    Drafts,
    Sent,
    Junk,
    Trash,
    Archive,
    Outbox,
    All,
    Flagged,
    Important,
};

inline constexpr std::array<std::string_view, 10> kFolderRoleTexts = {
    "inbox", "drafts", "sent", "junk", "trash", "archive", "outbox", "all", "flagged", "important",
};

constexpr std::string_view folder_role_text(FolderRole role) {
    return kFolderRoleTexts[static_cast<std::size_t>(role)];
}

// Exact match of one of the ten lower-case texts ("Inbox" is refused).
constexpr std::optional<FolderRole> folder_role_from_text(std::string_view text) {
    for (std::size_t i = 0; i < kFolderRoleTexts.size(); ++i) {
        if (kFolderRoleTexts[i] == text) {
            return static_cast<FolderRole>(i);
        }
    }
    return std::nullopt;
}

struct FolderCounts {
    std::uint32_t total = 0;
    std::uint32_t unread = 0;

    friend bool operator==(const FolderCounts&, const FolderCounts&) = default;
};

}  // namespace quillmere::contracts::model
