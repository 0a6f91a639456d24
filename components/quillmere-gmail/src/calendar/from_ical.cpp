/*
 * Turns an iCalendar text holding one event into the JSON body Google Calendar takes, together
 * with the event's UID. The text is read twice: the parser gives typed values for times, people,
 * reminders and status, while the unfolded raw lines give the recurrence rules and the property
 * names to check. Whatever the body could not carry faithfully is refused with an unsupported
 * error. The body is put together only after every check has passed, so a caller gets a complete
 * event or an error.
 */
#include <fmt/format.h>

#include <array>

#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/gmail/calendar.hpp"
#include "quillmere/gmail/lib.hpp"

namespace quillmere::gmail::calendar {

namespace from_ical_detail {

namespace model = contracts::model;

// The names Google can take or safely leave behind, in every component of the text.
constexpr std::array<std::string_view, 32> kPermitted = {
    "BEGIN",       "END",          "VERSION", "PRODID",        "CALSCALE",   "METHOD",
    "UID",         "DTSTAMP",      "CREATED", "LAST-MODIFIED", "SEQUENCE",   "SUMMARY",
    "DESCRIPTION", "LOCATION",     "DTSTART", "DTEND",         "DURATION",   "RRULE",
    "RDATE",       "EXDATE",       "STATUS",  "TRANSP",        "ORGANIZER",  "ATTENDEE",
    "ACTION",      "TRIGGER",      "TZID",    "TZOFFSETFROM",  "TZOFFSETTO", "TZNAME",
    "URL",         "X-WR-TIMEZONE"};

// RFC 5545 unfolding (CR LF or a lone LF followed by one space or tab), then the lines.
std::vector<std::string> unfolded_lines(std::string_view text) {
    std::string joined;
    joined.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Three characters go, two by the step here and one by the loop, so "Lun\r\n ch" joins to
        // "Lunch". A line end with no space or tab after it is kept for the split below.
        if (text[i] == '\r' && i + 2 < text.size() && text[i + 1] == '\n' &&
            (text[i + 2] == ' ' || text[i + 2] == '\t')) {
            i += 2;
            continue;
        }
        if (text[i] == '\n' && i + 1 < text.size() && (text[i + 1] == ' ' || text[i + 1] == '\t')) {
            i += 1;
            continue;
        }
        joined.push_back(text[i]);
    }
    std::vector<std::string> lines;
    std::size_t at = 0;
    // A final line end adds no empty line, because the loop stops once `at` reaches the size.
    // Empty lines elsewhere are kept as empty strings.
    while (at < joined.size()) {
        const auto lf = joined.find('\n', at);
        std::string line = joined.substr(at, lf == std::string::npos ? std::string::npos : lf - at);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(std::move(line));
        if (lf == std::string::npos)
            break;
        at = lf + 1;
    }
    return lines;
}

// The VEVENT's own recurrence lines, verbatim. An RRULE written with parameters would be left
// behind and turn the series into one event, so it is refused.
ProviderResult<std::vector<std::string>> recurrence_lines(const std::vector<std::string>& lines) {
    // Names of the components open at this line, innermost last. Only the innermost counts, so the
    // RRULE of a VTIMEZONE's daylight rule is not mistaken for the event's.
    std::vector<std::string> stack;
    std::vector<std::string> out;
    for (const auto& line : lines) {
        if (line.starts_with("BEGIN:")) {
            stack.push_back(line.substr(6));
            continue;
        }
        if (line.starts_with("END:")) {
            // The name after END: is not compared with the one being closed; an END with nothing
            // open is ignored.
            if (!stack.empty())
                stack.pop_back();
            continue;
        }
        if (stack.empty() || stack.back() != "VEVENT")
            continue;
        if (line.starts_with("RRULE;"))
            return std::unexpected(ProviderError::unsupported(kUnsafeProperty));
        // RDATE and EXDATE keep their parameters, since a TZID there decides which instants the
        // dates mean.
        if (line.starts_with("RRULE:") || line.starts_with("RDATE:") ||
            line.starts_with("RDATE;") || line.starts_with("EXDATE:") ||
            line.starts_with("EXDATE;"))
            out.push_back(line);
    }
    return out;
}

// One unlisted name in any component refuses the whole event. The comparison is exact, so a
// lower-case "rrule", which recurrence_lines passes over, is caught here instead of being lost.
bool permitted_names(const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
        // The name ends at the first parameter or value mark: "DTSTART;TZID=Europe/Paris:..."
        // gives "DTSTART". With neither mark the whole line is the name, so an empty line is
        // refused too.
        const auto end = line.find_first_of(":;");
        const std::string_view name = std::string_view(line).substr(0, end);
        if (std::find(kPermitted.begin(), kPermitted.end(), name) == kPermitted.end())
            return false;
    }
    return true;
}

