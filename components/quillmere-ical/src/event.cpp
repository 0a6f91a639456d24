/*
 * Turns calendar text into parsed events, stopping at the first error that a step returns.
 * parse_event_calendar limits the size, unfolds lines, reads the components, lets read_components
 * replace embedded zone names and then calls read_event for each VEVENT. read_event derives start,
 * zone, length and end in that order, since each step uses earlier ones, then builds the
 * recurrence text and the form of the recurrence ID. A set of UID and recurrence ID pairs, shared
 * by the calls for one calendar, catches duplicates.
 */
#include "quillmere/ical/event.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "calendar_text.hpp"
#include "quillmere/ical/recurrence_rule.hpp"

namespace quillmere::ical::transfer {

namespace {

ProviderError protocol(std::string_view text) {
    return ProviderError::protocol(text);
}

std::vector<std::string_view> split_commas(std::string_view value) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto at = value.find(',', start);
        if (at == std::string_view::npos) {
            parts.push_back(value.substr(start));
            return parts;
        }
        parts.push_back(value.substr(start, at - start));
        start = at + 1;
    }
}

// Chooses a layout from the three format strings read_event stores; a format that matches neither
// of the two tested here is written as a local date and time.
std::string format_in(UtcTime instant, const Zone& zone, std::string_view format) {
    const LocalSeconds local = zone.to_local(instant);
    if (format == "%Y%m%d")
        return format_local(local, Layout::Date);
    if (format == "%Y%m%dT%H%M%SZ")
        return format_local(local, Layout::DateTimeUtc);
    return format_local(local, Layout::DateTime);
}

bool has_tzid(const content::Property& p) {
    return p.parameter("TZID") != nullptr;
}

// Writes the recurrence lines in the order of the event's properties. DTSTART comes out as local
// time in event_zone, RDATE and EXDATE as one UTC line per date, and RRULE with its UNTIL
// adjusted. EXRULE is validated but not written.
std::expected<std::string, ProviderError> recurrence_text(const content::Component& event,
                                                          const content::Property& dtstart,
                                                          bool all_day, const Zone& event_zone,
                                                          const Zone& default_zone) {
    std::string out;
    bool any_rrule = false;
    const bool fixed_start = has_tzid(dtstart) || dtstart.value.ends_with('Z');
    for (const auto& p : event.properties) {
        // A rule no reader can take fails here, naming itself, rather than at a destination.
        if ((p.name == "RRULE" || p.name == "EXRULE") && !valid_recurrence_rule(p.value))
            return std::unexpected(protocol(fmt::format(
                "{}: {}", kInvalidRecurrenceRule, quoted_recurrence_line(p.name + ":" + p.value))));
        if (p.name == "RRULE") {
            any_rrule = true;
            out.append("RRULE:");
            bool first = true;
            std::size_t start = 0;
            while (true) {
                const auto at = p.value.find(';', start);
                std::string_view part = std::string_view(p.value).substr(
                    start, at == std::string::npos ? std::string::npos : at - start);
                if (!first)
                    out.push_back(';');
                first = false;
                // For an all-day start, or one with neither TZID nor Z, UNTIL is a date or a local
                // time and is converted to UTC. Other rules keep it as written.
                if (part.starts_with("UNTIL=") && (all_day || !fixed_start)) {
                    // The sizes include the six characters of "UNTIL=": 6 + 8 for 19970714 and 6 +
                    // 15 for 19970714T133000. A trailing Z on the latter makes 22 and is refused.
                    if (part.size() != (all_day ? 14u : 21u))
                        return std::unexpected(protocol("UNTIL must use the DTSTART value type"));
                    auto until = parse_date_time_value(part.substr(6), {}, default_zone);
                    if (!until)
                        return std::unexpected(std::move(until.error()));
                    out.append("UNTIL=").append(format_utc(*until));
                } else {
                    out.append(part);
                }
                if (at == std::string::npos)
                    break;
                start = at + 1;
            }
            out.push_back('\n');
        } else if (p.name == "RDATE" || p.name == "EXDATE") {
            for (auto part : split_commas(p.value)) {
                auto instant = parse_date_time_value(part, p.parameters, default_zone);
                if (!instant)
                    return std::unexpected(std::move(instant.error()));
                out.append(p.name).append(":").append(format_utc(*instant)).push_back('\n');
            }
        } else if (p.name == "DTSTART") {
            for (auto part : split_commas(p.value)) {
                auto instant = parse_date_time_value(part, p.parameters, default_zone);
                if (!instant)
                    return std::unexpected(std::move(instant.error()));
                out.append("DTSTART;TZID=")
                    .append(event_zone.name())
                    .append(":")
                    .append(format_local(event_zone.to_local(*instant), Layout::DateTime))
                    .push_back('\n');
            }
        }
    }
    // An event without RRULE gets a one-time rule, even if it has RDATE lines, so the returned
    // text has an RRULE in every case.
    if (!any_rrule)
        out.append("RRULE:FREQ=DAILY;COUNT=1\n");
    return out;
}

