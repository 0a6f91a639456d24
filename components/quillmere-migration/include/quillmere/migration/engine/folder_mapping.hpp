// Rebuilds a source mail folder's place in the source hierarchy on the destination account
// and records the matching destination folder as the collection's target.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "quillmere/migration/engine/engine_context.hpp"
#include "quillmere/migration/model.hpp"

namespace quillmere::migration::engine {

// A chain holds the collection's folder and at most this many ancestors.
inline constexpr std::size_t kMaxFolderAncestors = 128;

// Walks from the collection's folder up to its top-level ancestor in the source listing, then
// down again on the destination: a folder with a role takes the destination folder of that
// role wherever it lies; otherwise the folder of the same name (exact case) under the folder
// chosen for its parent; otherwise one is created there. A destination that refuses to create
// a name differing only in letter case from an existing one is answered with that existing
// folder. A Gmail label "A/B/C" is placed as C inside B inside A, found or created level by
// level like a hierarchy; a "/" in the name of any other source's folder is shown as U+2215
// DIVISION SLASH, so that the destination does not read it as a level.
//
// On success answers the collection with its `target` set, as stored in the journal. Folders
// created before a failure stay on the destination and are found by name next time.
//
// `context` must outlive the task.
EngineTask<model::Collection> map_destination_folder(const EngineContext& context,
                                                     std::string run_id,
                                                     model::Collection collection);

// The run's mail folders that have a destination folder: those listed, and the one whose
// listing is under way (or a stop broke off).
EngineTask<std::vector<model::Collection>> mapped_mail_collections(const EngineContext& context,
                                                                   const std::string& run_id);

// The destination folders of the run's listed mail folders that the destination no longer has
// (the user deleted one while the run was stopped) are mapped again as above, found by name or
// created, before anything is imported or filed into them; one listing of the destination when
// any folder is mapped. A folder that cannot be made again for a reason that may pass (the
// network, a throttle, sign-in) fails the attempt; for any other, the run's unfinished items
// filed in it fail with the folder's name and the reason.
EngineTask<void> map_gone_folders_again(const EngineContext& context, const std::string& run_id);

}  // namespace quillmere::migration::engine
