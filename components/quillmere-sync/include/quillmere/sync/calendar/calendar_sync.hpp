#pragma once

// Calendar synchronization of one account: the server's calendar list becomes the account's
// catalog, then each calendar's events are listed from its stored token, checked, parsed and
// applied in a store step of their own, so calendars finished before a failure stay applied.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/contracts/provider/item_records.hpp"
#include "quillmere/contracts/provider/provider_error.hpp"
#include "quillmere/store/collection_apply.hpp"
#include "quillmere/store/outbound_lock.hpp"
#include "quillmere/store/records/calendar_plan.hpp"
#include "quillmere/sync/lib/store_step.hpp"
#include "quillmere/sync/mail/mail_sync.hpp"

namespace quillmere::sync::calendar {

using contracts::provider::ProviderError;
using contracts::provider::RemoteCalendar;
using contracts::provider::RemoteEvent;
using lib::SyncResult;
using mail::SyncContext;

// A fetched resource with the facts of its master event, as the store takes it.
using RemoteEventRecord = store::remote::CalendarResource;
// One calendar's listing result for the store.
using CalendarUpdate = store::remote::CalendarDelta;

inline constexpr std::size_t kMaxListedResources = 10'000;
inline constexpr std::uint64_t kMaxListedBytes = 67'108'864;

// The wall clock the event window is taken from.
using WallClock = std::function<std::chrono::system_clock::time_point()>;

// What the caller keeps for an account from one pass to the next (the actor holds one per
// account and hands the same object to every pass).
struct CalendarSyncMemory {
    // The previous pass's server listed no calendar. One empty answer is not trusted to remove
    // the account's calendars; two in a row are.
    bool last_catalog_empty = false;
};

// 00:00 UTC on 1 January five years before the current UTC year, to the same moment six years
// after it.
contracts::provider::TimeRange event_window(std::chrono::system_clock::time_point now);

// ---- steps ----

struct LockedCalendars {
    store::outbox::OutboundLock lock;
    std::vector<store::records::Calendar> calendars;  // the account's, by id
};

// Takes the account's outbound lock (Busy when held elsewhere), then lists its calendars; a
// failed listing gives the lock back.
runtime::Task<SyncResult<LockedCalendars>> lock_calendars(const SyncContext& context);
runtime::Task<SyncResult<void>> apply_catalog(const SyncContext& context,
                                              std::vector<RemoteCalendar> catalog);
runtime::Task<SyncResult<store::remote::ApplyOutcome>> apply_events(const SyncContext& context,
                                                                    CalendarUpdate update);

// A resource left out of its calendar, and why.
struct SkippedResource {
    std::string remote_id;
    ProviderError error;
};

struct ParsedResources {
    std::vector<RemoteEventRecord> records;  // in listing order
    std::vector<SkippedResource> skipped;
};

// Checks and parses every resource (no store access; run on the blocking pool). A text that
// does not parse, or an event whose UID is not its resource's, fails the whole list. A resource
// with no master event, or whose master's properties cannot be mapped, is left out by itself.
contracts::provider::ProviderResult<ParsedResources> parse_resources(
    std::vector<RemoteEvent> resources);

// ---- the pass ----

// Success, or the first failure that concerned one calendar only (as ProviderContext, with
// the calendar's name), or the error that ended the pass. `memory` must outlive the pass; an
// empty `clock` reads the system clock.
runtime::Task<SyncResult<void>> sync_calendars(const SyncContext& context,
                                               CalendarSyncMemory& memory, WallClock clock = {});

}  // namespace quillmere::sync::calendar
