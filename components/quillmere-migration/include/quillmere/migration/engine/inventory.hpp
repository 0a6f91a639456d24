// One inventory step of one collection: the next pages of the source listing, checked and
// stored in the journal with the collection's new cursor in one transaction.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "quillmere/migration/engine/engine_context.hpp"
#include "quillmere/migration/model.hpp"

namespace quillmere::migration::engine {

// Lists the next pages of `collection` from the source, by its kind, starting at `cursor`
// (absent: the first page). Mail is listed page by page, and its pages go to the journal in
// writes of kListedPerWrite messages at most, up to kWritesPerStep writes in one step (so a
// control action still counts between steps), each batch listed while the one before it is
// written; calendars, address books and task lists are listed whole, so their collection is
// done after one step. A mail collection
// without a target is first mapped onto a destination folder (see folder_mapping.hpp) and
// stored with that target. A mail folder's last page keeps the source's cursor of what arrives
// in it since (MigrationPage::changes) with the collection, for the catch-up rounds.
//
// Nothing of a page is stored when its listing or its check fails: the pages listed before it
// in the step are stored with the cursor after them, and the failure is the step's, so the
// next attempt asks for the failed page again. A failed write ends the step with its failure;
// what was listed beyond it is listed again from the stored cursor. Success says nothing about
// whether the collection is finished: its stored `done` flag does.
//
// `context` and `plan` must outlive the task.
inline constexpr std::size_t kListedPerWrite = 2000;
inline constexpr std::size_t kWritesPerStep = 5;
EngineTask<void> inventory_page(const EngineContext& context, std::string run_id,
                                const model::Plan& plan, model::Collection collection,
                                std::optional<std::string> cursor);

}  // namespace quillmere::migration::engine
