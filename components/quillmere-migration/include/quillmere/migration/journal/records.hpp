// Values the journal's operations take and answer beside the migration model records.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quillmere/migration/item_record.hpp"
#include "quillmere/migration/journal/item_states.hpp"
#include "quillmere/migration/journal/journal_error.hpp"
#include "quillmere/migration/journal/run_states.hpp"
#include "quillmere/migration/model.hpp"

namespace quillmere::migration::journal {

// Phases as stored in `runs`.
namespace run_phase {
inline constexpr std::string_view kInventory = "inventory";
inline constexpr std::string_view kCopy = "copy";
inline constexpr std::string_view kFinished = "finished";
}  // namespace run_phase

// What the run loop needs to decide its next pass.
struct RunStateInfo {
    RunState state = RunState::Running;
    std::optional<std::int64_t> retry_at;  // absent when the run has no retry time
    bool inventory_complete = false;
};

// What staging for an import leaves: whether an earlier attempt had already sent the item to
// the destination without its receipt coming back, and the run's state after the staging.
struct StagedItem {
    // The item was marked in flight before this staging.
    bool import_in_flight = false;
    // Where the item stands once staged (item_states.hpp): copied when it has a receipt now.
    ItemState state = ItemState::Listed;
    RunStateInfo run;
    // Another run's receipt of the same item, now recorded on this one (present).
    std::optional<model::RemoteRef> adopted;
    // The destination folder the item's last import was sent to (mark_in_flight), kept with its
    // receipt; none for an item never sent or marked before the journal kept it.
    std::optional<model::RemoteRef> sent_to{};
    // The item holds the copy of an earlier row of the same message (take_moved_copy), which
    // `sent_to` names the folder of until its read-back has moved it.
    bool took_moved_copy = false;
};

// An import about to be sent, and the destination folder it goes to.
struct SentImport {
    std::string key;
    model::RemoteRef folder;
};

// The next pending item of a run with the collections that hold it (in collection-key order).
struct WorkItem {
    ItemRecord item;
    std::vector<model::Collection> collections;
};

// A pending row whose stored columns or collections do not read: its row id and why.
struct UnreadableItem {
    std::int64_t row = 0;
    JournalError error;
};

using NextWork = std::variant<WorkItem, UnreadableItem>;

// The work the copy may take while the rounds after the listing still read the folders: an
// item waits while one of its collections is in `unsettled`, or while its key is in `waiting`.
// `since_stop`: the folders were not read again since the run stopped, and a message staged and
// not sent waits too: read from the source before the stop, it may have moved since, and only a
// read of its folders pairs it with where it went. One whose import is in doubt goes on, as the
// look for its copy comes first; found nowhere, it is staged and not sent again (not_landed).
struct WorkFilter {
    std::vector<std::string> unsettled;
    std::vector<std::string> waiting;
    bool since_stop = false;
};

// A message of the run copied before it moved: verified under an id the source no longer holds,
// with the identity, size and digest of a later row (moved_copy), or under an id the source kept,
// now listed by a further folder (copied_joining).
struct MovedCopy {
    std::string key;
    model::RemoteRef source;
    model::RemoteRef target;
    // Where its copy was placed (its collections, in collection-key order).
    std::vector<model::Collection> collections;
};

// A copy whose move into a collection's folder was journaled and not yet answered
// (begin_copy_refile): the folders it goes into and those it leaves.
struct CopyRefile {
    std::string key;
    model::RemoteRef target;
    model::Collection into;
    std::vector<model::Collection> leaving;
};

// Items of a page about to be stored that the page's collection does not list yet and that may
// be at the destination already (copied_joining).
struct JoiningItems {
    // With a receipt.
    std::vector<MovedCopy> copied;
    // Without one, their import in flight, marked before the journal kept the folder it went
    // to: that is known only by the folders they were listed in when it was sent.
    std::vector<std::string> in_flight;
};

// A collection whose inventory is to continue, with the source's cursor for its next page
// (absent: from the beginning).
struct PendingCollection {
    model::Collection collection;
    std::optional<std::string> cursor;
};

// What a collection's listing brought into the run so far: its items, each counted once,
// whatever other collections hold it too.
struct ListedItems {
    std::uint64_t listed = 0;

