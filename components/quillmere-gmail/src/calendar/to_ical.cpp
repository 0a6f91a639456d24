/*
 * Turns a Google Calendar event held as JSON into iCalendar content lines, one string per line
 * without its line end, and wraps such lines into a VCALENDAR text. google_event_body does the
 * conversion: it picks the start time first, since the start also decides how the recurrence lines
 * are read, then adds the other properties and the alarms. google_event_to_ical puts the UID in
 * front of that body. Optional values that are missing or of the wrong type are mostly left out or
 * given a default, while a value the event cannot do without ends the conversion with a
 * ProviderError, so a caller gets either the whole list or an error. The functions share no
 * mutable state.
 */
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <span>

#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/contracts/support/char_classes.hpp"
#include "quillmere/gmail/calendar.hpp"
#include "quillmere/gmail/lib.hpp"
#include "quillmere/ical/recurrence_rule.hpp"
#include "quillmere/ical/text_escape.hpp"

namespace quillmere::gmail::calendar {

namespace to_ical_detail {

// Used where a required value is absent, such as an event time with neither form of date or an
// attendee without an address. A value that is present but malformed gets a more specific message
// instead.
ProviderError incomplete() {
    return ProviderError::protocol(lib::kIncompleteResponse);
}

// A parent that is not an object reads the same as an absent name, so lookups need no type check
// of their own. A member holding JSON null is still found and gives a non-null pointer. The
// pointer refers into the given value and must not outlive it.
const Json* member(const Json& value, std::string_view name) {
    if (!value.is_object())
        return nullptr;
    const auto found = value.find(name);
    return found == value.end() ? nullptr : &*found;
}

// A member of another type counts as absent, so a number where text belongs gives null, not an
// exception. An empty string is still returned, and callers that mind it test for it themselves.
const std::string* text_member(const Json& value, std::string_view name) {
    const Json* m = member(value, name);
    return m != nullptr && m->is_string() ? &m->get_ref<const std::string&>() : nullptr;
}

using contracts::support::has_ascii_control;
using contracts::support::is_ascii_control;

// The text without the controls no iCalendar value may hold; tab and the line breaks the
// escapes write stay.
std::string without_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text)
        if (!is_ascii_control(c) || c == '\t' || c == '\r' || c == '\n')
            out.push_back(c);
    return out;
}

std::string escaped_text(std::string_view text) {
    // Controls go first, so the escaping sees only the text that remains, with its tabs and line
    // breaks still in place.
    return lib::escape_text(without_controls(text));
}

// A restricted name of RFC 6838: a letter or digit, then up to 126 of those and "!#$&-^_.+".
bool restricted_name(std::string_view name) {
    const auto alnum = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    };
    if (name.empty() || name.size() > 127 || !alnum(name.front()))
        return false;
    return std::ranges::all_of(name, [&](char c) {
        return alnum(c) || std::string_view("!#$&-^_.+").find(c) != std::string_view::npos;
    });
}

// ";FMTTYPE=" and the media type's type/subtype, its parameters dropped; nothing for a value
// that does not read as a media type, since a destination keeps whatever it is given.
std::string format_type_parameter(std::string_view mime) {
    // When there is no semicolon, find gives npos and substr keeps the whole text. For example, "
    // text/plain ; charset=utf-8" is cut to " text/plain " and then trimmed to "text/plain".
    std::string_view type = mime.substr(0, mime.find(';'));
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t'))
        type.remove_prefix(1);
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t'))
        type.remove_suffix(1);
    // The split is at the first slash, so a second one lands in the subtype and is refused there:
    // "a/b/c" gives no parameter. The characters allowed in both halves include no colon,
    // semicolon, comma or quote, so the result can stand in a parameter unquoted.
    const auto slash = type.find('/');
    if (slash == std::string_view::npos || !restricted_name(type.substr(0, slash)) ||
        !restricted_name(type.substr(slash + 1)))
        return {};
    return ";FMTTYPE=" + std::string(type);
}

