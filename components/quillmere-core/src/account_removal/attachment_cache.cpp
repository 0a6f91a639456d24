/*
 * Deletes one account's cached attachment files and keeps the in-memory index and its byte total
 * in step with the disk. Ownership is looked up in the store per entry, since only the message row
 * tells the account. It takes no lock itself; the account worker calls it holding the cache mutex.
 */
#include "quillmere/core/account_removal/attachment_cache.hpp"

#include <system_error>
#include <vector>

#include "quillmere/core/lib/store_errors.hpp"
#include "quillmere/store/messages/messages.hpp"

namespace quillmere::core::account_removal {

std::expected<void, CoreError> purge_attachment_cache(AttachmentIndex& index,
                                                      const store::Store& store,
                                                      LocalId account_id) {
    // The keys first, so that removals do not disturb the walk.
    std::vector<AttachmentKey> keys;
    keys.reserve(index.entries.size());
    for (const auto& [key, entry] : index.entries)
        keys.push_back(key);

    for (const AttachmentKey& key : keys) {
        auto message = store::messages::get_message(store, key.message_id.value());
        // NotFound falls through to deletion, whichever account is being purged, because an entry
        // without its message has no owner left to check. Other store errors end the purge.
        if (!message && !message.error().is(store::StoreErrorKind::NotFound))
            return std::unexpected(lib::store_error_to_core_error(std::move(message.error())));
        if (message && message->account_id != account_id)
            continue;

        auto found = index.entries.find(key);
        if (found == index.entries.end())
            continue;
        std::error_code error;
        const auto size = std::filesystem::file_size(found->second.path, error);
        const std::uint64_t bytes = error ? 0 : static_cast<std::uint64_t>(size);
        error.clear();
        // A file already gone counts as deleted.
        std::filesystem::remove(found->second.path, error);
        // The entry and its bytes stay on failure, so a later call finds the file again.
        if (error)
            return std::unexpected(protocol_error(kAttachmentWriteFailed));
        // Clamped at zero because the total is unsigned: 100 minus 120 would wrap to a huge count.
        index.total_bytes = index.total_bytes > bytes ? index.total_bytes - bytes : 0;
        index.entries.erase(found);
    }
    return {};
}

}  // namespace quillmere::core::account_removal
