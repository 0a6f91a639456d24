/*
 * Converts the properties of a VEVENT into the contract model: people, reminders, status, meeting
 * link, attachments and recurrence dates. map_event_properties drives the work and hands the more
 * involved properties to their own mappers; it returns the first error it meets, so the caller
 * gets either a full set or none. Parameter values go through parameter_text, which undoes quoting
 * and caret escapes before they are compared. Values outside the model, such as an unknown
 * attendee role, are refused as unsupported rather than replaced by a default.
 */
#include <algorithm>
#include <limits>

#include "quillmere/contracts/support/ascii.hpp"
#include "quillmere/contracts/support/char_classes.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/ical/event.hpp"

namespace quillmere::ical::metadata {

// Returns the first parameter of that name that has a value, or nullopt. Quotes are stripped
// first, then the caret escapes of RFC 6868 are decoded: ^' becomes a double quote, ^^ a caret and
// ^n a line break.
std::optional<std::string> parameter_text(std::span<const content::Parameter> parameters,
                                          std::string_view name) {
    for (const auto& p : parameters) {
        if (p.name != name || !p.value)
            continue;
        const std::string_view v = content::strip_quotes(*p.value);
        std::string out;
        out.reserve(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) {
            // Each escape consumes both characters, so "^^n" yields a caret and an n, not a line
            // break. The bound keeps a caret at the very end as plain text.
            if (v[i] == '^' && i + 1 < v.size()) {
                const char n = v[i + 1];
                if (n == '\'') {
                    out.push_back('"');
                    ++i;
                    continue;
                }
                if (n == '^') {
                    out.push_back('^');
                    ++i;
                    continue;
                }
                if (n == 'n') {
                    out.push_back('\n');
                    ++i;
                    continue;
                }
            }
            // An unknown pair such as "^x" falls through to here and keeps its caret.
            out.push_back(v[i]);
        }
        return out;
    }
    return std::nullopt;
}

// Takes the address as written after the scheme: no percent-decoding, and no test of its shape
// beyond being non-empty and free of control characters.
std::expected<contracts::model::Address, ProviderError> parse_calendar_address(
    const content::Property& property) {
    const std::string_view value = property.value;
    const bool mailto = contracts::support::ascii_istarts_with(value, "mailto:");
    if (!mailto)
        return std::unexpected(ProviderError::unsupported("Calendar addresses other than mailto"));
    // Seven is the length of "mailto:", whose case was ignored above.
    const std::string_view rest = value.substr(7);
    if (rest.empty() || contracts::support::has_control(rest))
        return std::unexpected(ProviderError::protocol("Invalid calendar address"));
    contracts::model::Address address;
    address.email = std::string(rest);
    address.name = parameter_text(property.parameters, "CN");
    return address;
}

}  // namespace quillmere::ical::metadata

