/*
 * Converts a sync checkpoint to JSON text and back through one codec.
 */
#include "quillmere/contracts/json/codec.hpp"
#include "quillmere/ews/sync.hpp"

// Both directions use this record, so renaming a member here makes stored checkpoints unreadable
// under the new name.
template <>
struct quillmere::contracts::json::Codec<quillmere::ews::provider::Checkpoint> {
    using T = quillmere::ews::provider::Checkpoint;
    static constexpr auto record = json::record<T>("Checkpoint", json::member("folder", &T::folder),
                                                   json::member("state", &T::state));
};

namespace quillmere::ews::provider {

std::string encode_checkpoint(const Checkpoint& checkpoint) {
    return contracts::json::to_json(checkpoint);
}

// Any parse failure becomes an empty result, and the reason is dropped.
std::optional<Checkpoint> decode_checkpoint(std::string_view text) {
    auto read = contracts::json::from_json<Checkpoint>(text);
    if (!read)
        return std::nullopt;
    return std::move(*read);
}

}  // namespace quillmere::ews::provider
