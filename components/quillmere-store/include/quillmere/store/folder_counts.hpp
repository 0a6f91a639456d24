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

// The same for the given folders of the account alone (?1 the account, ?2 their ids as a JSON
// array): it reads the messages of those folders, not of the account.
const std::string& recount_folders_statement();
StoreResult<void> recount_folders(sqlite::Connection& connection, std::int64_t account_id,
                                  std::span<const std::int64_t> folder_ids);

// What some messages add to the counters of each folder they count in, under the rules of the
// account recount.
struct FolderShare {
    std::int64_t folder_id = 0;
    std::int64_t total = 0;
    std::int64_t unread = 0;
};
using FolderShares = std::vector<FolderShare>;

// The shares of these messages now; read before and after a change of only these messages.
StoreResult<FolderShares> folder_shares(sqlite::Connection& connection, std::int64_t account_id,
                                        std::span<const std::int64_t> message_ids);

// Moves the counters from the shares `before` a change to the shares `after` it (never below
// 0), so the change costs what its messages cost, not what their folders hold.
StoreResult<void> apply_share_change(sqlite::Connection& connection, const FolderShares& before,
                                     const FolderShares& after);

}  // namespace quillmere::store::folders
