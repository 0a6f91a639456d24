/*
 * Converts a Graph event, held as JSON, into a one-event iCalendar text and supplies the date and
 * text helpers for it. event_to_ical reads the members, builds the lines in order, joins them and
 * passes the result through the iCalendar parser before returning it. Missing or malformed
 * identity, times and attendee addresses end the conversion with an error, whereas descriptive
 * members such as the subject fall back to empty text. Dates come in through read_date_time as UTC
 * and go out through write_date_line, while rfc3339 serves the delta window.
 */
#include <fmt/format.h>

#include <chrono>

#include "quillmere/contracts/support/char_classes.hpp"
#include "quillmere/graph/calendar.hpp"
#include "quillmere/graph/lib.hpp"
#include "quillmere/ical/event.hpp"
#include "quillmere/ical/text_escape.hpp"
#include "quillmere/mime/message.hpp"

namespace quillmere::graph::calendar {
namespace {

using std::chrono::days;

cp::ProviderError invalid() {
    return lib::invalid_response_error();
}

// Gives nullptr both for a missing key and for a value that is not an object, so callers need not
// test the type first. The pointer refers into `value` and lasts no longer than it does. A member
// holding JSON null is found, and its pointer is not nullptr.
const Value* member(const Value& value, std::string_view key) {
    if (!value.is_object())
        return nullptr;
    auto found = value.find(key);
    return found == value.end() ? nullptr : &*found;
}

bool is_string(const Value* value) {
    return value != nullptr && value->is_string();
}

using contracts::support::has_control;

// Reads exactly `count` ASCII digits from `at`: in "2024-03-09", position 5 and count 2 give 3. On
// false, `out` may hold a partial value. The calls here ask for at most four digits, which fit an
// int.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& out) {
    if (at + count > text.size())
        return false;
    out = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        out = out * 10 + (text[i] - '0');
    }
    return true;
}

// YYYY-MM-DDTHH:MM:SS with an optional fraction of any length, nothing else.
std::optional<UtcTime> parse_local(std::string_view text) {
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (text.size() < 19 || !digits(text, 0, 4, year) || text[4] != '-' ||
        !digits(text, 5, 2, month) || text[7] != '-' || !digits(text, 8, 2, day) ||
        text[10] != 'T' || !digits(text, 11, 2, hour) || text[13] != ':' ||
        !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second))
        return std::nullopt;
    std::int64_t nanos = 0;
    if (text.size() > 19) {
        // A dot with at least one digit after it must follow the seconds, so a trailing "Z", an
        // offset or a bare dot is refused.
        if (text[19] != '.' || text.size() == 20)
            return std::nullopt;
        // The first fraction digit is worth 100,000,000 ns and each next one a tenth of the one
        // before: ".25" gives 200,000,000 + 50,000,000. After nine digits the scale is 0, so
        // further digits are checked but add nothing.
        std::int64_t scale = 100'000'000;
        for (std::size_t i = 20; i < text.size(); ++i) {
            if (text[i] < '0' || text[i] > '9')
                return std::nullopt;
            nanos += (text[i] - '0') * scale;
            scale /= 10;
        }
    }
    const std::chrono::year_month_day date{std::chrono::year(year),
                                           std::chrono::month(static_cast<unsigned>(month)),
                                           std::chrono::day(static_cast<unsigned>(day))};
    // The digit checks let 2024-02-30 or hour 24 through; those are caught here. A second of 60 is
    // refused as well.
    if (!date.ok() || hour > 23 || minute > 59 || second > 59)
        return std::nullopt;
    return UtcTime(std::chrono::sys_days(date)) + std::chrono::hours(hour) +
           std::chrono::minutes(minute) + std::chrono::seconds(second) +
           std::chrono::nanoseconds(nanos);
}

std::string email_name(const Value* email) {
    return email == nullptr ? std::string() : string_member(*email, "name");
}

std::string partstat(const Value& attendee) {
    const Value* status = member(attendee, "status");
    const std::string response = status == nullptr ? "" : string_member(*status, "response");
    if (response == "accepted")
        return "ACCEPTED";
    if (response == "declined")
        return "DECLINED";
    if (response == "tentativelyAccepted")
        return "TENTATIVE";
    // A missing status and any other response, the organizer's own included, read as not yet
    // answered.
    return "NEEDS-ACTION";
}

}  // namespace

