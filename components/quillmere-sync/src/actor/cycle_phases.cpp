// The phases a production cycle runs, bound to their modules. Until a binding is there, its
// phase does what needs no store or server work of its own and otherwise reports that it did
// not run.

#include "quillmere/sync/actor/actor.hpp"
#include "quillmere/sync/mail/offline_download.hpp"
#include "quillmere/sync/outbound/outbound.hpp"

namespace quillmere::sync::actor {

namespace {

using contracts::provider::ProviderError;

runtime::Task<SyncResult<std::uint64_t>> replay_phase(const SyncContext& context,
                                                      std::uint32_t batch) {
    auto handled = co_await outbound::replay(context, batch);
    if (!handled)
        co_return std::unexpected(std::move(handled.error()));
    co_return std::uint64_t{*handled};
}

// BINDING (contacts and tasks): sync::collaboration::sync_contacts(context) and
// sync::collaboration::sync_tasks(context). An account that offers neither the capability nor
// the view has nothing to synchronize; one that does is reported as not synchronized.
runtime::Task<SyncResult<void>> contacts_phase(const SyncContext& context) {
    auto caps = co_await context.provider->capabilities();
    if (!caps.contacts || context.provider->as_contacts() == nullptr)
        co_return SyncResult<void>{};
    co_return std::unexpected(SyncError(ProviderError::unsupported("Contacts synchronization")));
}

runtime::Task<SyncResult<void>> tasks_phase(const SyncContext& context) {
    auto caps = co_await context.provider->capabilities();
    if (!caps.tasks || context.provider->as_tasks() == nullptr)
        co_return SyncResult<void>{};
    co_return std::unexpected(SyncError(ProviderError::unsupported("Tasks synchronization")));
}

// BINDING (calendars): sync::calendar::sync_calendars(context).
runtime::Task<SyncResult<void>> calendars_phase(const SyncContext& context) {
    auto caps = co_await context.provider->capabilities();
    if (!caps.calendar || context.provider->as_calendar() == nullptr)
        co_return SyncResult<void>{};
    co_return std::unexpected(SyncError(ProviderError::unsupported("Calendar synchronization")));
}

}  // namespace

CyclePhases production_phases() {
    return CyclePhases{
        .replay = replay_phase,
        .contacts = contacts_phase,
        .calendars = calendars_phase,
        .tasks = tasks_phase,
        .mail = mail::sync_mail,
        .download_on_open = mail::load_download_on_open,
        .download = mail::download_bodies,
    };
}

}  // namespace quillmere::sync::actor
