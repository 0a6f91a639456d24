// The journal's schema batch and its version upgrades.
#pragma once

#include <string_view>

namespace quillmere::migration::journal::schema {

// Runs at every open; on an existing file it changes nothing, on a new one it creates the
// version-1 tables with version 1.
extern const std::string_view kBatch;
// Version 1 to 2: the run's last retry information.
extern const std::string_view kUpgradeTo2;

inline constexpr long long kCurrentVersion = 2;

}  // namespace quillmere::migration::journal::schema
