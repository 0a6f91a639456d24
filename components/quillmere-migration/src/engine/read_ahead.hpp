// The next messages' source reads, run beside the transfer of the item before them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/contracts/provider/mail_provider.hpp"
#include "quillmere/migration/engine/engine_context.hpp"
#include "quillmere/migration/item_record.hpp"

namespace quillmere::migration::engine {

// The largest size `source` may list a message with and still have it read for a destination
// that takes `limit` bytes: the limit, or twice it where the listed size is the source's own
// measure of the stored item (MailProvider::listed_sizes_exact), which may count a body in each
// form the store keeps it while the bytes made from it encode the attachments. Bytes read are
// held to the limit by the destination when they go up.
std::uint64_t listed_size_bound(const contracts::provider::MailProvider& source,
                                std::uint64_t limit);

// The messages after the item `current_key` (of source `current`) to read ahead, claimed in the
// context's read-ahead; only those `filter` leaves, when there is one, and none listed beyond
// listed_size_bound of the destination's limit (its turn fails it unread). A journal that cannot
// say which they are leaves nothing to read ahead.
runtime::Task<std::vector<model::RemoteRef>> sources_to_read_ahead(
    const EngineContext& context, const std::string& run_id, std::string current_key,
    model::RemoteRef current, std::optional<journal::WorkFilter> filter = std::nullopt);

// Reads the claimed `sources` at once (each through its own call, so a source that takes
// several requests to one mailbox at a time gets them) and keeps what read in the context's
// read-ahead. Never fails: a message that did not read is read again in its turn.
runtime::Task<void> read_ahead(const EngineContext& context, std::vector<model::RemoteRef> sources);

}  // namespace quillmere::migration::engine
