/*
 * Adjusts and compares the iCalendar form of a recurring series. `start_at_first_occurrence` moves
 * a master event's start to the first occurrence Exchange reports, `scan_series_lines` strips the
 * text down to what is not specific to single occurrences, and `changed_overrides` picks the
 * overrides that differ between two parsed calendars. Both text walks hold back the lines of a
 * VEVENT until its END:VEVENT, because a RECURRENCE-ID anywhere inside decides how the whole event
 * is treated. They accept LF or CRLF line ends and write CRLF.
 */
#include <chrono>
#include <cstdio>

#include "provider/failure.hpp"
#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/ews/calendar.hpp"
#include "quillmere/ical/zone.hpp"

namespace quillmere::ews::calendar {

namespace {

using contracts::json::UtcTime;

// The value of a DTSTART or DTEND line with its date moved by `days`; the time and the zone
// stay as they are.
std::optional<std::string> shift_date(std::string_view line, int days) {
    // A quoted parameter may contain a colon, as in DTSTART;TZID="A:B":20240131T090000, so only
    // the first colon outside quotes starts the value.
    bool quoted = false;
    std::size_t colon = std::string_view::npos;
    for (std::size_t i = 0; i < line.size() && colon == std::string_view::npos; ++i) {
        if (line[i] == '"')
            quoted = !quoted;
        else if (line[i] == ':' && !quoted)
            colon = i;
    }
    // Eight date digits must follow the colon. Together with the digit test below, this means the
    // `stoi` calls get plain digits and cannot throw.
    if (colon == std::string_view::npos || line.size() < colon + 9)
        return std::nullopt;
    const std::string_view date = line.substr(colon + 1, 8);
    if (!std::all_of(date.begin(), date.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const std::chrono::year_month_day day{
        std::chrono::year(std::stoi(std::string(date.substr(0, 4)))),
        std::chrono::month(static_cast<unsigned>(std::stoi(std::string(date.substr(4, 2))))),
        std::chrono::day(static_cast<unsigned>(std::stoi(std::string(date.substr(6, 2)))))};
    if (!day.ok())
        return std::nullopt;
    // Going through `sys_days` carries over month and year ends: 20240131 moved by 1 gives
    // 20240201. Everything from the ninth character of the value on, such as "T090000", is copied
    // unchanged.
    const std::chrono::year_month_day moved{std::chrono::sys_days(day) + std::chrono::days(days)};
    char text[16];
    std::snprintf(text, sizeof text, "%04d%02u%02u", static_cast<int>(moved.year()),
                  static_cast<unsigned>(moved.month()), static_cast<unsigned>(moved.day()));
    return std::string(line.substr(0, colon + 1)) + text + std::string(line.substr(colon + 9));
}

// The character after the name must be ':' or ';', so a longer name that merely begins with `name`
// does not match.
bool names_property(std::string_view line, std::string_view name) {
    return line.starts_with(name) && line.size() > name.size() &&
           (line[name.size()] == ':' || line[name.size()] == ';');
}

// An occurrence Exchange lists (deleted or changed) that starts at `instant`.
bool lists_occurrence(const xml::SoapElement& item, std::string_view list, std::string_view start,
                      UtcTime instant) {
    const auto* held = xml::find_child(item, list);
    if (held == nullptr)
        return false;
    return std::any_of(held->children.begin(), held->children.end(), [&](const auto& occurrence) {
        // An entry with no such child, or with a time that does not parse, counts as no match and
        // does not fail the call.
        const auto* at = xml::find_child(occurrence, start);
        auto parsed = at != nullptr ? contracts::json::parse_rfc3339(at->text)
                                    : std::unexpected(std::string_view());
        return parsed && *parsed == instant;
    });
}

}  // namespace

// Returns the text unchanged when Exchange gives no first occurrence or the master's start needs
// no move. Otherwise the master's dates move forward by whole days, while overriding events keep
// theirs.
ProviderResult<std::string> start_at_first_occurrence(std::string_view ical,
                                                      const xml::SoapElement& item) {
    const auto* first = xml::find_child(item, "FirstOccurrence");
    if (first == nullptr)
        return std::string(ical);
    // OriginalStart is preferred because a rescheduled occurrence has a Start that no longer shows
    // its place in the pattern.
    const auto* original = xml::find_child(*first, "OriginalStart");
    if (original == nullptr)
        original = xml::find_child(*first, "Start");
    auto occurrence = original != nullptr ? contracts::json::parse_rfc3339(original->text)
                                          : std::unexpected(std::string_view());
    if (!occurrence)
        return provider::protocol_failure("Invalid Exchange occurrence start");
    auto parsed = ical::transfer::parse_event_calendar(ical, ical::utc_zone());
    if (!parsed)
        return std::unexpected(std::move(parsed.error()));
    const auto master = std::find_if(parsed->events.begin(), parsed->events.end(),
                                     [](const auto& e) { return !e.recurrence_id; });
    // A start that is an occurrence, one since deleted or changed among them, stays.
    if (master == parsed->events.end() || !master->series || master->start == *occurrence ||
        *occurrence < master->start ||
        lists_occurrence(item, "DeletedOccurrences", "Start", master->start) ||
        lists_occurrence(item, "ModifiedOccurrences", "OriginalStart", master->start))
        return std::string(ical);
    // Exchange's patterns repeat at the start's time of day: the first occurrence lies whole
    // days later, give or take a change of offset.
    const auto gap = std::chrono::duration_cast<std::chrono::seconds>(*occurrence - master->start);
    // Rounds to the nearest day, so a change of offset does not cost a day: 47 hours across a
    // one-hour change become 2 days with 1 hour left over, which passes. A gap of 4 days and 5
    // hours leaves 5 hours and is refused.
    const auto days = std::chrono::round<std::chrono::days>(gap);
    if (std::chrono::abs(gap - days) > std::chrono::hours(3))
        return provider::protocol_failure("Exchange series starts apart from its occurrences");

    // The master's DTSTART and DTEND move to that day; the rule (its COUNT too) stays.
    std::string out;
    // Holds strings and not views, since folded lines are joined here into text that exists
    // nowhere in the input.
    std::vector<std::string> pending;
    bool in_event = false;
    auto emit = [&](std::string_view l) {
        out += l;
        out += "\r\n";
    };
    while (!ical.empty()) {
        const auto end = ical.find('\n');
        std::string_view l = ical.substr(0, end);
        if (l.ends_with('\r'))
            l.remove_suffix(1);
        ical.remove_prefix(end == std::string_view::npos ? ical.size() : end + 1);
        if (l == "BEGIN:VEVENT") {
            in_event = true;
            pending.clear();
        }
        if (!in_event) {
            emit(l);
            continue;
        }
        // Unfolding drops the line break and the one leading blank, so a DTSTART split over two
        // lines can still be recognised and shifted. Lines inside an event are written back
        // unfolded; those outside pass through as they are.
        if ((l.starts_with(' ') || l.starts_with('\t')) && !pending.empty())
            pending.back() += l.substr(1);
        else
            pending.emplace_back(l);
        if (l != "END:VEVENT")
            continue;
        in_event = false;
        const bool overriding = std::any_of(pending.begin(), pending.end(), [](const auto& p) {
            return names_property(p, "RECURRENCE-ID");
        });
        for (auto& p : pending) {
            // DTEND moves by the same number of days as DTSTART, which keeps the event's length in
            // local time.
            if (!overriding && (names_property(p, "DTSTART") || names_property(p, "DTEND"))) {
                auto moved = shift_date(p, static_cast<int>(days.count()));
                if (!moved)
                    return provider::protocol_failure("Invalid Exchange series start");
                p = std::move(*moved);
            }
            emit(p);
        }
    }
    return out;
}

// Checks that the text holds at least one event and that its events share one UID, then returns
// that UID.
ProviderResult<std::string> parse_ical_event(std::string_view ical) {
    auto parsed = ical::transfer::parse_event_calendar(ical, ical::utc_zone());
    if (!parsed)
        return std::unexpected(std::move(parsed.error()));
    if (parsed->events.empty())
        return provider::protocol_failure("Calendar resource has no event");
    const std::string& uid = parsed->events.front().uid;
    for (const auto& event : parsed->events)
        if (event.uid != uid)
            return provider::protocol_failure("Calendar resource contains mixed UIDs");
    return uid;
}

// Copies the calendar text without overriding events and without EXDATE lines. Lines that are kept
// stay folded as they came.
std::string scan_series_lines(std::string_view ical) {
    std::string out;
    // Views into the caller's text; they stay valid because the loop narrows `ical` but does not
    // alter the characters behind it.
    std::vector<std::string_view> pending;
    bool in_event = false;
    auto emit = [&](std::string_view line) {
        out += line;
        out += "\r\n";
    };
    while (!ical.empty()) {
        const auto end = ical.find('\n');
        std::string_view line = ical.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        ical.remove_prefix(end == std::string_view::npos ? ical.size() : end + 1);

        if (line == "BEGIN:VEVENT") {
            pending.clear();
            in_event = true;
        }
        if (!in_event) {
            emit(line);
            continue;
        }
        pending.push_back(line);
        if (line != "END:VEVENT")
            continue;
        in_event = false;
        const bool overriding = std::any_of(pending.begin(), pending.end(), [](auto l) {
            return l.size() >= 13 && l.starts_with("RECURRENCE-ID");
        });
        if (overriding)
            continue;
        bool in_exdate = false;
        // An EXDATE can be folded over several lines, so its continuation lines have to go with
        // it; left behind, they would attach to the property before. The first line that is not a
        // continuation ends the skipping.
        for (const auto kept : pending) {
            const bool continuation = kept.starts_with(' ') || kept.starts_with('\t');
            if (kept.starts_with("EXDATE")) {
                in_exdate = true;
                continue;
            }
            if (in_exdate && continuation)
                continue;
            in_exdate = false;
            emit(kept);
        }
    }
    return out;
}

// Fields held directly in the event are compared first, so a difference there answers false even
// if the properties of either event failed to parse. With those fields equal, such a failure is
// returned as an error. The recurrence rule, UID and recurrence id take no part in the result.
ProviderResult<bool> same_event_content(const ParsedEvent& a, const ParsedEvent& b) {
    if (a.summary != b.summary || a.description != b.description || a.location != b.location)
        return false;
    if (a.start != b.start || a.end != b.end || a.all_day != b.all_day || a.tzid != b.tzid)
        return false;
    if (!a.properties)
        return std::unexpected(a.properties.error());
    if (!b.properties)
        return std::unexpected(b.properties.error());
    const auto& x = *a.properties;
    const auto& y = *b.properties;
    return x.status == y.status && x.transparency == y.transparency && x.reminders == y.reminders &&
           x.attendees == y.attendees;
}

// Returns the overrides in `changed` that are new or differ from the one in `before` with the same
// recurrence id. An override found only in `before` is not reported. The pointers refer into
// `changed.events`, so `changed` must outlive the result and its vector must not be modified
// meanwhile.
ProviderResult<std::vector<const ParsedEvent*>> changed_overrides(const ParsedCalendar& changed,
                                                                  const ParsedCalendar& before) {
    std::vector<const ParsedEvent*> out;
    for (const auto& event : changed.events) {
        if (!event.recurrence_id)
            continue;
        const auto old = std::find_if(before.events.begin(), before.events.end(), [&](auto& e) {
            return e.recurrence_id == event.recurrence_id;
        });
        if (old == before.events.end()) {
            out.push_back(&event);
            continue;
        }
        auto same = same_event_content(event, *old);
        if (!same)
            return std::unexpected(std::move(same.error()));
        if (!*same)
            out.push_back(&event);
    }
    return out;
}

}  // namespace quillmere::ews::calendar
