// A copy changes folders at the destination by what the run decided for it, never more: the
// folders it enters, then, once it is seen in them, those it leaves, so that no stop or refusal
// leaves it in no folder. The same copy may
// hold other messages of the run (a server that keeps identical bytes once) and the user's own
// filing; both stay.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "quillmere/contracts/provider/mail_records.hpp"
#include "quillmere/migration/engine/engine_context.hpp"
#include "quillmere/migration/model.hpp"

namespace quillmere::migration::engine {

// Whether `copy` sits in the destination's Trash and in none of `folders`: the user deleted it
// there, and it stays. Then the run's report says so, naming the copy by its header in the
// Trash, and counts the item among such copies. False from a destination without a Trash.
EngineTask<bool> left_in_trash(const EngineContext& context, const std::string& run_id,
                               const std::string& item_key, const model::RemoteRef& copy,
                               const std::vector<model::RemoteRef>& folders);

// The keywords a message of the run takes from its labels, as refile_copy gives them to a copy
// that enters and leaves their folders. From a Gmail source: `keywords` as read, with the keyword
// of each of the run's labels it is in and without that of each other one of the run; the
// keywords of labels outside the run stay. From any other source, `keywords`.
// By the item's memberships (`collections`), for its import; one in Trash or Spam keeps them as
// read:
EngineTask<std::vector<std::string>> member_keywords(
    const EngineContext& context, const std::string& run_id, std::vector<std::string> keywords,
    const std::vector<model::Collection>& collections);
// By the destination folders a copy is in (`folders`), for what the copy must hold:
EngineTask<std::vector<std::string>> keywords_in_folders(
    const EngineContext& context, const std::string& run_id, std::vector<std::string> keywords,
    const std::vector<model::RemoteRef>& folders);

// Takes `copy` (the receipt of the run's item `item_key`) out of `changes.leave` and into
// `changes.enter` at the destination, keeping each folder to leave that another message of the
// run with the same receipt is filed in. From a Gmail source the copy takes the keyword of each
// label whose folder it enters and drops that of each it leaves, in the same write. Nothing
// left to change writes nothing, nor does a copy the user deleted at the destination
// (left_in_trash), which stays in the Trash with a note. False: the
// destination no longer has the copy. A failed write is a destination "membership" step
// failure; a written one is told as answered.
EngineTask<bool> refile_copy(const EngineContext& context, const std::string& run_id,
                             const std::string& item_key, const model::RemoteRef& copy,
                             contracts::provider::FolderChanges changes);

}  // namespace quillmere::migration::engine
