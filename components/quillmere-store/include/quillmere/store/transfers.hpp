// The store's side of mail transfer jobs (`CopyMessages`, `MoveMessages`): the plan in
// `jobs.options_json`, the item journal in `job_items`, the job's life (running, paused,
// controlled, settled, finished), and the two steps that touch local mail (the verified
// destination copy and the confirmed removal of a moved source).
//
// Blocking calls for the blocking pool; those taking a connection run inside the caller's
// transaction and neither commit nor publish.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "quillmere/contracts/json/value.hpp"
#include "quillmere/contracts/provider/mail_records.hpp"
#include "quillmere/mime/message.hpp"
#include "quillmere/store/jobs.hpp"
#include "quillmere/store/records/job_records.hpp"
#include "quillmere/store/records/message_records.hpp"
#include "quillmere/store/store.hpp"

namespace quillmere::store::records {

// The options of a mail transfer job. The system reads plans, it never writes one.
struct TransferPlan {
    std::uint8_t version = 0;
    // The destination folder; its account is the destination account.
    RemoteRef target;
    // In transfer order; a source's position is its item's `seq`.
    std::vector<TransferSource> sources;

    // The reading rules only: neither the version nor the number of sources is checked here.
    static std::expected<TransferPlan, contracts::json::Error> from_value(
        const contracts::json::Value& value);
    static std::expected<TransferPlan, contracts::json::Error> from_json(std::string_view text);
    friend bool operator==(const TransferPlan&, const TransferPlan&) = default;
};

}  // namespace quillmere::store::records

template <>
struct quillmere::contracts::json::Codec<quillmere::store::records::TransferPlan> {
    using T = quillmere::store::records::TransferPlan;
    static constexpr auto record = json::strict_record<T>(
        "TransferPlan", json::member("version", &T::version), json::member("target", &T::target),
        json::member("sources", &T::sources));
};