// "YYYY-MM-DD" as a real date.
std::optional<std::chrono::year_month_day> read_google_date(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-')
        return std::nullopt;
    // Digits are checked before number() runs, because it subtracts '0' from each character
    // without testing it.
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
    auto number = [&](std::size_t at, std::size_t n) {
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i)
            v = v * 10 + (text[i] - '0');
        return v;
    };
    const std::chrono::year_month_day day{std::chrono::year(number(0, 4)),
                                          std::chrono::month(static_cast<unsigned>(number(5, 2))),
                                          std::chrono::day(static_cast<unsigned>(number(8, 2)))};
    // The fields can be digits and still name no day: "2024-02-29" passes, while "2023-02-29" and
    // a month of 13 are refused here.
    if (!day.ok())
        return std::nullopt;
    return day;
}

// Zero padding keeps the result at eight digits: 5 March 2024 becomes "20240305".
std::string compact_date(const std::chrono::year_month_day& day) {
    return fmt::format("{:04}{:02}{:02}", static_cast<int>(day.year()),
                       static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()));
}

// Gives a value only for a time with a readable dateTime. An all-day time has none, so two all-day
// times are never found equal through this function.
std::optional<ical::UtcTime> instant_of(const Json* time) {
    if (time == nullptr)
        return std::nullopt;
    const std::string* text = text_member(*time, "dateTime");
    if (text == nullptr)
        return std::nullopt;
    auto parsed = contracts::json::parse_rfc3339(*text);
    if (!parsed)
        return std::nullopt;
    return *parsed;
}

// "UNTIL=<date-time>Z" of an all-day series, rewritten to the date of that instant in `zone`.
ProviderResult<std::string> all_day_until(std::string_view value, const ical::Zone& zone) {
    // Sixteen characters are eight date digits, a T, six time digits and the Z.
    if (value.size() != 16 || value.back() != 'Z')
        return std::unexpected(ProviderError::protocol(kInvalidAllDayEnd));
    auto local = ical::read_date_time(value.substr(0, 15));
    // The value must also come back unchanged when written out again, so a text that can be read
    // but is not in the exact UTC form is refused.
    if (!local || ical::format_local(*local, ical::Layout::DateTimeUtc) != value)
        return std::unexpected(ProviderError::protocol(kInvalidAllDayEnd));
    // The reader gives local seconds, but the Z says the digits are UTC, so the same count since
    // the epoch is taken over as the instant with no zone applied.
    const ical::UtcTime instant(
        std::chrono::duration_cast<contracts::json::UtcNanoseconds>(local->time_since_epoch()));
    // The date can differ from the one in the UTC text. With New York at five hours behind UTC,
    // 20240116T045959Z is 23:59:59 on the 15th, so the result is 20240115.
    return ical::format_local(zone.to_local(instant), ical::Layout::Date);
}

