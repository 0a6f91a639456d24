/*
 * Turns a parsed event into the XML that Exchange expects, either as a complete new item or as the
 * field changes that lead from one version of an event to another. Both paths use the same small
 * element builders, so a field has the same form in a create and in an update. The first value
 * that cannot be written ends the call with its error, and no partial XML is returned.
 */
#include "provider/failure.hpp"
#include "quillmere/ews/calendar.hpp"
#include "quillmere/ews/item_xml.hpp"
#include "quillmere/ews/xml.hpp"
#include "quillmere/ical/embedded_zones.hpp"
#include "quillmere/ical/zone.hpp"

namespace quillmere::ews::calendar {

namespace {

using contracts::model::AttendeeRole;
using contracts::model::EventStatus;
using contracts::model::Transparency;
using contracts::provider::ProviderError;

// For free text from the event, where a bare ampersand in a title would otherwise break the
// request.
ProviderResult<std::string> simple(std::string_view name, std::string_view value) {
    auto escaped = xml::escape_text(value);
    if (!escaped)
        return escaped;
    return "<t:" + std::string(name) + ">" + *escaped + "</t:" + std::string(name) + ">";
}

// Does not escape, so the value must be fixed text, a number, a formatted date or XML that is
// already complete, such as a rendered attendee list.
std::string plain(std::string_view name, std::string_view value) {
    return "<t:" + std::string(name) + ">" + std::string(value) + "</t:" + std::string(name) + ">";
}

// Transparency is asked first: a tentative event marked as free shows as Free, not as Tentative.
std::string_view free_busy(const ical::transfer::EventProperties& properties) {
    if (properties.transparency == Transparency::Free)
        return "Free";
    if (properties.status == EventStatus::Tentative)
        return "Tentative";
    return "Busy";
}

// An event without a zone is written as UTC. A zone with no Windows name is refused rather than
// replaced, since a series in the wrong zone would shift when clocks change.
ProviderResult<std::string> windows_zone(const std::optional<std::string>& zone) {
    if (!zone || *zone == "UTC")
        return std::string("UTC");
    auto name = ical::embedded_zones::windows_zone_for_iana(*zone);
    if (!name)
        return std::unexpected(
            ProviderError::unsupported("This time zone has no Exchange mapping"));
    return std::string(*name);
}

ProviderResult<std::string> zone_element(std::string_view element, std::string_view name) {
    auto escaped = xml::escape_text(name);
    if (!escaped)
        return escaped;
    return "<t:" + std::string(element) + " Id=\"" + *escaped + "\"/>";
}

// The Subject, Body, Location, Start, End and IsAllDayEvent elements of the event.
struct EventTexts {
    std::string subject, body, location, start, end, all_day;
};

// Start and end are written as UTC instants; the event's own zone travels apart from them. Body is
// put together by hand because it needs an attribute that simple cannot add.
ProviderResult<EventTexts> texts_of(const ParsedEvent& event) {
    EventTexts out;
    auto subject = simple("Subject", event.summary);
    auto body = xml::escape_text(event.description);
    auto location = simple("Location", event.location);
    if (!subject)
        return std::unexpected(std::move(subject.error()));
    if (!body)
        return std::unexpected(std::move(body.error()));
    if (!location)
        return std::unexpected(std::move(location.error()));
    out.subject = std::move(*subject);
    out.body = "<t:Body BodyType=\"Text\">" + *body + "</t:Body>";
    out.location = std::move(*location);
    out.start = plain("Start", xml::format_datetime_utc(event.start));
    out.end = plain("End", xml::format_datetime_utc(event.end));
    out.all_day = plain("IsAllDayEvent", event.all_day ? "true" : "false");
    return out;
}

std::string reminder_set(const ical::transfer::EventProperties& properties) {
    return plain("ReminderIsSet", properties.reminders.empty() ? "false" : "true");
}

// Needs at least one reminder, which both callers check first. Only the first in the list is
// written: of 10 and 60 minutes, in that order, Exchange gets 10.
std::string reminder_minutes(const ical::transfer::EventProperties& properties) {
    return plain("ReminderMinutesBeforeStart",
                 std::to_string(properties.reminders.front().minutes_before));
}

ProviderResult<std::string> set_field(std::string_view uri, std::string_view value) {
    return xml::set_item_field("CalendarItem", uri, value);
}

ProviderResult<std::string> delete_field(std::string_view uri) {
    auto field = xml::field_uri(uri);
    if (!field)
        return field;
    return "<t:DeleteItemField>" + *field + "</t:DeleteItemField>";
}

}  // namespace

// The single elements come from the master alone. The whole text, exceptions included, goes along
// as MIME content and as the Canonical property, which event_text reads back later.
ProviderResult<std::string> write_calendar_item(std::string_view ical, std::string_view uid) {
    auto parsed = ical::transfer::parse_event_calendar(ical, ical::utc_zone());
    if (!parsed)
        return std::unexpected(std::move(parsed.error()));
    const auto master = std::find_if(parsed->events.begin(), parsed->events.end(),
                                     [](const auto& e) { return !e.recurrence_id; });
    if (master == parsed->events.end())
        return provider::protocol_failure("Appointment master is missing");
    const contracts::support::Bytes bytes(ical.begin(), ical.end());
    const std::string mime = xml::mime_content_xml(bytes);
    auto uid_marker = xml::extended_property("Uid", uid);
    if (!uid_marker)
        return uid_marker;
    auto canonical_marker = xml::extended_property("Canonical", ical);
    if (!canonical_marker)
        return canonical_marker;
    // The properties hold either a value or the error from parsing them, so this check must come
    // before the dereference below.
    if (!master->properties)
        return std::unexpected(master->properties.error());
    const auto& properties = *master->properties;
    auto texts = texts_of(*master);
    if (!texts)
        return std::unexpected(std::move(texts.error()));
    auto uid_element = simple("UID", master->uid);
    if (!uid_element)
        return uid_element;

    // The order of the pieces from here to the return matters: the Exchange schema defines the
    // item as a sequence and rejects elements that are out of place.
    std::string out = mime + texts->subject + texts->body + reminder_set(properties);
    if (!properties.reminders.empty())
        out += reminder_minutes(properties);
    out += *uid_marker + *canonical_marker;
    out += *uid_element + texts->start + texts->end + texts->all_day +
           plain("LegacyFreeBusyStatus", free_busy(properties)) + texts->location;
    // Attendees keep their names here as in an update.
    for (const auto& [optional, element] :
         {std::pair{false, "RequiredAttendees"}, std::pair{true, "OptionalAttendees"}}) {
        auto attendees = attendees_xml(optional, properties.attendees);
        if (!attendees)
            return attendees;
        // A group without attendees gets no element at all.
        if (!attendees->empty())
            out += plain(element, *attendees);
    }
    auto recurrence = recurrence_xml(*master);
    if (!recurrence)
        return recurrence;
    out += *recurrence;
    auto zone = windows_zone(master->tzid);
    if (!zone)
        return zone;
    auto start_zone = zone_element("StartTimeZone", *zone);
    auto end_zone = zone_element("EndTimeZone", *zone);
    if (!start_zone)
        return start_zone;
    if (!end_zone)
        return end_zone;
    return out + *start_zone + *end_zone;
}

// The plain fields, the free or busy status and the reminder state are set on every update.
// Attendees, recurrence and zone are written only when they differ from the earlier version.
ProviderResult<std::string> calendar_item_updates(const ParsedEvent& changed,
                                                  const ParsedEvent& before) {
    auto texts = texts_of(changed);
    if (!texts)
        return std::unexpected(std::move(texts.error()));
    std::string out;
    for (const auto& [uri, value] :
         {std::pair<std::string_view, const std::string*>{"item:Subject", &texts->subject},
          {"item:Body", &texts->body},
          {"calendar:Location", &texts->location},
          {"calendar:Start", &texts->start},
          {"calendar:End", &texts->end},
          {"calendar:IsAllDayEvent", &texts->all_day}}) {
        auto set = set_field(uri, *value);
        if (!set)
            return set;
        out += *set;
    }
    if (!changed.properties)
        return std::unexpected(changed.properties.error());
    if (!before.properties)
        return std::unexpected(before.properties.error());
    const auto& now = *changed.properties;
    const auto& then = *before.properties;
    // These values are built on the spot, so this table owns its strings, while the one above
    // points into texts.
    for (const auto& [uri, value] :
         {std::pair<std::string_view, std::string>{"calendar:LegacyFreeBusyStatus",
                                                   plain("LegacyFreeBusyStatus", free_busy(now))},
          {"item:ReminderIsSet", reminder_set(now)}}) {
        auto set = set_field(uri, value);
        if (!set)
            return set;
        out += *set;
    }
    // Without a reminder, ReminderIsSet goes out as false and there is no number of minutes to
    // write.
    if (!now.reminders.empty()) {
        auto set = set_field("item:ReminderMinutesBeforeStart", reminder_minutes(now));
        if (!set)
            return set;
        out += *set;
    }
    for (const auto& [optional, element] :
         {std::pair<bool, std::string_view>{false, "RequiredAttendees"},
          std::pair<bool, std::string_view>{true, "OptionalAttendees"}}) {
        auto fresh = attendees_xml(optional, now.attendees);
        if (!fresh)
            return fresh;
        auto old = attendees_xml(optional, then.attendees);
        if (!old)
            return old;
        // The rendered XML is compared, so a new display name or a different order counts as a
        // change, while a detail that attendees_xml does not write has no effect.
        if (*fresh == *old)
            continue;
        const std::string uri = "calendar:" + std::string(element);
        // A group that lost its last attendee is removed as a field; otherwise the full new list
        // replaces the old one.
        auto change = fresh->empty() ? delete_field(uri) : set_field(uri, plain(element, *fresh));
        if (!change)
            return change;
        out += *change;
    }
    auto fresh_rule = recurrence_xml(changed);
    if (!fresh_rule)
        return fresh_rule;
    auto old_rule = recurrence_xml(before);
    if (!old_rule)
        return old_rule;
    // A new or different rule is set, a dropped one is deleted, and an equal one, or none on both
    // sides, sends nothing.
    if (!fresh_rule->empty() && *fresh_rule != *old_rule) {
        auto set = set_field("calendar:Recurrence", *fresh_rule);
        if (!set)
            return set;
        out += *set;
    } else if (fresh_rule->empty() && !old_rule->empty()) {
        auto removed = delete_field("calendar:Recurrence");
        if (!removed)
            return removed;
        out += *removed;
    }
    // The zone is mapped only if it changed, so an event that keeps a zone without a Windows name
    // can still have its other fields updated.
    if (changed.tzid != before.tzid) {
        auto zone = windows_zone(changed.tzid);
        if (!zone)
            return zone;
        for (const std::string_view element : {"StartTimeZone", "EndTimeZone"}) {
            auto written = zone_element(element, *zone);
            if (!written)
                return written;
            auto set = set_field("calendar:" + std::string(element), *written);
            if (!set)
                return set;
            out += *set;
        }
    }
    return out;
}

}  // namespace quillmere::ews::calendar
