#include "provider/failure.hpp"
#include "quillmere/ews/calendar.hpp"
#include "quillmere/ical/zone.hpp"

namespace quillmere::ews::calendar {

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

std::string scan_series_lines(std::string_view ical) {
    std::string out;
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