using Identity = std::pair<std::string, std::optional<UtcTime>>;

// Reads one VEVENT. The caller keeps seen across the calendar; when a late step fails, the event's
// identity may already be in it.
std::expected<ParsedEvent, ProviderError> read_event(const content::Component& vevent,
                                                     const Zone& default_zone,
                                                     std::set<Identity>& seen) {
    ParsedEvent e;
    e.uid = property_text(vevent.properties, "UID");
    if (e.uid.empty())
        return std::unexpected(protocol("Event UID is required"));
    const auto* dtstart = vevent.property("DTSTART");
    if (!dtstart)
        return std::unexpected(protocol("Event DTSTART is required"));
    auto start = parse_date_time(*dtstart, default_zone);
    if (!start)
        return std::unexpected(std::move(start.error()));
    e.start = *start;
    // The eight characters of a date such as 19970714 decide this, not the VALUE parameter.
    e.all_day = dtstart->value.size() == 8;

    Zone event_zone = default_zone;
    // A Z suffix takes precedence over a TZID parameter; with neither, default_zone stays.
    if (dtstart->value.ends_with('Z')) {
        event_zone = utc_zone();
    } else if (auto tzid = tzid_parameter(dtstart->parameters)) {
        auto zone = find_zone(*tzid);
        if (!zone)
            return std::unexpected(protocol("Unsupported iCalendar timezone"));
        event_zone = *zone;
    }

    const auto* dtend = vevent.property("DTEND");
    const auto* duration = vevent.property("DURATION");
    if (dtend && duration)
        return std::unexpected(protocol("Use either DTEND or DURATION"));
    if (dtend) {
        if ((dtstart->value.size() == 8) != (dtend->value.size() == 8))
            return std::unexpected(protocol("DTSTART and DTEND must use the same value type"));
        auto end = parse_date_time(*dtend, default_zone);
        if (!end)
            return std::unexpected(std::move(end.error()));
        if (!(*end > e.start))
            return std::unexpected(protocol("DTEND must follow DTSTART"));
        // Days are counted in local time, because elapsed time shifts with the clocks. From 29 to
        // 31 March 1997, in a zone that springs forward on the 30th, 47 hours pass, which would
        // truncate to one day, while the local difference is 48 hours and gives two.
        if (e.all_day) {
            const auto from = event_zone.to_local(e.start);
            const auto to = event_zone.to_local(*end);
            const auto days = std::chrono::duration_cast<std::chrono::days>(to - from).count();
            e.length = NominalLength{event_zone, days, 0};
        } else {
            const auto span = *end - e.start;
            // floor leaves the fraction of a second non-negative, as the unsigned cast below
            // needs.
            const auto seconds = std::chrono::floor<std::chrono::seconds>(span);
            e.length = ExactLength{static_cast<std::int64_t>(seconds.count()),
                                   static_cast<std::uint32_t>((span - seconds).count())};
        }
    } else if (duration) {
        auto length = duration::parse_duration(duration->value, event_zone, e.all_day);
        if (!length)
            return std::unexpected(std::move(length.error()));
        e.length = *length;
    } else if (e.all_day) {
        // Without DTEND or DURATION a date lasts one day and a timed event has no length.
        e.length = NominalLength{event_zone, 1, 0};
    } else {
        e.length = ExactLength{0, 0};
    }
    // The end is worked out from start and length even when DTEND was given, so all three cases
    // share one calculation.
    auto end = duration::add_event_length(e.start, e.length);
    if (!end)
        return std::unexpected(std::move(end.error()));
    e.end = *end;

    const auto* recurrence_id = vevent.property("RECURRENCE-ID");
    if (recurrence_id) {
        auto rid = parse_date_time(*recurrence_id, default_zone);
        if (!rid)
            return std::unexpected(std::move(rid.error()));
        e.recurrence_id = *rid;
    }
    // A series and its changed occurrences share a UID; the recurrence ID, or nullopt for the
    // series itself, tells them apart.
    if (!seen.emplace(e.uid, e.recurrence_id).second)
        return std::unexpected(protocol("Duplicate event UID and recurrence ID"));

    auto text = recurrence_text(vevent, *dtstart, e.all_day, event_zone, default_zone);
    if (!text)
        return std::unexpected(std::move(text.error()));
    e.recurrence_text = std::move(*text);

    e.text_length = detail::written_length(vevent);

    // The form of a recurrence ID follows RECURRENCE-ID if there is one and otherwise DTSTART, so
    // a series gets the value type and zone of its start.
    const content::Property& source = recurrence_id ? *recurrence_id : *dtstart;
    const auto source_tzid = tzid_parameter(source.parameters);
    Zone source_zone = default_zone;
    if (source_tzid) {
        // This lookup comes before the Z test below, so an unknown TZID fails even beside a UTC
        // value.
        auto zone = find_zone(*source_tzid);
        if (!zone)
            return std::unexpected(protocol("Unsupported recurrence timezone"));
        source_zone = *zone;
    }
    if (source.value.size() == 8) {
        e.recurrence_id_prefix = "RECURRENCE-ID;VALUE=DATE:";
        e.recurrence_id_format = "%Y%m%d";
        e.recurrence_id_zone = source_zone;
    } else if (source.value.ends_with('Z')) {
        e.recurrence_id_prefix = "RECURRENCE-ID:";
        e.recurrence_id_format = "%Y%m%dT%H%M%SZ";
        e.recurrence_id_zone = utc_zone();
    } else if (!source_tzid) {
        e.recurrence_id_prefix = "RECURRENCE-ID:";
        e.recurrence_id_format = "%Y%m%dT%H%M%S";
        e.recurrence_id_zone = default_zone;
    } else {
        e.recurrence_id_prefix = "RECURRENCE-ID;TZID=" + *source_tzid + ":";
        e.recurrence_id_format = "%Y%m%dT%H%M%S";
        e.recurrence_id_zone = source_zone;
    }
    // For example, 19970714T133000 with TZID Europe/Paris gives
    // "RECURRENCE-ID;TZID=Europe/Paris:19970714T133000".
    if (e.recurrence_id)
        e.recurrence_id_line =
            e.recurrence_id_prefix +
            format_in(*e.recurrence_id, e.recurrence_id_zone, e.recurrence_id_format);

    // No check follows: a failure to map attendees, alarms or other details is stored with the
    // event and does not reject it.
    e.properties = map_event_properties(vevent, default_zone);

    // Taken from the properties, since recurrence_text holds an RRULE for single events too.
    e.series = vevent.has_property("RRULE") || vevent.has_property("RDATE");
    e.range_or_exrule = vevent.has_property("EXRULE");
    if (recurrence_id) {
        for (const auto& p : recurrence_id->parameters) {
            if (p.name == "RANGE")
                e.range_or_exrule = true;
        }
    }
    e.summary = property_text(vevent.properties, "SUMMARY");
    e.description = property_text(vevent.properties, "DESCRIPTION");
    e.location = property_text(vevent.properties, "LOCATION");
    e.tzid = tzid_parameter(dtstart->parameters);
    e.cancelled = property_text(vevent.properties, "STATUS") == "CANCELLED";
    return e;
}

}  // namespace

