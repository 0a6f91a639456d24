// A message that an earlier run between the same accounts copied and whose source has not
// changed since: its copy is adopted and verified without the source's body being read again.
#pragma once

#include <string>
#include <vector>

#include "quillmere/contracts/model/flags.hpp"
#include "quillmere/migration/engine/engine_context.hpp"
#include "quillmere/migration/item_record.hpp"
#include "quillmere/migration/model.hpp"

namespace quillmere::migration::engine {

// The source's state of a message as the import and the read-back take it: its labels or
// categories as destination keywords. One that no keyword can hold is left out, with a line
// in the run's report.
EngineTask<model::MessageMeta> source_message_meta(const EngineContext& context,
                                                   const std::string& run_id,
                                                   contracts::model::Timestamp received_at,
                                                   model::Flags flags,
                                                   const std::vector<std::string>& keywords);

// For a mail `item` without receipt: when another run's receipt of it (as the journal's
// earlier_copy finds it for `first`, the item's first destination) kept a fingerprint whose
// revision is the one `source_folder` reports for the message now, `item` takes that receipt
// (present), that fingerprint and attachment count, and the source's current state as its
// meta, and true is answered. Reads the message's header only, never its body. False, with
// `item` unchanged, when there is no such receipt, the revision differs or the folder no longer
// lists the message: the caller reads the message in full.
EngineTask<bool> adopt_unchanged(const EngineContext& context, const std::string& run_id,
                                 const model::Plan& plan, ItemRecord& item,
                                 const model::RemoteRef& source_folder,
                                 const model::RemoteRef& first);

}  // namespace quillmere::migration::engine