namespace quillmere::ical::transfer {

namespace model = contracts::model;

// Absent parameters take the iCalendar defaults: REQ-PARTICIPANT, NEEDS-ACTION and FALSE.
// Comparison is case-sensitive, and a parameter present with an empty value does not get the
// default but is refused.
std::expected<model::Attendee, ProviderError> map_attendee(const content::Property& attendee) {
    model::Attendee a;
    const auto role =
        metadata::parameter_text(attendee.parameters, "ROLE").value_or("REQ-PARTICIPANT");
    if (role == "CHAIR")
        a.role = model::AttendeeRole::Chair;
    else if (role == "REQ-PARTICIPANT")
        a.role = model::AttendeeRole::Required;
    else if (role == "OPT-PARTICIPANT")
        a.role = model::AttendeeRole::Optional;
    else if (role == "NON-PARTICIPANT")
        a.role = model::AttendeeRole::NonParticipant;
    else
        return std::unexpected(ProviderError::unsupported("Calendar attendee role"));

    const auto partstat =
        metadata::parameter_text(attendee.parameters, "PARTSTAT").value_or("NEEDS-ACTION");
    if (partstat == "NEEDS-ACTION")
        a.partstat = model::ParticipationStatus::NeedsAction;
    else if (partstat == "ACCEPTED")
        a.partstat = model::ParticipationStatus::Accepted;
    else if (partstat == "DECLINED")
        a.partstat = model::ParticipationStatus::Declined;
    else if (partstat == "TENTATIVE")
        a.partstat = model::ParticipationStatus::Tentative;
    else if (partstat == "DELEGATED")
        a.partstat = model::ParticipationStatus::Delegated;
    else
        return std::unexpected(ProviderError::unsupported("Calendar participation status"));

    const auto rsvp = metadata::parameter_text(attendee.parameters, "RSVP").value_or("FALSE");
    if (rsvp == "TRUE")
        a.rsvp = true;
    else if (rsvp == "FALSE")
        a.rsvp = false;
    else
        return std::unexpected(ProviderError::protocol("Invalid calendar RSVP"));

    auto address = metadata::parse_calendar_address(attendee);
    if (!address)
        return std::unexpected(std::move(address.error()));
    a.address = std::move(*address);
    return a;
}

// Accepts a display alarm set relative to the event's start and turns it into whole minutes before
// that start; a trigger after the start becomes negative.
std::expected<model::Reminder, ProviderError> map_alarm(const content::Component& alarm) {
    if (property_text(alarm.properties, "ACTION") != "DISPLAY" || alarm.has_property("REPEAT"))
        return std::unexpected(
            ProviderError::unsupported("Non-display or repeating calendar alarm"));
    const auto* trigger = alarm.property("TRIGGER");
    if (!trigger)
        return std::unexpected(ProviderError::protocol("Missing alarm trigger"));
    const auto related = metadata::parameter_text(trigger->parameters, "RELATED");
    const auto value_type = metadata::parameter_text(trigger->parameters, "VALUE");
    // An absent RELATED means START and an absent VALUE means DURATION, so both may be missing; an
    // alarm tied to the end or to an absolute time is refused.
    if ((related && *related != "START") || (value_type && *value_type != "DURATION"))
        return std::unexpected(ProviderError::unsupported("Non-relative calendar alarm"));

    std::string_view text = trigger->value;
    // The minus sign is taken off here and applied again at the end, so the duration is parsed as
    // a magnitude.
    const bool before = text.starts_with('-');
    if (before)
        text.remove_prefix(1);
    std::int64_t seconds = 0;
    // These zero spellings keep seconds at 0 without calling the parser.
    if (text != "P0D" && text != "PT0S" && text != "PT0M" && text != "PT0H") {
        auto length = duration::parse_duration(text, utc_zone(), false);
        if (!length)
            return std::unexpected(std::move(length.error()));
        // A calendar day can last 23 or 25 hours when clocks change, so it has no fixed number of
        // minutes.
        if (length->days != 0)
            return std::unexpected(ProviderError::unsupported("Calendar-day alarm trigger"));
        seconds = length->seconds;
    }
    constexpr std::int64_t kMaxSeconds = 9'223'372'036'854'775;
    if (seconds > kMaxSeconds || seconds < -kMaxSeconds)
        return std::unexpected(ProviderError::protocol("Event duration overflow"));
    // Nothing is rounded: a PT90S trigger is refused, as it would be one and a half minutes.
    if (seconds % 60 != 0)
        return std::unexpected(ProviderError::unsupported("Sub-minute calendar alarm"));
    const std::int64_t minutes = seconds / 60;
    // The range is checked in 64 bits, before the narrowing cast below.
    if (minutes > std::numeric_limits<std::int32_t>::max() ||
        minutes < std::numeric_limits<std::int32_t>::min())
        return std::unexpected(ProviderError::protocol("Alarm duration overflow"));
    model::Reminder r;
    // "-PT15M" gives 900 seconds and so 15 minutes before; "PT10M", which is after the start,
    // gives -10.
    r.minutes_before = static_cast<std::int32_t>(before ? minutes : -minutes);
    if (alarm.has_property("DESCRIPTION"))
        r.description = property_text(alarm.properties, "DESCRIPTION");
    return r;
}

// Describes an attachment without its content. The caller counts n from 0 for each event, so the
// part IDs run ical-attachment-0, ical-attachment-1 and so on. X-FILENAME is tried when FILENAME
// has no value.
model::AttachmentMeta map_attachment(const content::Property& attach, std::size_t n) {
    model::AttachmentMeta a;
    a.part_id = "ical-attachment-" + std::to_string(n);
    a.filename = metadata::parameter_text(attach.parameters, "FILENAME");
    if (!a.filename)
        a.filename = metadata::parameter_text(attach.parameters, "X-FILENAME");
    // The media type is taken as written, like every other parameter text.
    a.mime_type =
        metadata::parameter_text(attach.parameters, "FMTTYPE").value_or("application/octet-stream");
    return a;
}

// Gathers the dates of every property with this name into one list; each value may hold several,
// separated by commas. One bad date fails the whole list.
std::expected<std::vector<UtcTime>, ProviderError> collect_date_list(
    std::span<const content::Property> properties, std::string_view name,
    const Zone& default_zone) {
    std::vector<UtcTime> out;
    for (const auto& p : properties) {
        if (p.name != name)
            continue;
        std::size_t start = 0;
        while (true) {
            const auto at = p.value.find(',', start);
            const auto part = std::string_view(p.value).substr(
                start, at == std::string::npos ? std::string::npos : at - start);
            auto instant = parse_date_time_value(part, p.parameters, default_zone);
            if (!instant)
                return std::unexpected(std::move(instant.error()));
            out.push_back(*instant);
            if (at == std::string::npos)
                break;
            start = at + 1;
        }
    }
    std::ranges::sort(out);
    // unique drops equal neighbours, hence the sort before it. Since instants are compared, the
    // same moment written in two zones is kept once.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

EventProperties clone_ical_calendar(const EventProperties& details) {
    // Every member is a value type: the copy shares nothing with the parsed calendar.
    return details;
}

std::expected<EventProperties, ProviderError> map_event_properties(const content::Component& event,
                                                                   const Zone& default_zone) {
    EventProperties props;
    if (const auto* organizer = event.property("ORGANIZER")) {
        auto address = metadata::parse_calendar_address(*organizer);
        if (!address)
            return std::unexpected(std::move(address.error()));
        props.organizer = std::move(*address);
    }
    for (const auto& p : event.properties) {
        if (p.name != "ATTENDEE")
            continue;
        auto attendee = map_attendee(p);
        if (!attendee)
            return std::unexpected(std::move(attendee.error()));
        props.attendees.push_back(std::move(*attendee));
    }
    for (const auto& c : event.components) {
        if (c.name != "VALARM")
            continue;
        auto reminder = map_alarm(c);
        if (!reminder)
            return std::unexpected(std::move(reminder.error()));
        props.reminders.push_back(std::move(*reminder));
    }

    // An absent or empty STATUS counts as confirmed, and an absent or empty TRANSP below as busy.
    const std::string status = property_text(event.properties, "STATUS");
    if (status.empty() || status == "CONFIRMED")
        props.status = model::EventStatus::Confirmed;
    else if (status == "TENTATIVE")
        props.status = model::EventStatus::Tentative;
    else if (status == "CANCELLED")
        props.status = model::EventStatus::Cancelled;
    else
        return std::unexpected(ProviderError::unsupported("Calendar event status"));

    const std::string transp = property_text(event.properties, "TRANSP");
    if (transp.empty() || transp == "OPAQUE")
        props.transparency = model::Transparency::Busy;
    else if (transp == "TRANSPARENT")
        props.transparency = model::Transparency::Free;
    else
        return std::unexpected(ProviderError::unsupported("Calendar transparency"));

    // CONFERENCE gives the link whether or not there is a room; URL and then LOCATION serve just
    // for events with a room. If none of them is present, no meeting is set and the room ID is
    // dropped.
    const auto* room = event.property("X-TARVEXO-MEET-ROOM");
    std::optional<std::string> link;
    if (const auto* conference = event.property("CONFERENCE")) {
        link = conference->value;
    } else if (room) {
        if (const auto* url = event.property("URL"))
            link = url->value;
        else if (event.has_property("LOCATION"))
            link = property_text(event.properties, "LOCATION");
    }
    if (link) {
        model::MeetLink meet;
        meet.provider = room ? model::MeetProvider::Tarvexo : model::MeetProvider::Other;
        meet.url = std::move(*link);
        if (room)
            meet.room_id = room->value;
        props.meet = std::move(meet);
    }

    std::size_t n = 0;
    for (const auto& p : event.properties) {
        if (p.name != "ATTACH")
            continue;
        // Both vectors grow together, so entry i of the digests belongs to entry i of the
        // attachments. The digest covers the property value as text, with no decoding of inline
        // data.
        props.attachments.push_back(map_attachment(p, n++));
        props.attachment_digests.push_back(contracts::support::sha256(p.value));
    }

    model::Recurrence recurrence;
    // The rule is copied as written, so its UNTIL is not converted to UTC as recurrence_text may
    // do.
    if (const auto* rrule = event.property("RRULE"))
        recurrence.rrule = rrule->value;
    auto rdates = collect_date_list(event.properties, "RDATE", default_zone);
    if (!rdates)
        return std::unexpected(std::move(rdates.error()));
    auto exdates = collect_date_list(event.properties, "EXDATE", default_zone);
    if (!exdates)
        return std::unexpected(std::move(exdates.error()));
    recurrence.rdates = std::move(*rdates);
    recurrence.exdates = std::move(*exdates);
    // EXDATE alone is enough to set a recurrence here, whereas read_event marks an event as a
    // series on RRULE or RDATE.
    if (recurrence.rrule || !recurrence.rdates.empty() || !recurrence.exdates.empty())
        props.recurrence = std::move(recurrence);
    return props;
}

}  // namespace quillmere::ical::transfer
