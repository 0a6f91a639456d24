// The destination's calls for a batch of items, each answer handed to its item.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "engine/item_transfer.hpp"
#include "quillmere/migration/engine/engine_context.hpp"
#include "quillmere/migration/journal/journal_error.hpp"
#include "quillmere/migration/model.hpp"

namespace quillmere::migration::engine {

// What became of each item of a batch, in its order: verified (true; not written yet), left
// pending (false: the run stopped running, or the item goes again, see ItemTransfer::verify),
// or its failure, for the run loop to settle.
using BatchOutcome = std::vector<std::expected<bool, journal::JournalError>>;

// The source reads beside a batch's destination calls: the messages after its last, those
// `filter` leaves. `shown`, when given, is the folder the run's folder line names: the folder of
// the first message read ahead is named there as its read begins.
struct ReadNext {
    std::optional<journal::WorkFilter> filter;
    std::string* shown = nullptr;
};

// A batch's way once its items are read, every step in its order. The items staged in one
// write, which writes `verified` (the item verified before them); `out` gets an outcome per
// item, all pending, and a failure of the staging is the first item's. Unless the run stopped
// running: the messages an earlier attempt sent without a recorded answer looked for in one
// find_imports call (the other kinds one by one, by UID), and their receipts recorded in one
// write; with `read_next` (the run loop's batches), such a message whose copy was not found,
// its bytes staged, becomes one staged and never sent, in one write, and stays pending for its
// next turn, whose placement asks where the message is now (it may have moved while the run was
// stopped); the messages left sent in one import_batch, each of its requests marked in flight in
// one write just before it goes out, and any other item imported alone, marked just before its
// call; those that went out and failed in a way waiting would not change looked for together
// before they fail; the receipts recorded in one write; then each copy read back in turn. With
// `read_next`, the next messages are read from the source meanwhile. An error: the journal
// could not record what the destination answered, and the run stops. Settling the outcomes is
// the caller's. `written`, when given, gets a mark per item: the verified ones are written once
// the batch's copies are read back, in one write, unless only one is left, so that the run's
// counts do not wait for the next items' reading; those written are marked (their outcome stays
// true). With `repeats`, a throttling answer to the search for copies or to a read-back is the
// server's state: the run waits it out where it came (wait_out) and the batch goes on from the
// refused step, keeping what passed before it; only kThrottleLimit such answers to one request
// in a row leave that item its failure. A wait that ends with the run paused or cancelled
// leaves the items not read back yet pending. `context`, `plan`, `batch`, `out`, `written` and
// `repeats` must outlive the task.
EngineTask<void> transfer_batch(const EngineContext& context, const std::string& run_id,
                                const model::Plan& plan, std::vector<ItemTransfer>& batch,
                                std::optional<std::string> verified, BatchOutcome& out,
                                std::optional<ReadNext> read_next = std::nullopt,
                                std::vector<bool>* written = nullptr,
                                RepeatedFailures* repeats = nullptr);

}  // namespace quillmere::migration::engine
