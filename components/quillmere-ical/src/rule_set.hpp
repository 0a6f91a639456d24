// The recurrence-rule iterator under the expansion: a recurrence text of DTSTART, RRULE, RDATE
// and EXDATE lines, expanded between two instants.
#pragma once

#include <cstddef>
#include <expected>
#include <string_view>
#include <vector>

#include "quillmere/ical/zone.hpp"

namespace quillmere::ical::detail {

enum class RuleFailure {
    // The text, a rule or a date cannot be read or does not fit its DTSTART.
    Unsupported,
    // More than the cap of dates in the window, or the iterator's own step limit reached.
    LimitReached,
};

// Steps one rule may take before its iteration counts as reaching the limit.
inline constexpr std::size_t kRuleStepLimit = 1'000'000;

// The dates of the set inside [from, to] (both included), ascending, repeats removed. RRULE
// lines are expanded over the wall-clock times of the DTSTART zone and each result is read
// back in that zone; RDATE lines add and EXDATE lines remove instants. A rule whose UNTIL lies
// before DTSTART contributes no dates.
std::expected<std::vector<UtcTime>, RuleFailure> expand_rule_set(std::string_view text,
                                                                 UtcTime from, UtcTime to,
                                                                 std::size_t cap);

}  // namespace quillmere::ical::detail
