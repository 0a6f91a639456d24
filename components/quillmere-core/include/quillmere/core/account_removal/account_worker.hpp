#pragma once

// The account worker: one long-lived task that carries out queued account removals. A removal
// is queued by its receipt in the store's settings ("internal.account_removal." and the account
// id); the worker rescans the receipts every 30 seconds (5 after a failure) or on a wake-up.

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/core/account_removal/attachment_cache.hpp"
#include "quillmere/core/accounts/credential_context.hpp"
#include "quillmere/core/core_error.hpp"
#include "quillmere/core/lib/wake_signal.hpp"
#include "quillmere/core/scheduler/sync_scheduler.hpp"
#include "quillmere/runtime/blocking_pool.hpp"
#include "quillmere/runtime/semaphore.hpp"
#include "quillmere/runtime/task.hpp"
#include "quillmere/store/store.hpp"

namespace quillmere::core::lib {
struct Core;
}

namespace quillmere::core::account_removal {

using contracts::identity::LocalId;

// Owned by the core: the worker's wake-up and whether a worker was started.
struct AccountWorkerHandle {
    std::shared_ptr<lib::WakeSignal> wake = std::make_shared<lib::WakeSignal>();
    std::atomic<bool> started = false;
};

struct WorkerTiming {
    std::chrono::milliseconds quiet_pause{30'000};
    std::chrono::milliseconds retry_pause{5'000};
    std::chrono::milliseconds batch_pause{5};
};

// Where a failed removal is reported: one line per failure, never a message text or secret.
using ReportLine = std::function<void(std::string_view line)>;

// Everything the worker uses, cloned from the core.
struct WorkerContext {
    store::Store store;
    runtime::BlockingPool* pool = nullptr;
    std::shared_ptr<scheduler::SyncScheduler> scheduler;
    std::shared_ptr<runtime::Semaphore> attachment_permit;
    std::shared_ptr<runtime::Semaphore> file_job_permit;
    std::shared_ptr<runtime::Semaphore> transfer_permit;
    std::weak_ptr<AttachmentCache> attachment_cache;
    std::shared_ptr<accounts::CredentialContext> credentials;
    std::shared_ptr<lib::WakeSignal> wake;
    WorkerTiming timing{};
    ReportLine report;  // standard error when empty
};

// "Background account cleanup will retry (" code ")"
std::string retry_line(const CoreError& error);
// Written once per worker for each receipt key that names no account.
inline constexpr std::string_view kInvalidReceiptLine =
    "Background account cleanup skipped an invalid removal receipt";

// The worker context of `core`.
WorkerContext worker_context(const lib::Core& core);

// Spawns the worker on the core's runtime unless one was started through `handle` before.
void start_account_worker(AccountWorkerHandle& handle, const lib::Core& core);

// The worker loop; returns only when cancelled.
runtime::Task<void> account_worker(WorkerContext context);

// One receipt's removal: permits, scheduler slot, attachments, messages in batches, then the
// rows and credentials.
runtime::Task<std::expected<void, CoreError>> process_removal(WorkerContext context,
                                                              LocalId account_id);

}  // namespace quillmere::core::account_removal
