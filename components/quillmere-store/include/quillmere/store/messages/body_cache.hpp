// Keeping a downloaded message body on its envelope row.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quillmere/contracts/identity/remote_ref.hpp"
#include "quillmere/store/content_cache.hpp"
#include "quillmere/store/records/message_records.hpp"
#include "quillmere/store/store.hpp"

namespace quillmere::store::remote {

// Stores `body` as the cached body of the message the server knows as `expected`: the blob is
// staged under a reservation first (budget checked, file written outside any transaction),
// then moved to the row with `index` as its search document. True when stored; false when
// the message already holds these bytes. `attachments` replaces the row's list when given;
// `plan` is the device mail period the body was downloaded under. Takes the staging lock, the
// blob lock and two writer turns: never call it holding any of them.
StoreResult<bool> cache_message_body(
    const Store& store, contracts::identity::LocalId message_id,
    const contracts::identity::RemoteRef& expected, std::span<const std::uint8_t> body,
    const records::SearchDocument& index,
    const std::optional<std::vector<records::AttachmentMeta>>& attachments,
    const std::optional<content_cache::MobilePlan>& plan);

}  // namespace quillmere::store::remote
