// Store-side guards of the send queue and of managed drafts, on the caller's connection inside
// its write transaction; none of them writes except the two settling operations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "quillmere/store/messages/message_rows.hpp"
#include "quillmere/store/records/outbox_payloads.hpp"
#include "quillmere/store/store_change.hpp"

namespace quillmere::store::send_replay {

// A message the application composes: its row, its id and the sidecar's draft revision.
struct ManagedDraft {
    Message message;
    LocalId draft_id;
    std::uint32_t revision = 0;
};

struct QueuedSubmission {
    std::int64_t account_id = 0;
    LocalId draft_id;
    std::uint32_t revision = 0;
    blobs::BlobRef blob{};
    records::SmtpEnvelope envelope;
    bool save_to_sent = false;
    std::optional<records::SendReceipt> receipt;  // when confirmed
    std::string draft_remote_id;
    std::string drafts_folder_remote_id;
    // From the draft read, for the replay's own use.
    LocalId draft_folder_id;
    std::optional<std::string> message_id_header;
};

enum class DraftOperation : std::uint8_t { CreateDraft, UpdateDraft };

struct QueuedDraft {
    RemoteRef folder;
    std::optional<std::string> remote_id;
    std::optional<std::string> remote_rev;
    std::int64_t account_id = 0;
    LocalId draft_id;
    blobs::BlobRef blob{};
    std::uint32_t revision = 0;
    std::optional<Flags> flags;
};

StoreResult<ManagedDraft> read_managed_draft(sqlite::Connection& c, std::int64_t message_id);
StoreResult<QueuedSubmission> check_queued_submission(sqlite::Connection& c,
                                                      std::int64_t account_id,
                                                      std::int64_t operation_id,
                                                      const records::SendPayload& payload);
StoreResult<QueuedDraft> check_queued_draft(sqlite::Connection& c, std::int64_t account_id,
                                            DraftOperation kind,
                                            const records::DraftPayload& payload);
// Conflict while the draft is queued for sending or discard, or waits for a purge.
StoreResult<void> ensure_draft_editable(sqlite::Connection& c, std::int64_t message_id);
StoreResult<void> fail_unconfirmed_submission(sqlite::Connection& c, std::int64_t account_id,
                                              std::int64_t operation_id);
StoreResult<void> release_submission_blob(sqlite::Connection& c, const blobs::BlobRef& digest);
StoreResult<bool> is_server_drafts_folder(sqlite::Connection& c, std::int64_t folder_id,
                                          std::int64_t account_id, std::string_view remote_id);

}  // namespace quillmere::store::send_replay

namespace quillmere::store::changes {

// The change announcing one changed message of an account.
StoreChange message_change(std::int64_t account_id, std::int64_t message_id);

}  // namespace quillmere::store::changes
