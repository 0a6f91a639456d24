#pragma once

// The account scheduler's registry: at most one live task per account (every account that is
// not Local Folders), started on request; per account the latest status, a weak reference to
// the connected provider (the live session that job tasks borrow) and the task's handle; and
// the account-status broadcast on which every published status is announced.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/contracts/provider/account_provider.hpp"
#include "quillmere/contracts/support/account_settings.hpp"
#include "quillmere/contracts/support/credentials.hpp"
#include "quillmere/core/accounts/provider_factory.hpp"
#include "quillmere/core/core_error.hpp"
#include "quillmere/core/lib/blocking_tasks.hpp"
#include "quillmere/core/lib/guarded.hpp"
#include "quillmere/core/oauth/clock.hpp"
#include "quillmere/runtime/broadcast.hpp"
#include "quillmere/runtime/notify.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "quillmere/runtime/task.hpp"
#include "quillmere/runtime/watch.hpp"
#include "quillmere/store/store.hpp"
#include "quillmere/sync/actor/actor_handle.hpp"
#include "quillmere/sync/actor/sync_status.hpp"

namespace quillmere::core::scheduler {

using contracts::identity::LocalId;
using contracts::provider::ProviderHandle;
using sync::actor::AccountSyncStatus;

inline constexpr std::size_t kAccountStatusSlots = 128;
inline constexpr std::string_view kSchedulerUnavailable = "Sync scheduler unavailable";
inline constexpr std::string_view kSessionUnavailable = "Account session unavailable";

// Shared by the registry and the account's task.
struct SlotControl {
    // One notification per request for a live task; keeps one pending wake-up.
    runtime::Notify wake;
    // Every request for an existing task adds one; never reset.
    std::atomic<std::uint64_t> requests{0};
    // The live session; emptied at the start of every pass, set once the connection is recorded.
    lib::Guarded<std::optional<std::weak_ptr<contracts::provider::AccountProvider>>> session;
    // Set by a forced request, cleared at the start of every pass.
    std::atomic<bool> force{false};
};

// The slot's latest status with a version; readers wait for changes.
using StatusChannel = runtime::WatchSender<AccountSyncStatus>;

struct AccountSyncSlot {
    std::shared_ptr<SlotControl> control;
    std::shared_ptr<StatusChannel> status;
    runtime::TaskHandle task;
};

// Where the connection step and the task publish: the store (for the account's stored status),
// the slot's channel and the broadcast.
struct StatusTarget {
    store::Store store;
    LocalId account_id;
    std::shared_ptr<StatusChannel> status;
    runtime::Broadcast<AccountSyncStatus> events;
    runtime::BlockingPool* pool = nullptr;
    std::shared_ptr<oauth::MonotonicClock> clock;
    // A store write that failed; the next publication writes whatever it carries.
    std::shared_ptr<std::atomic<bool>> write_pending = std::make_shared<std::atomic<bool>>(false);
};

// What opening an account gives the task: its provider object (not connected yet) with the
// stored settings and credentials to connect it with.
struct OpenedAccount {
    ProviderHandle provider;
    contracts::support::AccountSettings settings;
    contracts::support::Credentials credentials;
};

using OpenAccount = std::function<runtime::Task<std::expected<OpenedAccount, CoreError>>(
    std::shared_ptr<accounts::ProviderFactory> factory, LocalId account_id, StatusTarget target)>;

// The core's handles that opening an account needs, carried unchanged to the task. A failure
// that needs a new sign-in has code "AuthRequired" (or "Auth").
struct ConnectionContext {
    OpenAccount open;
};

// Records a successful connection in the store on the blocking pool.
using RecordConnection = std::function<runtime::Task<lib::BlockingStoreResult<void>>(
    runtime::BlockingPool& pool, store::Store store, LocalId account_id,
    contracts::provider::ConnectionInfo connection)>;

// What the scheduler needs of its surroundings.
struct SchedulerEnv {
    // Runs the account tasks; must outlive the scheduler's tasks.
    runtime::Runtime* runtime = nullptr;
    // Starts an account's synchronization actor. Without one no account can be scheduled.
    sync::actor::SpawnActor spawn_actor;
    // The retry waits; the steady clock when none.
    std::shared_ptr<oauth::MonotonicClock> clock;
    // lib::record_connection when none. The store waits out a locked database itself, so only
    // tests answer "busy" here.
    RecordConnection record_connection = {};
};

class SyncScheduler {
  public:
    SyncScheduler(std::shared_ptr<accounts::ProviderFactory> factory, SchedulerEnv env);
    SyncScheduler(const SyncScheduler&) = delete;
    SyncScheduler& operator=(const SyncScheduler&) = delete;

    const std::shared_ptr<accounts::ProviderFactory>& factory() const { return factory_; }
    // The account-status broadcast; subscribe to follow every published status.
    const runtime::Broadcast<AccountSyncStatus>& events() const { return events_; }
    const SchedulerEnv& env() const { return env_; }

    // The registry lock; broken only when a holder's exception escaped while holding it.
    lib::Guarded<std::map<LocalId, AccountSyncSlot>>& slots() { return slots_; }

  private:
    std::shared_ptr<accounts::ProviderFactory> factory_;
    runtime::Broadcast<AccountSyncStatus> events_;
    SchedulerEnv env_;
    lib::Guarded<std::map<LocalId, AccountSyncSlot>> slots_;
};

// The broadcast of 128 messages (its first receiver dropped at once) and an empty registry.
std::shared_ptr<SyncScheduler> new_sync_scheduler(
    std::shared_ptr<accounts::ProviderFactory> factory, SchedulerEnv env);

// Makes sure the account has a live task and asks it for a new synchronization; `force` also
// ends a retry wait (not a throttling one) and makes a running actor reconnect. The store and
// the context go to a new task or are released. Must be called on the runtime.
std::expected<void, CoreError> request_account_sync(SyncScheduler& scheduler, store::Store store,
                                                    ConnectionContext context, LocalId account_id,
                                                    bool force);

// The account's connected provider while its status is "idle" or "syncing" and its actor (or a
// borrower) still holds it; none otherwise.
std::expected<std::optional<ProviderHandle>, CoreError> live_account_session(
    SyncScheduler& scheduler, LocalId account_id);

// The account's current slot status, none without a slot.
std::expected<std::optional<AccountSyncStatus>, CoreError> slot_status(SyncScheduler& scheduler,
                                                                       LocalId account_id);

// Removes the account's slot under the lock, then (unlocked) cancels its task and waits until
// it has ended. An account without a slot is no error.
runtime::Task<std::expected<void, CoreError>> stop_account(std::shared_ptr<SyncScheduler> scheduler,
                                                           LocalId account_id);

}  // namespace quillmere::core::scheduler
