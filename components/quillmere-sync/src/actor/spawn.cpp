/*
 * Starts the actor of one account as a task and returns the handle to it. The task and the handle
 * share the wake signal and the throttled flag, and they hold the two ends of one status channel.
 */
#include "quillmere/sync/actor/actor.hpp"

namespace quillmere::sync::actor {

namespace {

// True only when none of the phases is set. A caller that binds even one keeps its own set, with
// nothing filled in from production_phases.
bool unbound(const CyclePhases& p) {
    return !p.replay && !p.contacts && !p.calendars && !p.tasks && !p.mail && !p.download_on_open &&
           !p.download;
}

}  // namespace

SyncActorHandle spawn(ActorEnv env, store::Store store,
                      contracts::provider::ProviderHandle provider,
                      contracts::identity::LocalId account_id) {
    if (unbound(env.phases))
        env.phases = production_phases();
    auto [sender, reader] = status_channel(account_id);
    auto wake = std::make_shared<runtime::Notify>();
    auto throttled = std::make_shared<std::atomic<bool>>(false);
    // Read before `env` is moved into the inputs, because the runtime is still needed to start the
    // task.
    runtime::Runtime* rt = env.runtime;
    ActorInputs inputs{.env = std::move(env),
                       .store = std::move(store),
                       .provider = std::move(provider),
                       .account_id = account_id,
                       .status = std::move(sender),
                       .wake = wake,
                       .throttled = throttled};
    runtime::TaskHandle task = rt->spawn_owned(run(std::move(inputs)));
    return SyncActorHandle(std::move(wake), std::move(throttled), std::move(reader),
                           std::move(task));
}

SpawnActor spawner(ActorEnv env) {
    return [env = std::move(env)](store::Store store, contracts::provider::ProviderHandle provider,
                                  contracts::identity::LocalId account_id) {
        // The captured environment is copied for each actor. If its phases are unbound, every
        // spawn call builds its own set, so each actor gets its own calendar memory.
        return spawn(env, std::move(store), std::move(provider), account_id);
    };
}

}  // namespace quillmere::sync::actor
