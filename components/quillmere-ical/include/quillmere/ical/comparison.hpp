// Deciding whether a copied event resource carries the same events as its source: the event
// comparison texts of what the system understands, and the preserved property lines of
// everything else.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/ical/event.hpp"

namespace quillmere::ical::transfer {

// One compact JSON text per attendee, members in declaration order.
std::vector<std::string> write_participants_json(
    const std::vector<contracts::model::Attendee>& attendees);

// The sorted event comparison texts of the events: compact JSON arrays of the event's identity,
// texts, times, people, reminders, status, meeting link, attachments (with the SHA-256 of each
// ATTACH value last) and recurrence. An event whose properties failed to map fails the call
// with that error.
std::expected<std::vector<std::string>, ProviderError> write_event_json(
    const std::vector<ParsedEvent>& events);

// Appends PREFIX/NAME;PARAMETERS:VALUE for every property of the component that the
// comparison texts do not cover, and, recursively, of its sub-components.
void collect_preserved_lines(const content::Component& component, const std::string& prefix,
                             bool top_level, std::vector<std::string>& out);

// The sorted preserved property lines of every VEVENT, after refusing series that cannot be
// transferred faithfully (Unsupported "Transferring this recurrence rule"). Other refusals:
// Protocol "Invalid calendar", "Calendar event identity mismatch".
std::expected<std::vector<std::string>, ProviderError> check_series_transferable(
    const ParsedCalendar& calendar);

// True when the destination carries the source's events: equal comparison texts, and every
// preserved line of the source present in the destination.
std::expected<bool, ProviderError> event_model_from_resource(std::string_view source,
                                                             std::string_view destination);

}  // namespace quillmere::ical::transfer
