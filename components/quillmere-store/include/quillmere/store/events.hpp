// Calendar events (`events`): reads, paged listing over a time window, saving from iCalendar
// text, deletion, and the single-statement helpers other store code runs inside its own
// transaction. Each row holds one reference of its iCalendar blob.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quillmere/store/records/calendar_plan.hpp"
#include "quillmere/store/records/event_record.hpp"
#include "quillmere/store/store.hpp"

namespace quillmere::store::events {

using records::Digest;
using records::Event;
using records::LocalId;
using records::RemoteRef;
using records::UtcTime;

// The fields of one parsed event that a save stores beside its text.
struct EventFields {
    std::string uid;
    std::string title;
    std::string description;
    std::string location;
    std::optional<std::string> recurrence_id;
    std::optional<std::string> tz;
    std::optional<std::string> rrule;
    UtcTime start{};
    UtcTime end{};
    bool all_day = false;
};

struct SaveOutcome {
    RemoteRef remote;
    // An existing event was answered and nothing was written.
    bool already_present = false;
};

struct TimeRange {
    UtcTime from{};
    UtcTime to{};
};

inline constexpr std::uint32_t kMaxEventPage = 500;

// NotFound when no row.
StoreResult<Event> get_event(const Store& store, std::int64_t id);
// Events that start before `to` and end at or after `from`, and every event with a recurrence
// rule; accounts under removal left out; ordered by start, then id; at most 500.
StoreResult<std::vector<Event>> list_events(const Store& store, std::int64_t calendar_id,
                                            TimeRange range, std::uint32_t offset,
                                            std::uint32_t limit);
// The same page on the caller's connection, so that a listing may read all its pages inside
// one read transaction.
StoreResult<std::vector<Event>> list_events(sqlite::Connection& connection,
                                            std::int64_t calendar_id, TimeRange range,
                                            std::uint32_t offset, std::uint32_t limit);
// Saves the event into a calendar of the local account, found by UID and recurrence id.
// Failures give back the blob reference the save took.
StoreResult<SaveOutcome> upsert_event(const Store& store, const records::Calendar& calendar,
                                      const EventFields& fields, std::span<const std::uint8_t> ical,
                                      std::optional<LocalId> expected_id, bool return_existing);
StoreResult<void> delete_event(const Store& store, std::int64_t id);

// On the caller's connection. No row gives no value.
StoreResult<std::optional<std::pair<sqlite::Bytes, std::string>>> blob_and_remote_id_of(
    sqlite::Connection& connection, std::int64_t id, std::int64_t calendar_id);
StoreResult<std::optional<std::pair<std::int64_t, std::optional<sqlite::Bytes>>>> find_by_remote_id(
    sqlite::Connection& connection, std::int64_t calendar_id, std::string_view remote_id);

// Edit guards, on the caller's connection inside its write transaction.
//
// Rewrites the descriptive columns and marks an indexed row stale. A row without `remote_id`
// gets its own id there only in a calendar of the local account: an event of a server
// calendar keeps NULL until the server has it.
StoreResult<void> write_event_row(sqlite::Connection& connection, std::int64_t id,
                                  const Digest& digest, const EventFields& fields);
// Unsupported "Editing a series split across event records" when another record of the
// calendar shares the UID and either is an occurrence record, or a record names this one as
// its master.
StoreResult<void> check_series_intact(sqlite::Connection& connection, const Event& event);
// Conflict "Event blob is not retained" unless exactly one reference was given back.
StoreResult<void> release_event_blob(sqlite::Connection& connection, const Digest& digest);

// Unix seconds of an instant, fractions dropped.
std::int64_t unix_seconds(UtcTime at);

}  // namespace quillmere::store::events

namespace quillmere::store::calendars {

// The calendar's account when events of it may be written: NotFound, Forbidden (not
// writable), or Unsupported "Remote calendar writes require durable synchronization" for a
// server calendar unless `remote_allowed` and the account kind is tarvexo, ews or gmail.
StoreResult<records::LocalId> write_target(sqlite::Connection& connection, std::int64_t calendar_id,
                                           bool remote_allowed);

// Every calendar of the account by id, accounts under removal included.
StoreResult<std::vector<records::Calendar>> list_calendars(const Store& store,
                                                           std::int64_t account_id);
// On the caller's connection; no row gives no value.
StoreResult<std::optional<std::pair<std::int64_t, std::optional<std::string>>>> find_by_remote_id(
    sqlite::Connection& connection, std::int64_t account_id, std::string_view remote_id);
StoreResult<std::optional<std::int64_t>> id_by_remote_id(sqlite::Connection& connection,
                                                         std::int64_t account_id,
                                                         std::string_view remote_id);

}  // namespace quillmere::store::calendars
