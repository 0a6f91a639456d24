#pragma once

// Reaching one occurrence of a recurring appointment: Exchange numbers the dates its pattern
// produces from 1, so the series is expanded here to find the position of a recurrence
// identifier before the occurrence item is asked for.

#include <cstdint>
#include <optional>
#include <string>

#include "quillmere/ews/provider.hpp"
#include "quillmere/ical/event.hpp"

namespace quillmere::ews::calendar_occurrences {

inline constexpr std::uint16_t kExpansionLimit = 65535;

// The InstanceIndex Exchange gives the occurrence whose recurrence identifier is
// `recurrence_id`, counting only the dates the pattern produces (an excluded date still counts).
contracts::provider::ProviderResult<std::uint32_t> instance_index(
    const ical::transfer::ParsedCalendar& series, ical::UtcTime recurrence_id);

// The GetItem body of the occurrence.
contracts::provider::ProviderResult<std::string> occurrence_request(std::string_view master_id,
                                                                    std::uint32_t index);

contracts::provider::ProviderTask<contracts::identity::RemoteRef> get_occurrence_ids(
    const provider::EwsProvider& provider, std::string master_id,
    ical::transfer::ParsedCalendar series, ical::UtcTime recurrence_id);

}  // namespace quillmere::ews::calendar_occurrences
