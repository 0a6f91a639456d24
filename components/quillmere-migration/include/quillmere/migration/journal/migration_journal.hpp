// The migration journal "migration.db": every run, its collections, items and memberships.
//
// A MigrationJournal is a shared handle (copies share one SQLite connection behind one
// blocking lock). Every operation is a task that runs its statements on the runtime's blocking
// pool while holding the lock, never on the async workers and never across an await; several
// statements run in one deferred transaction that is rolled back unless it commits. An
// operation that ends abnormally while holding the lock abandons it: from then on every
// operation answers WorkerStopped ("Migration worker stopped").
//
// Runs are named by their row id in decimal text. Guarded updates whose guard no longer holds
// change nothing and succeed, so callers may act on a state they read earlier.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/contracts/support/content_reader.hpp"
#include "quillmere/migration/item_record.hpp"
#include "quillmere/migration/journal/item_states.hpp"
#include "quillmere/migration/journal/journal_error.hpp"
#include "quillmere/migration/journal/records.hpp"
#include "quillmere/migration/model.hpp"
#include "quillmere/runtime/blocking_pool.hpp"
#include "quillmere/runtime/task.hpp"

namespace quillmere::migration::journal {

namespace detail {
struct JournalAccess;
}

// The fixed statement of what a migration covers, carried by every report.
using contracts::migration::kReportScope;

inline constexpr std::string_view kJournalFileName = "migration.db";

class MigrationJournal {
  public:
    template <class T>
    using Result = std::expected<T, JournalError>;
    template <class T>
    using Task = runtime::Task<Result<T>>;

    // Opens (creating when missing) "migration.db" in `profile_dir` and upgrades older schema
    // versions. Blocks on the disk: call it from a blocking thread. `pool` must outlive every
    // handle.
    static Result<MigrationJournal> open(const std::filesystem::path& profile_dir,
                                         runtime::BlockingPool& pool);

    // Runs.
    // Inserts a running run in its inventory phase with one row per plan collection; refused
    // while another run has not ended.
    Task<std::string> create_run(model::Plan plan) const;
    // Runs in "running" or "waiting", ascending id.
    Task<std::vector<std::string>> active_run_ids() const;
    // The 100 newest runs, highest id first.
    Task<std::vector<std::string>> recent_run_ids() const;
    // The views of the 100 newest runs, newest first; a run whose records do not read is listed
    // with its error instead of failing the whole list.
    Task<RunListing> recent_runs() const;
    Task<model::Plan> load_plan(std::string run_id) const;
    Task<RunStateInfo> run_state(std::string run_id) const;
    // "auth_required" with `auth_required`, else "waiting"; a paused run stays paused; a run that
    // has ended is not touched.
    Task<void> suspend_run(std::string run_id, bool auth_required, std::string detail,
                           std::optional<std::int64_t> retry_at,
                           std::optional<model::RetryInfo> retry_info) const;
    Task<void> resume_waiting(std::string run_id) const;
    // Holds a run that cannot go on until the user acts: "paused" with `detail` and no retry
    // time. Only a running or waiting run is held.
    Task<void> hold_run(std::string run_id, std::string detail) const;
    // Ends a running run once inventory is complete and no item is pending.
    Task<void> finish_run(std::string run_id) const;
    // Cancels a run that has not ended without reading its plan or other records, so a run
    // that can no longer be read can still be ended. True when it was cancelled now, false when
    // it had already ended.
    Task<bool> cancel_run(std::string run_id) const;

    // Applies the user's action, by its name (see control_action).
    Task<void> control(std::string run_id, std::string action) const;

