/*
 * Turns one iCalendar text into one event row. The text is parsed, one of its events supplies the
 * row's columns, and the whole text is stored beside them. The calendar, the UIDs and the event to
 * replace are all settled before the single store write, so a refusal on those grounds changes
 * nothing. The recurrence rule comes from a second, line-level reading of the same text, and the
 * chosen event's index links the two readings.
 */
#include <algorithm>

#include "collections/reading.hpp"
#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/ical/content.hpp"
#include "quillmere/ical/event.hpp"
#include "quillmere/store/events.hpp"

namespace quillmere::local::collections {

using contracts::provider::AuthKind;

namespace {

// Folds only ASCII letters of the given name, as the constant is already upper case. "rrule" and
// "RRule" match, "RRULES" does not because the lengths differ.
bool is_rrule(std::string_view name) {
    constexpr std::string_view kName = "RRULE";
    return std::ranges::equal(name, kName, [](char a, char b) {
        return (a >= 'a' && a <= 'z' ? static_cast<char>(a - 'a' + 'A') : a) == b;
    });
}

// The first event without RECURRENCE-ID, else the first event.
std::size_t chosen_event(const std::vector<ical::transfer::ParsedEvent>& events) {
    // For override, master, override the answer is 1; for two overrides it is 0. The list must not
    // be empty, since 0 is the answer then too and the caller indexes with it.
    const auto master = std::ranges::find_if(
        events, [](const auto& event) { return !event.recurrence_id.has_value(); });
    return master == events.end() ? 0 : static_cast<std::size_t>(master - events.begin());
}

}  // namespace

// The text is part of what identifies a row, next to the UID, so one instant must keep one
// spelling: a time ending in "09:00:00Z" is written "09:00:00+00:00". Changing the form would stop
// new texts from matching stored rows.
std::string recurrence_id_text(UtcTime instant) {
    std::string text = contracts::json::format_rfc3339(instant);
    if (text.ends_with('Z'))
        text.replace(text.size() - 1, 1, "+00:00");
    return text;
}

// `n` counts from zero over VEVENTs only. With VTIMEZONE, VEVENT, VEVENT and n = 1, the time zone
// is skipped uncounted, the first event raises `seen` to 1 and the second is taken. None can mean
// an unreadable text, no such event or an event without a rule; the caller treats them alike.
std::optional<std::string> event_rule(std::string_view ical, std::size_t n) {
    // The same reading as the event reader's, which counts top-level VEVENTs in text order.
    auto calendar = ical::content::read_calendar(ical::content::unfold(ical));
    if (!calendar)
        return std::nullopt;
    std::size_t seen = 0;
    for (const auto& component : calendar->components) {
        if (component.name != "VEVENT")
            continue;
        if (seen++ != n)
            continue;
        for (const auto& property : component.properties)
            if (is_rrule(property.name))
                return property.value;
        // Stops at the chosen event, so a rule belonging to a later one is never picked up.
        return std::nullopt;
    }
    return std::nullopt;
}

Result<ImportReceipt> upsert_event_task(const store::Store& store, const RemoteRef& calendar,
                                        std::string_view ical,
                                        const std::optional<RemoteRef>& existing,
                                        const std::optional<std::string>& expected_uid) {
    auto found = lib::find_calendar(store, calendar);
    if (!found)
        return std::unexpected(std::move(found.error()));
    auto parsed = ical::transfer::parse_event_calendar(ical, ical::utc_zone());
    if (!parsed)
        return std::unexpected(std::move(parsed.error()));
    const std::size_t chosen = chosen_event(parsed->events);
    const auto& event = parsed->events[chosen];
    // One row keeps the whole text, so its events must share a UID. A master with two overrides
    // becomes a single row with the master's fields, and the overrides live on in the text.
    for (const auto& other : parsed->events)
        if (other.uid != event.uid)
            return std::unexpected(ProviderError::protocol(kOneEventUid));
    if (expected_uid && *expected_uid != event.uid)
        return std::unexpected(ProviderError::protocol(kEventUidMismatch));

    std::optional<LocalId> replaced;
    if (existing) {
        auto id = item_row_id(existing->remote_id);
        if (!id)
            return std::unexpected(std::move(id.error()));
        auto row = store::events::get_event(store, *id);
        if (!row)
            return std::unexpected(lib::storage_error(std::move(row.error())));
        // The reference passed the account check, but its row may sit in another calendar of that
        // account; replacing it from here is denied.
        if (row->calendar_id != found->id)
            return std::unexpected(ProviderError::auth(AuthKind::PermissionDenied));
        replaced = row->id;
    }

    // The property's own text is preferred. The parsed rule steps in whenever the line reading
    // gives none.
    std::optional<std::string> rule = event_rule(ical, chosen);
    if (!rule && event.properties && event.properties->recurrence)
        rule = event.properties->recurrence->rrule;  // text the line reader could not take
    const store::events::EventFields fields{
        .uid = event.uid,
        .title = event.summary,
        .description = event.description,
        .location = event.location,
        .recurrence_id = event.recurrence_id
                             ? std::optional(recurrence_id_text(*event.recurrence_id))
                             : std::nullopt,
        .tz = event.tzid,
        .rrule = std::move(rule),
        .start = event.start,
        .end = event.end,
        .all_day = event.all_day};
    // The text goes in as received, not rebuilt from the fields, which is what lets export return
    // it unchanged. The last argument is true for imports and asks for an existing event to be
    // left alone.
    auto saved = store::events::upsert_event(store, *found, fields, detail::text_bytes(ical),
                                             replaced, expected_uid.has_value());
    if (!saved)
        return std::unexpected(lib::storage_error(std::move(saved.error())));
    // Created is also the answer when a save overwrote a row; only an event left untouched counts
    // as existing.
    if (saved->already_present)
        return ImportReceipt::existing(std::move(saved->remote));
    return ImportReceipt::created(std::move(saved->remote));
}

}  // namespace quillmere::local::collections
