// The journal's schema batch and its version upgrades.
#pragma once

#include <string_view>

namespace quillmere::migration::journal::schema {

// Runs at every open; on an existing file it changes nothing, on a new one it creates the
// version-1 tables with version 1.
extern const std::string_view kBatch;
// Version 1 to 2: the run's last retry information.
extern const std::string_view kUpgradeTo2;

// Version 2 to 3: staged content moves out of `items` into `staged`, so that the statements
// over item rows (the run view's sums above all) never pass through message bytes, and an
// update of an item row does not rewrite them.
extern const std::string_view kUpgradeTo3;

// Version 3 to 4: a message's fingerprint as read from the source (`digest` beside `size`, and
// the source's revision), kept with its receipt so that a later run can verify its copy without
// reading the source's body again. The fewer pages a step's commit touches, the less it writes:
// the mark of an import in flight becomes a column of the item row, which the same commits
// write anyway (`imports_in_flight` stays, empty), and the index of work to do holds pending
// items only, so that an item leaving that state leaves it without entering another page.
extern const std::string_view kUpgradeTo4;

// Version 4 to 5: the later rows that a vanished message was taken to be (`taken_moves`), so
// that each stands for one vanished row only.
extern const std::string_view kUpgradeTo5;

// Version 5 to 6: what the rounds after the listing saw, so that a vanished message is not
// taken for a row listed before it was seen still there. Per collection, the highest item row
// that a round's read of it vouches for (`seen_through`: every message it listed was still
// there after that row was written) and whether a read found one of them gone since
// (`seen_lost`: reads of changes alone then vouch for nothing more); per run, the highest item
// row when the rounds began (`rounds_from`): rows up to it come from the listing itself.
extern const std::string_view kUpgradeTo6;

// Version 6 to 7: each run's counts of its items by kind (`item_totals`), kept by triggers at
// every insert, update and delete of an item row, so that the run's view reads a few rows
// instead of counting every item at every progress poll; the index it counted through goes.
// Memberships are kept in their key's order alone (no row id beside it, which cost every
// listed message a second tree), with `seq` for the order in which an item's memberships were
// written: the earlier row id.
extern const std::string_view kUpgradeTo7;

// Version 7 to 8: the destination folder each item's last import was sent to (`sent_to`), so
// that a copy whose import is in doubt is looked for there though the item's folders changed
// since, and then follows them.
extern const std::string_view kUpgradeTo8;

// Version 8 to 9: the rows each taken row stands for (`takers`: a JSON array of their row id
// and collection keys), so that a message moved twice pairs along its whole way whichever of
// its rows is decided first. A row taken before keeps no takers and stands for no other.
extern const std::string_view kUpgradeTo9;

// Version 9 to 10: where the rounds over the listed folders stand (`rounds`, a RoundsRecord),
// so that a new attempt goes on from it; the copy no longer waits for them. A run whose
// inventory was complete before had ended its rounds.
extern const std::string_view kUpgradeTo10;

// Version 10 to 11: the rows whose import is in doubt, by listed identity (`item_in_doubt`), so
// that the pending hand-out finds at once whether a later row of the same message must wait.
extern const std::string_view kUpgradeTo11;

// Version 11 to 12: large staged content in a file of its own beside the journal, which its
// row names (`file`) with the content's `size` and `digest`; its payload is then empty. Rows
// staged before keep their content and are read as they are until released: moving them out
// would write every such message once more, inside the upgrade's one transaction.
extern const std::string_view kUpgradeTo12;

inline constexpr long long kCurrentVersion = 12;

}  // namespace quillmere::migration::journal::schema
