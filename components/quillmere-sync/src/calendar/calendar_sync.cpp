/*
 * Brings an account's calendars in line with the server: it takes the outbound lock, applies the
 * server's catalog, then lists, parses and stores the events of one calendar after another. A
 * failure that concerns the account or the store ends the pass, while one that concerns a single
 * calendar or event is remembered and the loop goes on. The first remembered failure becomes the
 * result at the end, so an error from sync_calendars does not mean that nothing was stored. The
 * caller's CalendarSyncMemory has to outlive the pass, since it decides whether an empty catalog
 * is believed.
 */
#include "quillmere/sync/calendar/calendar_sync.hpp"

#include <fmt/format.h>

#include "quillmere/contracts/provider/calendar_provider.hpp"
#include "quillmere/runtime/spawn_blocking.hpp"
#include "quillmere/sync/lib/probe.hpp"

namespace quillmere::sync::calendar {

namespace calendar_pass {

using contracts::provider::AuthKind;
using Kind = ProviderError::Kind;

// Sign-in, connection and throttling failures concern the account, not one calendar.
bool ends_pass(const ProviderError& error) {
    // A refused permission can hold for one calendar alone, so it is the one Auth failure that
    // lets the pass go on to the next calendar.
    switch (error.kind()) {
        case Kind::Auth:
            return error.get_if<ProviderError::Auth>()->kind != AuthKind::PermissionDenied;
        case Kind::Network:
        case Kind::Throttled:
            return true;
        default:
            return false;
    }
}

// The first failure of a pass that did not end it.
struct Remembered {
    // Later failures are dropped, so the one reported is the earliest in catalog order.
    std::optional<SyncError> first;
    void note(std::string context, ProviderError error) {
        if (!first)
            first = SyncError::with_context(std::move(context), std::move(error));
    }
};

// Checks the number of resources and then their total iCalendar size. Both limits are inclusive: a
// listing of exactly kMaxListedResources passes, one more does not.
bool over_limits(const std::vector<RemoteEvent>& joined) {
    if (joined.size() > kMaxListedResources)
        return true;
    std::uint64_t bytes = 0;
    for (const auto& r : joined) {
        bytes += r.ical.size();
        if (bytes > kMaxListedBytes)
            return true;
    }
    return false;
}

// An unknown calendar and a known one without a token both give nullopt, and both lead to a full
// listing.
std::optional<std::string> stored_token(const std::vector<store::records::Calendar>& local,
                                        const std::string& remote_id) {
    for (const auto& c : local)
        if (c.remote.remote_id == remote_id)
            return c.sync_token;
    return std::nullopt;
}

runtime::Task<contracts::provider::ProviderResult<contracts::provider::ItemChanges<RemoteEvent>>>
list_events(contracts::provider::CalendarProvider& provider, const RemoteCalendar& calendar,
            std::optional<std::string> token, contracts::provider::TimeRange window) {
    auto remote = calendar.remote;
    auto listed = co_await provider.list_events(std::move(remote), std::move(token), window);
    lib::probe_reached(lib::ProbePoint::ProviderCall);
    co_return listed;
}

}  // namespace calendar_pass

runtime::Task<SyncResult<void>> sync_calendars(const SyncContext& context,
                                               CalendarSyncMemory& memory, WallClock clock) {
    using namespace calendar_pass;
    const auto capabilities = co_await context.provider->capabilities();
    lib::probe_reached(lib::ProbePoint::ProviderCall);
    if (!capabilities.calendar)
        co_return SyncResult<void>{};
    auto* provider = context.provider->as_calendar();
    if (!provider)
        co_return SyncResult<void>{};

    // The lock is kept in `locked` until this coroutine returns, so it covers the catalog, every
    // listing and every store step. The calendars read with it are a snapshot from before the
    // catalog is applied, and the tokens below come from that snapshot.
    auto locked = co_await lock_calendars(context);
    if (!locked)
        co_return std::unexpected(std::move(locked.error()));
    // Computed once, so all calendars of a pass are listed for the same range.
    const auto window = event_window(clock ? clock() : std::chrono::system_clock::now());

    auto listed = co_await provider->list_calendars();
    lib::probe_reached(lib::ProbePoint::ProviderCall);
    if (!listed)
        co_return std::unexpected(SyncError(std::move(listed.error())));

    // An empty answer once, while the account has calendars, is taken for a server fault
    // rather than a reason to drop them all with their events.
    const bool hold_back =
        listed->empty() && !locked->calendars.empty() && !memory.last_catalog_empty;
    // Updated only after hold_back has read the old value. For an account with calendars, a first
    // empty answer is held back with an error and a second in a row is applied; a non-empty answer
    // in between starts the count afresh.
    memory.last_catalog_empty = listed->empty();
    if (hold_back)
        co_return std::unexpected(SyncError(ProviderError::protocol(
            "The server listed no calendars; the local ones are kept unless it lists none "
            "again")));

    // The step consumes its catalog, and the loop below still needs the listed calendars, hence
    // the copy.
    auto catalog = *listed;
    if (auto applied = co_await apply_catalog(context, std::move(catalog)); !applied)
        co_return std::unexpected(std::move(applied.error()));

    Remembered remembered;
    for (const auto& calendar : *listed) {
        const std::string name = calendar.name;
        const auto token = stored_token(locked->calendars, calendar.remote.remote_id);
        auto listing = co_await list_events(*provider, calendar, token, window);
        // `full` tells the store that the listing is complete rather than a set of changes since
        // the token.
        bool full = !token;
        // A conflict on a request that carried a token is taken as a refusal of that token, so the
        // calendar is listed once more from scratch. With a stored token "t7" that is refused, the
        // second request has none, `full` becomes true and expected_token below is still "t7". A
        // conflict without a token is handled as an ordinary failure.
        if (!listing && listing.error().kind() == Kind::Conflict && token) {
            const std::optional<std::string> no_token;
            listing = co_await list_events(*provider, calendar, no_token, window);
            full = true;
        }
        if (!listing) {
            if (ends_pass(listing.error()))
                co_return std::unexpected(SyncError(std::move(listing.error())));
            remembered.note(name, std::move(listing.error()));
            continue;
        }

        std::vector<RemoteEvent> joined = std::move(listing->changed);
        joined.insert(joined.end(), std::make_move_iterator(listing->more_changed.begin()),
                      std::make_move_iterator(listing->more_changed.end()));
        // Tested before parsing. A calendar over the limits is passed over whole, and since its
        // update is never applied, its stored token stays as it was.
        if (over_limits(joined)) {
            remembered.note(name,
                            ProviderError::protocol("Calendar synchronization exceeds limits"));
            continue;
        }
        // Parsing runs on the blocking pool, away from the coroutine. The lambda is mutable
        // because it hands its captured list on by move.
        auto parse = [joined = std::move(joined)]() mutable {
            return parse_resources(std::move(joined));
        };
        auto parsed = co_await runtime::spawn_blocking(*context.pool, std::move(parse));
        // Two results are nested here: the outer one says whether the worker ran at all, the inner
        // one whether the resources could be parsed.
        if (!parsed)
            co_return std::unexpected(SyncError::worker_stopped());
        if (!*parsed) {
            if (ends_pass(parsed->error()))
                co_return std::unexpected(SyncError(std::move(parsed->error())));
            remembered.note(name, std::move(parsed->error()));
            continue;
        }
        // Skipped resources do not hold back the calendar: the remaining records and the new
        // checkpoint are still applied below.
        for (auto& skipped : (*parsed)->skipped)
            remembered.note(fmt::format("{} ({})", name, skipped.remote_id),
                            std::move(skipped.error));

        CalendarUpdate update{.calendar = calendar,
                              .checkpoint = std::move(listing->checkpoint),
                              .resources = std::move((*parsed)->records),
                              .removed = std::move(listing->removed),
                              .expected_token = token,
                              .complete = full};
        auto applied = co_await apply_events(context, std::move(update));
        // Unlike a listing failure, a failed store step ends the pass at once, and the calendars
        // after this one are not listed.
        if (!applied)
            co_return std::unexpected(std::move(applied.error()));
        // Duplicates are known only once the store has applied the update, so they are reported
        // afterwards, by calendar name and remote id.
        for (const auto& duplicate : applied->duplicates)
            remembered.note(fmt::format("{} ({})", name, duplicate.remote_id),
                            ProviderError::protocol(fmt::format(
                                "Another event of the calendar has the UID {}", duplicate.uid)));
    }
    if (remembered.first)
        co_return std::unexpected(std::move(*remembered.first));
    co_return SyncResult<void>{};
}

}  // namespace quillmere::sync::calendar
