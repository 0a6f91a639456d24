/*
 * Holds the steps that the calendar pass is made of: the time window, the locked snapshot, the two
 * store updates and the parsing of listed resources. The store steps capture all they need by
 * value and run through lib::run_store_step on the context's pool, so the coroutine does not block
 * on the database. parse_resources touches neither store nor provider, which lets its caller run
 * it on a worker.
 */
#include "quillmere/ical/event.hpp"
#include "quillmere/store/events.hpp"
#include "quillmere/sync/calendar/calendar_sync.hpp"
#include "quillmere/sync/lib/probe.hpp"

namespace quillmere::sync::calendar {

// The range goes from 1 January five years back to 1 January six years ahead, in UTC. Any moment
// in 2024 gives 2019-01-01 to 2030-01-01, so the window changes only at the turn of a year and not
// from pass to pass.
contracts::provider::TimeRange event_window(std::chrono::system_clock::time_point now) {
    using namespace std::chrono;
    const year this_year = year_month_day(floor<days>(now)).year();
    const auto first_of = [](year y) { return sys_seconds(sys_days(y / January / 1)); };
    return {first_of(this_year - years(5)), first_of(this_year + years(6))};
}

// Takes the lock before reading the calendars, so the list and its sync tokens are read under it.
// If the reading fails, the lock goes out of scope with the step; on success it passes to the
// caller along with the list.
runtime::Task<SyncResult<LockedCalendars>> lock_calendars(const SyncContext& context) {
    auto step = [store = context.store,
                 account = context.account_id.value()]() -> SyncResult<LockedCalendars> {
        auto lock = store::outbox::lock_outbound(store, account);
        if (!lock)
            return std::unexpected(SyncError(std::move(lock.error())));
        auto calendars = store::calendars::list_calendars(store, account);
        if (!calendars)
            return std::unexpected(SyncError(std::move(calendars.error())));
        return LockedCalendars{std::move(*lock), std::move(*calendars)};
    };
    co_return co_await lib::run_store_step(*context.pool, std::move(step));
}

// Applies the list of calendars alone, with no event updates. An empty `catalog` is still passed
// as a catalog, so it means that the server has no calendars, and the caller has to decide
// beforehand whether to believe that.
runtime::Task<SyncResult<void>> apply_catalog(const SyncContext& context,
                                              std::vector<RemoteCalendar> catalog) {
    auto step = [store = context.store, account = context.account_id.value(),
                 catalog = std::move(catalog)]() -> store::StoreResult<void> {
        auto r = store::remote::apply_calendar_catalog(
            store, account, std::span<const RemoteCalendar>(catalog), {});
        if (!r)
            return std::unexpected(std::move(r.error()));
        return {};
    };
    co_return co_await lib::run_store_step(*context.pool, std::move(step));
}

runtime::Task<SyncResult<store::remote::ApplyOutcome>> apply_events(const SyncContext& context,
                                                                    CalendarUpdate update) {
    auto step = [store = context.store, account = context.account_id.value(),
                 update = std::move(update)]() {
        // nullopt says that no catalog is given, which differs from an empty one: this call
        // updates the events of one calendar and makes no statement about which calendars exist.
        // The span points into the captured update, which lives as long as the step.
        return store::remote::apply_calendar_catalog(store, account, std::nullopt,
                                                     std::span(&update, 1));
    };
    co_return co_await lib::run_store_step(*context.pool, std::move(step));
}

// Sorts failures into two kinds. Text that cannot be parsed or a UID that does not match fails the
// whole listing, and the records gathered so far are discarded; a resource that is merely
// unsupported goes to `skipped` and the rest continue.
contracts::provider::ProviderResult<ParsedResources> parse_resources(
    std::vector<RemoteEvent> resources) {
    ParsedResources out;
    out.records.reserve(resources.size());
    for (auto& resource : resources) {
        auto parsed = ical::transfer::parse_event_calendar(resource.ical, ical::utc_zone());
        if (!parsed)
            return std::unexpected(
                ProviderError::protocol("Cannot parse remote calendar resource"));
        // Every event in a resource, changed occurrences included, must carry the UID the listing
        // gave for it, because the record is stored under that one UID.
        for (const auto& event : parsed->events)
            if (event.uid != resource.uid)
                return std::unexpected(
                    ProviderError::protocol("Remote calendar resource UID mismatch"));
        // The master is the first event without a recurrence id. In a resource holding a weekly
        // event and one moved occurrence, the weekly event is chosen whichever comes first. A
        // resource with no events at all has no master either and is skipped.
        const ical::transfer::ParsedEvent* master = nullptr;
        for (const auto& event : parsed->events)
            if (!event.recurrence_id) {
                master = &event;
                break;
            }
        // One invitation to a single occurrence, or an event the store cannot represent, is
        // no reason to hold back the rest of its calendar.
        if (!master) {
            out.skipped.push_back(
                {resource.remote.remote_id,
                 ProviderError::unsupported("Detached calendar resources without a master")});
            continue;
        }
        if (!master->properties) {
            out.skipped.push_back({resource.remote.remote_id,
                                   ProviderError::unsupported("Remote calendar metadata")});
            continue;
        }
        // The fields describe the master only; changed occurrences remain in the iCalendar text
        // that is stored beside them. A master without a recurrence gets no rrule.
        store::events::EventFields fields{.uid = master->uid,
                                          .title = master->summary,
                                          .description = master->description,
                                          .location = master->location,
                                          .recurrence_id = std::nullopt,
                                          .tz = master->tzid,
                                          .rrule = master->properties->recurrence
                                                       ? master->properties->recurrence->rrule
                                                       : std::nullopt,
                                          .start = master->start,
                                          .end = master->end,
                                          .all_day = master->all_day};
        // The resource is moved from only here, after the checks above have made their last use of
        // its id, UID and text.
        out.records.push_back(RemoteEventRecord{.remote = std::move(resource.remote),
                                                .uid = std::move(resource.uid),
                                                .ical = std::move(resource.ical),
                                                .fields = std::move(fields)});
    }
    return out;
}

}  // namespace quillmere::sync::calendar
