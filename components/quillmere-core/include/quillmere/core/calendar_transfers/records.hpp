#pragma once

// The synchronous pieces of a calendar transfer: the plan read from the job's options, an
// appointment resource admitted and parsed, the appointment it stands for, and the decision
// whether a destination copy preserved every appointment of its source. None of them touches
// the store, the network or a provider; inputs are only read.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/contracts/json/utc_time.hpp"
#include "quillmere/contracts/json/value.hpp"
#include "quillmere/contracts/model/event_records.hpp"
#include "quillmere/core/core_error.hpp"
#include "quillmere/ical/event.hpp"
#include "quillmere/store/records/calendar_plan.hpp"

namespace quillmere::core::calendar_transfers {

using contracts::json::UtcTime;
using ical::transfer::ParsedCalendar;
using ical::transfer::ParsedEvent;
using store::records::EventTransferItem;
using store::records::EventTransferPlan;

// The largest appointment resource a transfer reads, writes or compares.
inline constexpr std::size_t kMaxResourceBytes = 4'194'304;

inline constexpr std::string_view kInvalidPlan = "Invalid calendar transfer plan";
inline constexpr std::string_view kNotPreserved =
    "The destination did not preserve all appointment details. The original was retained; "
    "review the destination copy before retrying.";

// The appointment a resource stands for: its texts as the reader gave them, the RRULE only
// when it has a recurrence with one.
struct AppointmentSummary {
    std::string uid;
    std::string title;
    std::string description;
    std::string location;
    std::optional<std::string> recurrence_id_text;
    std::optional<std::string> tz;
    std::optional<std::string> rrule;
    UtcTime start{};
    UtcTime end{};
    bool all_day = false;
};

// The job's options as a plan: an object of exactly "version", "target" and "sources", or the
// array of those three. Every refusal is Protocol "Invalid calendar transfer plan"; the
// version's value is the store's to judge.
std::expected<EventTransferPlan, CoreError> plan_from_value(const contracts::json::Value& options);

// An independent copy of the item.
EventTransferItem event_record_copy(const EventTransferItem& item);

// Refuses an empty resource and one over 4 MiB (Protocol "Calendar resource exceeds the
// transfer limit") before reading it; reads with UTC as the default zone.
std::expected<ParsedCalendar, CoreError> check_resource_size(std::string_view text);

// The first appointment without RECURRENCE-ID, else the first one.
std::expected<AppointmentSummary, CoreError> single_appointment(const ParsedCalendar& calendar);

// Nothing when `copy` preserves every appointment of `source`: the same comparison texts (in
// any order of appointments) and every preserved line of the source. An organizer the
// destination added from `own_addresses` to an appointment without people is forgiven.
std::expected<void, CoreError> compare_copy(const ParsedCalendar& source,
                                            const ParsedCalendar& copy,
                                            std::span<const std::string> own_addresses);

// The comparison text of each appointment (compact JSON array of 18 members), sorted.
std::expected<std::vector<std::string>, CoreError> event_to_value(
    std::span<const ParsedEvent> events);

// {"address":{"name":...,"email":...},"role":...,"partstat":...,"rsvp":...}
std::string write_attendee_json(const contracts::model::Attendee& attendee);

// 2024-05-01T09:30:00Z, with 3, 6 or 9 fraction digits when the nanoseconds are not zero.
void write_rfc3339_utc(UtcTime instant, std::string& sink);

// The staged bytes as text; Protocol "Calendar data is not UTF-8" when they are not.
std::expected<std::string, CoreError> calendar_text(std::vector<std::uint8_t> bytes);

}  // namespace quillmere::core::calendar_transfers