// Checks one recurrence line and returns it unchanged, except for the RRULE of an all-day series,
// whose UNTIL must become a plain date to match a DTSTART written as a date.
ProviderResult<std::string> recurrence_line(const Json& element, const Json* start_source,
                                            const std::optional<std::string>& calendar_zone) {
    if (!element.is_string())
        return std::unexpected(ProviderError::protocol(kInvalidRecurrence));
    const std::string& line = element.get_ref<const std::string&>();
    const bool known = line.starts_with("RRULE:") || line.starts_with("RDATE:") ||
                       line.starts_with("RDATE;") || line.starts_with("EXDATE:") ||
                       line.starts_with("EXDATE;") || line.starts_with("EXRULE:");
    // Tested before the line can be quoted in an error, so a line with control characters gets the
    // plain message without its text.
    if (has_ascii_control(line))
        return std::unexpected(ProviderError::protocol(kInvalidRecurrence));
    // A line no reader takes fails this event here, named, instead of at the destination.
    const auto unreadable = [&] {
        return ProviderError::protocol(
            fmt::format("{}: {}", kInvalidRecurrence, ical::quoted_recurrence_line(line)));
    };
    if (!known || !ical::valid_recurrence_line(line))
        return std::unexpected(unreadable());
    // The start decides whether the series is all-day, by the same "date" text that makes
    // event_time_to_ical write VALUE=DATE.
    const bool all_day = start_source != nullptr && text_member(*start_source, "date") != nullptr;
    if (!all_day || !line.starts_with("RRULE:"))
        return line;

    std::vector<std::string> parts;
    std::string_view rest = std::string_view(line).substr(6);
    // Empty pieces are kept, so joining the parts again gives the same rule apart from a rewritten
    // UNTIL.
    for (;;) {
        const auto semi = rest.find(';');
        parts.emplace_back(rest.substr(0, semi));
        if (semi == std::string_view::npos)
            break;
        rest.remove_prefix(semi + 1);
    }
    for (auto& part : parts) {
        // Fourteen characters are "UNTIL=" and eight more, the length of a rule that already ends
        // on a date, so it needs no conversion.
        if (!part.starts_with("UNTIL=") || part.size() == 14)
            continue;
        const std::string* zone_name = text_member(*start_source, "timeZone");
        // The start's own zone comes before the calendar's. With neither, the name stays empty and
        // the rule fails below, because without a zone the last day cannot be known.
        std::optional<std::string> name =
            zone_name != nullptr ? std::optional<std::string>(*zone_name) : calendar_zone;
        // The value's form is checked before the zone is looked for.
        const std::string_view value = std::string_view(part).substr(6);
        if (value.size() != 16 || value.back() != 'Z' || !ical::read_date_time(value.substr(0, 15)))
            return std::unexpected(ProviderError::protocol(kInvalidAllDayEnd));
        std::optional<ical::Zone> zone = name ? resolve_time_zone(*name) : std::nullopt;
        if (!zone)
            return std::unexpected(ProviderError::protocol(kUnknownAllDayZone));
        auto until = all_day_until(value, *zone);
        if (!until)
            return std::unexpected(std::move(until.error()));
        // The view in value points into part, so it must not be read after this assignment.
        part = "UNTIL=" + *until;
    }
    std::string out = "RRULE:";
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i != 0)
            out.push_back(';');
        out += parts[i];
    }
    return out;
}

// Appends one VALARM block for each popup reminder. Blocks added before a bad reminder stay in
// lines when an error is returned, so the caller must drop the list in that case.
ProviderResult<void> append_alarms(std::vector<std::string>& lines, const Json& event,
                                   const std::vector<Json>& default_reminders) {
    const Json* reminders = member(event, "reminders");
    const Json* use_default = reminders != nullptr ? member(*reminders, "useDefault") : nullptr;
    std::span<const Json> list;
    // A true useDefault wins, and the event's overrides are then not read. Without a reminders
    // member the list stays empty and no alarm is written. The span only refers to the elements,
    // which belong to the event or to default_reminders.
    if (use_default != nullptr && use_default->is_boolean() && use_default->get<bool>())
        list = default_reminders;
    else if (reminders != nullptr)
        list = lib::array_elements(*reminders, "overrides");
    for (const Json& reminder : list) {
        const std::string* method = text_member(reminder, "method");
        // Other methods are skipped before their minutes are looked at, so a bad count on one of
        // them does not fail the event.
        if (method == nullptr || *method != "popup")
            continue;
        const Json* minutes = member(reminder, "minutes");
        std::uint64_t count = 0;
        // The JSON library stores unsigned and signed integers as separate kinds, so both are
        // accepted. A missing, negative, fractional or non-numeric count is an error and not read
        // as zero.
        if (minutes != nullptr && minutes->is_number_unsigned())
            count = minutes->get<std::uint64_t>();
        else if (minutes != nullptr && minutes->is_number_integer() &&
                 minutes->get<std::int64_t>() >= 0)
            count = static_cast<std::uint64_t>(minutes->get<std::int64_t>());
        else
            return std::unexpected(ProviderError::protocol(kInvalidReminder));
        if (count > static_cast<std::uint64_t>(kMaxReminderMinutes))
            return std::unexpected(ProviderError::protocol(kInvalidReminder));
        lines.emplace_back("BEGIN:VALARM");
        lines.emplace_back("ACTION:DISPLAY");
        lines.emplace_back("DESCRIPTION:Reminder");
        // The minus sign puts the alarm before the start: 10 minutes gives "TRIGGER:-PT10M", and 0
        // gives "TRIGGER:-PT0M", at the start itself.
        lines.push_back(fmt::format("TRIGGER:-PT{}M", count));
        lines.emplace_back("END:VALARM");
    }
    return {};
}