std::string rfc3339(ical::UtcTime instant) {
    using std::chrono::nanoseconds;
    // The 64-bit form covers the years 1677 to 2262; outside it the plain UTC form is used.
    const auto ticks = instant.time_since_epoch().count();
    constexpr contracts::json::UtcTicks kLimit = std::numeric_limits<std::int64_t>::max();
    // Must come before the narrowing cast below, which would otherwise yield a different instant
    // for a far-off year.
    if (ticks > kLimit || ticks < -kLimit)
        return contracts::json::format_rfc3339(instant);
    return lib::format_rfc3339(
        std::chrono::sys_time<nanoseconds>(nanoseconds(static_cast<std::int64_t>(ticks))));
}

const char* status_text(model::EventStatus status) {
    switch (status) {
        case model::EventStatus::Tentative:
            return "tentative";
        case model::EventStatus::Cancelled:
            return "cancelled";
        case model::EventStatus::Confirmed:
            break;
    }
    return "confirmed";
}

// A missing text becomes an explicit JSON null, so the key is still present in the object.
Json optional_text(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

}  // namespace from_ical_detail

using namespace from_ical_detail;

// Gives an all-day event a "date" and a timed one a "dateTime" with its "timeZone".
ProviderResult<Json> event_time_to_json(const ical::transfer::ParsedEvent& event,
                                        ical::UtcTime instant) {
    if (event.all_day) {
        // Floor, not truncation, keeps days before 1970 right: one hour before the epoch is
        // 1969-12-31, where truncating towards zero would give 1970-01-01.
        const auto day = std::chrono::floor<std::chrono::days>(instant);
        const std::chrono::year_month_day ymd{std::chrono::sys_days(
            std::chrono::duration_cast<std::chrono::days>(day.time_since_epoch()))};
        Json out = Json::object();
        out["date"] =
            fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
        return out;
    }
    // Google expands a recurring event in this zone, so the name matters even though the instant
    // is already fixed: it decides how occurrences move across daylight saving changes.
    const std::string zone = event.tzid.value_or("UTC");
    // Exact names only: a Windows name or another letter case would be a guess.
    if (!ical::find_zone(zone))
        return std::unexpected(ProviderError::unsupported(kNonIanaZone));
    Json out = Json::object();
    out["dateTime"] = rfc3339(instant);
    out["timeZone"] = zone;
    return out;
}

ProviderResult<Json> attendee_to_google(const model::Attendee& attendee) {
    const char* response = "needsAction";
    switch (attendee.partstat) {
        case model::ParticipationStatus::NeedsAction:
            break;
        case model::ParticipationStatus::Accepted:
            response = "accepted";
            break;
        case model::ParticipationStatus::Declined:
            response = "declined";
            break;
        case model::ParticipationStatus::Tentative:
            response = "tentative";
            break;
        case model::ParticipationStatus::Delegated:
            // Google's response statuses have no counterpart for a delegated attendee, so the
            // whole event is refused.
            return std::unexpected(ProviderError::unsupported(kDelegated));
    }
    Json out = Json::object();
    out["email"] = attendee.address.email;
    out["displayName"] = optional_text(attendee.address.name);
    // Google has only this flag for the role, so a non-participant is sent as optional and every
    // other role as required.
    out["optional"] = attendee.role == model::AttendeeRole::Optional ||
                      attendee.role == model::AttendeeRole::NonParticipant;
    out["responseStatus"] = response;
    return out;
}

