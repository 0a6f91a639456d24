// Moving one pending item of a run into the destination account and proving it arrived.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/migration/engine/engine_context.hpp"
#include "quillmere/migration/item_record.hpp"
#include "quillmere/migration/model.hpp"

namespace quillmere::migration::engine {

// Staged-size limits; a payload exactly at its limit is accepted.
inline constexpr std::uint64_t kMaxStagedMail = 104'857'600;
inline constexpr std::uint64_t kMaxStagedResource = 4'194'304;

// Finds the item's destinations, reads a mail message from the source when none is staged,
// checks and stages the resource, adopts another run's receipt, finds the copy of an import an
// earlier attempt sent without its receipt being recorded, or imports the item (marked as sent
// just before) and records the receipt, then reads the copy back, repairs what may be repaired
// and marks it verified.
// Every change is in the journal before the next step, so a later call for the same item goes
// on from there; once a receipt is recorded the item is never imported again.
//
// Success: the item is verified, or the run stopped running between steps (the item stays
// pending with what was recorded). A failure leaves the item pending; the caller decides
// whether to suspend the run or fail the item with the failure's text. Failures that would
// recur on every try (a missing mapping, an oversized or unreadable resource) are a Message or
// a Provider error of their own kind, never one that suspends the run; a provider step keeps
// the provider's kind, with its side and operation. A read-back that finds the copy gone
// (NotFound) drops the receipt first, so that a retry of the failed item imports it again.
//
// `context` and `plan` must stay alive until the task completes.
EngineTask<void> transfer_item(const EngineContext& context, std::string run_id,
                               const model::Plan& plan, ItemRecord item);
// The run loop's form, which saves a commit per item. `collections` are the item's collections
// as next_work answered them. `verified` carries the key of an item verified but not yet
// written: this item's staging writes it in the same transaction and empties it, and when this
// item is verified its key is left there instead of being written, for the next item's staging.
// Whatever is left in `verified` when the call ends is the caller's to write (finish_item): an
// item verified in memory only is still pending with its receipt in the journal, so a crash
// before it is written costs a second read-back, never a second import.
EngineTask<void> transfer_item(const EngineContext& context, std::string run_id,
                               const model::Plan& plan, ItemRecord item,
                               std::vector<model::Collection> collections,
                               std::optional<std::string>& verified);

}  // namespace quillmere::migration::engine
