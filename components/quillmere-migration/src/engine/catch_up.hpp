// The round after the last folder's listing that finds what moved between the selected
// folders while they were listed.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "quillmere/migration/engine/engine_context.hpp"
#include "quillmere/migration/model.hpp"

namespace quillmere::migration::engine {

// A folder of the round whose listing failed, and how.
struct CatchUpFailure {
    model::Collection collection;
    journal::JournalError failure;
};

// A message that moved during the listing from a folder not yet listed into one listed before
// was seen by neither: each mail folder listed before the last one (and not in `settled`) is
// listed once more from its first page, and what it holds now joins the run, as a new item or
// as a further membership of a known one, which the copy's placement settles; the folder then
// joins `settled`. Items already listed keep their state. Nothing to do with fewer than two
// listed mail folders. The first failing listing ends the round with its folder; the caller
// decides whether the round waits and goes on with the folders left, or goes on without that
// folder. Journal failures are the task's own.
EngineTask<std::optional<CatchUpFailure>> catch_up(const EngineContext& context,
                                                   const std::string& run_id,
                                                   const model::Plan& plan,
                                                   std::set<std::string>& settled);

// The note of a folder the round could not list again: messages moved into it during the
// listing may be missing.
std::string catch_up_note(const model::Collection& collection,
                          const journal::JournalError& failure);

}  // namespace quillmere::migration::engine
