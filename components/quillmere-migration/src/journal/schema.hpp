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
// reading the source's body again.
extern const std::string_view kUpgradeTo4;

inline constexpr long long kCurrentVersion = 4;

}  // namespace quillmere::migration::journal::schema
