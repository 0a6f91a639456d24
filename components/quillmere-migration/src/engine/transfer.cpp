/*
 * Transfers one item by running it as a batch of one. The first overload fetches the item's
 * collections from the journal, passes them to the second and writes the finish itself when a key
 * comes back. The second reads the item, sends it through transfer_batch and leaves that write to
 * its caller through `verified`. A failed step ends the transfer with its error.
 */
#include "quillmere/migration/engine/transfer.hpp"

#include <utility>

#include "engine/batch_transfer.hpp"
#include "engine/item_transfer.hpp"

namespace quillmere::migration::engine {

using journal::JournalError;

EngineTask<void> transfer_item(const EngineContext& context, std::string run_id,
                               const model::Plan& plan, ItemRecord item) {
    auto collections = co_await context.journal.item_collection_data(run_id, item.key);
    if (!collections)
        co_return std::unexpected(std::move(collections.error()));
    // Stays empty unless the batch answers true for the item; while it is empty, no finish is
    // written below.
    std::optional<std::string> verified;
    auto moved = co_await transfer_item(context, run_id, plan, std::move(item),
                                        std::move(*collections), verified);
    if (!moved)
        co_return moved;
    if (verified) {
        auto finished = co_await context.journal.finish_item(std::move(run_id),
                                                             std::move(*verified), std::nullopt);
        co_return finished;
    }
    co_return std::expected<void, JournalError>{};
}

// A batch of one: the same way as the run loop's batches.
EngineTask<void> transfer_item(const EngineContext& context, std::string run_id,
                               const model::Plan& plan, ItemRecord item,
                               std::vector<model::Collection> collections,
                               std::optional<std::string>& verified) {
    auto ready =
        co_await ItemTransfer::read(context, run_id, plan, std::move(item), std::move(collections));
    if (!ready)
        co_return std::unexpected(std::move(ready.error()));
    std::vector<ItemTransfer> one;
    one.push_back(std::move(*ready));
    BatchOutcome outcome;
    // The key the caller passed in goes to the batch and `verified` is emptied, so a failure from
    // here on leaves no old key behind.
    auto moved =
        co_await transfer_batch(context, run_id, plan, one, std::exchange(verified, {}), outcome);
    if (!moved)
        co_return moved;
    // `moved` speaks for the batch as a whole; the item's own failure is found only here.
    auto& answer = outcome.front();
    if (!answer)
        co_return std::unexpected(std::move(answer.error()));
    if (*answer)
        verified = one.front().key();
    co_return std::expected<void, JournalError>{};
}

}  // namespace quillmere::migration::engine
