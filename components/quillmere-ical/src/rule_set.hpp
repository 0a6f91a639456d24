// The recurrence-rule iterator under the expansion: a recurrence text of DTSTART, RRULE, RDATE
// and EXDATE lines, expanded between two instants.
#pragma once

#include <cstddef>
#include <cstdint>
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
// The iterator's own work one expansion may take, in the periods of each rule's frequency it
// steps through (a period of a day or longer counts its days). The iterator walks every period
// between two matches inside one call, so the dates it returns do not bound its work.
inline constexpr std::uint64_t kRuleWorkLimit = 1'000'000;

// The dates of the set inside [from, to] (both included), ascending, repeats removed. RRULE
// lines are expanded over the wall-clock times of the DTSTART zone and each result is read
// back in that zone; RDATE lines add and EXDATE lines remove instants. A rule whose UNTIL lies
// before DTSTART contributes no dates. Unsupported also for a BY-part outside its range, one
// the frequency does not allow or one that can never match. A set whose rules would take more
// than `work_limit` of the iterator's work over the window is Unsupported when a rule's
// BY-parts filter its periods (the iterator would walk the periods between matches), else
// LimitReached.
std::expected<std::vector<UtcTime>, RuleFailure> expand_rule_set(
    std::string_view text, UtcTime from, UtcTime to, std::size_t cap,
    std::uint64_t work_limit = kRuleWorkLimit);

}  // namespace quillmere::ical::detail
