#pragma once

// Outbound replay of one account: the queued local changes claimed one at a time (oldest
// first), carried out through the account's provider and settled in the store with the
// server's answer, all inside one OutboundSession that holds the account's outbound lock.
//
// Every store step takes the session by value and hands it back or ends it; a step that fails
// has destroyed it, so the lock is free on every path. A change whose replay fails without a
// settle stays in flight and is claimed first by the next replay.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quillmere/contracts/provider/mail_provider.hpp"
#include "quillmere/store/messages/send_progress.hpp"
#include "quillmere/store/outbound_lock.hpp"
#include "quillmere/store/outbox_replay.hpp"
#include "quillmere/store/trash.hpp"
#include "quillmere/sync/lib/store_step.hpp"
#include "quillmere/sync/mail/mail_sync.hpp"

namespace quillmere::sync::outbound {

using contracts::identity::RemoteRef;
using contracts::provider::ProviderError;
using lib::SyncResult;
using mail::SyncContext;
using store::outbox::FlagReplayFailure;
using store::outbox::ReplayOperation;

// Immutable bytes shared without copying.
using SharedBytes = std::shared_ptr<const contracts::support::Bytes>;

inline constexpr std::uint32_t kMaxBatch = 100;
// A change refused with Protocol or Unsupported this often is settled failed.
inline constexpr std::uint32_t kAttemptsBeforeFailing = 5;

// The claimed-change slot and the account's outbound lock. Moved, never copied; destroying it
// releases the lock.
class OutboundSession {
  public:
    OutboundSession(store::outbox::ActiveReplay replay, store::outbox::OutboundLock lock)
        : replay(std::move(replay)), lock(std::move(lock)) {}
    OutboundSession(OutboundSession&&) noexcept = default;
    OutboundSession& operator=(OutboundSession&&) noexcept = default;
    OutboundSession(const OutboundSession&) = delete;
    OutboundSession& operator=(const OutboundSession&) = delete;

    store::outbox::ActiveReplay replay;
    store::outbox::OutboundLock lock;
};

template <class T>
using WithSession = std::pair<OutboundSession, T>;

// ---- rejection texts ----

inline constexpr std::string_view kT1 =
    "An older mail change conflicted with the server. Server flags were restored.";
inline constexpr std::string_view kT2 =
    "Some mail changes could not be applied because messages no longer exist on the server.";
inline constexpr std::string_view kT3 =
    "The server did not permit a mail change. Server flags were restored.";
inline constexpr std::string_view kT4 =
    "The server does not support a requested mail change. Server flags were restored.";
inline constexpr std::string_view kT5 =
    "The server rejected permanent deletion. Local messages were retained; other mail "
    "synchronization can continue.";
inline constexpr std::string_view kT6 =
    "Gmail rejected permanent deletion or a selected message is no longer in Trash. Local "
    "messages were retained; synchronize and retry.";
inline constexpr std::string_view kT7 =
    "The server rejected the folder action. System folders and folders without deletion "
    "permission cannot be deleted. The local view was restored.";
inline constexpr std::string_view kT8 =
    "Calendar, contact or task conflict: local changes were retained. Mail synchronization can "
    "continue; conflict resolution is required.";
inline constexpr std::string_view kT9 = store::send_replay::kDeliveryUnconfirmed;

// ---- refusal rules ----

enum class Answer : std::uint8_t { Accepted, Refused, NotTaken };

struct FlagAnswer {
    Answer answer = Answer::NotTaken;
    std::optional<FlagReplayFailure> failure;
    std::string_view text;
};
FlagAnswer flag_rule(const ProviderError& error, std::chrono::sys_seconds created_at,
                     std::chrono::system_clock::time_point now);

struct RuleAnswer {
    Answer answer = Answer::NotTaken;
    std::string_view text;
};
RuleAnswer deletion_rule(const ProviderError& error, contracts::model::AccountKind provider_kind);
RuleAnswer folder_rule(const ProviderError& error, bool delete_root);
RuleAnswer collaboration_rule(const ProviderError& error);

// ---- store steps ----

// None when the account has nothing pending (the lock file is not touched).
runtime::Task<SyncResult<std::optional<OutboundSession>>> lock_account(
    const SyncContext& context, contracts::model::AccountKind provider_kind);
runtime::Task<SyncResult<WithSession<std::optional<ReplayOperation>>>> next_operation(
    const SyncContext& context, OutboundSession session);
runtime::Task<SyncResult<OutboundSession>> settle_flags(const SyncContext& context,
                                                        OutboundSession session,
                                                        std::optional<FlagReplayFailure> failure);
runtime::Task<SyncResult<OutboundSession>> settle_deletion(const SyncContext& context,
                                                           OutboundSession session);
runtime::Task<SyncResult<void>> reject_deletion(const SyncContext& context,
                                                OutboundSession session);
runtime::Task<SyncResult<WithSession<SharedBytes>>> read_payload(const SyncContext& context,
                                                                 OutboundSession session,
                                                                 store::blobs::BlobRef blob);
runtime::Task<SyncResult<OutboundSession>> settle_draft(const SyncContext& context,
                                                        OutboundSession session,
                                                        RemoteRef uploaded);
runtime::Task<SyncResult<WithSession<store::trash::FolderAction>>> read_folder_action(
    const SyncContext& context, OutboundSession session);
runtime::Task<SyncResult<OutboundSession>> settle_folder_action(
    const SyncContext& context, OutboundSession session,
    std::optional<store::trash::RelocationReceipt> receipt, bool rejected);
runtime::Task<SyncResult<WithSession<std::string>>> read_collaboration_payload(
    const SyncContext& context, OutboundSession session, store::blobs::BlobRef blob);
runtime::Task<SyncResult<OutboundSession>> settle_collaboration(const SyncContext& context,
                                                                OutboundSession session,
                                                                std::optional<RemoteRef> receipt);
runtime::Task<SyncResult<void>> reject_collaboration(const SyncContext& context,
                                                     OutboundSession session);
// Settles the claimed change failed with `text`: its replay can never succeed.
runtime::Task<SyncResult<OutboundSession>> fail_change(const SyncContext& context,
                                                       OutboundSession session, std::string text);

// ---- the replay ----

// Sets `flags` on an uploaded draft; no call without flags.
contracts::provider::ProviderTask<void> apply_draft_flags(
    contracts::provider::MailProvider& mail, RemoteRef draft,
    std::optional<contracts::model::Flags> flags);

struct ReplayOptions {
    // The current time, for the age of a conflicting flag change.
    std::function<std::chrono::system_clock::time_point()> now;
    // Told the name of each store step and provider call of a send just after it returned, and
    // of the server call of every other change ("set_flags", "delete_messages",
    // "rename_folder", "delete_folder", "upload_draft", "save_collaboration") once it answered.
    std::function<void(std::string_view)> probe;
};

// Handles at most `batch_size` (1 to 100) changes and answers how many; a full batch means
// more may be waiting.
runtime::Task<SyncResult<std::uint32_t>> replay(const SyncContext& context,
                                                std::uint32_t batch_size);
runtime::Task<SyncResult<std::uint32_t>> replay(const SyncContext& context,
                                                std::uint32_t batch_size, ReplayOptions options);

}  // namespace quillmere::sync::outbound