// ;CN="name", or nothing for a person Google names by address alone.
std::string name_parameter(const std::string* name) {
    if (name == nullptr)
        return {};
    std::string value = escape_param_value(*name);
    // A name can become empty once its controls are gone. It is tested after the escaping so that
    // no empty CN is written.
    if (value.empty())
        return {};
    return ";CN=\"" + value + "\"";
}

// A missing or unknown status counts as confirmed.
std::string status_value(const Json& event) {
    const std::string* status = text_member(event, "status");
    if (status != nullptr && *status == "cancelled")
        return "CANCELLED";
    if (status != nullptr && *status == "tentative")
        return "TENTATIVE";
    return "CONFIRMED";
}

// A missing or unknown response reads as not yet answered, so it is never taken for an acceptance
// or a refusal.
std::string_view partstat_of(const Json& attendee) {
    const std::string* status = text_member(attendee, "responseStatus");
    if (status == nullptr)
        return "NEEDS-ACTION";
    if (*status == "accepted")
        return "ACCEPTED";
    if (*status == "declined")
        return "DECLINED";
    if (*status == "tentative")
        return "TENTATIVE";
    return "NEEDS-ACTION";
}

}  // namespace to_ical_detail

using namespace to_ical_detail;

std::string escape_param_value(std::string_view text) {
    return ical::escape_param_value(without_controls(text));
}

// Tries the name as it stands first, then the form "GMT+HH:00" or "GMT-HH:00". Offsets with
// minutes are refused, since the Etc zones it maps to cover whole hours only.
std::optional<ical::Zone> resolve_time_zone(std::string_view name) {
    if (auto zone = ical::find_zone(name))
        return zone;
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (name.size() != 9 || !name.starts_with("GMT") || (name[3] != '+' && name[3] != '-') ||
        !digit(name[4]) || !digit(name[5]) || name.substr(6) != ":00")
        return std::nullopt;
    // The number drops a leading zero, as the Etc names have none: "GMT-03:00" becomes
    // "Etc/GMT+3". No range is checked here, so an offset without a matching zone is left for
    // find_zone to settle.
    const int hours = (name[4] - '0') * 10 + (name[5] - '0');
    // The Etc names count the other way round: GMT+05:00 is Etc/GMT-5.
    const std::string etc = fmt::format("Etc/GMT{}{}", name[3] == '+' ? '-' : '+', hours);
    return ical::find_zone(etc);
}

// Refuses the address where other texts are stripped, because an address with a character removed
// would be a different address, and a line break inside it would start a new content line. An
// empty text passes, so callers test for that first.
ProviderResult<std::string> check_attendee_address(std::string_view text) {
    if (has_ascii_control(text))
        return std::unexpected(ProviderError::protocol(kInvalidAttendee));
    return std::string(text);
}

// Writes one of three forms: a plain date, a local time with TZID, or a UTC time. A "date" text
// wins over "dateTime". The recurring flag forbids falling back to UTC when a named zone cannot be
// used, since a series repeats by local clock time and would drift when the zone's offset changes.
ProviderResult<std::string> event_time_to_ical(std::string_view property, const Json& value,
                                               bool recurring) {
    if (const std::string* date = text_member(value, "date")) {
        auto day = read_google_date(*date);
        if (!day)
            return std::unexpected(ProviderError::protocol(kInvalidDate));
        return fmt::format("{};VALUE=DATE:{}", property, compact_date(*day));
    }
    const std::string* text = text_member(value, "dateTime");
    if (text == nullptr || text->empty())
        return std::unexpected(incomplete());
    auto instant = contracts::json::parse_rfc3339(*text);
    if (!instant)
        return std::unexpected(ProviderError::protocol(kInvalidTime));
    if (const std::string* zone_name = text_member(value, "timeZone")) {
        if (auto zone = resolve_time_zone(*zone_name)) {
            const ical::LocalSeconds local = zone->to_local(*instant);
            // When clocks go back, one local time stands for two instants. In New York, 01:30 on 3
            // November 2024 is both 05:30Z and 06:30Z, and the conversion back yields just one of
            // them. The local form is written only if it leads back to the same instant. Otherwise
            // a single event is written in UTC and a series is refused.
            if (zone->to_utc(local) == *instant) {
                // The name is the one the resolved zone carries, which for a GMT offset is not the
                // name in the event.
                const std::string_view name = zone->name();
                const std::string when = ical::format_local(local, ical::Layout::DateTime);
                std::string line;
                // The 7 covers ";TZID=" and the colon.
                line.reserve(property.size() + name.size() + when.size() + 7);
                line.append(property).append(";TZID=").append(name).append(":").append(when);
                return line;
            }
            if (recurring)
                return std::unexpected(ProviderError::unsupported(kSeriesInOverlap));
        } else if (recurring) {
            return std::unexpected(ProviderError::unsupported(kUnknownSeriesZone));
        }
    }
    std::string line(property);
    line.push_back(':');
    line += ical::format_utc(*instant);
    return line;
}

