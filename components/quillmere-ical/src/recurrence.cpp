/*
 * Expands the events of a parsed calendar into the concrete occurrences that overlap a half-open
 * time range. An uncancelled series goes through detail::expand_rule_set with a window widened
 * backwards by the event's length, while an override contributes its own start and suppresses the
 * series instance it replaces. Starts that pass the overlap test are labelled in the series' own
 * recurrence-id form, counted against the limit and sorted. A failure at one event fails the whole
 * call instead of returning part of the result.
 */
#include "quillmere/ical/recurrence.hpp"

#include <algorithm>
#include <map>
#include <set>

#include "rule_set.hpp"

namespace quillmere::ical::transfer {

namespace {

using contracts::json::UtcNanoseconds;
using contracts::json::UtcTicks;

constexpr std::int64_t kMaxSeconds = 9'223'372'036'854'775;

// How far before the range an event may start and still reach into it. Nominal days have no fixed
// length in seconds, so two days are added as slack when there are any: one day gives 86'400 +
// 172'800 = 259'200 s, while zero days and 3'600 s stay 3'600 s.
std::expected<UtcNanoseconds, ProviderError> look_back(const EventLength& length) {
    if (const auto* exact = std::get_if<ExactLength>(&length))
        return UtcNanoseconds(static_cast<UtcTicks>(exact->seconds) * 1'000'000'000 +
                              exact->nanoseconds);
    const auto& nominal = std::get<NominalLength>(length);
    const auto overflow = [] { return ProviderError::protocol("Event duration overflow"); };
    std::int64_t seconds = 0;
    if (nominal.days < 0 || __builtin_mul_overflow(nominal.days, 86'400, &seconds) ||
        __builtin_add_overflow(seconds, nominal.seconds, &seconds) ||
        (nominal.days != 0 && __builtin_add_overflow(seconds, 172'800, &seconds)))
        return std::unexpected(overflow());
    if (seconds > kMaxSeconds || seconds < -kMaxSeconds)
        return std::unexpected(overflow());
    return UtcNanoseconds(static_cast<UtcTicks>(seconds) * 1'000'000'000);
}

std::string format_in(UtcTime instant, const Zone& zone, std::string_view format) {
    const LocalSeconds local = zone.to_local(instant);
    if (format == "%Y%m%d")
        return format_local(local, Layout::Date);
    if (format == "%Y%m%dT%H%M%SZ")
        return format_local(local, Layout::DateTimeUtc);
    return format_local(local, Layout::DateTime);
}

}  // namespace

std::expected<std::vector<Occurrence>, ProviderError> expand_occurrences(
    const ParsedCalendar& calendar, UtcTime range_start, UtcTime range_end, std::uint16_t limit) {
    if (limit == 0 || !(range_start < range_end))
        return std::unexpected(ProviderError::protocol("Invalid occurrence range or limit"));
    for (const auto& e : calendar.events) {
        if (e.range_or_exrule)
            return std::unexpected(
                ProviderError::unsupported("Range overrides or legacy EXRULE recurrence"));
    }

    // Built over the whole list first, so an override suppresses its instance wherever it stands,
    // even when it is cancelled and yields nothing itself.
    std::set<std::pair<std::string_view, UtcTime>> overrides;
    std::map<std::string_view, const ParsedEvent*> masters;
    for (const auto& e : calendar.events) {
        if (e.recurrence_id)
            overrides.emplace(e.uid, *e.recurrence_id);
        else
            masters.emplace(e.uid, &e);
    }
    // Leaves room for starts that are dropped later: limit 100 with 3 overrides gives 100 + 64 + 3
    // = 167.
    std::size_t cap = std::min<std::size_t>(65'535, std::size_t{limit} + 64);
    cap = std::min<std::size_t>(65'535, cap + overrides.size());

    std::vector<Occurrence> out;
    for (std::size_t index = 0; index < calendar.events.size(); ++index) {
        const ParsedEvent& e = calendar.events[index];
        if (e.cancelled)
            continue;
        std::vector<UtcTime> candidates;
        if (e.recurrence_id) {
            candidates.push_back(e.start);
        } else {
            auto back = look_back(e.length);
            if (!back)
                return std::unexpected(std::move(back.error()));
            const UtcTime from = range_start - *back;
            // expand_rule_set includes both ends of its window, so taking off one nanosecond makes
            // the end exclusive.
            const UtcTime to = range_end - UtcNanoseconds(1);
            if (!representable(from) || !representable(to))
                return std::unexpected(ProviderError::protocol("Occurrence range overflow"));
            auto dates = detail::expand_rule_set(e.recurrence_text, from, to, cap);
            if (!dates) {
                if (dates.error() == detail::RuleFailure::LimitReached)
                    return std::unexpected(ProviderError::protocol(
                        "Recurrence limit reached; request a smaller range"));
                return std::unexpected(
                    ProviderError::protocol("Unsupported recurrence rule or date"));
            }
            candidates = std::move(*dates);
        }
        for (const UtcTime start : candidates) {
            if (!e.recurrence_id && overrides.contains({e.uid, start}))
                continue;
            auto end = duration::add_event_length(start, e.length);
            if (!end)
                return std::unexpected(std::move(end.error()));
            // For a range of 10:00 to 11:00, an event from 9:00 to 10:00 is out, a zero-length one
            // at 10:00 is in, and one starting at 11:00 is out.
            const bool overlaps = start < range_end &&
                                  (*end > range_start || (*end == start && !(start < range_start)));
            if (!overlaps)
                continue;
            Occurrence o;
            o.uid = e.uid;
            o.summary = e.summary;
            o.event_index = index;
            o.recurrence_id = e.recurrence_id.value_or(start);
            o.start = start;
            o.end = *end;
            if (e.recurrence_id || e.series) {
                // An override borrows the prefix, zone and format of its master, so both write the
                // id alike; without a master it uses its own.
                const auto it = masters.find(e.uid);
                const ParsedEvent& master = it != masters.end() ? *it->second : e;
                o.recurrence_id_text = master.recurrence_id_prefix +
                                       format_in(o.recurrence_id, master.recurrence_id_zone,
                                                 master.recurrence_id_format);
            }
            out.push_back(std::move(o));
            // Checked after the push: exactly limit occurrences pass, and one more fails the call
            // rather than being cut off.
            if (out.size() > limit)
                return std::unexpected(
                    ProviderError::protocol("Occurrence limit reached; request a smaller range"));
        }
    }
    // Events are gathered one after another, so only this sort gives time order; equal starts keep
    // calendar order.
    std::ranges::stable_sort(
        out, [](const Occurrence& a, const Occurrence& b) { return a.start < b.start; });
    return out;
}

}  // namespace quillmere::ical::transfer
