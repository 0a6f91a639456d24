// The outbox of local changes (`local_ops`): the kinds, the pending-outbound predicate and the
// queries built on it. Blocking calls for the blocking pool.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "quillmere/store/store.hpp"
#include "quillmere/store/store_error.hpp"

namespace quillmere::store::outbox {

enum class LocalChangeKind : std::uint8_t {
    SetFlags,
    SetKeywords,
    Move,
    Copy,
    Delete,
    CreateDraft,
    UpdateDraft,
    Send,
    CreateFolder,
    RenameFolder,
    DeleteFolder,
    EmptyTrash,
    UpsertEvent,
    DeleteEvent,
    UpsertContact,
    DeleteContact,
    UpsertTask,
    DeleteTask,
    SetOof,
};

inline constexpr std::array<std::string_view, 19> kLocalChangeKindNames = {
    "SetFlags",      "SetKeywords", "Move",        "Copy",         "Delete",
    "CreateDraft",   "UpdateDraft", "Send",        "CreateFolder", "RenameFolder",
    "DeleteFolder",  "EmptyTrash",  "UpsertEvent", "DeleteEvent",  "UpsertContact",
    "DeleteContact", "UpsertTask",  "DeleteTask",  "SetOof",
};

// The kind column's text: the name in double quotes.
std::string op_kind_to_json(LocalChangeKind kind);
// The kind column as stored: a JSON string naming one of the 19 kinds, or an object whose one
// member is that name holding null; anything else is Json.
StoreResult<LocalChangeKind> op_kind_from_json(std::string_view text);

// Composed after "account_id=?1 AND "; three lines, no final line feed.
inline constexpr std::string_view kPendingOutbound =
    "state IN('pending','inflight') AND\n"
    "    (kind<>'\"Send\"' OR state='inflight' OR "
    "typeof(json_extract(payload_json,'$.not_before'))<>'integer'\n"
    "     OR json_extract(payload_json,'$.not_before')<=unixepoch())";

// Queues one change for the account's server on the caller's write connection, inside its
// transaction: Conflict "This account is being removed" while its removal is pending; the id
// comes from the local change sequence; the row starts pending with 0 attempts. Returns the
// new id.
StoreResult<std::int64_t> insert_local_op(sqlite::Connection& connection, std::int64_t account_id,
                                          LocalChangeKind kind, std::string_view payload_json);

StoreResult<bool> has_pending_outbound(const Store& store, std::int64_t account_id);
// The earliest future not_before of the account's pending sends.
StoreResult<std::optional<std::int64_t>> next_scheduled_send(const Store& store,
                                                             std::int64_t account_id);
// The smallest pending or in-flight send id of existing accounts, else the next operation id.
StoreResult<std::int64_t> send_queue_floor(const Store& store);

}  // namespace quillmere::store::outbox
