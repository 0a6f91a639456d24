#pragma once

// Offline mail download: one batch of message bodies at a time, newest first within the
// account's download policy, fetched from the server and kept in the local cache, and the
// store steps it runs.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "quillmere/contracts/support/bytes.hpp"
#include "quillmere/runtime/semaphore.hpp"
#include "quillmere/store/accounts/accounts.hpp"
#include "quillmere/store/content_cache.hpp"
#include "quillmere/store/messages/message_rows.hpp"
#include "quillmere/sync/actor/sync_status.hpp"
#include "quillmere/sync/mail/mail_sync.hpp"

namespace quillmere::sync::mail {

inline constexpr std::uint64_t kMaxOfflineBody = 104'857'600;
inline constexpr std::size_t kDownloadPermits = 2;

// Shared by the downloads of every account; created on first use, never destroyed.
runtime::Semaphore& download_limiter();

// The fetched message, read in place by the parser and the store.
using SharedBytes = std::shared_ptr<const contracts::support::Bytes>;

struct BodyBatchPlan {
    store::accounts::AccountStatistics statistics;
    // Newest first; empty when bodies are fetched only on opening.
    std::vector<store::MessageView> batch;
};

// ---- store steps ----

runtime::Task<SyncResult<bool>> load_download_on_open(const SyncContext& context);
// `limit`: 1 to 200.
runtime::Task<SyncResult<BodyBatchPlan>> plan_body_batch(const SyncContext& context,
                                                         std::uint32_t limit);
runtime::Task<SyncResult<std::string>> load_folder_path(const SyncContext& context,
                                                        LocalId folder_id);
// Reads the policy and the message again: whether to fetch its body now.
runtime::Task<SyncResult<bool>> body_still_wanted(const SyncContext& context, LocalId message_id);
// Stores the body and gives the permit back, whatever the outcome. True when newly stored.
runtime::Task<SyncResult<bool>> cache_body(const SyncContext& context, store::MessageView entry,
                                           SharedBytes raw, runtime::SemaphorePermit permit);
// Remembers how much room a body needs that did not fit (nothing without a cache budget).
runtime::Task<SyncResult<void>> defer_body(const SyncContext& context, LocalId message_id,
                                           std::uint64_t required_bytes);

// The decision of body_still_wanted at `now`.
bool body_wanted(const store::content_cache::MailDownloadPolicy& policy,
                 const store::MessageView& message, contracts::json::UtcTime now);

// What cache_body runs on its worker: the search document's body from the parsed message (empty
// when the bytes are not valid MIME), the attachment list for the account kinds whose listings
// lack one, then the store's body cache.
SyncResult<bool> store_body(const store::Store& store, const store::MessageView& entry,
                            const contracts::support::Bytes& raw);

// ---- the run ----

// "syncing" with "Downloading <folder>: <done> of <total> known messages available offline",
// and done / total (at most 1) as progress when total is not 0.
void publish_download_progress(const actor::StatusSender& status, std::string_view folder_path,
                               std::uint64_t done, std::uint64_t total);

// One batch of at most `batch` bodies; answers the entries worked through. A message whose body
// cannot be had (gone from the server, too large, its search terms unreadable) goes into
// `left_out` and is passed over from then on.
runtime::Task<SyncResult<std::uint64_t>> download_bodies(const SyncContext& context,
                                                         const actor::StatusSender& status,
                                                         std::uint32_t batch,
                                                         std::set<std::int64_t>& left_out);

}  // namespace quillmere::sync::mail
