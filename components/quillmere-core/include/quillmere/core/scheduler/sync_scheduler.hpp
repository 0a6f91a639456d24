#pragma once

// The scheduler's shared state as core start creates it: the provider factory, the sending side
// of the account-status broadcast and the per-account slots. This build starts no account task
// (the migration program never schedules one), so slots only come and go through this interface.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/core/accounts/provider_factory.hpp"
#include "quillmere/runtime/broadcast.hpp"
#include "quillmere/runtime/task.hpp"

namespace quillmere::core::scheduler {

using contracts::identity::LocalId;

inline constexpr std::size_t kAccountStatusSlots = 128;

// One published account status.
struct AccountStatusEvent {
    LocalId account_id;
    std::string status;
    std::optional<std::string> detail;
};

// What the scheduler keeps per account. A slot's task is stopped through `stop`, which must
// not return before the task has ended.
struct AccountSyncSlot {
    std::string status;
    std::function<runtime::Task<void>()> stop;
};

class SyncScheduler {
  public:
    explicit SyncScheduler(std::shared_ptr<accounts::ProviderFactory> factory);
    SyncScheduler(const SyncScheduler&) = delete;
    SyncScheduler& operator=(const SyncScheduler&) = delete;

    const std::shared_ptr<accounts::ProviderFactory>& factory() const { return factory_; }
    const runtime::Broadcast<AccountStatusEvent>& statuses() const { return statuses_; }

    // Replaces the account's slot.
    void put_slot(LocalId account_id, AccountSyncSlot slot);
    bool has_slot(LocalId account_id);
    // Takes the account's slot out of the map, if it has one.
    std::optional<AccountSyncSlot> take_slot(LocalId account_id);

  private:
    std::shared_ptr<accounts::ProviderFactory> factory_;
    runtime::Broadcast<AccountStatusEvent> statuses_;
    // Held only for single map operations; nothing under it can fail, so it is never left
    // broken.
    std::mutex mutex_;
    std::map<LocalId, AccountSyncSlot> slots_;
};

// Removes the account's slot under the lock, then (unlocked) stops its task and waits for it
// to end. An account without a slot is no error.
runtime::Task<void> stop_account(std::shared_ptr<SyncScheduler> scheduler, LocalId account_id);

}  // namespace quillmere::core::scheduler
