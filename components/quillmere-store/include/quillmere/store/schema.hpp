// The store's file format: the version 1 script and the upgrade steps 2 to 26.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "quillmere/store/sqlite.hpp"
#include "quillmere/store/store_error.hpp"

namespace quillmere::store::schema {

inline constexpr int kLatestVersion = 26;

// The version 1 script, run as one batch on a fresh file.
std::string_view version1_script();
// The text of upgrade step 2..26, run as one batch; empty for other numbers.
std::string_view upgrade_text(int step);

// The stored version, or none when the file has no schema_version table or row.
StoreResult<std::optional<std::int64_t>> stored_version(sqlite::Connection& connection);

// Brings the schema to the latest version: the version 1 script on a fresh file, then every
// step above the stored version, each committed on its own. A stored version outside 1..26
// fails with Invalid "Unsupported schema version".
StoreResult<void> bring_to_latest(sqlite::Connection& connection);

// The fresh path alone: "BEGIN IMMEDIATE", the version 1 script, version row 1, "COMMIT".
StoreResult<void> create_version1(sqlite::Connection& connection);
// One upgrade step with its transaction (or, for 9 and 24, the account rebuild).
StoreResult<void> run_step(sqlite::Connection& connection, int step);

}  // namespace quillmere::store::schema
