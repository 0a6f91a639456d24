// The phases a production cycle runs, bound to their modules.

#include "quillmere/sync/actor/actor.hpp"
#include "quillmere/sync/calendar/calendar_sync.hpp"
#include "quillmere/sync/collaboration/collaboration_sync.hpp"
#include "quillmere/sync/mail/offline_download.hpp"
#include "quillmere/sync/outbound/outbound.hpp"

namespace quillmere::sync::actor {

namespace {

runtime::Task<SyncResult<std::uint64_t>> replay_phase(const SyncContext& context,
                                                      std::uint32_t batch) {
    auto handled = co_await outbound::replay(context, batch);
    if (!handled)
        co_return std::unexpected(std::move(handled.error()));
    co_return std::uint64_t{*handled};
}

}  // namespace

CyclePhases production_phases() {
    // What the calendar phase remembers between passes of one actor (an empty catalog is
    // applied only when the pass before saw one too).
    auto memory = std::make_shared<calendar::CalendarSyncMemory>();
    auto calendars = [memory](const SyncContext& context) {
        return calendar::sync_calendars(context, *memory);
    };
    return CyclePhases{
        .replay = replay_phase,
        .contacts = collaboration::sync_contacts,
        .calendars = std::move(calendars),
        .tasks = collaboration::sync_tasks,
        .mail = mail::sync_mail,
        .download_on_open = mail::load_download_on_open,
        .download = mail::download_bodies,
    };
}

}  // namespace quillmere::sync::actor
