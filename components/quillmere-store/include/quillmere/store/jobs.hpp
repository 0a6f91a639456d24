// Stored jobs (`jobs`) and their item journal (`job_items`): the decoded job, its reads and
// updates, the one item insert of an import, and the decoding of a mail transfer's items.
// The store never creates a job row. Blocking calls for the blocking pool unless they take a
// connection, in which case they run inside the caller's transaction.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/store/json_value.hpp"
#include "quillmere/store/messages/message_rows.hpp"
#include "quillmere/store/records/job_records.hpp"
#include "quillmere/store/records/message_records.hpp"
#include "quillmere/store/store.hpp"

namespace quillmere::store::transfers {

using records::Digest;
using records::JobKind;
using records::JobState;
using records::LocalId;
using records::RemoteRef;
using records::Scope;

struct Job {
    LocalId id;
    JobKind kind = JobKind::CopyMessages;
    Scope source;
    Scope target;
    // The transfer plan, calendar transfer plan or file job options.
    lib::JsonValue options;
    JobState state = JobState::Queued;
    std::chrono::sys_seconds created_at{};
    std::chrono::sys_seconds updated_at{};
    std::uint32_t total = 0;
    std::uint32_t done = 0;
    std::uint32_t failed = 0;
    std::uint32_t skipped = 0;
    std::optional<std::string> error;
};

struct JobCounts {
    std::uint32_t total = 0;
    std::uint32_t done = 0;
    std::uint32_t failed = 0;
    std::uint32_t skipped = 0;
};

inline constexpr std::uint32_t kMaxJobPage = 500;

StoreResult<Job> get_job(const Store& store, std::int64_t id);
// The state alone, without decoding the options (which grow with the job); NotFound without
// a row.
StoreResult<JobState> get_job_state(const Store& store, std::int64_t id);
// Newest id first; the limit is clamped to 500. One undecodable row fails the whole page.
StoreResult<std::vector<Job>> list_jobs(const Store& store, std::uint32_t offset,
                                        std::uint32_t limit);
// Writes state and counters as given (no transition check); NotFound writes nothing.
StoreResult<void> update_job(const Store& store, std::int64_t id, JobState state, JobCounts counts,
                             std::optional<std::string> error);
// Writes state and counters only while the job is queued or running; false when it was not
// or has no row. Nothing is published.
StoreResult<bool> update_active_job(const Store& store, std::int64_t id, JobState state,
                                    JobCounts counts, std::optional<std::string> error);
// Fails a queued, running or failed job with `error`, its counts as they stand; false for a
// job in another state or without a row. Nothing is published.
StoreResult<bool> fail_active_job(const Store& store, std::int64_t id, std::string_view error);
// NotFound when the job has no row.
StoreResult<void> save_job_options(const Store& store, std::int64_t id,
                                   const lib::JsonValue& options);
StoreResult<void> save_job_options(sqlite::Connection& connection, std::int64_t id,
                                   const lib::JsonValue& options);

// A file's progress row of an import job: item `seq` staged (its blob's digest as the
// fingerprint) or failed (the text), `received` the file's date.
struct ImportProgress {
    std::int64_t seq = 0;
    std::string state;
    std::optional<sqlite::Bytes> fingerprint;
    std::optional<std::string> error;
    std::optional<std::string> received;
};
// Writes the row of a file that is not done; a done item is left as it is.
StoreResult<void> write_import_progress(sqlite::Connection& connection, std::int64_t job_id,
                                        const ImportProgress& progress);
// The rows of items 0 to `count` - 1, done ones included (state "done").
StoreResult<std::vector<ImportProgress>> read_import_progress(sqlite::Connection& connection,
                                                              std::int64_t job_id,
                                                              std::int64_t count);
// Item `seq` as done with `received` as its date, unless its row is there already (a row
// without a date takes this one).
StoreResult<void> keep_done_import_item(sqlite::Connection& connection, std::int64_t job_id,
                                        std::int64_t seq, std::optional<std::string> received);

// Records a message an import job has already stored as item `seq` in state done, and saves
// the job's options. The import's blob reference is given back only when this call added the
// item, so a repeated call leaves the count with its real holders. Invalid for a message
// without stored content.
StoreResult<void> add_job_items(const Store& store, std::int64_t job_id, std::uint32_t seq,
                                const Message& message, const lib::JsonValue& options);

// The same without the options: the item takes the place of the file's progress row (staged or
// failed; its `reason` is kept) or is added; the staging's reference is given back only when
// the row was not done before.
StoreResult<void> record_import_item(const Store& store, std::int64_t job_id, std::uint32_t seq,
                                     const Message& message);

// Conflict "Message is being transferred; cancel its job or wait for completion" while a job
// or a pending purge holds the message; NotFound when it has no row.
StoreResult<void> ensure_message_not_in_transfer(sqlite::Connection& connection,
                                                 std::int64_t message_id);

// The item of a move job whose source is removed: (job id, seq).
struct MovedItem {
    std::int64_t job_id = 0;
    std::uint32_t seq = 0;
};
// Removes one stored message (of the local account) with its index entry, its thread when it
// was the last, and its blob reference, and recounts the account's folders. With `item` only
// when that item of a queued or running move has reached verified with the message's current
// content; without it only when no job or purge holds the message.
StoreResult<void> delete_moved_source(const Store& store, std::int64_t message_id,
                                      const records::SearchDocument& document,
                                      std::optional<MovedItem> item);

// What a transfer receipt check needs of a source message; no row is the no-rows condition.
struct TransferSourceRow {
    std::int64_t account_id = 0;
    std::string remote_id;
    std::optional<sqlite::Bytes> blob_hash;
    std::int64_t thread_id = 0;
};
StoreResult<TransferSourceRow> transfer_source_of(sqlite::Connection& connection,
                                                  std::int64_t message_id);

// Gives back the blob reference of the item's fingerprint and clears it; a second call for
// the same item changes nothing.
StoreResult<void> release_item_fingerprint(sqlite::Connection& connection, std::int64_t job_id,
                                           std::uint32_t seq);

// The step of a mail transfer item.
enum class JobItemStep : std::uint8_t { Pending, Staged, Imported, Verified, SourceDeleted, Done };

struct JobItem {
    std::uint32_t seq = 0;
    records::TransferSource source;
    JobItemStep step = JobItemStep::Pending;
    bool failed = false;
    bool skipped = false;
    std::optional<Digest> fingerprint;
    std::optional<RemoteRef> target;
    std::uint32_t attempts = 0;
    std::optional<std::string> last_error;
};

// Decodes the rows of "SELECT seq,state,fingerprint,target_remote_id,attempts,last_error,
// reason FROM job_items WHERE job_id=?1 ORDER BY seq" (bound) against the plan's sources.
StoreResult<std::vector<JobItem>> job_items_from_rows(
    sqlite::Statement& rows, std::span<const records::TransferSource> sources,
    LocalId target_account);

}  // namespace quillmere::store::transfers

namespace quillmere::store::lib {

// A row of "SELECT * FROM jobs ...", columns by name.
sqlite::Result<transfers::Job> job_from_row(const sqlite::Statement& row);
StoreResult<std::optional<transfers::Job>> next_job_row(sqlite::Statement& statement);

}  // namespace quillmere::store::lib

namespace quillmere::store::settings {

// Deletes one settings key outside any transaction; a missing key is not an error.
StoreResult<void> delete_key(const Store& store, std::string_view key);

}  // namespace quillmere::store::settings
