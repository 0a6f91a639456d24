// Steps the calendar readers share.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "quillmere/contracts/provider/provider_error.hpp"
#include "quillmere/ical/content.hpp"

namespace quillmere::ical::detail {

using contracts::provider::ProviderError;

// The event reader's gate over an unfolded text: the VCALENDAR frame ("Expected one complete
// VCALENDAR"), the nesting scan ("Calendar component limit exceeded", "Invalid calendar
// nesting", "Incomplete calendar nesting"), then the reader ("Invalid iCalendar syntax").
std::expected<content::Component, ProviderError> read_bounded_calendar(std::string_view unfolded);

// Byte length of the component written alone inside a calendar without calendar properties.
std::uint64_t written_length(const content::Component& component);

// ASCII and Unicode white space at either end removed.
std::string_view trim_white(std::string_view text);

}  // namespace quillmere::ical::detail