// The order of the checks decides which error is reported when an event has several obstacles.
ProviderResult<ConvertedEvent> ical_to_google_event(std::string_view text) {
    auto parsed = ical::transfer::parse_event_calendar(text, ical::utc_zone());
    if (!parsed)
        return std::unexpected(std::move(parsed.error()));
    // An empty calendar, a series with changed instances and a lone changed instance all end here
    // with the same error.
    if (parsed->events.size() != 1 || parsed->events.front().recurrence_id)
        return std::unexpected(ProviderError::unsupported(kDetachedExceptions));
    const auto& event = parsed->events.front();
    if (!event.properties)
        return std::unexpected(lib::clone_error(event.properties.error()));
    const ical::transfer::EventProperties details =
        ical::transfer::clone_ical_calendar(*event.properties);
    // Checked ahead of permitted_names, which would refuse an ATTACH line as well, but with the
    // general kUnsafeProperty.
    if (!details.attachments.empty())
        return std::unexpected(ProviderError::unsupported(kAttachments));

    Json attendees = Json::array();
    for (const auto& attendee : details.attendees) {
        auto converted = attendee_to_google(attendee);
        if (!converted)
            return std::unexpected(std::move(converted.error()));
        attendees.push_back(std::move(*converted));
    }

    // Google takes recurrence as iCalendar lines, so they are lifted from the text, not rebuilt
    // from parsed values.
    const std::vector<std::string> lines = unfolded_lines(text);
    auto recurrence = recurrence_lines(lines);
    if (!recurrence)
        return std::unexpected(std::move(recurrence.error()));

    if (details.reminders.size() > kMaxReminders)
        return std::unexpected(ProviderError::unsupported(kTooManyReminders));
    // A reminder out of range gets the same error as too many of them; zero minutes, at the start
    // itself, is accepted.
    for (const auto& reminder : details.reminders)
        // Google has no reminder after the start.
        if (reminder.minutes_before > kMaxReminderMinutes || reminder.minutes_before < 0)
            return std::unexpected(ProviderError::unsupported(kTooManyReminders));

    if (!permitted_names(lines))
        return std::unexpected(ProviderError::unsupported(kUnsafeProperty));

    // Start and end share the event's all-day flag and zone, so both take the same form.
    auto start = event_time_to_json(event, event.start);
    if (!start)
        return std::unexpected(std::move(start.error()));
    auto end = event_time_to_json(event, event.end);
    if (!end)
        return std::unexpected(std::move(end.error()));

    Json body = Json::object();
    body["summary"] = event.summary;
    body["description"] = event.description;
    body["location"] = event.location;
    body["start"] = std::move(*start);
    body["end"] = std::move(*end);
    body["attendees"] = std::move(attendees);
    Json rules = Json::array();
    for (auto& line : *recurrence)
        rules.push_back(std::move(line));
    body["recurrence"] = std::move(rules);
    body["status"] = status_text(details.status);
    body["transparency"] =
        details.transparency == model::Transparency::Free ? "transparent" : "opaque";
    Json overrides = Json::array();
    // Each reminder is sent as a popup, whatever action its alarm named.
    for (const auto& reminder : details.reminders)
        overrides.push_back(Json{{"method", "popup"}, {"minutes", reminder.minutes_before}});
    // With useDefault false, an empty override list means no reminders; otherwise the calendar's
    // defaults would apply to an event that has none.
    body["reminders"] = Json{{"useDefault", false}, {"overrides", std::move(overrides)}};
    if (details.organizer) {
        body["organizer"] = Json{{"email", details.organizer->email},
                                 {"displayName", optional_text(details.organizer->name)}};
    }
    // The UID travels beside the body, which has no key for it.
    return ConvertedEvent{std::move(body), event.uid};
}

}  // namespace quillmere::gmail::calendar
