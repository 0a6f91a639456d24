// The journal's operations on its connection. Each runs with the journal's lock held by the
// caller (see MigrationJournal), one statement or one deferred transaction.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quillmere/contracts/support/content_reader.hpp"
#include "quillmere/migration/item_record.hpp"
#include "quillmere/migration/journal/item_states.hpp"
#include "quillmere/migration/journal/journal_error.hpp"
#include "quillmere/migration/journal/records.hpp"
#include "quillmere/migration/model.hpp"
#include "quillmere/sqlite/sqlite.hpp"

namespace quillmere::migration::journal::ops {

template <class T>
using Result = std::expected<T, JournalError>;

// The failed item that stands for a collection whose listing failed for good.
inline constexpr std::string_view kCollectionFailureSuffix = "::collection";
inline std::string collection_failure_key(std::string_view collection_key) {
    return std::string(collection_key) + std::string(kCollectionFailureSuffix);
}

// Whole seconds since the Unix epoch from the system clock.
std::int64_t now_seconds();

// Opening: the file, the schema batch, the upgrades.
Result<sqlite::Connection> open(const std::string& path);
Result<std::int64_t> schema_version(sqlite::Connection& db);
// The value of a pragma that answers one integer.
Result<std::int64_t> pragma_integer(sqlite::Connection& db, std::string_view pragma);
inline constexpr std::int64_t kFullVacuum = 1;
// The log's automatic checkpoint, in pages of the file.
inline constexpr std::int64_t kAutoCheckpointPages = 12288;

// Staged content, named by its own table (`staged`) beside the item row, so that statements over
// item rows never pass through it. A large one is kept in a file of its own beside the journal
// (`file`, with its `size` and `digest`), written in one pass from the caller's bytes and synced
// before its row commits; a file that is missing or not of its row's size and digest is no
// staged content. A small one is bound into its row without a copy and read through
// incremental blob I/O.
// Replaces the item's staged content; absent content removes it. An item the run does not have
// gets none. Answers the size of the content it replaced or removed.
Result<std::int64_t> write_staged(sqlite::Connection& db, const std::string& run_id,
                                  const std::string& item_key, const std::optional<Bytes>& payload);
// After a commit that released `released` bytes of staged content: a large release is
// checkpointed at once, so that the file shrinks now and not at some later checkpoint, and the
// files of released content are removed.
Result<void> settle_release(sqlite::Connection& db, std::int64_t released);
Result<std::optional<Bytes>> read_staged(sqlite::Connection& db, const std::string& run_id,
                                         const std::string& item_key);
// The item's staged content read in pieces, as it was when opened whatever this connection
// writes meanwhile: from its open file (checked against its digest as it is read), or through a
// connection of its own for content in a row; none when nothing is staged or the journal is not
// in a file. The reader must go before the journal's connection closes.
Result<std::optional<contracts::support::SharedContentReader>> open_staged(
    sqlite::Connection& db, const std::string& run_id, const std::string& item_key);
// Removes the item's staged content in a write of its own.
Result<void> drop_staged(sqlite::Connection& db, const std::string& run_id,
                         const std::string& item_key);
// The item's staged content by its size, its bytes not read.
Result<std::optional<StagedContent>> staged_content(sqlite::Connection& db,
                                                    const std::string& run_id,
                                                    const std::string& item_key);
// The log's automatic checkpoint for staged content of `size` that stays where it is: held off
// for large content, as when it was written (see write_staged).
Result<void> keep_staged(sqlite::Connection& db, std::uint64_t size);
// The automatic checkpoint as the staged content asks: off while large content is held. A new
// connection has it on, and its first commit would copy content a stopped attempt left in the
// log into the file, to be cut off again once the item is released.
Result<void> hold_log_while_staged(sqlite::Connection& db);
// Removes the staged files no row names: those of rows removed or never committed.
Result<void> remove_unnamed_staged_files(sqlite::Connection& db);

// Runs.
Result<std::string> create_run(sqlite::Connection& db, const model::Plan& plan);
Result<std::vector<std::string>> active_run_ids(sqlite::Connection& db);
Result<std::vector<std::string>> recent_run_ids(sqlite::Connection& db);
Result<model::Plan> load_plan(sqlite::Connection& db, const std::string& run_id);
Result<RunStateInfo> run_state(sqlite::Connection& db, const std::string& run_id);
// `retry_info` is the RetryInfo's compact JSON, written before the lock is taken.
Result<void> suspend_run(sqlite::Connection& db, const std::string& run_id, bool auth_required,
                         const std::string& detail, std::optional<std::int64_t> retry_at,
                         const std::optional<std::string>& retry_info);
Result<void> resume_waiting(sqlite::Connection& db, const std::string& run_id);
Result<void> hold_run(sqlite::Connection& db, const std::string& run_id, const std::string& detail);
Result<void> finish_run(sqlite::Connection& db, const std::string& run_id);
Result<bool> cancel_run(sqlite::Connection& db, const std::string& run_id);

// Control actions.
Result<void> control(sqlite::Connection& db, const std::string& run_id, const std::string& action);

// Collections and inventory.
Result<std::optional<PendingCollection>> next_collection(sqlite::Connection& db,
                                                         const std::string& run_id);
Result<std::vector<ListedCollection>> listed_mail_collections(sqlite::Connection& db,
                                                              const std::string& run_id);
Result<void> keep_changes_cursor(sqlite::Connection& db, const std::string& run_id,
                                 const std::string& collection_key, const std::string& cursor);
Result<model::Collection> keep_one_membership(sqlite::Connection& db, const std::string& run_id,
                                              const std::string& item_key,
                                              const std::optional<std::string>& collection_key);
Result<void> store_inventory_page(sqlite::Connection& db, const std::string& run_id,
                                  const std::string& collection_key,
                                  const std::string& collection_name,
                                  const std::vector<InventoryItem>& entries,
                                  const std::optional<std::string>& next_cursor);
Result<void> show_collection(sqlite::Connection& db, const std::string& run_id,
                             const std::string& collection_name);
Result<void> update_collection_data(sqlite::Connection& db, const std::string& run_id,
                                    const model::Collection& collection);
Result<void> drop_memberships(sqlite::Connection& db, const std::string& run_id,
                              const std::string& item_key,
                              const std::vector<std::string>& collection_keys);
Result<void> drop_collection(sqlite::Connection& db, const std::string& run_id,
                             const std::string& collection_key);
Result<bool> drop_moved_message(sqlite::Connection& db, const std::string& run_id,
                                const std::string& item_key,
                                const std::function<std::string(const UndecidedMove&)>& note);
Result<void> record_collection_read(sqlite::Connection& db, const std::string& run_id,
                                    const std::string& collection_key, const CollectionRead& read);
Result<void> record_listing_departures(sqlite::Connection& db, const std::string& run_id,
                                       const std::string& collection_key);
// After rows of `items` went: a collection never vouches for a row id above the highest one
// left, which SQLite hands out again.
Result<void> keep_seen_below_rows(sqlite::Connection& db);
Result<std::optional<MovedCopy>> moved_copy(sqlite::Connection& db, const std::string& run_id,
                                            const std::string& item_key, std::uint64_t size,
                                            const contracts::support::Digest& digest);
Result<void> take_moved_copy(sqlite::Connection& db, const std::string& run_id,
                             const std::string& item_key, const std::string& copied,
                             const std::optional<model::RemoteRef>& left_behind);
Result<std::vector<model::Collection>> taken_folders(sqlite::Connection& db,
                                                     const std::string& run_id,
                                                     const std::string& item_key);
Result<void> begin_copy_refile(sqlite::Connection& db, const std::string& run_id,
                               const std::string& item_key, const std::string& collection_key,
                               const std::vector<std::string>& leaving);
Result<void> end_copy_refile(sqlite::Connection& db, const std::string& run_id,
                             const std::string& item_key);
Result<std::vector<CopyRefile>> copy_refiles(sqlite::Connection& db, const std::string& run_id);
Result<JoiningItems> copied_joining(sqlite::Connection& db, const std::string& run_id,
                                    const std::string& collection_key,
                                    const std::vector<std::string>& item_keys);
Result<void> complete_inventory(sqlite::Connection& db, const std::string& run_id);
Result<void> store_rounds(sqlite::Connection& db, const std::string& run_id,
                          const RoundsRecord& rounds);
Result<std::optional<RoundsRecord>> load_rounds(sqlite::Connection& db, const std::string& run_id);
Result<void> fail_collection(sqlite::Connection& db, const std::string& run_id,
                             const std::string& collection_key, const std::string& text);
Result<ListedItems> listed_items(sqlite::Connection& db, const std::string& run_id,
                                 const std::string& collection_key);

// Run view and failures.
Result<model::RunView> load_run_view(sqlite::Connection& db, const std::string& run_id);
Result<std::vector<model::Failure>> failures(sqlite::Connection& db, const std::string& run_id);
Result<void> add_note(sqlite::Connection& db, const std::string& run_id, const std::string& text);
Result<std::vector<std::string>> notes(sqlite::Connection& db, const std::string& run_id);
// The copy of `item_key` was found deleted at the destination (in its Trash), told by `text`.
Result<void> note_deleted_copy(sqlite::Connection& db, const std::string& run_id,
                               const std::string& item_key, const std::string& text);

// Items.
Result<std::optional<ItemRecord>> next_pending_item(sqlite::Connection& db,
                                                    const std::string& run_id);
Result<std::vector<model::Collection>> item_collection_data(sqlite::Connection& db,
                                                            const std::string& run_id,
                                                            const std::string& item_key);
Result<std::optional<NextWork>> next_work(sqlite::Connection& db, const std::string& run_id,
                                          const std::optional<std::string>& skip,
                                          const std::optional<WorkFilter>& filter);
Result<std::optional<NextWork>> next_work_after(sqlite::Connection& db, const std::string& run_id,
                                                const std::string& item_key,
                                                const std::optional<WorkFilter>& filter);
Result<std::vector<model::RemoteRef>> unread_mail_after(sqlite::Connection& db,
                                                        const std::string& run_id,
                                                        const std::string& item_key,
                                                        std::int64_t limit,
                                                        const std::optional<WorkFilter>& filter,
                                                        std::optional<std::uint64_t> listed_within);
Result<void> fail_row(sqlite::Connection& db, const std::string& run_id, std::int64_t row,
                      const std::string& text);
Result<void> stage_item(sqlite::Connection& db, const std::string& run_id, const ItemRecord& item);
Result<void> record_receipt(sqlite::Connection& db, const std::string& run_id,
                            const ItemRecord& item);
// stage_item in one transaction with the receipt search; answers the mark of an import sent
// earlier and the run's state.
Result<StagedItem> stage_for_import(sqlite::Connection& db, const std::string& run_id,
                                    const ItemRecord& item,
                                    const std::optional<std::string>& verified,
                                    const std::optional<ReceiptQuery>& search);
// stage_for_import of several items in one transaction, in their order; `searches` by index.
Result<std::vector<StagedItem>> stage_batch(
    sqlite::Connection& db, const std::string& run_id, const std::vector<ItemRecord>& items,
    const std::optional<std::string>& verified,
    const std::vector<std::optional<ReceiptQuery>>& searches);
// The items without receipt marked as sent, with the folder each went to, in one transaction.
Result<void> mark_in_flight(sqlite::Connection& db, const std::string& run_id,
                            const std::vector<SentImport>& imports);
// The items in flight whose copy a look found nothing of, unmarked in one transaction.
Result<void> not_landed(sqlite::Connection& db, const std::string& run_id,
                        const std::vector<std::string>& item_keys);
// record_receipt, the item's in-flight mark cleared, and the run's state, in one transaction.
Result<RunStateInfo> record_import(sqlite::Connection& db, const std::string& run_id,
                                   const ItemRecord& item);
Result<void> clear_receipt(sqlite::Connection& db, const std::string& run_id,
                           const std::string& item_key, const model::RemoteRef& gone);
Result<void> finish_item(sqlite::Connection& db, const std::string& run_id,
                         const std::string& item_key, const ItemOutcome& outcome);
// record_import of several items in one transaction.
Result<RunStateInfo> record_imports(sqlite::Connection& db, const std::string& run_id,
                                    std::span<const ItemRecord> items);
// finish_item of several verified items in one transaction.
Result<void> verify_items(sqlite::Connection& db, const std::string& run_id,
                          const std::vector<std::string>& item_keys);

// The state of the run's row `item_key`; none when the run has no such row.
Result<std::optional<ItemState>> item_state(sqlite::Connection& db, const std::string& run_id,
                                            const std::string& item_key);
// Whether the table of item_states.hpp lets the row `item_key` take `event` where it stands:
// false when the run has no such row (taken as moved, listed anew), which nothing is written
// for; the journal's refusal, naming the item, the event and the state, for a step it does not
// draw. Every write that moves an item's state asks first, inside its transaction.
Result<bool> check_step(sqlite::Connection& db, const std::string& run_id,
                        const std::string& item_key, ItemEvent event);

// A message's fingerprint in the columns size, digest and source_rev from `first` on; absent
// where the digest is NULL.
Result<std::optional<SourceFingerprint>> read_fingerprint(const sqlite::Statement& stmt, int first);
// The same from the column values.
Result<std::optional<SourceFingerprint>> make_fingerprint(
    std::int64_t size, const std::optional<sqlite::Bytes>& digest,
    std::optional<std::string> revision);

// Earlier receipts.
// The newest other run's receipt of the item between the same accounts (for other kinds than
// mail, in the same destination collection), leaving out copies this run found gone.
Result<std::optional<EarlierCopy>> earlier_copy(sqlite::Connection& db, const ReceiptQuery& query);
// The destination folders the newest other run between the same accounts filed `copy` in,
// whichever of the source account's messages it held there; none where no other run holds it.
Result<std::optional<std::vector<model::RemoteRef>>> earlier_placement(
    sqlite::Connection& db, const ReceiptQuery& query, const model::RemoteRef& copy);
Result<std::optional<model::RemoteRef>> earlier_receipt(sqlite::Connection& db,
                                                        const ReceiptQuery& query);
Result<std::optional<model::RemoteRef>> earlier_calendar_receipt(sqlite::Connection& db,
                                                                 const CalendarReceiptQuery& query);
Result<bool> receipt_of_another_item(sqlite::Connection& db, const std::string& run_id,
                                     const std::string& item_key, model::DataKind kind,
                                     const model::RemoteRef& copy);
Result<std::vector<model::RemoteRef>> folders_sharing_receipt(sqlite::Connection& db,
                                                              const std::string& run_id,
                                                              const std::string& item_key,
                                                              const model::RemoteRef& copy);

}  // namespace quillmere::migration::journal::ops
