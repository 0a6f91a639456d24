/*
 * Keeps at most one synchronization task per account in a locked map of slots. A request either
 * wakes the task already running or starts one, and the two sides share a control block and a
 * status channel through the slot. Lookups of the live session or of the status read those shared
 * parts under the map lock, while stopping takes the slot out of the map first and then cancels
 * its task.
 */
#include "quillmere/core/scheduler/sync_scheduler.hpp"

#include "quillmere/core/scheduler/account_task.hpp"

namespace quillmere::core::scheduler {

namespace {

constexpr std::string_view kNoActor = "Synchronization is not available in this build";

CoreError unavailable() {
    return protocol_error(kSchedulerUnavailable);
}

}  // namespace

SyncScheduler::SyncScheduler(std::shared_ptr<accounts::ProviderFactory> factory, SchedulerEnv env)
    : factory_(std::move(factory)), events_(kAccountStatusSlots), env_(std::move(env)) {
    // Only the clock and the connection recorder get defaults. A missing runtime or actor spawner
    // stays missing, and request_account_sync answers with an error when it has to start a task.
    if (!env_.clock)
        env_.clock = oauth::steady_clock();
    if (!env_.record_connection)
        env_.record_connection = lib::record_connection;
}

std::shared_ptr<SyncScheduler> new_sync_scheduler(
    std::shared_ptr<accounts::ProviderFactory> factory, SchedulerEnv env) {
    // The broadcast keeps no receiver of its own: nothing is held for nobody.
    return std::make_shared<SyncScheduler>(std::move(factory), std::move(env));
}

std::expected<void, CoreError> request_account_sync(SyncScheduler& scheduler, store::Store store,
                                                    ConnectionContext context, LocalId account_id,
                                                    bool force) {
    // Declared before the lock guard, so it is destroyed after it. Dropping a finished slot can
    // then run destructors without the map locked.
    std::optional<AccountSyncSlot> ended;  // dropped after the lock is released
    auto slots = scheduler.slots().lock();
    if (!slots)
        return std::unexpected(unavailable());
    if (auto found = (*slots)->find(account_id); found != (*slots)->end()) {
        if (found->second.task.is_finished()) {
            ended.emplace(std::move(found->second));
            (*slots)->erase(found);
        } else {
            // A running task keeps the store and context it was started with; the ones passed here
            // are dropped. The counter and flag are set before the notify so that the woken task
            // finds them.
            SlotControl& control = *found->second.control;
            control.requests.fetch_add(1, std::memory_order_acq_rel);
            if (force)
                control.force.store(true, std::memory_order_release);
            control.wake.notify_one();
            return {};
        }
    }
    const SchedulerEnv& env = scheduler.env();
    if (!env.runtime || !env.spawn_actor)
        return std::unexpected(protocol_error(kNoActor));

    auto control = std::make_shared<SlotControl>();
    // The channel starts out as "connecting", so slot_status has an answer before the task has run
    // at all.
    auto status = std::make_shared<StatusChannel>(
        runtime::watch(sync::actor::plain_status(account_id, "connecting")).first);
    AccountTaskInputs inputs{.factory = scheduler.factory(),
                             .store = std::move(store),
                             .context = std::move(context),
                             .account_id = account_id,
                             .control = control,
                             .status = status,
                             .events = scheduler.events(),
                             .env = env};
    // The map stays locked from the lookup to the insertion, so two simultaneous requests for one
    // account cannot both start a task.
    runtime::TaskHandle task = env.runtime->spawn_owned(run_account(std::move(inputs)));
    (*slots)->emplace(account_id, AccountSyncSlot{std::move(control), std::move(status), task});
    return {};
}

std::expected<std::optional<ProviderHandle>, CoreError> live_account_session(
    SyncScheduler& scheduler, LocalId account_id) {
    auto slots = scheduler.slots().lock();
    if (!slots)
        return std::unexpected(unavailable());
    auto found = (*slots)->find(account_id);
    if (found == (*slots)->end())
        return std::optional<ProviderHandle>{};
    // Only "idle" and "syncing" count as live. An account that is still "connecting", for
    // instance, gives an empty result, not an error.
    const std::string current = found->second.status->borrow().status;
    if (current != "idle" && current != "syncing")
        return std::optional<ProviderHandle>{};
    auto session = found->second.control->session.lock();
    if (!session)
        return std::unexpected(protocol_error(kSessionUnavailable));
    if (!**session)
        return std::optional<ProviderHandle>{};
    // The slot does not keep the provider alive by itself, so it may be gone by now. That too is
    // reported as no session.
    ProviderHandle provider = (**session)->lock();
    if (!provider)
        return std::optional<ProviderHandle>{};
    return std::optional<ProviderHandle>(std::move(provider));
}

std::expected<std::optional<AccountSyncStatus>, CoreError> slot_status(SyncScheduler& scheduler,
                                                                       LocalId account_id) {
    auto slots = scheduler.slots().lock();
    if (!slots)
        return std::unexpected(unavailable());
    auto found = (*slots)->find(account_id);
    if (found == (*slots)->end())
        return std::optional<AccountSyncStatus>{};
    return std::optional<AccountSyncStatus>(found->second.status->borrow());
}

runtime::Task<std::expected<void, CoreError>> stop_account(std::shared_ptr<SyncScheduler> scheduler,
                                                           LocalId account_id) {
    // Filled under the lock and used after it, so the map is not locked while the coroutine is
    // suspended in the join. A request arriving meanwhile finds no slot and starts a new one.
    std::optional<AccountSyncSlot> slot;
    {
        auto slots = scheduler->slots().lock();
        if (!slots)
            co_return std::unexpected(unavailable());
        if (auto found = (*slots)->find(account_id); found != (*slots)->end()) {
            slot.emplace(std::move(found->second));
            (*slots)->erase(found);
        }
    }
    if (!slot)
        co_return std::expected<void, CoreError>{};
    // Cancelling the task drops its state: the actor and with it the provider go too.
    slot->task.abort();
    // Aborting only asks for the end; the join makes the caller wait until the task has really
    // finished.
    co_await slot->task.join();
    co_return std::expected<void, CoreError>{};
}

}  // namespace quillmere::core::scheduler
