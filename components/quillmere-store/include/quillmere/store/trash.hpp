// Folder actions (rename, deletion, trash emptying) settled after the server answered. A queued
// action marks its folder and message rows with its operation id (`pending_purge`); the settle
// either deletes the marked rows or lifts the marks, relocating a renamed or moved tree.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere/store/outbox_replay.hpp"

namespace quillmere::store::trash {

// The server objects an in-flight folder action concerns, in row order.
struct FolderAction {
    std::vector<RemoteRef> folders;
    std::vector<RemoteRef> messages;
};

// Old and new references of relocated folders and messages.
struct RelocationReceipt {
    std::vector<std::pair<RemoteRef, RemoteRef>> folders;
    std::vector<std::pair<RemoteRef, RemoteRef>> messages;
};

inline constexpr std::string_view kFolderActionRejected =
    "Server rejected the folder action. The local view was restored.";

// A rename or deletion (`folder_operation`) names an ordinary real folder marked by this very
// change; a trash emptying names the account's real Trash folder.
StoreResult<bool> folder_matches_operation(sqlite::Connection& c, std::int64_t folder_id,
                                           std::int64_t account_id, std::string_view remote_id,
                                           bool folder_operation, std::int64_t operation_id);

StoreResult<FolderAction> active_folder_action(const outbox::ActiveReplay& active);

StoreResult<void> finish_folder_action(outbox::ActiveReplay& active, bool rejected,
                                       std::optional<RelocationReceipt> receipt);
// The rejected settle with a text of the caller's (a change that can never be replayed).
StoreResult<void> fail_folder_action(outbox::ActiveReplay& active, std::string_view text);

// Deletes every message and folder marked by the operation, with each message's index
// document, blob reference and emptied thread. Inside the caller's transaction.
StoreResult<void> purge_pending(sqlite::Connection& c, std::int64_t operation_id);

}  // namespace quillmere::store::trash