    // Collections and inventory.
    Task<std::optional<PendingCollection>> next_collection(std::string run_id) const;
    // The mail collections whose listing ended without failing, by key.
    Task<std::vector<ListedCollection>> listed_mail_collections(std::string run_id) const;
    // The cursor of what arrived in a listed collection since it was read (kept with the
    // collection while it stays done; a listing that starts again replaces it).
    Task<void> keep_changes_cursor(std::string run_id, std::string collection_key,
                                   std::string cursor) const;
    // One page in one transaction: items (inserted only when new), memberships, the next
    // cursor (absent: the collection is done), `current_collection` and a cleared `detail`.
    // Items other than mail are stored as "<collection key>::<entry key>".
    Task<void> store_inventory_page(std::string run_id, std::string collection_key,
                                    std::string collection_name, std::vector<InventoryItem> entries,
                                    std::optional<std::string> next_cursor) const;
    // Names the collection the run works on in `current_collection` before a page of it is
    // stored (while its destination folder is made, say).
    Task<void> show_collection(std::string run_id, std::string collection_name) const;
    Task<void> update_collection_data(std::string run_id, model::Collection collection) const;
    Task<void> drop_collection(std::string run_id, std::string collection_key) const;
    // The item leaves these collections (one transaction), but never the last one it is in:
    // for a message that moved between the listings of two folders.
    Task<void> drop_memberships(std::string run_id, std::string item_key,
                                std::vector<std::string> collection_keys) const;
    // The item's only membership becomes `collection_key`'s (added when missing), or without
    // it the one written last (the collection that listed it last), in one transaction; answers
    // that collection.
    Task<model::Collection> keep_one_membership(std::string run_id, std::string item_key,
                                                std::optional<std::string> collection_key) const;
    // A message the source no longer holds under its id, listed later under another id with
    // the same identity across moves (its uid): the item leaves the run, which copies and
    // reports the message once, under its later id. Only a message never imported (no receipt,
    // no import in flight). False, and nothing changes, when no such later item is there.
    // A later row listed before a collection of the item was last read with nothing gone is
    // another message. Where the two were never seen apart (the item left before any read
    // after the listing saw it, the later row came from the listing), the item leaves all the
    // same, in the same transaction as the note `note` words.
    Task<bool> drop_moved_message(std::string run_id, std::string item_key,
                                  std::function<std::string(const UndecidedMove&)> note) const;
    // After a read of a listed collection during the rounds (CollectionRead): one that found
    // nothing gone vouches that every message the collection listed was still there once the
    // rows up to `through` were written; the first such call of the run also keeps `through`
    // as where the rounds began.
    Task<void> record_collection_read(std::string run_id, std::string collection_key,
                                      CollectionRead read) const;
    // A page of the collection's listing named messages gone from it since the listing began:
    // which ones is not known, so reads of its changes afterwards vouch for none.
    Task<void> record_listing_departures(std::string run_id, std::string collection_key) const;
    // For the pending message `item_key` read with these `size` and `digest`: the first earlier
    // row of the run with a receipt, not failed, of the same identity across moves (a Message-ID
    // given), size and digest, that shares no collection with it, while no other vanished row
    // was taken for it (drop_moved_message). None when there is no such row, and at once for a
    // row the listing itself wrote (before the rounds after it began): only they copy while the
    // source is still read, and the search of the copied rows stays off every other read.
    Task<std::optional<MovedCopy>> moved_copy(std::string run_id, std::string item_key,
                                              std::uint64_t size,
                                              contracts::support::Digest digest) const;
    // The earlier row `copied` (see moved_copy) leaves the run for `item_key`, which takes its
    // receipt (present), in one transaction: the message is copied and reported once, under its
    // later id. Written before the copy is moved: `left_behind`, the folder the copy is moved out
    // of, is kept as the folder the item's copy was sent to, so that after a stop its read-back
    // finishes the move (or finds it done).
    Task<void> take_moved_copy(std::string run_id, std::string item_key, std::string copied,
                               std::optional<model::RemoteRef> left_behind = std::nullopt) const;
    // The folders of the rows `item_key` took its copy from that are not its own, where the copy
    // was placed for them (none when it took no copy).
    Task<std::vector<model::Collection>> taken_folders(std::string run_id,
                                                       std::string item_key) const;
    // The copy of `item_key` is about to move into `collection_key`'s folder and out of those of
    // `leaving` (collection keys): the item's memberships become what the move makes them, and a
    // mark of the move is kept until end_copy_refile, so that an attempt stopped in between
    // finishes it (copy_refiles).
    Task<void> begin_copy_refile(std::string run_id, std::string item_key,
                                 std::string collection_key,
                                 std::vector<std::string> leaving) const;
    Task<void> end_copy_refile(std::string run_id, std::string item_key) const;
    // The moves begun and not ended.
    Task<std::vector<CopyRefile>> copy_refiles(std::string run_id) const;
    // Of the mail items `item_keys` (a page about to be stored for `collection_key`), those not
    // failed that the collection does not list yet and that have a receipt (copied before they
    // moved or were filed into it under the same id) or an import in flight that names no
    // folder.
    Task<JoiningItems> copied_joining(std::string run_id, std::string collection_key,
                                      std::vector<std::string> item_keys) const;
    // Every collection listed once: the run's phase becomes copy, and the folder line is the
    // copy's from then on.
    Task<void> complete_inventory(std::string run_id) const;
    // Where the rounds over the listed folders stand (RoundsRecord); none before they begin.
    Task<void> store_rounds(std::string run_id, RoundsRecord rounds) const;
    Task<std::optional<RoundsRecord>> rounds(std::string run_id) const;
    // Ends a collection whose listing fails the same way on every try: in one transaction the
    // collection is done and one failed item "<collection key>::collection" (of the collection's
    // kind and source) carries `text`, so the run counts and reports it and finishes with errors.
    // retry_failed reopens such a collection and lists it again from its first page.
    Task<void> fail_collection(std::string run_id, std::string collection_key,
                               std::string text) const;
    // The items the collection's listing brought, its failure item left out.
    Task<ListedItems> listed_items(std::string run_id, std::string collection_key) const;

