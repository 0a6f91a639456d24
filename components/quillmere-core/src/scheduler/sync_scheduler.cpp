#include "quillmere/core/scheduler/sync_scheduler.hpp"

namespace quillmere::core::scheduler {

SyncScheduler::SyncScheduler(std::shared_ptr<accounts::ProviderFactory> factory)
    : factory_(std::move(factory)), statuses_(kAccountStatusSlots) {}

void SyncScheduler::put_slot(LocalId account_id, AccountSyncSlot slot) {
    std::optional<AccountSyncSlot> replaced;  // dropped after the lock is released
    std::lock_guard guard(mutex_);
    if (auto found = slots_.find(account_id); found != slots_.end()) {
        replaced.emplace(std::move(found->second));
        found->second = std::move(slot);
    } else {
        slots_.emplace(account_id, std::move(slot));
    }
}

bool SyncScheduler::has_slot(LocalId account_id) {
    std::lock_guard guard(mutex_);
    return slots_.contains(account_id);
}

std::optional<AccountSyncSlot> SyncScheduler::take_slot(LocalId account_id) {
    std::lock_guard guard(mutex_);
    auto found = slots_.find(account_id);
    if (found == slots_.end())
        return std::nullopt;
    AccountSyncSlot slot = std::move(found->second);
    slots_.erase(found);
    return slot;
}

runtime::Task<void> stop_account(std::shared_ptr<SyncScheduler> scheduler, LocalId account_id) {
    std::optional<AccountSyncSlot> slot = scheduler->take_slot(account_id);
    if (!slot || !slot->stop)
        co_return;
    // The task's own outcome does not matter here, only that it has ended.
    co_await slot->stop();
}

}  // namespace quillmere::core::scheduler
