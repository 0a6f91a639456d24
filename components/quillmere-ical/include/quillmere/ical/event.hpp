// The event reader: the one gate every iCalendar resource of events passes before the system
// trusts it, with the mapping of an event's properties into the shared event model.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/contracts/model/event_records.hpp"
#include "quillmere/contracts/model/mail_records.hpp"
#include "quillmere/contracts/provider/provider_error.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/ical/content.hpp"
#include "quillmere/ical/values.hpp"
#include "quillmere/ical/zone.hpp"

namespace quillmere::ical::transfer {

using contracts::provider::ProviderError;

// What the event model holds of one VEVENT beside its times and texts.
struct EventProperties {
    std::optional<contracts::model::Address> organizer{};
    std::vector<contracts::model::Attendee> attendees{};
    std::vector<contracts::model::Reminder> reminders{};
    std::vector<contracts::model::AttachmentMeta> attachments{};
    // SHA-256 of each ATTACH value text (URI or inline data), in event order, so that a copy
    // that drops or cuts an attachment's content does not compare equal.
    std::vector<contracts::support::Digest> attachment_digests{};
    std::optional<contracts::model::MeetLink> meet{};
    std::optional<contracts::model::Recurrence> recurrence{};
    contracts::model::Transparency transparency = contracts::model::Transparency::Busy;
    contracts::model::EventStatus status = contracts::model::EventStatus::Confirmed;

    friend bool operator==(const EventProperties&, const EventProperties&) = default;
};

struct ParsedEvent {
    // First UID, never empty.
    std::string uid{};
    std::string summary{};
    std::string description{};
    std::string location{};
    UtcTime start{};
    // start + length.
    UtcTime end{};
    EventLength length{ExactLength{}};
    // DTSTART is a date.
    bool all_day = false;
    // DTSTART's TZID after normalisation and the embedded-zone rewrite.
    std::optional<std::string> tzid{};
    std::optional<UtcTime> recurrence_id{};
    // How RECURRENCE-ID lines of this event are written: prefix, then the instant in
    // `recurrence_id_zone` formatted by `recurrence_id_format`.
    std::string recurrence_id_prefix{};
    std::string recurrence_id_format{};
    Zone recurrence_id_zone = utc_zone();
    std::optional<std::string> recurrence_id_line{};
    // DTSTART, RRULE, RDATE and EXDATE lines for the recurrence expansion.
    std::string recurrence_text{};
    // The VEVENT has RRULE or RDATE.
    bool series = false;
    // The VEVENT has EXRULE, or a RECURRENCE-ID with a RANGE parameter.
    bool range_or_exrule = false;
    // STATUS is exactly "CANCELLED".
    bool cancelled = false;
    // The mapped properties, or the error met while mapping them (kept, not raised).
    std::expected<EventProperties, ProviderError> properties{};
    // Length of this VEVENT written alone by the writer.
    std::uint64_t text_length = 0;
};

struct ParsedCalendar {
    // One per top-level VEVENT, in text order; never empty.
    std::vector<ParsedEvent> events{};
    // The resource text exactly as given.
    std::string text{};
    Zone default_zone = utc_zone();
};

// Reads and validates one calendar resource of events; every caller passes UTC as the default
// zone. Refusals are TooLarge (4,194,304), Unsupported and Protocol with the reader's texts; a
// failure to map an event's properties is kept in that event instead.
std::expected<ParsedCalendar, ProviderError> parse_event_calendar(std::string_view text,
                                                                  const Zone& default_zone);

// The event model's members of one VEVENT, or the first error met.
std::expected<EventProperties, ProviderError> map_event_properties(const content::Component& event,
                                                                   const Zone& default_zone);

// A deep copy of an event's mapped details.
EventProperties clone_ical_calendar(const EventProperties& details);

std::expected<contracts::model::Attendee, ProviderError> map_attendee(
    const content::Property& attendee);
std::expected<contracts::model::Reminder, ProviderError> map_alarm(const content::Component& alarm);
// The n-th ATTACH property (n counted from 0 over ATTACH properties only).
contracts::model::AttachmentMeta map_attachment(const content::Property& attach, std::size_t n);
// Every value of every property of that name, sorted ascending, repeats removed.
std::expected<std::vector<UtcTime>, ProviderError> collect_date_list(
    std::span<const content::Property> properties, std::string_view name, const Zone& default_zone);

}  // namespace quillmere::ical::transfer

namespace quillmere::ical::metadata {

using contracts::provider::ProviderError;

// The first parameter of that name with a value: quotes removed at both ends, then the RFC 6868
// caret escapes decoded.
std::optional<std::string> parameter_text(std::span<const content::Parameter> parameters,
                                          std::string_view name);

// A mailto: ORGANIZER or ATTENDEE as an address with the CN parameter as its name.
std::expected<contracts::model::Address, ProviderError> parse_calendar_address(
    const content::Property& property);

}  // namespace quillmere::ical::metadata

namespace quillmere::ical::protocol {

using contracts::provider::ProviderError;

// Recognises the calendar's own VTIMEZONE definitions whose TZID names no zone of the database
// (always-UTC zones and the built-in European rules) and points the events' TZID parameters at
// the zones they stand for. Refusals: Protocol "Duplicate embedded calendar timezone",
// Unsupported "Embedded European timezone before 1996".
std::expected<void, ProviderError> read_components(std::vector<content::Component>& components);

}  // namespace quillmere::ical::protocol
