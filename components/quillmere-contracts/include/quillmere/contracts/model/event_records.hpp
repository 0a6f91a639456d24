#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/contracts/json/utc_time.hpp"
#include "quillmere/contracts/model/mail_records.hpp"

namespace quillmere::contracts::model {

// The members of the shared event model beside its times and texts.

enum class AttendeeRole : std::uint8_t { Chair, Required, Optional, NonParticipant };

enum class ParticipationStatus : std::uint8_t {
    NeedsAction,
    Accepted,
    Declined,
    Tentative,
    Delegated,
};

struct Attendee {
    Address address{};
    AttendeeRole role = AttendeeRole::Required;
    ParticipationStatus partstat = ParticipationStatus::NeedsAction;
    bool rsvp = false;

    friend bool operator==(const Attendee&, const Attendee&) = default;
};

struct Reminder {
    // Negative for a reminder after the start.
    std::int32_t minutes_before = 0;
    std::optional<std::string> description{};

    friend bool operator==(const Reminder&, const Reminder&) = default;
};

enum class MeetProvider : std::uint8_t {
    // The system's own meeting service.
    Tarvexo,
    Other,
};

struct MeetLink {
    MeetProvider provider = MeetProvider::Other;
    std::string url{};
    std::optional<std::string> room_id{};

    friend bool operator==(const MeetLink&, const MeetLink&) = default;
};

struct Recurrence {
    // The RRULE value as written.
    std::optional<std::string> rrule{};
    std::vector<json::UtcTime> rdates{};
    std::vector<json::UtcTime> exdates{};

    friend bool operator==(const Recurrence&, const Recurrence&) = default;
};

enum class EventStatus : std::uint8_t { Tentative, Confirmed, Cancelled };

enum class Transparency : std::uint8_t { Free, Busy };

// The JSON strings of the enumerations: the member names as written above.
const char* role_name(AttendeeRole role);
const char* partstat_name(ParticipationStatus status);
const char* status_name(EventStatus status);
const char* transparency_name(Transparency transparency);
const char* meet_provider_name(MeetProvider provider);

}  // namespace quillmere::contracts::model