cp::ProviderResult<UtcTime> read_date_time(const Value& value) {
    const Value* zone = member(value, "timeZone");
    const Value* when = member(value, "dateTime");
    if (!is_string(zone) || !is_string(when))
        return std::unexpected(invalid());
    const auto& zone_name = zone->get_ref<const std::string&>();
    // The clock time is taken as UTC without conversion, so another zone name has to be refused:
    // accepting it would shift the event. The comparison is case-sensitive.
    if (zone_name != "UTC" && zone_name != "Etc/UTC")
        return std::unexpected(invalid());
    auto parsed = parse_local(when->get_ref<const std::string&>());
    if (!parsed)
        return std::unexpected(invalid());
    return *parsed;
}

// A missing member, a member that is not a string and a `value` that is not an object all read as
// empty; code that must tell these apart uses member and is_string.
std::string string_member(const Value& value, std::string_view key) {
    const Value* found = member(value, key);
    return is_string(found) ? found->get<std::string>() : std::string();
}

cp::ProviderResult<std::string> body_text(const Value& event) {
    const Value* body = member(event, "body");
    const std::string content = body == nullptr ? std::string() : string_member(*body, "content");
    const std::string type = body == nullptr ? std::string() : string_member(*body, "contentType");
    // Content that is not HTML, or has no content type, is returned as it stands. HTML is wrapped
    // in a minimal MIME message so that the mail parser does the conversion to plain text.
    if (!lib::ascii_iequals(type, "html"))
        return content;
    const std::string text =
        "Content-Type: text/html; charset=utf-8\r\nMIME-Version: 1.0\r\n\r\n" + content;
    // This is a view into `text`, which therefore has to stay unchanged until parsing is done.
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()),
                                              text.size());
    // The reading of the body needs a folder; nothing of it is kept.
    const RemoteRef folder{contracts::identity::LocalId::from_row_id(1).value(), "calendar",
                           std::nullopt};
    contracts::model::MessageMeta meta;
    meta.received_at = std::chrono::time_point_cast<contracts::json::UtcNanoseconds>(
        std::chrono::system_clock::now());
    auto parsed = mime::parse_message(bytes, folder, meta);
    if (!parsed)
        return std::unexpected(std::move(parsed.error()));
    return std::move(parsed->body_text);
}

// For 2024-03-09 08:05:07.25 UTC and the name DTSTART this gives "DTSTART:20240309T080507Z", or
// "DTSTART;VALUE=DATE:20240309" for an all-day event. Fractions of a second are dropped.
std::string write_date_line(std::string_view name, UtcTime when, bool all_day) {
    // Flooring, unlike truncation, keeps times before 1970 on their own day: 1969-12-31 23:00
    // stays on the 31st with a clock of 23 hours.
    const auto day = std::chrono::floor<days>(when);
    const std::chrono::year_month_day date{day};
    const int year = static_cast<int>(date.year());
    const unsigned month = static_cast<unsigned>(date.month());
    const unsigned mday = static_cast<unsigned>(date.day());
    if (all_day)
        return fmt::format("{};VALUE=DATE:{:04}{:02}{:02}", name, year, month, mday);
    const std::chrono::hh_mm_ss clock{std::chrono::floor<std::chrono::seconds>(when - day)};
    return fmt::format("{}:{:04}{:02}{:02}T{:02}{:02}{:02}Z", name, year, month, mday,
                       clock.hours().count(), clock.minutes().count(), clock.seconds().count());
}