    // Views.
    Task<model::RunView> run_view(std::string run_id) const;
    Task<std::vector<model::Failure>> failures(std::string run_id) const;
    Task<model::Report> report(std::string run_id) const;
    // A line for the run's report about something left out without failing an item; the same
    // line is kept once.
    Task<void> add_note(std::string run_id, std::string text) const;
    // The run's item `item_key` has its copy deleted at the destination, which `text` tells;
    // the run's notes count such items.
    Task<void> note_deleted_copy(std::string run_id, std::string item_key, std::string text) const;
    Task<std::vector<std::string>> notes(std::string run_id) const;

    // Items. A write that moves an item's state (item_states.hpp) refuses a step the table does
    // not draw, with an error that names the item, the event and the state, and then writes
    // nothing, a batch's other items included; an item the run no longer has is passed over.
    Task<std::optional<ItemRecord>> next_pending_item(std::string run_id) const;
    Task<std::vector<model::Collection>> item_collection_data(std::string run_id,
                                                              std::string item_key) const;
    // next_pending_item and item_collection_data in one read, the staged content left unread
    // (ItemRecord::staged names it; read_staged reads it). A row that does not read is
    // answered as unreadable (its row id and error), so that it can be failed instead of
    // stopping the run on it for ever.
    // `skip`: an item verified in memory whose outcome is not written yet (see stage_for_import).
    // `filter`: only the work it leaves (while the rounds after the listing go on).
    Task<std::optional<NextWork>> next_work(std::string run_id,
                                            std::optional<std::string> skip = std::nullopt,
                                            std::optional<WorkFilter> filter = std::nullopt) const;
    // next_work for the first pending item after `item_key` in its order.
    Task<std::optional<NextWork>> next_work_after(
        std::string run_id, std::string item_key,
        std::optional<WorkFilter> filter = std::nullopt) const;
    // The item's staged content (absent when nothing is staged for it), read once for a
    // transfer of the item that next_work handed out without it.
    Task<std::optional<Bytes>> read_staged(std::string run_id, std::string item_key) const;
    // The item's staged content to be read in pieces, as it is now (absent when nothing is
    // staged for it, or the journal is not in a file), on a connection of the reader's own; it
    // must go before the journal does.
    Task<std::optional<contracts::support::SharedContentReader>> open_staged(
        std::string run_id, std::string item_key) const;
    // Drops the item's staged content, so that its next transfer reads it again.
    Task<void> drop_staged(std::string run_id, std::string item_key) const;
    // Where the item stands now; none when the run no longer has it.
    Task<std::optional<ItemState>> item_state(std::string run_id, std::string item_key) const;
    // The sources of up to `limit` pending messages after `item_key` in next_work's order whose
    // content is not staged yet: what the run will read from the source next. With
    // `listed_within`, a message its listing gives a larger size is left out (its turn fails it
    // unread).
    Task<std::vector<model::RemoteRef>> unread_mail_after(
        std::string run_id, std::string item_key, std::size_t limit,
        std::optional<WorkFilter> filter = std::nullopt,
        std::optional<std::uint64_t> listed_within = std::nullopt) const;
    // Fails the pending row `row` of the run with `text` (see next_work).
    Task<void> fail_row(std::string run_id, std::int64_t row, std::string text) const;
    // Uses the record's key, payload, meta, uid, attachments and fingerprint (whose size stands
    // for the payload's when nothing is staged).
    Task<void> stage_item(std::string run_id, const ItemRecord& item) const;
    // Uses the record's key, target and present.
    Task<void> record_receipt(std::string run_id, const ItemRecord& item) const;
    // stage_item for an import: answers whether an earlier attempt sent the item's import
    // without its receipt being recorded (mark_in_flight), so that this one looks for that copy
    // before it imports, and the run's state after the write. Staging writes no mark itself: an
    // item staged but never sent is not looked for.
    // In the same transaction, `verified` (the previous item, verified since) is marked
    // verified, and for an item without receipt `search` looks for another run's receipt, which
    // is recorded as present when found (its mark cleared). An item with a receipt has it
    // recorded, with its present mark, and no mark of an import in flight.
    // The record's content is moved to the write and back into `item` when it succeeds, never
    // copied; on a failure it is gone with the error. `item` must outlive the task.
    Task<StagedItem> stage_for_import(std::string run_id, ItemRecord& item,
                                      std::optional<std::string> verified = std::nullopt,
                                      std::optional<ReceiptQuery> search = std::nullopt) const;
    // stage_for_import of several items in one write, in their order, with `searches[i]` for
    // `*items[i]`; each answer holds the run's state after the write. The pointed-to records
    // must outlive the task.
    Task<std::vector<StagedItem>> stage_batch(
        std::string run_id, std::vector<ItemRecord*> items,
        std::optional<std::string> verified = std::nullopt,
        std::vector<std::optional<ReceiptQuery>> searches = {}) const;
    // The imports of these items are about to be sent, in one write: until its receipt is
    // recorded, each may have reached the destination, in the folder it names (which staging
    // answers from then on). Only items without receipt, not settled, are sent.
    Task<void> mark_in_flight(std::string run_id, std::vector<SentImport> imports) const;
    // The look for the copies of these imports in doubt found none: in one write, each is an
    // item staged and never sent again (the folder it was sent to kept for staging to answer),
    // which WorkFilter::since_stop holds back like any other.
    Task<void> not_landed(std::string run_id, std::vector<std::string> item_keys) const;
    // record_receipt that clears the in-flight mark and answers the run's state after the write.
    Task<RunStateInfo> record_import(std::string run_id, const ItemRecord& item) const;
    // record_import of several items in one write: receipts that came back together.
    Task<RunStateInfo> record_imports(std::string run_id,
                                      const std::vector<ItemRecord>& items) const;
    // The item's receipt names a copy that the destination no longer has: the receipt goes, so
    // the item is imported again, and other runs' receipts of the same key for that copy go too.
    Task<void> clear_receipt(std::string run_id, std::string item_key, model::RemoteRef gone) const;
    // No text: verified (staged content dropped); a text: failed with that reason.
    Task<void> finish_item(std::string run_id, std::string item_key, ItemOutcome outcome) const;
    // finish_item of several items verified one after another, in one write.
    Task<void> verify_items(std::string run_id, std::vector<std::string> item_keys) const;