    friend bool operator==(const ListedItems&, const ListedItems&) = default;
};

// A mail collection whose listing ended, with the source's cursor of what arrived in it since
// (MigrationPage::changes; absent: it is listed again from its first page to see that) and the
// number of items it holds in the run. `through`: the run's highest item row when these were
// read, what a read of the collection begun after it can vouch for (CollectionRead).
struct ListedCollection {
    model::Collection collection;
    std::optional<std::string> changes;
    std::int64_t items = 0;
    std::int64_t through = 0;
};

// What one read of a listed collection after the listing found: how many messages the source
// reports gone since its changes cursor, or, read from its first page, how many it listed.
// `through` is ListedCollection::through, taken before the read began.
struct CollectionRead {
    std::int64_t through = 0;
    std::size_t departures = 0;
    std::optional<std::size_t> listed_whole{};
};

// Where the rounds over the listed folders stand, kept with the run so that a new attempt
// goes on from there instead of beginning them again. Folders by collection key.
struct RoundsRecord {
    // Rounds ended.
    std::int64_t rounds = 0;
    // No round is left to read.
    bool ended = false;
    // The listed mail folders the rounds read (those left out not counted).
    std::uint64_t folders = 0;
    // Folders the current round has read.
    std::vector<std::string> read;
    // Folders the rounds go on without.
    std::vector<std::string> left_out;
    // Folders the current round found changed.
    std::vector<std::string> changed;
    // Folders whose last read found nothing arrived and nothing gone.
    std::vector<std::string> settled;
    // Messages each folder read whole listed the last time.
    std::map<std::string, std::int64_t> listed;

    friend bool operator==(const RoundsRecord&, const RoundsRecord&) = default;
};

// A vanished message taken for a later row that may as well have been another message (a
// look-alike the rounds never saw beside it), as drop_moved_message hands it to its note:
// the vanished row's listed identity (listed_message.hpp) and the names of the collections
// that listed it and of those that listed the row taken for it.
struct UndecidedMove {
    std::optional<std::string> identity;
    std::vector<std::string> left;
    std::vector<std::string> taken;
};

// One entry of an inventory page. The journal forms the stored item key from `key` (see
// store_inventory_page).
struct InventoryItem {
    std::string key;
    model::DataKind kind;
    model::RemoteRef source;
    std::optional<Bytes> payload;
    std::optional<model::MessageMeta> meta;
    std::optional<std::string> uid;

    // The inventory fields of a record made by the inventory mapping.
    static InventoryItem from_record(ItemRecord record);
};

// The outcome the engine gives an item: no text verifies it, a text fails it with that reason.
using ItemOutcome = std::optional<std::string>;

// Item searched for in other runs' receipts. Only account and remote id of the references
// are compared.
struct ReceiptQuery {
    std::string run_id;  // the run now working on the item
    std::string item_key;
    model::DataKind kind;
    model::RemoteRef source;                  // the item's source reference
    model::LocalId plan_source;               // the run's source account
    model::LocalId plan_target;               // the run's destination account
    model::RemoteRef destination_collection;  // the collection the item is imported into
};

// Another run's receipt of an item, with that run's fingerprint of the message it copied.
struct EarlierCopy {
    model::RemoteRef target;
    // Absent for other kinds than mail and where that run kept none.
    std::optional<SourceFingerprint> fingerprint;
    std::uint64_t attachments = 0;
    // Mail: the destination folders that run filed the copy in, as its memberships name them.
    std::vector<model::RemoteRef> placed{};
};

// A calendar item whose destination copy is to be proven this application's own import.
struct CalendarReceiptQuery {
    std::string run_id;
    std::string item_key;
    model::RemoteRef source;
    model::LocalId plan_source;
    model::LocalId plan_target;
    Bytes staged;                        // the staged iCalendar content
    model::RemoteRef destination_event;  // the item's receipt
    model::RemoteRef destination_calendar;
};

// A run whose stored records cannot be read into a view.
struct UnreadableRun {
    std::string id;
    JournalError error;
};

// The latest runs, newest first, split into those that read and those that do not.
struct RunListing {
    std::vector<model::RunView> runs;
    std::vector<UnreadableRun> unreadable;
};

}  // namespace quillmere::migration::journal
