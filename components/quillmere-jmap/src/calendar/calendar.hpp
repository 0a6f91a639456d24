#pragma once

// Calendar catalog, event reads and event writes of a JMAP account (JMAP for Calendars).

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/contracts/identity/remote_ref.hpp"
#include "quillmere/contracts/provider/item_records.hpp"
#include "transport/session.hpp"

namespace quillmere::jmap::calendar {

namespace cp = contracts::provider;
using contracts::identity::LocalId;
using contracts::identity::RemoteRef;
using contracts::provider::ProviderTask;
using transport::Json;
using transport::ProviderResult;
using transport::SessionHandle;

inline constexpr std::string_view kDefaultColour = "#0865b9";
inline constexpr std::size_t kMaxCalendars = 1000;
inline constexpr std::size_t kMaxIdsPerGet = 50;
inline constexpr std::uint64_t kMaxBatchJson = 67'108'864;
// Creation id of every CalendarEvent/set create.
inline constexpr std::string_view kCreationId = "quillmere";

// One RemoteCalendar per readable entry of a Calendar/get "list"; `seen` holds the ids kept so
// far (across calls). The first refusal ends the walk.
ProviderResult<std::vector<cp::RemoteCalendar>> decode_calendar_list(
    const LocalId& account, const transport::JmapSession& session, std::set<std::string>& seen,
    const Json& entries);

// Two CalendarEvent/get of one chunk: the default property set, then every property seen plus
// "iCalendar", both of one state.
struct TwoStepRead {
    Json answer;                                 // the second answer (the first when empty)
    std::map<std::string, std::string> digests;  // id -> default-view digest
};
ProviderTask<TwoStepRead> get_events(SessionHandle session, std::vector<std::string> ids);

// Event objects of any number of ids, fetched in chunks, in answer order; every id must come
// back (Conflict otherwise) and the JSON of all of them stays within 64 MiB.
// `batch_limit` is the bound of the whole fetch (tests use smaller ones).
ProviderTask<std::vector<Json>> decode_event_list(SessionHandle session,
                                                  std::vector<std::string> ids,
                                                  std::uint64_t batch_limit = kMaxBatchJson);

// One event by reference, Conflict when it changed since the reference's revision was taken.
struct ConditionalRead {
    Json event;
    std::string state;
};
ProviderTask<ConditionalRead> get_event(LocalId account, SessionHandle session, RemoteRef event,
                                        bool accept_view_digest);

// Ids of the calendar's events of this UID: none or one (two are Conflict).
ProviderTask<std::vector<std::string>> query_event_ids(SessionHandle session,
                                                       std::string calendar_id, std::string uid);

// Creates (no `existing`) or replaces the event from the iCalendar text, conditionally, and
// answers the reference read back after the write. The caller holds the write lock.
ProviderTask<RemoteRef> write_event(LocalId account, SessionHandle session, RemoteRef calendar,
                                    std::string ical, std::optional<RemoteRef> existing,
                                    bool send_scheduling_messages);

// JSON values of the same kind and content. Numbers are equal only when both are non-negative
// whole numbers, both negative whole numbers or both numbers with a fraction (1 and 1.0 differ);
// object members are compared by name, whatever their order.
bool json_equal(const Json& a, const Json& b);

// The new event with null added for every member of the server's event (without its JMAP-only
// members) that the new one lacks: the whole event is replaced, its calendars kept.
Json replacement_patch(Json new_event, const Json& server_event);

// Whether the server's event already carries what the caller's iCalendar text says: equal JSON
// after the JMAP-only members are dropped, or the same events once the server's copy is
// converted back (a server that adds defaults of its own still matches). Conversion and
// comparison failures answer false.
bool holds_content(const LocalId& account, const Json& server_event, const Json& new_event,
                   std::string_view ical);

// "calendarIds" of the event holds the calendar with true.
bool in_calendar(const Json& event, std::string_view calendar_id);

}  // namespace quillmere::jmap::calendar
