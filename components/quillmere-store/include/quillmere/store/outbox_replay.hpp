// Replaying the outbox: the claim of an account's oldest replayable change, the record the
// caller holds while the server works on it, and the settles of flag changes, deletions,
// draft uploads and calendar, contact and task changes. Blocking calls for the blocking pool.
//
// A settle is accepted only while the row is the same attempt (id, account, `inflight`,
// `attempts`); otherwise it fails with its Conflict and writes nothing. A settle that commits
// empties the ActiveReplay; one that fails leaves it as it was.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "quillmere/store/messages/send_replay.hpp"
#include "quillmere/store/outbox_queue.hpp"
#include "quillmere/store/records/outbox_payloads.hpp"
#include "quillmere/store/store.hpp"

namespace quillmere::store::outbox {

// The one change of an account in flight. Held by the account's synchronization alone.
struct ActiveReplay {
    ActiveReplay(Store store, std::int64_t account_id)
        : store(std::move(store)), account_id(account_id) {}

    Store store;
    std::int64_t account_id = 0;
    bool empty = true;
    std::int64_t operation_id = 0;
    std::uint32_t attempts = 0;
    bool is_deletion = false;
    bool discard = false;
    std::int64_t draft_id = 0;
    std::optional<send_replay::QueuedDraft> draft_upload;
    std::optional<send_replay::QueuedSubmission> send;
    std::optional<records::CollaborationOperation> collaboration;
    std::optional<records::TrashOperation> folder_action;

    // Back to empty, keeping the store and the account.
    void clear();
};

struct ReplayFlags {
    std::vector<RemoteRef> messages;
    records::FlagsPatch patch;
    std::chrono::sys_seconds created_at{};
};
struct ReplayDeletion {
    std::vector<RemoteRef> messages;
};
struct ReplayDraftDiscard {
    std::vector<RemoteRef> messages;
};
struct ReplayFolderAction {
    records::TrashOperation operation;
};
struct ReplayDraft {
    send_replay::QueuedDraft upload;
};
struct ReplaySend {
    send_replay::QueuedSubmission submission;
};
struct ReplayCollaboration {
    records::CollaborationOperation operation;
};
// A send met with its submission begun and no receipt: failed during the claim.
struct DeliveryUnconfirmed {};

using ReplayOperation =
    std::variant<ReplayFlags, ReplayDeletion, ReplayDraftDiscard, ReplayFolderAction, ReplayDraft,
                 ReplaySend, ReplayCollaboration, DeliveryUnconfirmed>;

enum class FlagReplayFailure : std::uint8_t { Conflict, Missing, Forbidden, Unsupported };

std::string_view flag_failure_text(FlagReplayFailure failure);

inline constexpr std::string_view kDeletionRejected =
    "Server rejected permanent deletion. Local messages retained.";
inline constexpr std::string_view kChangeDiscarded = "Local change discarded";

// Claims the oldest replayable change of the account and marks it in flight. A row that fails
// its own checks (a payload that does not parse, an unsupported kind, Invalid or Conflict from
// the checks, attempts exhausted) can never be replayed: it is settled failed with the check's
// text, its local marks are restored, it is published, and the next row is tried. Transient
// failures (busy, I/O, the pool) settle nothing. None when nothing is replayable.
StoreResult<std::optional<ReplayOperation>> begin_replay(ActiveReplay& active);

StoreResult<void> finish_flag_replay(ActiveReplay& active,
                                     std::optional<FlagReplayFailure> failure);
StoreResult<void> finish_deletion_replay(ActiveReplay& active, bool rejected);
StoreResult<void> finish_draft_replay(ActiveReplay& active, const RemoteRef& uploaded);
StoreResult<void> finish_collaboration_replay(ActiveReplay& active,
                                              const std::optional<RemoteRef>& receipt);
StoreResult<void> fail_collaboration_replay(ActiveReplay& active);

// Settles the active change failed with `text`, for a change whose replay cannot succeed
// however often it is tried: a flag change clears the account's sync tokens, a deletion or
// folder action restores what it hid; every other kind keeps its local data and references.
StoreResult<void> fail_active_replay(ActiveReplay& active, std::string_view text);

// A failed calendar, contact or task change of the account: back to pending, to be checked
// again against its item by the next claim; or settled done with "Local change discarded",
// giving back the reference its payload held (the payload text stays). Conflict for any other
// row.
StoreResult<void> retry_failed_change(const Store& store, std::int64_t account_id,
                                      std::int64_t operation_id);
StoreResult<void> discard_failed_change(const Store& store, std::int64_t account_id,
                                        std::int64_t operation_id);

// The guard shared by the settles: exactly one row must change.
StoreResult<bool> settle_attempt(sqlite::Connection& c, const ActiveReplay& active,
                                 std::string_view state, std::optional<std::string_view> error);
// "UPDATE folders SET sync_token=NULL" for the account unless it is of kind 'ews'.
StoreResult<void> clear_sync_tokens_unless_ews(sqlite::Connection& c, std::int64_t account_id);

}  // namespace quillmere::store::outbox
