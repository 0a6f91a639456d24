// Applying a server account's calendars, address books and task lists to the store: each call
// checks its whole input against fixed limits, writes the resource bodies as blobs, then
// applies everything in one writer transaction and publishes after the commit. A failure
// after the bodies were written gives their references back. Blocking calls for the pool.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quillmere/contracts/identity/remote_ref.hpp"
#include "quillmere/contracts/provider/item_records.hpp"
#include "quillmere/store/events.hpp"
#include "quillmere/store/store.hpp"
#include "quillmere/store/tasks.hpp"

namespace quillmere::store::remote {

using contracts::identity::RemoteRef;
using contracts::provider::RemoteCalendar;

inline constexpr std::size_t kMaxCalendarCatalog = 1'000;
inline constexpr std::size_t kMaxCalendarBatch = 1'000;
inline constexpr std::size_t kMaxCollaborationCollections = 200;
// All collections of one call together.
inline constexpr std::size_t kMaxSyncResources = 10'000;
inline constexpr std::size_t kMaxResourceBytes = 4'194'304;
inline constexpr std::uint64_t kMaxSyncBytes = 67'108'864;

// One event resource of a calendar with the fields synchronization read from its master.
struct CalendarResource {
    RemoteRef remote;  // remote_rev: the entity tag it was read with
    std::string uid{};
    std::string ical{};
    events::EventFields fields{};
};

struct CalendarDelta {
    RemoteCalendar calendar;
    // Becomes the calendar's sync token.
    std::string checkpoint{};
    std::vector<CalendarResource> resources{};
    std::vector<std::string> removed{};
    // The token the changes were computed from; absent for a first synchronization.
    std::optional<std::string> expected_token{};
    // The resources are the calendar's whole content: stored events not listed go.
    bool complete = false;
};

struct CollaborationItem {
    RemoteRef remote;    // remote_rev: the entity tag the body was read with
    std::string body{};  // the vCard, or the VTODO's iCalendar text
};

struct CollaborationCollection {
    RemoteRef remote;
    std::string name{};
    bool can_write = false;
    std::string checkpoint{};
    std::vector<CollaborationItem> resources{};
    std::vector<std::string> removed{};
    std::optional<std::string> expected_token{};
    CollaborationKind kind = CollaborationKind::Contacts;
    bool complete = false;
};

// A resource left out because another resource of its collection holds the same UID (and, for
// events, recurrence id): the one of the call whose remote id sorts first, or the stored row.
struct DuplicateResource {
    std::string collection;  // remote id of the calendar, address book or task list
    std::string remote_id;
    std::string uid;

    friend bool operator==(const DuplicateResource&, const DuplicateResource&) = default;
};

struct ApplyOutcome {
    std::vector<DuplicateResource> duplicates{};
};

// With a catalog the account's calendars are mirrored from it (calendars it lacks are removed
// with their events); without one only the batch is applied. Refused while calendar edits of
// the account are queued; a batch calendar whose token moved is a Conflict.
StoreResult<ApplyOutcome> apply_calendar_catalog(
    const Store& store, std::int64_t account_id,
    std::optional<std::span<const RemoteCalendar>> catalog, std::span<const CalendarDelta> batch);

// Every collection of one kind the server has: collections missing from the call become
// read-only, keeping their resources. Refused while local changes of that kind are queued.
StoreResult<ApplyOutcome> apply_collaboration_resources(
    const Store& store, std::int64_t account_id,
    std::span<const CollaborationCollection> collections, CollaborationKind kind);

}  // namespace quillmere::store::remote
