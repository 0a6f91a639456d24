#pragma once

// What the holder of a synchronization actor keeps: the actor's wake-up, its throttling flag,
// a reader of its status channel and its task. Dropping the handle cancels the actor's task.

#include <atomic>
#include <functional>
#include <memory>

#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/contracts/provider/account_provider.hpp"
#include "quillmere/runtime/notify.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "quillmere/runtime/watch.hpp"
#include "quillmere/store/store.hpp"
#include "quillmere/sync/actor/sync_status.hpp"

namespace quillmere::sync::actor {

class SyncActorHandle {
  public:
    SyncActorHandle(std::shared_ptr<runtime::Notify> run_now,
                    std::shared_ptr<std::atomic<bool>> throttled,
                    runtime::WatchReceiver<AccountSyncStatus> status, runtime::TaskHandle task)
        : run_now(std::move(run_now)),
          throttled(std::move(throttled)),
          status(std::move(status)),
          task(std::move(task)) {}
    SyncActorHandle(SyncActorHandle&&) noexcept = default;
    SyncActorHandle& operator=(SyncActorHandle&&) = delete;
    SyncActorHandle(const SyncActorHandle&) = delete;
    ~SyncActorHandle() { task.abort(); }

    // Asks the actor for a cycle now; kept as one pending request while it is busy.
    std::shared_ptr<runtime::Notify> run_now;
    // Raised by the actor while it waits out a throttling delay of its provider.
    std::shared_ptr<std::atomic<bool>> throttled;
    // The actor's status channel; it ends (changed() answers false) when the actor's task is
    // gone, since the task holds the channel's only sending side.
    runtime::WatchReceiver<AccountSyncStatus> status;
    runtime::TaskHandle task;
};

// Starts the synchronization actor of one connected account (the actor owns the provider from
// then on) and answers its handle. Called on the runtime.
using SpawnActor =
    std::function<SyncActorHandle(store::Store store, contracts::provider::ProviderHandle provider,
                                  contracts::identity::LocalId account_id)>;

}  // namespace quillmere::sync::actor