namespace quillmere::store::transfers {

using records::TransferPlan;

inline constexpr std::size_t kMaxPlanSources = 256;
// The largest message content a transfer stages, imports or reads back.
inline constexpr std::uint64_t kMaxMessageBytes = 104'857'600;
inline constexpr std::string_view kUnfinishedSummary =
    "Some messages were not transferred. Review failed or skipped items.";

struct MessagePlan {
    JobKind kind = JobKind::CopyMessages;
    TransferPlan plan;
};

// NotFound without a job row; Json when the kind or the options do not read; Invalid "This is
// not a message transfer" or "Unsupported transfer plan" (version 1 and 1 to 256 sources).
StoreResult<MessagePlan> read_message_plan(sqlite::Connection& connection, std::int64_t job_id);

// One item per plan source in `seq` order; Invalid "Incomplete transfer journal" when the rows
// do not cover the sources one for one. Rows beyond the sources are not returned.
StoreResult<std::vector<JobItem>> read_job_items(const Store& store, std::int64_t job_id);

// True when the local message `message_id` already holds `digest` as its cached body.
StoreResult<bool> holds_body(const Store& store, std::int64_t message_id,
                             const contracts::support::Digest& digest);

// Whether a write also counts one more try of the item: the first journal write of a try
// carries its count, so a try that gets that far costs no commit of its own for it.
enum class CountAttempt : bool { No = false, Yes = true };

// Writes `mime` as a blob, checks it against the plan's source (its size, unless a Gmail or EWS
// source without cached digest; the cached digest when present) and moves the item from pending
// to staged with the digest as fingerprint. A failure gives the blob reference back.
StoreResult<void> stage_item(const Store& store, std::int64_t job_id, std::uint32_t seq,
                             std::span<const std::uint8_t> mime,
                             CountAttempt count = CountAttempt::No);

// One of the five transitions: staged -> imported (with a receipt of the target's account),
// imported -> verified, verified -> done (copy), verified -> source_deleted (move),
// source_deleted -> done. Reaching done releases the item's staging.
StoreResult<void> record_item_checkpoint(const Store& store, std::int64_t job_id, std::uint32_t seq,
                                         JobItemStep from, JobItemStep to,
                                         const std::optional<RemoteRef>& receipt,
                                         CountAttempt count = CountAttempt::No);
// The same transition inside the caller's transaction, against the plan it read there.
StoreResult<void> advance_item(sqlite::Connection& connection, const MessagePlan& plan,
                               std::int64_t job_id, std::uint32_t seq, JobItemStep from,
                               JobItemStep to, const std::optional<RemoteRef>& receipt);
StoreResult<void> count_attempt_in(sqlite::Connection& connection, std::int64_t job_id,
                                   std::uint32_t seq);

// Gives back the staged blob's reference, the message's in-flight mark and the fingerprint; a
// second call changes nothing.
StoreResult<void> release_item_staging(sqlite::Connection& connection, std::int64_t job_id,
                                       std::uint32_t seq);
// Recounts the first source's account folders when the target is a trash folder.
StoreResult<void> recount_if_trash_target(sqlite::Connection& connection, const TransferPlan& plan);

// The job's life. Controls: Queued = resume, Paused = pause, Cancelled = cancel.
StoreResult<void> mark_running(const Store& store, std::int64_t job_id);
StoreResult<void> pause_job(const Store& store, std::int64_t job_id, std::string_view reason);
StoreResult<void> control_job(const Store& store, std::int64_t job_id, JobState control);
StoreResult<std::uint32_t> count_item_attempt(const Store& store, std::int64_t job_id,
                                              std::uint32_t seq);
StoreResult<void> settle_item_failure(const Store& store, std::int64_t job_id, std::uint32_t seq,
                                      JobItemStep checkpoint, std::string_view text, bool skip);
StoreResult<void> settle_cancellation(const Store& store, std::int64_t job_id);
// Also gives back what failed items still hold, so a finished job pins nothing.
StoreResult<void> finish_job(const Store& store, std::int64_t job_id);
// A queued or running message job reading from or writing to the account.
StoreResult<bool> has_active_message_jobs(const Store& store, std::int64_t account_id);

// The destination copy as read back: its bytes, their digest as the reader took it, and the
// parse of them (header, body text). The record takes the body text over from the summary.
struct DestinationCopy {
    std::span<const std::uint8_t> mime;
    contracts::support::Digest digest{};
    mime::MessageSummary* summary = nullptr;
    // When given, the owner of `mime`'s bytes: the record lets go of it once they are stored,
    // so that a large copy is not held while its row is written.
    std::shared_ptr<const std::vector<std::uint8_t>> owner;
};

// Checks the copy against the item (receipt, size, digest, destination folder) and records it
// as a local message of the destination account; answers its row id. With `reach` (verified,
// or done for a copy) the item gets there in the same transaction: nothing outside the store
// happens between the record and those checkpoints.
StoreResult<LocalId> verify_destination_receipt(const Store& store, std::int64_t job_id,
                                                std::uint32_t seq, DestinationCopy copy,
                                                const contracts::provider::MessageHeader& header,
                                                std::optional<JobItemStep> reach = std::nullopt,
                                                CountAttempt count = CountAttempt::No);
// Applies a confirmed source removal: the local source row moves into the target folder when
// the copy is that message, else it goes with its index entry, thread and blob reference.
StoreResult<void> apply_source_cleanup(const Store& store, std::int64_t job_id, std::uint32_t seq);
// Verified -> source_deleted, the cleanup above and source_deleted -> done in one transaction,
// for a source whose removal the server confirmed. When the cleanup fails, source_deleted is
// still recorded on its own (the removal happened) and the cleanup's error answered.
StoreResult<void> confirm_source_removal(const Store& store, std::int64_t job_id, std::uint32_t seq,
                                         CountAttempt count = CountAttempt::No);
// Removes the verified source of an item of a move out of the Local account.
StoreResult<void> delete_verified_sources(const Store& store, std::int64_t job_id,
                                          std::uint32_t seq);

}  // namespace quillmere::store::transfers

namespace quillmere::store::changes {

// A job change (kind 6) for the target account, then a message change (kind 1) naming every
// source of the plan.
void publish_job_change(const Store& store, std::int64_t job_id, const records::TransferPlan& plan);

}  // namespace quillmere::store::changes
