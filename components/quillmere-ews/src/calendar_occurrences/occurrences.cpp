/*
 * Finds the Exchange item reference for one occurrence of a recurring series. `instance_index`
 * expands the series locally and counts up to the wanted recurrence id, `occurrence_request` puts
 * that number and the master's id into a GetItem body, and `get_occurrence_ids` sends it and reads
 * the reference from the reply. The count starts at 1 and leaves out a first start that the rule
 * itself does not produce. An occurrence that cannot be numbered fails before any request is sent.
 */
#include <map>

#include "provider/failure.hpp"
#include "quillmere/ews/calendar_occurrences.hpp"
#include "quillmere/ews/send_operation.hpp"
#include "quillmere/ews/xml.hpp"
#include "quillmere/ical/recurrence.hpp"
#include "quillmere/ical/zone.hpp"

namespace quillmere::ews::calendar_occurrences {

namespace {

using contracts::provider::ProviderResult;
using provider::protocol_failure;

constexpr std::string_view kNotInSeries = "Occurrence does not belong to the recurrence";

// Whether the rule's own pattern yields the series' first start. iCalendar counts DTSTART as
// the first instance even when the rule does not produce it; Exchange does not number it.
bool pattern_yields_start(const ical::transfer::ParsedEvent& master) {
    // The function answers true wherever it cannot tell, here and for an unknown zone or an
    // unfamiliar ordinal, so the start is left out of the count only on a definite mismatch.
    if (!master.properties || !master.properties->recurrence ||
        !master.properties->recurrence->rrule)
        return true;
    std::map<std::string, std::string, std::less<>> parts;
    std::string_view rule = *master.properties->recurrence->rrule;
    while (!rule.empty()) {
        const auto end = rule.find(';');
        const auto piece = rule.substr(0, end);
        const auto eq = piece.find('=');
        if (eq != std::string_view::npos)
            parts[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
        if (end == std::string_view::npos)
            break;
        rule.remove_prefix(end + 1);
    }
    const auto zone = ical::find_zone(master.tzid.value_or("UTC"));
    if (!zone)
        return true;
    // The rule's weekdays and month days refer to local dates, so the start is converted to the
    // series' zone before it is compared.
    const auto days = std::chrono::floor<std::chrono::days>(zone->to_local(master.start));
    const std::chrono::year_month_day date{days};
    static constexpr std::string_view kCodes[] = {"SU", "MO", "TU", "WE", "TH", "FR", "SA"};
    const std::string_view code = kCodes[std::chrono::weekday(days).c_encoding()];
    const unsigned day = static_cast<unsigned>(date.day());
    const unsigned month = static_cast<unsigned>(date.month());
    auto part = [&](std::string_view name) -> const std::string* {
        const auto found = parts.find(name);
        return found != parts.end() ? &found->second : nullptr;
    };
    if (const auto* by_month = part("BYMONTH"); by_month && *by_month != std::to_string(month))
        return false;
    if (const auto* by_month_day = part("BYMONTHDAY");
        by_month_day && *by_month_day != std::to_string(day))
        return false;
    const auto* by_day = part("BYDAY");
    if (by_day == nullptr)
        return true;
    const auto* freq = part("FREQ");
    // A weekly start matches if its weekday is in the list: a Monday start with BYDAY=TU,TH gives
    // false, and with BYDAY=MO,TH true.
    if (freq != nullptr && *freq == "WEEKLY") {
        std::string_view list = *by_day;
        while (true) {
            const auto end = list.find(',');
            if (list.substr(0, end) == code)
                return true;
            if (end == std::string_view::npos)
                return false;
            list.remove_prefix(end + 1);
        }
    }
    if (by_day->size() < 2 || by_day->substr(by_day->size() - 2) != code)
        return false;
    std::string ordinal = by_day->substr(0, by_day->size() - 2);
    // An ordinal in BYDAY takes precedence; BYSETPOS is used only for a bare code, so "2TU" and
    // "TU" with BYSETPOS=2 are treated alike.
    if (ordinal.empty())
        if (const auto* set_pos = part("BYSETPOS"))
            ordinal = *set_pos;
    if (ordinal == "-1") {
        const std::chrono::year_month_day_last last{date.year(),
                                                    std::chrono::month_day_last(date.month())};
        // The last such weekday of a month has no equal seven days later. In a 30-day month, day
        // 24 gives 31 > 30 and matches, while day 23 gives 30 > 30 and does not.
        return day + 7 > static_cast<unsigned>(last.day());
    }
    // Days 1 to 7 are the first of their weekday, 8 to 14 the second: day 15 gives 14 / 7 + 1 = 3.
    if (ordinal.size() == 1 && ordinal[0] >= '1' && ordinal[0] <= '5')
        return (day - 1) / 7 + 1 == static_cast<unsigned>(ordinal[0] - '0');
    return true;
}

}  // namespace

// The master must be the first event of `series`; it supplies both the rule and the start of the
// expansion.
ProviderResult<std::uint32_t> instance_index(const ical::transfer::ParsedCalendar& series,
                                             ical::UtcTime recurrence_id) {
    if (series.events.empty())
        return protocol_failure("Missing recurring master");
    // One second is added to `recurrence_id` below, and this check keeps that sum within the
    // largest instant.
    if (recurrence_id >= ical::max_instant() - std::chrono::seconds(1))
        return protocol_failure(kNotInSeries);
    const auto& master = series.events.front();
    auto expanded = ical::transfer::expand_occurrences(
        series, master.start, recurrence_id + std::chrono::seconds(1), kExpansionLimit);
    if (!expanded)
        return std::unexpected(std::move(expanded.error()));
    const bool counts_start = pattern_yields_start(master);
    std::uint32_t index = 0;
    for (const auto& occurrence : *expanded) {
        // With a Monday start and a rule for Tuesdays, the Monday gets no number and the first
        // Tuesday is 1. Asking for that Monday fails, since Exchange has no index for it.
        const bool unnumbered = !counts_start && occurrence.recurrence_id == master.start;
        if (!unnumbered)
            ++index;
        if (occurrence.recurrence_id == recurrence_id)
            return unnumbered ? protocol_failure(kNotInSeries)
                              : ProviderResult<std::uint32_t>(index);
    }
    return protocol_failure(kNotInSeries);
}

ProviderResult<std::string> occurrence_request(std::string_view master_id, std::uint32_t index) {
    // The id is placed inside an XML attribute, so it must be escaped first; a failure to do so is
    // passed on.
    auto id = xml::escape_text(master_id);
    if (!id)
        return id;
    return "<m:GetItem><m:ItemShape><t:BaseShape>IdOnly</t:BaseShape></m:ItemShape><m:ItemIds>"
           "<t:OccurrenceItemId RecurringMasterId=\"" +
           *id + "\" InstanceIndex=\"" + std::to_string(index) + "\"/></m:ItemIds></m:GetItem>";
}

// `master_id` and `series` are taken by value, so the coroutine owns them across its suspensions.
// `provider` is a reference that is used again after the last await, so it must outlive the task.
contracts::provider::ProviderTask<contracts::identity::RemoteRef> get_occurrence_ids(
    const provider::EwsProvider& provider, std::string master_id,
    ical::transfer::ParsedCalendar series, ical::UtcTime recurrence_id) {
    auto index = instance_index(series, recurrence_id);
    if (!index)
        co_return std::unexpected(std::move(index.error()));
    auto body = occurrence_request(master_id, *index);
    if (!body)
        co_return std::unexpected(std::move(body.error()));
    auto session = co_await provider::read_state(provider);
    if (!session)
        co_return std::unexpected(std::move(session.error()));
    auto sent = provider::send_operation((*session)->transport, "GetItem", std::move(*body));
    auto message = co_await std::move(sent);
    if (!message)
        co_return std::unexpected(std::move(message.error()));
    co_return xml::read_item_reference(provider.account_id(), *message);
}

}  // namespace quillmere::ews::calendar_occurrences
