// Where a message its source folders listed is now.
#pragma once

#include <string>
#include <vector>

#include "quillmere/migration/engine/engine_context.hpp"
#include "quillmere/migration/item_record.hpp"
#include "quillmere/migration/model.hpp"

namespace quillmere::migration::engine {

// A message that two folders listed because it moved between their listings, or that left the
// one folder that listed it, belongs where the source holds it now: asks each of `collections`
// (the item's) whether it holds the message, and when some do but not all, the item leaves the
// others in the journal and in `collections`. When none holds it the message goes to one folder
// only: the first other listed folder of the run that holds it now, else the one that listed it
// last, with a note naming the message and the folder outside the selection that holds it where
// the source tells (none when that folder is one of `plan`'s, whose listing follows the copy
// there); the item's memberships in the journal and `collections` become that one. A message
// listed in one folder is asked about only where the source locates messages by their ids
// (reconcile_messages), and stays as it is when no folder holds it (its read tells it is gone).
// A message whose bytes an earlier read staged and no import followed is read no more: it is
// asked about in its folders in any case, and one none of them holds (nor, where the source
// locates it, another selected folder) has its staged bytes dropped and is answered not found,
// as its read would be, rather than copied where it was. Reads the source only; a failed read
// is a source "read" step failure.
EngineTask<void> place_where_held(const EngineContext& context, const std::string& run_id,
                                  const model::Plan& plan, const ItemRecord& item,
                                  std::vector<model::Collection>& collections);

// A message copied (verified or not yet, see moved_copy) under an id the source no longer holds,
// then listed again under a new id in another folder (it moved after its copy), is `item` (read
// now) when its listed identity, size and digest are the same: `item` takes its receipt (present)
// and the earlier row leaves the run, the folder the copy leaves kept as where `item`'s copy was
// sent, then the copy leaves the earlier row's folders for `destination` at the destination
// (refile_copy: any other folder of the copy stays), so that the message lands once, where the
// source holds it, and a stop before the move's answer leaves the move to `item`'s read-back.
// Nothing changes for a look-alike of other bytes or while the source still holds the earlier one
// in a folder that listed it; a copy the destination no longer has is forgotten (clear_receipt)
// and `item` goes without a receipt. A failed read is a source "read" step failure, a failed move
// a destination "membership" one.
EngineTask<void> follow_moved_copy(const EngineContext& context, const std::string& run_id,
                                   ItemRecord& item, const model::RemoteRef& destination);

// A row handed out with the copy it took from earlier rows of its message (follow_moved_copy),
// whose move a stop may have cut short: the copy leaves every folder it was placed in for those
// rows that is not the item's own, for `destination`; any other folder of the copy stays (the
// user's among them). A copy the destination no longer has is left to the item's read-back.
EngineTask<void> finish_moved_copy(const EngineContext& context, const std::string& run_id,
                                   const ItemRecord& item, const model::RemoteRef& destination);

// A message copied before `collection` listed it under the same id (moved or filed into it
// after its copy, see copied_joining): its copy joins the collection's destination folder and
// leaves, in the same write (refile_copy), the folders that listed it before and no longer hold
// it. The journal takes the move before it is sent (begin_copy_refile: the item's memberships
// as the move leaves them, and its mark), and ends it once answered, so that a stop in between
// leaves the move to finish_copy_refiles. A copy the destination no longer has is left be (the
// memberships follow the source all the same). A failed read is a source "read" step failure, a
// failed write a destination "membership" one.
EngineTask<void> follow_copy_into(const EngineContext& context, const std::string& run_id,
                                  const journal::MovedCopy& copied,
                                  const model::Collection& collection);

// Moves of copies that follow_copy_into journaled and an earlier attempt left unanswered: each
// copy goes into the folder it was moving into and out of those it was leaving (refile_copy),
// and the move is ended. A failed move is a destination "membership" step failure.
EngineTask<void> finish_copy_refiles(const EngineContext& context, const std::string& run_id);

}  // namespace quillmere::migration::engine
