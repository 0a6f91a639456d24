// The last step of an item's transfer: reading the copy back from the destination and repairing
// what may be repaired. Success means the copy is proven; the caller marks the item verified.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/contracts/provider/mail_records.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/migration/engine/engine_context.hpp"
#include "quillmere/migration/item_record.hpp"
#include "quillmere/migration/model.hpp"

namespace quillmere::migration::engine {

// What a mail copy is compared with once the staged bytes went to the import.
struct StagedMessage {
    std::size_t size = 0;
    contracts::support::Digest digest{};
};

// Flags equal, received times equal to the second, every source keyword among the
// destination's (ASCII case ignored; the destination may hold more).
bool same_metadata(const model::MessageMeta& source,
                   const contracts::provider::FetchedMessage& copy);

// True: the copy is proven. `destinations` is the item's destination list, first entry first
// (never empty). `receipt_predates_attempt`: the receipt did not come from this attempt's import,
// which is what allows a differing calendar event to be rewritten once. A copy that the
// destination no longer has (NotFound) loses its receipt: an earlier run's copy that the item
// adopted was removed there since, and false answers that the item is to be copied again; for
// any other copy the failure is answered, and a retry imports the item again. A mail copy is
// compared with `staged_mail` (required for mail; the record's payload is not used for it).
// `copy_at_import`, when given, is the mail copy as the import's own check read it (against
// `destinations`): it is compared in place of a fresh read. `left_folder`: a folder outside
// `destinations` that the mail copy, of this item's own import, leaves (the one an import in doubt
// was sent to before the message moved at the source) unless another item of the run with the same
// receipt is filed there; a copy read at import must have been read against it too. `context` and
// `plan` must outlive the task.
EngineTask<bool> read_back(
    const EngineContext& context, std::string run_id, const model::Plan& plan, ItemRecord item,
    std::vector<model::RemoteRef> destinations, bool receipt_predates_attempt,
    std::optional<StagedMessage> staged_mail,
    std::optional<contracts::provider::DigestWithFolders> copy_at_import = std::nullopt,
    std::optional<model::RemoteRef> left_folder = std::nullopt);

}  // namespace quillmere::migration::engine
