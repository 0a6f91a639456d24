#include "quillmere/migration/engine/run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>
#include <utility>
#include <variant>
#include <vector>

#include "engine/batch_transfer.hpp"
#include "engine/catch_up.hpp"
#include "engine/copy_holds.hpp"
#include "engine/item_transfer.hpp"
#include "engine/placement.hpp"
#include "engine/repeats.hpp"
#include "quillmere/migration/catalog/distinct_mailboxes.hpp"
#include "quillmere/migration/engine/classify.hpp"
#include "quillmere/migration/engine/folder_mapping.hpp"
#include "quillmere/migration/engine/inventory.hpp"
#include "quillmere/migration/engine/source_read_ahead.hpp"
#include "quillmere/migration/engine/transfer.hpp"
#include "quillmere/migration/journal/records.hpp"

namespace quillmere::migration::engine {

namespace {

using contracts::provider::ProviderError;
using journal::JournalError;

constexpr std::string_view kDestinationNotTarvexo =
    "Migration destination must be Tarvexo Vadudozid";

bool is_provider_kind(const JournalError& failure, ProviderError::Kind kind) {
    const ProviderError* error = failure.provider_error();
    return error != nullptr && error->kind() == kind;
}

// While listing, a failure that would recur on every try (a page that does not advance, an
// invalid identity, a vanished folder, Unsupported, Protocol, ...) is charged to its collection
// instead of suspending the run: waiting would only bring the same failure back each minute.
bool suspends_inventory(const JournalError& failure) {
    return is_transient(failure) || failure.get_if<JournalError::WorkerStopped>() != nullptr ||
           is_provider_kind(failure, ProviderError::Kind::Conflict);
}

using Step = std::expected<bool, JournalError>;  // true: the loop ends with success

// The reason of a run held because its journal cannot be written.
std::string journal_unwritable_text(const JournalError& failure) {
    return fmt::format(
        "{}. Nothing more is copied until it can be written: check that the disk has free space "
        "and that the profile folder can be written, then resume the run; an import the journal "
        "did not record is looked for at the destination before it is sent again.",
        failure.fmt());
}

// A collection's failure at the destination's folder step names the folder and what to do;
// a failed listing names it and what of it stayed behind.
EngineTask<std::string> collection_text(const EngineContext& context, const std::string& run_id,
                                        const model::Collection& collection,
                                        const JournalError& failure) {
    const auto* step = failure.get_if<JournalError::ProviderStep>();
    if (step != nullptr && step->operation == "folder_mapping" &&
        step->side == journal::Side::Destination)
        co_return collection_failure_text(collection, context.source->kind(), failure);
    auto listed = co_await context.journal.listed_items(run_id, collection.key);
    if (!listed)
        co_return std::unexpected(std::move(listed.error()));
    co_return listing_failure_text(collection, failure, *listed);
}

// One step of the rounds over the folders already listed (catch_up). A failure that may pass
// suspends the run (false), and the round goes on with the folders left when it resumes; one
// that would recur leaves that folder out of the rounds with a note.
EngineTask<bool> catch_up_step(const EngineContext& context, const std::string& run_id,
                               const model::Plan& plan, RepeatedFailures& repeats,
                               CatchUpProgress& progress) {
    auto stopped = co_await catch_up(context, run_id, plan, progress);
    if (!stopped) {
        co_return std::unexpected(std::move(stopped.error()));
    }
    if (!*stopped) {
        co_return true;
    }
    const auto& [collection, failure] = **stopped;
    const bool may_pass =
        is_transient(failure) || failure.get_if<JournalError::WorkerStopped>() != nullptr;
    const int attempt = is_throttle(failure) ? repeats.throttled(collection.key, failure) : 1;
    if (may_pass && attempt < kThrottleLimit &&
        !co_await repeats.counts_out(context, collection.key, collection.kind, failure)) {
        auto suspended = co_await classify_failure(context, run_id, failure, true, attempt);
        if (!suspended) {
            co_return std::unexpected(std::move(suspended.error()));
        }
        co_return false;
    }
    auto noted = co_await context.journal.add_note(run_id, catch_up_note(collection, failure));
    if (!noted) {
        co_return std::unexpected(std::move(noted.error()));
    }
    repeats.passed(collection.key);
    progress.left_out.insert(collection.key);
    co_return true;
}

// One page of the next collection's listing; once every collection has its listing, the run
// is in its copy phase (the rounds over the listed folders go on beside the copy).
EngineTask<bool> inventory_step(const EngineContext& context, std::string run_id,
                                const model::Plan& plan, RepeatedFailures& repeats) {
    auto next = co_await context.journal.next_collection(run_id);
    if (!next) {
        co_return std::unexpected(std::move(next.error()));
    }
    if (!*next) {
        auto completed = co_await context.journal.complete_inventory(run_id);
        if (!completed) {
            co_return std::unexpected(std::move(completed.error()));
        }
        co_return false;
    }
    const model::Collection collection = (*next)->collection;
    const std::string& key = collection.key;
    auto page = co_await inventory_page(context, run_id, plan, collection, (*next)->cursor);
    if (page) {
        repeats.passed(key);
        co_return false;
    }
    const JournalError failure = std::move(page.error());
    const int attempt = is_throttle(failure) ? repeats.throttled(key, failure) : 1;
    if (!suspends_inventory(failure) || attempt >= kThrottleLimit ||
        co_await repeats.counts_out(context, key, collection.kind, failure)) {
        auto text = co_await collection_text(context, run_id, collection, failure);
        if (!text) {
            co_return std::unexpected(std::move(text.error()));
        }
        auto recorded = co_await context.journal.fail_collection(run_id, key, std::move(*text));
        if (!recorded) {
            co_return std::unexpected(std::move(recorded.error()));
        }
        repeats.passed(key);
        co_return false;
    }
    if (is_provider_kind(failure, ProviderError::Kind::Conflict)) {
        auto dropped = co_await context.journal.drop_collection(run_id, key);
        if (!dropped) {
            co_return std::unexpected(std::move(dropped.error()));
        }
    }
    auto suspended = co_await classify_failure(context, run_id, failure, true, attempt);
    if (!suspended) {
        co_return std::unexpected(std::move(suspended.error()));
    }
    co_return false;
}

journal::RoundsRecord rounds_record(const CatchUpProgress& progress) {
    journal::RoundsRecord record;
    record.rounds = progress.rounds;
    record.ended = progress.ended;
    record.folders = static_cast<std::uint64_t>(std::ranges::count_if(
        progress.folders,
        [&](const std::string& key) { return !progress.left_out.contains(key); }));
    record.read.assign(progress.read.begin(), progress.read.end());
    record.left_out.assign(progress.left_out.begin(), progress.left_out.end());
    record.changed.assign(progress.changed.begin(), progress.changed.end());
    record.settled.assign(progress.settled.begin(), progress.settled.end());
    record.listed = progress.listed;
    return record;
}

// The rounds as an earlier attempt left them. A stop may have cut a round's read short after
// the journal took what it listed and before the standing was kept, so the round under way is
// read again whole (its folders settle anew), and a last look under way reads every folder;
// the rounds ended, the folders left out and what the folders read whole listed stay. Rounds
// that had ended read nothing the source changed while the run was stopped: they are read again
// once all else is copied (`resumed`). The answers of messages not found are not kept: such a
// message is read again, and answers again.
void restore_rounds(CatchUpProgress& progress, const journal::RoundsRecord& record) {
    progress.begun = true;
    progress.rounds = static_cast<int>(std::clamp<std::int64_t>(record.rounds, 0, kCatchUpRounds));
    progress.ended = record.ended;
    progress.resumed = record.ended;
    progress.left_out = {record.left_out.begin(), record.left_out.end()};
    progress.listed = record.listed;
}

// A step of the rounds, whose standing is kept with the run after it, whether the rounds went
// on or the run now waits.
EngineTask<bool> rounds_step(const EngineContext& context, const std::string& run_id,
                             const model::Plan& plan, RepeatedFailures& repeats,
                             CatchUpProgress& progress) {
    auto went_on = co_await catch_up_step(context, run_id, plan, repeats, progress);
    if (!went_on) {
        co_return std::unexpected(std::move(went_on.error()));
    }
    auto kept = co_await context.journal.store_rounds(run_id, rounds_record(progress));
    if (!kept) {
        co_return std::unexpected(std::move(kept.error()));
    }
    co_return false;
}

// Writes an item verified in memory only.
EngineTask<void> write_verified(const EngineContext& context, const std::string& run_id,
                                std::optional<std::string>& verified) {
    if (!verified) {
        co_return std::expected<void, JournalError>{};
    }
    auto key = std::move(*verified);
    verified.reset();
    auto written = co_await context.journal.finish_item(run_id, std::move(key), std::nullopt);
    co_return written;
}

// Messages read and checked to go together; their reading is what bounds them, so only messages
// the source was read for ahead of time (or staged earlier) join. Small ones only: for them a
// request costs more than its bytes, and a large message keeps a batch of its own.
constexpr std::size_t kBatchItems = SourceReadAhead::kItems;
constexpr std::size_t kBatchedSize = SourceReadAhead::kSmall;
// The bytes a batch holds at most, as the read-ahead does.
constexpr std::size_t kBatchBytes = SourceReadAhead::kBytes;

// The messages after `batch`'s last that join it, each read and checked in turn; nothing is
// written for them yet. One that cannot join now (not a message, not at hand, failing its
// checks) is left for its own turn, which goes through the same steps again.
EngineTask<void> gather_batch(const EngineContext& context, const std::string& run_id,
                              const model::Plan& plan, std::vector<ItemTransfer>& batch,
                              std::size_t bytes, const std::optional<journal::WorkFilter>& filter) {
    if (bytes > kBatchedSize) {
        co_return std::expected<void, JournalError>{};
    }
    while (batch.size() < kBatchItems && context.read_ahead && batch.back().may_join_batch()) {
        auto next = co_await context.journal.next_work_after(run_id, batch.back().key(), filter);
        if (!next || !*next) {
            break;
        }
        auto* work = std::get_if<journal::WorkItem>(&**next);
        if (work == nullptr || work->item.kind != model::DataKind::Mail || work->item.target) {
            break;
        }
        std::optional<std::size_t> size;
        if (work->item.staged) {
            size = work->item.staged->size;
        } else {
            size = context.read_ahead->held_size(work->item.source);
        }
        if (!size || *size > kBatchedSize || bytes + *size > kBatchBytes) {
            break;
        }
        bytes += *size;
        auto ready = co_await ItemTransfer::read(context, run_id, plan, std::move(work->item),
                                                 std::move(work->collections));
        if (!ready) {
            break;
        }
        batch.push_back(std::move(*ready));
    }
    co_return std::expected<void, JournalError>{};
}

// Writes the items verified in memory but the last, which `verified` carries on; all of them
// when `all`.
EngineTask<void> write_verified(const EngineContext& context, const std::string& run_id,
                                std::vector<std::string>& done,
                                std::optional<std::string>& verified, bool all) {
    if (!done.empty() && !all) {
        verified = std::move(done.back());
        done.pop_back();
    }
    if (done.empty()) {
        co_return std::expected<void, JournalError>{};
    }
    auto written = co_await context.journal.verify_items(run_id, std::exchange(done, {}));
    co_return written;
}

// An item's failure settled. A throttle is the server's state: the run waits, longer each time
// the same request is refused again, and only after kThrottleLimit such refusals of one request
// does the item fail, by the server's answer; any other failure as settle_item_failure settles
// it. True: the run was suspended.
EngineTask<bool> settle_failure(const EngineContext& context, const std::string& run_id,
                                const ItemName& item, const JournalError& failure,
                                std::optional<std::string>& verified, RepeatedFailures& repeats) {
    // The journal's own failure (staging an item, say) is no item's, and no wait passes it: it
    // ends the cycles, which decide what becomes of the run.
    if (failure.get_if<JournalError::Unavailable>() != nullptr) {
        co_return std::unexpected(failure);
    }
    if (!is_throttle(failure)) {
        auto settled =
            co_await settle_item_failure(context, run_id, item, failure, verified, repeats);
        co_return settled;
    }
    const int attempt = repeats.throttled(item.key, failure);
    if (attempt >= kThrottleLimit) {
        const auto* step = failure.get_if<JournalError::ProviderStep>();
        const JournalError refused = JournalError::provider_step(
            ProviderError::refused(throttled_item_failure_text(item.folder, failure)),
            step != nullptr ? step->side : journal::Side::Destination,
            step != nullptr ? step->operation : std::string("copy"));
        auto settled =
            co_await settle_item_failure(context, run_id, item, refused, verified, repeats);
        repeats.passed(item.key);
        co_return settled;
    }
    auto written = co_await write_verified(context, run_id, verified);
    if (!written) {
        co_return std::unexpected(std::move(written.error()));
    }
    auto suspended = co_await classify_failure(context, run_id, failure, false, attempt);
    if (!suspended) {
        co_return std::unexpected(std::move(suspended.error()));
    }
    co_return true;
}

// Each item's outcome in order: the verified ones not `already` written written together, the
// last one carried on in `verified`; a failure settled once the items verified before it are
// written. Once the run waits, the failures after it stay pending for the next attempt.
EngineTask<void> settle_batch(const EngineContext& context, const std::string& run_id,
                              const std::vector<ItemTransfer>& batch, BatchOutcome outcome,
                              const std::vector<bool>& already,
                              std::optional<std::string>& verified, RepeatedFailures& repeats) {
    std::vector<std::string> done;
    bool suspended = false;
    for (std::size_t i = 0; i < batch.size(); ++i) {
        auto& member = batch[i];
        if (outcome[i]) {
            if (*outcome[i] && (i >= already.size() || !already[i])) {
                done.push_back(member.key());
            }
            repeats.passed(member.key());
            continue;
        }
        if (suspended) {
            continue;
        }
        auto written = co_await write_verified(context, run_id, done, verified, true);
        if (!written) {
            co_return std::unexpected(std::move(written.error()));
        }
        auto settled = co_await settle_failure(context, run_id, member.name(), outcome[i].error(),
                                               verified, repeats);
        if (!settled) {
            co_return std::unexpected(std::move(settled.error()));
        }
        suspended = *settled;
    }
    auto written = co_await write_verified(context, run_id, done, verified, suspended);
    co_return written;
}

// Fails the held refusals but the `keep` newest, oldest first.
EngineTask<void> fail_refused(const EngineContext& context, const std::string& run_id,
                              CopyHolds& holds, std::size_t keep,
                              std::optional<std::string>& verified, RepeatedFailures& repeats) {
    for (auto& [name, answer] : holds.release_refusals(keep)) {
        auto settled =
            co_await settle_item_failure(context, run_id, name, answer, verified, repeats);
        if (!settled) {
            co_return std::unexpected(std::move(settled.error()));
        }
    }
    co_return std::expected<void, JournalError>{};
}

// A message read twice that the source does not find and that no later row is: failed as not
// found while its folder still lists it when the source lists it there, else as gone.
EngineTask<bool> settle_not_found(const EngineContext& context, const std::string& run_id,
                                  CopyHolds& holds, const ItemName& item,
                                  const std::vector<model::Collection>& folders,
                                  const JournalError& answer, std::optional<std::string>& verified,
                                  RepeatedFailures& repeats) {
    // Named: GCC 12 destroys a lambda converted inside a co_await expression wrongly.
    StillListed still_listed = [&]() -> runtime::Task<std::optional<std::string>> {
        if (co_await holds.lists(context, item, folders)) {
            co_return still_listed_text(item, answer);
        }
        co_return std::nullopt;
    };
    auto settled = co_await settle_item_failure(context, run_id, item, answer, verified, repeats,
                                                std::move(still_listed));
    co_return settled;
}

// One item, or several messages together: read and checked in turn, then handed to the
// destination's calls together while the next messages are read from the source, then each
// one's outcome settled. `meanwhile`: the rounds after the listing still go on, and only the
// work their filter leaves is taken. What the copy holds aside on the way, and when it comes
// back, is the holds' (CopyHolds).
EngineTask<bool> copy_step(const EngineContext& context, std::string run_id,
                           const model::Plan& plan, std::optional<std::string>& verified,
                           RepeatedFailures& repeats, CopyHolds& holds, bool meanwhile,
                           std::string& shown) {
    CatchUpProgress& rounds = holds.rounds;
    const std::optional<journal::WorkFilter> filter = holds.filter(meanwhile);
    auto next = co_await context.journal.next_work(run_id, verified, filter);
    if (!next) {
        co_return std::unexpected(std::move(next.error()));
    }
    if (!*next && meanwhile) {
        co_return false;
    }
    // Nothing else left to read: no later answer tells them apart any more.
    if (!*next && holds.holds_refusals()) {
        auto failed = co_await fail_refused(context, run_id, holds, 0, verified, repeats);
        if (!failed) {
            co_return std::unexpected(std::move(failed.error()));
        }
        co_return false;
    }
    if (!*next && (filter || (rounds.resumed && !rounds.again))) {
        rounds.read_again();
        co_return false;
    }
    if (!*next) {
        auto written = co_await write_verified(context, run_id, verified);
        if (!written) {
            co_return std::unexpected(std::move(written.error()));
        }
        auto finished = co_await context.journal.finish_run(run_id);
        if (!finished) {
            co_return std::unexpected(std::move(finished.error()));
        }
        co_return true;
    }
    if (auto* unreadable = std::get_if<journal::UnreadableItem>(&**next)) {
        // Charged to the row: it would stop every later attempt of the run the same way.
        auto written = co_await write_verified(context, run_id, verified);
        if (!written) {
            co_return std::unexpected(std::move(written.error()));
        }
        auto marked =
            co_await context.journal.fail_row(run_id, unreadable->row, unreadable->error.fmt());
        if (!marked) {
            co_return std::unexpected(std::move(marked.error()));
        }
        co_return false;
    }
    auto& work = std::get<journal::WorkItem>(**next);
    const ItemName first = ItemName::of(work);
    const CopyHolds::Turn turn = meanwhile ? CopyHolds::Turn::Read : holds.turn(first.key);
    if (turn == CopyHolds::Turn::Wait) {
        co_return false;
    }
    // The folder line names the folder of the message whose read begins.
    if (!work.collections.empty() && work.collections.front().name != shown) {
        auto named =
            co_await context.journal.show_collection(run_id, work.collections.front().name);
        if (!named) {
            co_return std::unexpected(std::move(named.error()));
        }
        shown = work.collections.front().name;
    }
    const std::vector<model::Collection> folders = work.collections;
    auto ready = co_await ItemTransfer::read(context, run_id, plan, std::move(work.item),
                                             std::move(work.collections));
    if (!ready && source_lost(ready.error(), first.kind)) {
        if (turn == CopyHolds::Turn::Read) {
            holds.not_found(first.key, meanwhile);
            co_return false;
        }
        auto settled = co_await settle_not_found(context, run_id, holds, first, folders,
                                                 ready.error(), verified, repeats);
        if (!settled) {
            co_return std::unexpected(std::move(settled.error()));
        }
        co_return false;
    }
    if (!ready && refused_read(ready.error(), first.kind)) {
        holds.refuse(first, std::move(ready.error()));
        auto failed = co_await fail_refused(context, run_id, holds, CopyHolds::kHeldRefusals,
                                            verified, repeats);
        if (!failed) {
            co_return std::unexpected(std::move(failed.error()));
        }
        co_return false;
    }
    if (!ready) {
        auto settled =
            co_await settle_failure(context, run_id, first, ready.error(), verified, repeats);
        if (!settled) {
            co_return std::unexpected(std::move(settled.error()));
        }
        co_return false;
    }
    // A message read: the refusals held before it were their messages' own.
    auto failed = co_await fail_refused(context, run_id, holds, 0, verified, repeats);
    if (!failed) {
        co_return std::unexpected(std::move(failed.error()));
    }
    std::vector<ItemTransfer> batch;
    batch.push_back(std::move(*ready));
    if (batch.front().may_join_batch()) {
        auto gathered =
            co_await gather_batch(context, run_id, plan, batch, batch.front().size(), filter);
        if (!gathered) {
            co_return std::unexpected(std::move(gathered.error()));
        }
    }
    BatchOutcome outcome;
    std::vector<bool> written;
    // The next messages are read from the source while these are imported and verified. Named:
    // GCC 12 destroys a temporary built inside a co_await expression twice.
    std::optional<ReadNext> read_next = ReadNext{filter, &shown};
    auto moved = co_await transfer_batch(context, run_id, plan, batch, std::exchange(verified, {}),
                                         outcome, std::move(read_next), &written, &repeats);
    if (!moved) {
        co_return std::unexpected(std::move(moved.error()));
    }
    auto settled = co_await settle_batch(context, run_id, batch, std::move(outcome), written,
                                         verified, repeats);
    if (!settled) {
        co_return std::unexpected(std::move(settled.error()));
    }
    co_return false;
}

// The cycles of the loop until the run rests; what `verified` holds at the end is the caller's
// to write.
EngineTask<void> cycles(const EngineContext& context, const std::string& run_id,
                        const model::Plan& plan, std::optional<std::string>& verified) {
    RepeatedFailures repeats;
    CopyHolds holds;
    CatchUpProgress& caught_up = holds.rounds;
    auto kept = co_await context.journal.rounds(run_id);
    if (!kept) {
        co_return std::unexpected(std::move(kept.error()));
    }
    if (*kept) {
        restore_rounds(caught_up, **kept);
    }
    // The folder the run's folder line names now.
    std::string shown;
    bool copy_turn = false;
    for (;;) {
        auto state = co_await context.journal.run_state(run_id);
        if (!state) {
            co_return std::unexpected(std::move(state.error()));
        }
        bool waiting = state->state == journal::run_state::kWaiting;
        if (!waiting && state->state != journal::run_state::kRunning) {
            co_return std::expected<void, JournalError>{};
        }
        // Short sleeps with a state read after each, so a control action taken meanwhile
        // counts within about a second.
        if (state->retry_at && *state->retry_at > context.clock->now_seconds()) {
            co_await context.clock->sleep(std::chrono::seconds(1));
            continue;
        }
        if (waiting) {
            auto resumed = co_await context.journal.resume_waiting(run_id);
            if (!resumed) {
                co_return std::unexpected(std::move(resumed.error()));
            }
            // The account asked for the wait: what it refused before is read again.
            holds.clear_refusals();
        }
        // Once every collection is listed the run copies; while the rounds over the listed
        // folders go on, their steps and the copy's take turns. Rounds read again for messages
        // not found go alone.
        Step step;
        if (!state->inventory_complete) {
            step = co_await inventory_step(context, run_id, plan, repeats);
        } else if (caught_up.ended) {
            step =
                co_await copy_step(context, run_id, plan, verified, repeats, holds, false, shown);
        } else if (caught_up.begun && !caught_up.again && copy_turn) {
            step = co_await copy_step(context, run_id, plan, verified, repeats, holds, true, shown);
        } else {
            step = co_await rounds_step(context, run_id, plan, repeats, caught_up);
        }
        copy_turn = !copy_turn;
        if (!step) {
            co_return std::unexpected(std::move(step.error()));
        }
        if (*step) {
            co_return std::expected<void, JournalError>{};
        }
    }
}

}  // namespace

EngineTask<void> run(EngineContext context, std::string run_id) {
    auto plan = co_await context.journal.load_plan(run_id);
    if (!plan) {
        co_return std::unexpected(std::move(plan.error()));
    }
    if (context.destination->kind() != contracts::model::AccountKind::Tarvexo) {
        co_return std::unexpected(JournalError::message(std::string(kDestinationNotTarvexo)));
    }
    auto distinct =
        co_await catalog::check_distinct_mailboxes(*context.source, *context.destination);
    if (!distinct) {
        // A refusal that no retry can change (the same mailbox on both sides, an identity that
        // does not read) holds the run with its reason until the user acts; one that may pass
        // by itself ends the loop, and the run task tries again later.
        if (is_transient(distinct.error())) {
            co_return std::unexpected(std::move(distinct.error()));
        }
        auto held = co_await context.journal.hold_run(run_id, distinct.error().fmt());
        if (!held) {
            co_return std::unexpected(std::move(held.error()));
        }
        co_return std::expected<void, JournalError>{};
    }

    // A folder deleted at the destination while the run was stopped is made again before
    // anything is filed into it.
    auto remapped = co_await map_gone_folders_again(context, run_id);
    if (!remapped) {
        co_return remapped;
    }
    // A copy's move an earlier attempt journaled and did not see answered is finished first.
    auto finished = co_await finish_copy_refiles(context, run_id);
    if (!finished) {
        co_return finished;
    }

    // An item verified but not yet written, carried into the next item's staging.
    std::optional<std::string> verified;
    auto ended = co_await cycles(context, run_id, *plan, verified);
    // A journal that could not be written or read once may pass (the file's lock, a moment
    // without disk space): the cycles go once more from what it holds. When it fails again, the
    // run is held with what to do, rather than tried again for ever; a journal that cannot
    // take even that ends the attempt with the failure.
    if (!ended && ended.error().get_if<JournalError::Unavailable>() != nullptr) {
        verified.reset();
        ended = co_await cycles(context, run_id, *plan, verified);
        if (!ended && ended.error().get_if<JournalError::Unavailable>() != nullptr) {
            auto held =
                co_await context.journal.hold_run(run_id, journal_unwritable_text(ended.error()));
            if (!held) {
                co_return ended;
            }
            co_return std::expected<void, JournalError>{};
        }
    }
    auto flushed = co_await write_verified(context, run_id, verified);
    if (!ended) {
        co_return ended;
    }
    co_return flushed;
}

}  // namespace quillmere::migration::engine
