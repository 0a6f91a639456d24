// The message-level steps of applying a server's view of one folder, the pending-work
// predicates they rely on and new-mail receipts. All run on the caller's connection inside its
// write transaction; a failure is returned for the caller to roll the whole delta back.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "quillmere/contracts/identity/remote_ref.hpp"
#include "quillmere/contracts/model/flags.hpp"
#include "quillmere/store/sqlite.hpp"
#include "quillmere/store/store_error.hpp"

namespace quillmere::store::remote {

inline constexpr std::size_t kMaxRemoteIdBytes = 4096;

// NotFound for a missing account; Invalid for the Local account.
StoreResult<void> ensure_server_account(sqlite::Connection& c, std::int64_t account_id);
// Invalid unless the reference names `account_id` and its remote id is 1 to 4,096 bytes
// without control characters.
StoreResult<void> invalid_remote_reference(std::int64_t account_id,
                                           const contracts::identity::RemoteRef& reference);
// Server flags and keywords (in the server's order); a message with a submission keeps its own.
StoreResult<void> apply_server_flags(sqlite::Connection& c, std::int64_t message_id,
                                     const contracts::model::Flags& flags,
                                     std::span<const std::string> keywords);
// Drops the message from the folder: a membership, or the primary folder (another ordinary
// folder takes over), or the whole row. True when the row was deleted.
StoreResult<bool> remove_server_membership(sqlite::Connection& c, std::int64_t folder_id,
                                           std::int64_t message_id);

// Server folder ids of one batch, ordered by bytes, to local folder ids.
using FolderMap = std::map<std::string, std::int64_t, std::less<>>;
// The caller asks only for ids its validation found in the batch.
std::int64_t server_folder_by_remote_id(const FolderMap& map, std::string_view remote_id);

StoreResult<bool> has_pending_outbound(sqlite::Connection& c, std::int64_t account_id);

}  // namespace quillmere::store::remote

namespace quillmere::store::outbox {

StoreResult<bool> has_pending_event_changes(sqlite::Connection& c, std::int64_t account_id);
// `kind_a`, `kind_b`: kind texts as stored, with their double quotes.
StoreResult<bool> has_unfinished_ops(sqlite::Connection& c, std::int64_t account_id,
                                     std::string_view kind_a, std::string_view kind_b);

}  // namespace quillmere::store::outbox

namespace quillmere::store::notifications {

// Keeps a receipt when an unseen ordinary message arrives in a synchronized inbox at or after
// its floor; a second call for the same message keeps the first receipt.
StoreResult<void> record_arrival(sqlite::Connection& c, std::int64_t folder_id,
                                 std::int64_t message_id, std::int64_t arrived_at);

}  // namespace quillmere::store::notifications