std::expected<ParsedCalendar, ProviderError> parse_event_calendar(std::string_view text,
                                                                  const Zone& default_zone) {
    if (text.size() > content::kMaxTextBytes)
        return std::unexpected(ProviderError::too_large(content::kMaxTextBytes));
    // Most texts carry no folded line; those are read in place rather than copied.
    const bool folded =
        text.find("\n ") != std::string_view::npos || text.find("\n\t") != std::string_view::npos;
    // The reader gets a view of either text or unfolded, so this buffer is a local that lives
    // until the function returns.
    const std::string unfolded = folded ? content::unfold(text) : std::string();
    auto calendar = detail::read_bounded_calendar(folded ? std::string_view(unfolded) : text);
    if (!calendar)
        return std::unexpected(std::move(calendar.error()));
    // Must run before read_event, which refuses a TZID that find_zone cannot resolve, as a name
    // defined just in this calendar would be.
    if (auto r = protocol::read_components(calendar->components); !r)
        return std::unexpected(std::move(r.error()));

    ParsedCalendar parsed;
    parsed.events.reserve(static_cast<std::size_t>(std::ranges::count_if(
        calendar->components, [](const auto& c) { return c.name == "VEVENT"; })));
    std::set<Identity> seen;
    for (const auto& c : calendar->components) {
        if (c.name != "VEVENT")
            continue;
        auto event = read_event(c, default_zone, seen);
        if (!event)
            return std::unexpected(std::move(event.error()));
        parsed.events.push_back(std::move(*event));
    }
    if (parsed.events.empty())
        return std::unexpected(protocol("Calendar contains no events"));
    // Keeps the caller's text as given, still folded and with its original TZIDs, unlike the
    // components read above.
    parsed.text = std::string(text);
    parsed.default_zone = default_zone;
    return parsed;
}

}  // namespace quillmere::ical::transfer