// Equal instants give equal text, which sync_calendar_view relies on when it compares the
// requested window with the one in its cursor.
std::string rfc3339(UtcTime when) {
    const auto day = std::chrono::floor<days>(when);
    const std::chrono::year_month_day date{day};
    const auto since = when - day;
    const std::chrono::hh_mm_ss clock{std::chrono::floor<std::chrono::seconds>(since)};
    std::string out =
        fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                    static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                    clock.hours().count(), clock.minutes().count(), clock.seconds().count());
    const auto nanos = (since - std::chrono::floor<std::chrono::seconds>(since)).count();
    // The fraction takes the shortest of three widths that loses nothing: 250,000,000 ns gives
    // ".250", 250,000 gives ".000250" and 1 gives ".000000001". A whole second gets no fraction.
    if (nanos != 0) {
        if (nanos % 1'000'000 == 0)
            out += fmt::format(".{:03}", nanos / 1'000'000);
        else if (nanos % 1'000 == 0)
            out += fmt::format(".{:06}", nanos / 1'000);
        else
            out += fmt::format(".{:09}", nanos);
    }
    out += "+00:00";
    return out;
}

cp::ProviderResult<cp::RemoteEvent> event_to_ical(const GraphProvider& provider,
                                                  const Value& event) {
    const Value* id = member(event, "id");
    if (!is_string(id) || id->get_ref<const std::string&>().empty())
        return std::unexpected(invalid());

    // The first property with the UID id decides: the search stops there even if its value is not
    // a string, and iCalUId is used in that case.
    std::optional<std::string> candidate;
    if (const Value* properties = member(event, "singleValueExtendedProperties");
        properties != nullptr && properties->is_array()) {
        for (const Value& property : *properties) {
            const Value* name = member(property, "id");
            if (!is_string(name) || name->get_ref<const std::string&>() != kUidProperty)
                continue;
            if (const Value* value = member(property, "value"); is_string(value))
                candidate = value->get<std::string>();
            break;
        }
    }
    // iCalUId is required even when the extended property has supplied the UID.
    const Value* ical_uid = member(event, "iCalUId");
    if (!is_string(ical_uid) || ical_uid->get_ref<const std::string&>().empty())
        return std::unexpected(invalid());
    std::string uid = candidate ? std::move(*candidate) : ical_uid->get<std::string>();

    const Value* start_value = member(event, "start");
    const Value* end_value = member(event, "end");
    const Value* all_day_value = member(event, "isAllDay");
    if (start_value == nullptr || end_value == nullptr)
        return std::unexpected(invalid());
    auto start = read_date_time(*start_value);
    auto end = read_date_time(*end_value);
    if (!start || !end || all_day_value == nullptr || !all_day_value->is_boolean())
        return std::unexpected(invalid());
    const bool all_day = all_day_value->get<bool>();

    auto description = body_text(event);
    if (!description)
        return std::unexpected(std::move(description.error()));

    std::vector<std::string> lines{"BEGIN:VCALENDAR", "VERSION:2.0",
                                   "PRODID:-//Quillmere//Microsoft Graph//EN", "BEGIN:VEVENT"};
    lines.push_back("UID:" + ical::escape_text(uid));
    lines.push_back(write_date_line("DTSTART", *start, all_day));
    lines.push_back(write_date_line("DTEND", *end, all_day));
    lines.push_back("SUMMARY:" + ical::escape_text(string_member(event, "subject")));
    lines.push_back("DESCRIPTION:" + ical::escape_text(*description));
    const Value* location = member(event, "location");
    lines.push_back("LOCATION:" +
                    ical::escape_text(location ? string_member(*location, "displayName") : ""));

    const std::string show_as = string_member(event, "showAs");
    const Value* cancelled = member(event, "isCancelled");
    // Cancellation outranks the shown availability: a cancelled event shown as tentative gets
    // STATUS:CANCELLED.
    if (cancelled != nullptr && cancelled->is_boolean() && cancelled->get<bool>())
        lines.emplace_back("STATUS:CANCELLED");
    else if (show_as == "tentative")
        lines.emplace_back("STATUS:TENTATIVE");
    else
        lines.emplace_back("STATUS:CONFIRMED");
    lines.emplace_back(show_as == "free" ? "TRANSP:TRANSPARENT" : "TRANSP:OPAQUE");

    // DESCRIPTION holds only the plain text, so the HTML is kept beside it.
    if (const Value* body = member(event, "body");
        body != nullptr && lib::ascii_iequals(string_member(*body, "contentType"), "html"))
        lines.push_back("X-ALT-DESC;FMTTYPE=text/html:" +
                        ical::escape_text(string_member(*body, "content")));

    const std::string sensitivity = string_member(event, "sensitivity");
    // Any other sensitivity, or none, adds no line.
    if (sensitivity == "private")
        lines.emplace_back("CLASS:PRIVATE");
    else if (sensitivity == "confidential")
        lines.emplace_back("CLASS:CONFIDENTIAL");

    if (const Value* organizer = member(event, "organizer")) {
        const Value* email = member(*organizer, "emailAddress");
        const Value* address = email == nullptr ? nullptr : member(*email, "address");
        // An organizer without a string address is left out, while an attendee without one fails
        // the conversion. Control characters are refused because the address is written unescaped,
        // and a line break in it would start a new iCalendar line.
        if (is_string(address)) {
            const auto& text = address->get_ref<const std::string&>();
            if (has_control(text))
                return std::unexpected(invalid());
            lines.push_back(fmt::format("ORGANIZER;CN=\"{}\":mailto:{}",
                                        ical::escape_param_value(email_name(email)), text));
        }
    }
    if (const Value* attendees = member(event, "attendees");
        attendees != nullptr && attendees->is_array()) {
        for (const Value& attendee : *attendees) {
            const Value* email = member(attendee, "emailAddress");
            const Value* address = email == nullptr ? nullptr : member(*email, "address");
            if (!is_string(address) || address->get_ref<const std::string&>().empty() ||
                has_control(address->get_ref<const std::string&>()))
                return std::unexpected(invalid());
            const std::string role = string_member(attendee, "type") == "optional"
                                         ? "OPT-PARTICIPANT"
                                         : "REQ-PARTICIPANT";
            lines.push_back(fmt::format("ATTENDEE;CN=\"{}\";ROLE={};PARTSTAT={}:mailto:{}",
                                        ical::escape_param_value(email_name(email)), role,
                                        partstat(attendee),
                                        address->get_ref<const std::string&>()));
        }
    }

    const Value* reminder_on = member(event, "isReminderOn");
    if (reminder_on != nullptr && reminder_on->is_boolean() && reminder_on->get<bool>()) {
        const Value* minutes = member(event, "reminderMinutesBeforeStart");
        if (minutes == nullptr || !minutes->is_number_integer())
            return std::unexpected(invalid());
        std::int64_t count = 0;
        // The JSON value may hold its integer signed or unsigned, so an unsigned one is held to
        // the limit before the cast. 15 becomes "TRIGGER:-PT15M"; 0 is accepted and a negative
        // count is refused.
        if (minutes->is_number_unsigned()) {
            const auto value = minutes->get<std::uint64_t>();
            if (value > static_cast<std::uint64_t>(kLongestReminder))
                return std::unexpected(invalid());
            count = static_cast<std::int64_t>(value);
        } else {
            count = minutes->get<std::int64_t>();
        }
        if (count < 0 || count > kLongestReminder)
            return std::unexpected(invalid());
        lines.emplace_back("BEGIN:VALARM");
        lines.emplace_back("ACTION:DISPLAY");
        lines.emplace_back("DESCRIPTION:Reminder");
        lines.push_back(fmt::format("TRIGGER:-PT{}M", count));
        lines.emplace_back("END:VALARM");
    }

    std::optional<std::string> link;
    const Value* meeting = member(event, "onlineMeeting");
    // onlineMeetingUrl is consulted only when joinUrl is missing or not a string.
    if (const Value* join = meeting == nullptr ? nullptr : member(*meeting, "joinUrl");
        is_string(join))
        link = join->get<std::string>();
    else if (const Value* url = member(event, "onlineMeetingUrl"); is_string(url))
        link = url->get<std::string>();
    if (link) {
        // A control character would start iCalendar lines of its own.
        if (has_control(*link))
            return std::unexpected(invalid());
        lines.push_back("CONFERENCE;VALUE=URI:" + *link);
    }

    const std::string type = string_member(event, "type");
    // Occurrences and exceptions of a series get an extra line; single events and series masters
    // do not.
    if (type == "occurrence" || type == "exception")
        lines.emplace_back(kOccurrenceMarker);
    lines.emplace_back("END:VEVENT");
    lines.emplace_back("END:VCALENDAR");

    std::string text;
    for (const auto& line : lines) {
        text += line;
        text += "\r\n";
    }
    // This is the parser import_event uses, so text that it refuses is not handed out. Apart from
    // the error, the parse result is not used.
    auto checked = ical::transfer::parse_event_calendar(text, ical::utc_zone());
    if (!checked)
        return std::unexpected(std::move(checked.error()));

    RemoteRef ref{provider.account_id(), id->get<std::string>(), std::nullopt};
    // This revision is what delete_event compares with the server's change key; it stays empty
    // when the event has no string key.
    if (const Value* key = member(event, "changeKey"); is_string(key))
        ref.remote_rev = key->get<std::string>();
    return cp::RemoteEvent{std::move(ref), std::move(uid), std::move(text)};
}

}  // namespace quillmere::graph::calendar