    // Earlier receipts.
    Task<std::optional<model::RemoteRef>> earlier_receipt(ReceiptQuery query) const;
    // The same receipt with that run's fingerprint of the message and its attachment count.
    Task<std::optional<EarlierCopy>> earlier_copy(ReceiptQuery query) const;
    // The destination folders the newest other run between the same accounts filed `copy` in,
    // under whichever source id of the query's account (a message moved at a source that gives
    // it a new id); none where no other run holds that copy.
    Task<std::optional<std::vector<model::RemoteRef>>> earlier_placement(
        ReceiptQuery query, model::RemoteRef copy) const;
    Task<std::optional<model::RemoteRef>> earlier_calendar_receipt(
        CalendarReceiptQuery query) const;
    // Whether another item of the run, of `kind`, has `copy` as its receipt.
    Task<bool> receipt_of_another_item(std::string run_id, std::string item_key,
                                       model::DataKind kind, model::RemoteRef copy) const;
    // The destination folders of the run's other messages whose receipt is `copy` (the same
    // bytes listed twice, which a server that deduplicates keeps as one message), as their
    // memberships name them; a write that takes the copy out of a folder leaves these alone.
    Task<std::vector<model::RemoteRef>> folders_sharing_receipt(std::string run_id,
                                                                std::string item_key,
                                                                model::RemoteRef copy) const;

    struct State;

  private:
    friend struct detail::JournalAccess;
    MigrationJournal(std::shared_ptr<State> state, runtime::BlockingPool& pool)
        : state_(std::move(state)), pool_(&pool) {}

    template <class T, class F>
    Task<T> run(F body) const;

    std::shared_ptr<State> state_;
    runtime::BlockingPool* pool_;
};

}  // namespace quillmere::migration::journal
