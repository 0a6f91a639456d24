#pragma once

// The core's cache of attachment files on disk: an index in memory, keyed by the message the
// attachment belongs to, with a running total of the files' sizes.

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/core/core_error.hpp"
#include "quillmere/store/store.hpp"

namespace quillmere::core::account_removal {

using contracts::identity::LocalId;

inline constexpr std::string_view kAttachmentWriteFailed =
    "Could not write the attachment. Check folder access and free disk space.";

// Ordered by message, then the 32 bytes, then the text.
struct AttachmentKey {
    LocalId message_id;
    std::array<std::uint8_t, 32> digest{};
    std::string name;
    friend auto operator<=>(const AttachmentKey&, const AttachmentKey&) = default;
};

struct AttachmentEntry {
    std::filesystem::path path;
};

struct AttachmentIndex {
    std::map<AttachmentKey, AttachmentEntry> entries;
    std::uint64_t total_bytes = 0;
};

// The index behind its lock; absent until something is cached. `broken` marks a lock whose
// holder failed while holding it.
struct AttachmentCache {
    std::mutex mutex;
    bool broken = false;
    std::optional<AttachmentIndex> index;
};

// Deletes every cached file of `account_id`'s messages and of messages the store no longer has
// (whatever their account), and takes them out of the index, lowering the total by the sizes
// found (never below 0). Stops at the first store failure but NotFound, or at a file that
// cannot be deleted (that entry stays); what was purged stays purged, so a later purge goes on
// from there. The caller holds the cache's lock and runs this on the blocking pool.
std::expected<void, CoreError> purge_attachment_cache(AttachmentIndex& index,
                                                      const store::Store& store,
                                                      LocalId account_id);

}  // namespace quillmere::core::account_removal
