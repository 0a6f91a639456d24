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

// Version 4 to 5: a listed message writes less. Memberships are kept by their key alone (no
// row table beside its index), and an item's source is stored as its account when its key
// names the rest (codec::write_item_source); rows written before keep their whole records.
extern const std::string_view kUpgradeTo5;

inline constexpr long long kCurrentVersion = 5;

}  // namespace quillmere::migration::journal::schema
