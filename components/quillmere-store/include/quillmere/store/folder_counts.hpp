// Where a message counts and is listed: the visibility conditions and the folder recount.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/store/sqlite.hpp"
#include "quillmere/store/store_error.hpp"

namespace quillmere::store::folders {

// True unless the message is an unfinished item of an active job moving it into a trash folder.
extern const std::string NOT_MOVING_TO_TRASH;

// A message belongs to folder `x` (an SQL expression) when `x` is its home folder and it has no
// membership in a virtual Outbox of its account, or when it has an extra membership in `x`.
std::string folder_visibility_predicate(std::string_view x);

// The one statement that recounts every folder of an account (?1 = the account id).
const std::string& recount_statement();

// Recounts total_count and unread_count of every folder of the account, on a write connection
// inside the caller's transaction; begins and commits nothing.
StoreResult<void> recount_account_folders(sqlite::Connection& connection, std::int64_t account_id);

// The folders that hold these messages now: home folders and extra memberships. Read before a
// change that takes messages out of folders, after one that puts them in.
StoreResult<std::vector<std::int64_t>> folders_holding(sqlite::Connection& connection,
                                                       std::span<const std::int64_t> message_ids);

// Recounts only the given folders of the account, with the same rules as the account recount;
// for a change whose touched folders are known, so its cost follows those folders' sizes.
StoreResult<void> recount_folders(sqlite::Connection& connection, std::int64_t account_id,
                                  std::span<const std::int64_t> folder_ids);

}  // namespace quillmere::store::folders