ProviderResult<std::vector<std::string>> google_event_to_ical(
    const Json& event, std::string_view uid, const std::vector<Json>& default_reminders,
    const std::optional<std::string>& calendar_zone) {
    auto lines = google_event_body(event, default_reminders, calendar_zone);
    if (!lines)
        return std::unexpected(std::move(lines.error()));
    // The UID is added last but placed first, and only once the body has succeeded.
    lines->insert(lines->begin(), "UID:" + escaped_text(uid));
    return lines;
}

// Builds all lines except the UID. The first error from a helper is passed on and the lines built
// so far are dropped.
ProviderResult<std::vector<std::string>> google_event_body(
    const Json& event, const std::vector<Json>& default_reminders,
    const std::optional<std::string>& calendar_zone) {
    std::vector<std::string> lines;
    lines.reserve(16);

    const Json* start = member(event, "start");
    const Json* original = member(event, "originalStartTime");
    // An original start that is not an object is treated as absent, so it neither stands in for
    // the start nor produces a RECURRENCE-ID.
    if (original != nullptr && !original->is_object())
        original = nullptr;
    // An event without a usable start, such as an instance that gives only its original time,
    // takes that time as its DTSTART.
    const Json* start_source = start != nullptr && start->is_object() ? start : original;
    const std::span<const Json> recurrence = lib::array_elements(event, "recurrence");
    const bool recurring = !recurrence.empty();
    // A JSON null stands for a missing time. It has no members, so event_time_to_ical reports the
    // response as incomplete.
    static const Json kNoTime;
    auto start_line =
        event_time_to_ical("DTSTART", start_source ? *start_source : kNoTime, recurring);
    if (!start_line)
        return std::unexpected(std::move(start_line.error()));
    lines.push_back(std::move(*start_line));

    static constexpr std::pair<std::string_view, std::string_view> kTexts[] = {
        {"summary", "SUMMARY:"}, {"description", "DESCRIPTION:"}, {"location", "LOCATION:"}};
    // What the event does not say is not written: an empty LOCATION reaches a client as a
    // place without a name.
    for (const auto& [name, property] : kTexts) {
        const std::string* text = text_member(event, name);
        if (text == nullptr || text->empty())
            continue;
        std::string line(property);
        line += escaped_text(*text);
        lines.push_back(std::move(line));
    }
    lines.push_back("STATUS:" + status_value(event));
    const std::string* transparency = text_member(event, "transparency");
    lines.emplace_back(transparency != nullptr && *transparency == "transparent"
                           ? "TRANSP:TRANSPARENT"
                           : "TRANSP:OPAQUE");

    const Json* end = member(event, "end");
    const Json* unspecified = member(event, "endTimeUnspecified");
    const bool no_end =
        unspecified != nullptr && unspecified->is_boolean() && unspecified->get<bool>();
    if (end != nullptr && end->is_object() && !no_end) {
        // The end is not held to the stricter rule for a series, so it may be written in UTC where
        // the start would be refused.
        auto end_line = event_time_to_ical("DTEND", *end, false);
        if (!end_line)
            return std::unexpected(std::move(end_line.error()));
        const auto from = instant_of(start_source);
        const auto to = instant_of(end);
        // iCalendar wants DTEND later than DTSTART, so an end at the same instant is left out and
        // the event has no length. The instants are compared, not the texts, so equal times with
        // different offsets match. The end has been checked by now, so a malformed one still fails
        // the event.
        if (!(from && to && *from == *to))
            lines.push_back(std::move(*end_line));
    }
    if (original != nullptr) {
        auto id_line = event_time_to_ical("RECURRENCE-ID", *original, false);
        if (!id_line)
            return std::unexpected(std::move(id_line.error()));
        lines.push_back(std::move(*id_line));
    }

    if (const Json* organizer = member(event, "organizer")) {
        // An organizer without an email text is passed over, but one with an empty address fails
        // the event.
        if (const std::string* email = text_member(*organizer, "email")) {
            if (email->empty())
                return std::unexpected(incomplete());
            auto checked = check_attendee_address(*email);
            if (!checked)
                return std::unexpected(std::move(checked.error()));
            lines.push_back(fmt::format("ORGANIZER{}:mailto:{}",
                                        name_parameter(text_member(*organizer, "displayName")),
                                        *checked));
        }
    }
    for (const Json& attendee : lib::array_elements(event, "attendees")) {
        const std::string* email = text_member(attendee, "email");
        // Stricter than for the organizer: an attendee with no address at all fails the event too,
        // so nobody drops off the list unnoticed.
        if (email == nullptr || email->empty())
            return std::unexpected(incomplete());
        auto checked = check_attendee_address(*email);
        if (!checked)
            return std::unexpected(std::move(checked.error()));
        const Json* optional = member(attendee, "optional");
        const bool is_optional =
            optional != nullptr && optional->is_boolean() && optional->get<bool>();
        lines.push_back(fmt::format("ATTENDEE{};ROLE={};PARTSTAT={};RSVP=TRUE:mailto:{}",
                                    name_parameter(text_member(attendee, "displayName")),
                                    is_optional ? "OPT-PARTICIPANT" : "REQ-PARTICIPANT",
                                    partstat_of(attendee), *checked));
    }
    for (const Json& element : recurrence) {
        // Gets the same start that DTSTART was made from, so an UNTIL is turned into a date
        // exactly when DTSTART is one.
        auto line = recurrence_line(element, start_source, calendar_zone);
        if (!line)
            return std::unexpected(std::move(line.error()));
        lines.push_back(std::move(*line));
    }
    auto alarms = append_alarms(lines, event, default_reminders);
    if (!alarms)
        return std::unexpected(std::move(alarms.error()));
    // A link is written as it is or not at all: one cut short would lead somewhere else.
    if (const std::string* link = text_member(event, "hangoutLink");
        link && !has_ascii_control(*link))
        lines.push_back("URL:" + *link);
    for (const Json& attachment : lib::array_elements(event, "attachments")) {
        const std::string* url = text_member(attachment, "fileUrl");
        // An attachment without a usable link is skipped and the event is still converted.
        if (url == nullptr || has_ascii_control(*url))
            continue;
        const std::string* mime = text_member(attachment, "mimeType");
        // With no mimeType text the view is empty, format_type_parameter gives nothing, and the
        // line is a plain "ATTACH:" with the link.
        lines.push_back("ATTACH" + format_type_parameter(mime ? *mime : std::string_view()) + ":" +
                        *url);
    }
    return lines;
}

}  // namespace quillmere::gmail::calendar

namespace quillmere::gmail::lib {

// Ends each line with CRLF, as iCalendar requires, and writes the component name in both its BEGIN
// and END. Lines are copied as they are, so they must already be escaped and hold no line break of
// their own. An empty list gives a component with nothing in it.
std::string wrap_vcalendar(const std::vector<std::string>& lines, std::string_view component) {
    std::string out = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Quillmere//Google//EN\r\n";
    out += "BEGIN:";
    out += component;
    out += "\r\n";
    for (const auto& line : lines) {
        out += line;
        out += "\r\n";
    }
    out += "END:";
    out += component;
    out += "\r\nEND:VCALENDAR\r\n";
    return out;
}

}  // namespace quillmere::gmail::lib
