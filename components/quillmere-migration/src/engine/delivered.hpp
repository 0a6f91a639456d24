// Finding at the destination a copy whose import answer never reached the journal.
#pragma once

#include <optional>

#include "quillmere/migration/engine/engine_context.hpp"
#include "quillmere/migration/item_record.hpp"
#include "quillmere/migration/model.hpp"

namespace quillmere::migration::engine {

// The copy of the staged event, contact or task `item` that `collection` holds, if any: an item
// of the same UID (messages are looked for together, by find_imports). Reads only; a failed
// read is a destination "import" step failure, so that a transient one suspends the run as a
// failed import would.
EngineTask<std::optional<model::RemoteRef>> find_delivered(const EngineContext& context,
                                                           const ItemRecord& item,
                                                           const model::RemoteRef& collection);

}  // namespace quillmere::migration::engine
