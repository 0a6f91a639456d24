#include "quillmere/core/account_removal/account_worker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <set>

#include "quillmere/core/account_removal/removal_receipts.hpp"
#include "quillmere/core/accounts/credential_removal.hpp"
#include "quillmere/core/lib/blocking.hpp"
#include "quillmere/core/lib/core.hpp"
#include "quillmere/runtime/timeout.hpp"
#include "quillmere/store/accounts/accounts.hpp"

namespace quillmere::core::account_removal {

namespace {

using Result = std::expected<void, CoreError>;

constexpr std::string_view kAccountWorkerStopped = "Account worker stopped";
constexpr std::string_view kCleanupWorkerStopped = "Account cleanup worker stopped";
constexpr std::string_view kAttachmentWorkerStopped = "Attachment worker stopped";

void report(const WorkerContext& context, std::string_view line) {
    if (context.report) {
        context.report(line);
    } else {
        fmt::print(stderr, "{}\n", line);
        std::fflush(stderr);
    }
}

Result fail(std::string_view message) {
    return std::unexpected(protocol_error(message));
}

bool listed(const RemovalReceipts& receipts, LocalId account_id) {
    return std::ranges::find(receipts.accounts, account_id) != receipts.accounts.end();
}

// Steps 1 to 4 of a removal: everything that must not overlap a running job. The permits are
// released when this returns, on every path.
runtime::Task<Result> stop_and_purge(const WorkerContext& context, LocalId account_id) {
    auto attachment = co_await context.attachment_permit->acquire();
    if (!attachment)
        co_return fail(kAttachmentWorkerStopped);
    auto file_job = co_await context.file_job_permit->acquire();
    if (!file_job)
        co_return fail("File worker stopped");
    auto transfer = co_await context.transfer_permit->acquire();
    if (!transfer)
        co_return fail("Transfer worker stopped");

    // The account's own row: the listing leaves out every account that has a receipt, so it
    // would never show Local Folders here.
    auto local = [store = context.store, account_id] {
        return is_local_folders(store, account_id);
    };
    auto is_local =
        co_await lib::store_call(*context.pool, std::move(local), kAccountWorkerStopped);
    if (!is_local)
        co_return std::unexpected(std::move(is_local.error()));
    if (*is_local)
        co_return fail("Local Folders cannot be removed");

    auto stopped = co_await scheduler::stop_account(context.scheduler, account_id);
    if (!stopped)
        co_return std::unexpected(std::move(stopped.error()));

    std::shared_ptr<AttachmentCache> cache = context.attachment_cache.lock();
    if (!cache)
        co_return fail(kAttachmentWorkerStopped);
    auto purge = [cache, store = context.store, account_id]() -> Result {
        std::lock_guard guard(cache->mutex);
        if (cache->broken)
            return fail("Attachment cache unavailable");
        if (!cache->index)
            return {};
        return purge_attachment_cache(*cache->index, store, account_id);
    };
    co_return co_await lib::core_call(*context.pool, std::move(purge),
                                      "Attachment cleanup worker stopped");
}

// Ends at the first wake-up or after `pause`. Looks at the signal in short steps rather than
// racing two waits, so a stopping runtime ends the worker at its sleep like any other task.
// A raise since `seen` (also one made before the pause began) ends it at once.
runtime::Task<void> pause_or_wake(const runtime::WatchReceiver<std::uint64_t>& wake,
                                  std::uint64_t& seen, std::chrono::milliseconds pause) {
    constexpr std::chrono::milliseconds kStep{50};
    const auto until = std::chrono::steady_clock::now() + pause;
    for (;;) {
        if (const std::uint64_t raised = wake.borrow(); raised != seen) {
            seen = raised;
            co_return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= until)
            co_return;
        co_await runtime::sleep(std::min<std::chrono::steady_clock::duration>(kStep, until - now));
    }
}

}  // namespace

std::string retry_line(const CoreError& error) {
    return fmt::format("Background account cleanup will retry ({})",
                       contracts::ipc::code_name(error.code));
}

WorkerContext worker_context(const lib::Core& core) {
    return WorkerContext{.store = core.store,
                         .pool = &core.blocking(),
                         .scheduler = core.scheduler,
                         .attachment_permit = core.attachment_permit,
                         .file_job_permit = core.file_job_permit,
                         .transfer_permit = core.transfer_permit,
                         .attachment_cache = core.attachment_cache,
                         .credentials = core.credentials,
                         .wake = core.account_worker->wake,
                         .timing = {},
                         .report = {}};
}

void start_account_worker(AccountWorkerHandle& handle, const lib::Core& core) {
    // The first start wins; a later one starts nothing.
    if (handle.started.exchange(true))
        return;
    core.runtime->spawn(account_worker(worker_context(core)));
}

runtime::Task<Result> process_removal(WorkerContext context, LocalId account_id) {
    if (auto stopped = co_await stop_and_purge(context, account_id); !stopped)
        co_return stopped;

    for (;;) {
        auto read = [store = context.store] { return read_removal_receipts(store); };
        auto receipts =
            co_await lib::store_call(*context.pool, std::move(read), kCleanupWorkerStopped);
        if (!receipts)
            co_return std::unexpected(std::move(receipts.error()));
        if (!listed(*receipts, account_id))
            break;
        auto batch = [store = context.store, account_id] {
            return store::accounts::remove_account(store, account_id.value());
        };
        auto done =
            co_await lib::store_call(*context.pool, std::move(batch), kCleanupWorkerStopped);
        if (!done)
            co_return std::unexpected(std::move(done.error()));
        if (*done)
            break;
        co_await runtime::sleep(context.timing.batch_pause);
    }

    co_return co_await accounts::remove_account_credentials(context.credentials, context.pool,
                                                            account_id);
}

runtime::Task<void> account_worker(WorkerContext context) {
    // Subscribed before the first scan, so a wake-up raised while a scan runs ends the next
    // pause at once.
    const auto wake = context.wake->subscribe();
    std::uint64_t seen = wake.borrow();
    std::set<std::string> reported_keys;
    for (;;) {
        bool retry_soon = false;
        auto read = [store = context.store] { return read_removal_receipts(store); };
        auto receipts = co_await runtime::spawn_blocking(*context.pool, std::move(read));
        if (!receipts || !*receipts) {
            retry_soon = true;
        } else {
            // A key naming no account is told once, without its text, and does not stop the
            // removals of the others.
            for (auto& key : (*receipts)->invalid_keys) {
                if (reported_keys.insert(std::move(key)).second)
                    report(context, kInvalidReceiptLine);
            }
            for (LocalId account_id : (*receipts)->accounts) {
                auto removed = co_await process_removal(context, account_id);
                if (!removed) {
                    report(context, retry_line(removed.error()));
                    retry_soon = true;
                }
            }
        }
        const auto pause = retry_soon ? context.timing.retry_pause : context.timing.quiet_pause;
        co_await pause_or_wake(wake, seen, pause);
    }
}

}  // namespace quillmere::core::account_removal
