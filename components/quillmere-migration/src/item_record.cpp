/*
 * Builds a fresh item record without receipt, not present and with no attachments counted, under a
 * key made of its kind and remote id.
 */
#include "quillmere/migration/item_record.hpp"

namespace quillmere::migration {

ItemRecord ItemRecord::create(model::DataKind kind, model::RemoteRef source,
                              std::optional<Bytes> payload, std::optional<std::string> uid) {
    // The key is built first, because `source` is moved into the record below.
    std::string key(model::data_kind_text(kind));
    key += ':';
    key += source.remote_id;
    return ItemRecord{std::move(key),     kind,         std::move(source),
                      std::move(payload), std::nullopt, std::move(uid),
                      std::nullopt,       false,        0};
}

}  // namespace quillmere::migration
