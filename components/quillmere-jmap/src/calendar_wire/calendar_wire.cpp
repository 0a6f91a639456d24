/*
 * Converts one calendar series between JSCalendar JSON and iCalendar text, and derives revisions
 * from the JSON. On the way to iCalendar, the revision is hashed from the event as received. Only
 * then are JMAP members stripped, time zone parameters pruned and the event wrapped in a group for
 * the converter. On the way back, the text is parsed, syntax-checked and walked component by
 * component, so that just one UID and one master event reach the converter. The functions share no
 * state, and each stage ends the conversion at its first failure.
 */
#include "calendar_wire/calendar_wire.hpp"

#include <array>
#include <utility>

#include "mail/mail_rules.hpp"
#include "quillmere/contracts/json/value.hpp"
#include "quillmere/contracts/support/ascii.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/ical/content.hpp"
#include "quillmere/ical/event.hpp"
#include "quillmere/ical/syntax.hpp"
#include "quillmere/ical/zone.hpp"
#include "quillmere/jmap/jscalendar.hpp"

namespace quillmere::jmap::calendar_wire {
namespace {

namespace json = contracts::json;
namespace content = ical::content;

// strip_jmap_members removes these before conversion, but revision() still hashes them: an event
// whose "calendarIds" alone changed gets a new revision with the same iCalendar content.
constexpr std::array<std::string_view, 7> kJmapMembers = {
    "id", "baseEventId", "calendarIds", "isOrigin", "utcStart", "utcEnd", "isDraft"};

std::unexpected<ProviderError> unsupported(std::string_view text) {
    return std::unexpected(ProviderError::unsupported(text));
}

// The result points into `object`, so it is usable only until that object is changed, moved or
// destroyed. Null stands for a value that is not an object, a missing member and a member that is
// not a string alike.
const std::string* string_member(const Json& object, std::string_view name) {
    if (!object.is_object())
        return nullptr;
    auto it = object.find(name);
    if (it == object.end() || !it->is_string())
        return nullptr;
    return it->get_ptr<const std::string*>();
}

using contracts::support::ascii_iequals;

// What the component walk counted: the first refusal, or how many master events it met.
struct SeriesCheck {
    // Once set, every later component returns at once, so the first problem met is the one
    // reported.
    std::optional<ProviderError> refusal;
    // Decoded UID of the VEVENTs met so far; each further one must equal it byte for byte.
    std::optional<std::string> uid;
    // VEVENTs without a RECURRENCE-ID. The walk only counts them; the caller demands one.
    std::size_t masters = 0;
};

// Walks a component and its children depth first, adding to `check`. A recurring event with UID
// "a" and one override, also "a" but with a RECURRENCE-ID, leaves masters at 1; a second plain
// VEVENT "a" makes it 2. Components of other names, such as VTIMEZONE or VALARM, pass without
// effect of their own.
void check_component(const content::Component& component, SeriesCheck& check) {
    if (check.refusal)
        return;
    const std::string_view name = component.name;
    if (ascii_iequals(name, "VEVENT")) {
        const content::Property* uid = nullptr;
        std::size_t uids = 0;
        for (const auto& p : component.properties)
            if (ascii_iequals(p.name, "UID")) {
                uid = uid ? uid : &p;
                ++uids;
            }
        // Refuses both a missing and a repeated UID, so `uid` is not null below.
        if (uids != 1) {
            check.refusal = ProviderError::protocol("Calendar event must have one UID");
            return;
        }
        // UIDs are compared after decoding, so two spellings that differ only in their escapes
        // count as one series.
        std::string text = content::decode_text(uid->value);
        if (text.empty() || (check.uid && *check.uid != text)) {
            check.refusal =
                ProviderError::unsupported("One calendar series per resource is required");
            return;
        }
        check.uid = std::move(text);
        bool has_recurrence_id = false;
        for (const auto& p : component.properties)
            if (ascii_iequals(p.name, "RECURRENCE-ID"))
                has_recurrence_id = true;
        if (!has_recurrence_id)
            ++check.masters;
    } else if (ascii_iequals(name, "VTODO") || ascii_iequals(name, "VJOURNAL") ||
               ascii_iequals(name, "VFREEBUSY") || ascii_iequals(name, "VAVAILABILITY")) {
        check.refusal = ProviderError::unsupported("Only calendar events can be imported here");
        return;
    }
    for (const auto& child : component.components)
        check_component(child, check);
}

// Drops every "tzid" parameter recorded for one converted member.
void drop_tzid(Json& event, std::string_view member) {
    // Follows iCalendar, convertedProperties, the member and parameters in turn; a step that is
    // missing or not an object leaves the event as it was.
    auto ical = event.find("iCalendar");
    if (ical == event.end() || !ical->is_object())
        return;
    auto converted = ical->find("convertedProperties");
    if (converted == ical->end() || !converted->is_object())
        return;
    auto property = converted->find(member);
    if (property == converted->end() || !property->is_object())
        return;
    auto parameters = property->find("parameters");
    if (parameters == property->end() || !parameters->is_object())
        return;
    // erase() gives the iterator after the removed entry, so the loop advances by itself only when
    // an entry stays.
    for (auto it = parameters->begin(); it != parameters->end();) {
        if (ascii_iequals(it.key(), "tzid"))
            it = parameters->erase(it);
        else
            ++it;
    }
}

}  // namespace

std::string compact_json(const Json& value) {
    return json::to_text(value, json::MemberOrder::Sorted);
}

std::string revision(const Json& event) {
    // The hash depends on the sorted member order: the same event sent with its members in another
    // order keeps its revision.
    const std::string text = compact_json(event);
    return std::string(kRevisionPrefix) +
           contracts::support::hex_encode_digest(contracts::support::sha256(text));
}

Json strip_jmap_members(Json value) {
    if (value.is_object())
        for (auto name : kJmapMembers)
            value.erase(std::string(name));
    return value;
}

void convert_event_members(Json& value, std::optional<std::string> inherited_zone) {
    if (!value.is_object())
        return;
    // The zone in force for this object: its own "timeZone" when that is a string, else the one
    // handed down. It is also what the overrides inherit.
    std::optional<std::string> zone = std::move(inherited_zone);
    if (const auto* own = string_member(value, "timeZone"))
        zone = *own;
    // Each time member with the member that may name its own zone. With "timeZone" Europe/Berlin
    // and "endTimeZone" America/New_York, "start" and "recurrenceId" are judged by Berlin and
    // "duration" by New York.
    constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kPairs = {{
        {"start", "timeZone"},
        {"duration", "endTimeZone"},
        {"recurrenceId", "recurrenceIdTimeZone"},
    }};
    for (const auto& [member, zone_member] : kPairs) {
        std::optional<std::string> name = zone;
        if (const auto* own = string_member(value, zone_member))
            name = *own;
        // Without a zone name the converter knows, the recorded "tzid" stays, as it may be the
        // only trace of the zone.
        if (!name || !jscalendar::known_zone(*name))
            continue;
        drop_tzid(value, member);
    }
    auto overrides = value.find("recurrenceOverrides");
    if (overrides != value.end() && overrides->is_object())
        for (auto& patch : *overrides)
            convert_event_members(patch, zone);
}

ProviderResult<contracts::provider::RemoteEvent> jscalendar_to_icalendar(const LocalId& account,
                                                                         Json event) {
    const auto* id = string_member(event, "id");
    if (id == nullptr)
        return transport::protocol_failure("JMAP result field is missing");
    contracts::identity::RemoteRef ref{account, *id, std::nullopt};
    if (auto checked = mail::check_remote_id(account, ref); !checked)
        return std::unexpected(checked.error());
    const auto* uid = string_member(event, "uid");
    if (uid == nullptr)
        return transport::protocol_failure("JMAP result field is missing");
    // Copied now because `event` is moved from below, and `uid` points into it.
    std::string uid_text = *uid;
    // Our writer writes every tree (a discarded value as null): no event fails to be written.
    ref.remote_rev = revision(event);

    Json stripped = strip_jmap_members(std::move(event));
    const auto* type = string_member(stripped, "@type");
    const auto* stripped_uid = string_member(stripped, "uid");
    // An empty UID passes the earlier check for presence and is refused here.
    if (type == nullptr || *type != "Event" || stripped_uid == nullptr || stripped_uid->empty())
        return transport::protocol_failure("Invalid JSCalendar event");
    // Bounds the work of the converter. Its output is measured again below, since the iCalendar
    // text can be longer than the JSON.
    if (compact_json(stripped).size() > kMaxResource)
        return transport::protocol_failure("Calendar resource exceeds 4 MiB");

    Json cleaned = stripped;
    convert_event_members(cleaned, std::nullopt);
    // The reader takes a whole group, so the event becomes the only entry of one.
    Json group = Json::object();
    group["@type"] = "Group";
    group["prodId"] = std::string(kProdId);
    group["entries"] = Json::array({std::move(cleaned)});

    auto read = jscalendar::read_group(json::to_text(group));
    if (!read)
        return transport::protocol_failure("Invalid JSCalendar event");
    auto text = jscalendar::group_to_icalendar(*read);
    if (!text)
        return transport::protocol_failure("Cannot convert JSCalendar event");
    if (text->size() > kMaxResource)
        return transport::protocol_failure("Calendar resource exceeds 4 MiB");
    return contracts::provider::RemoteEvent{std::move(ref), std::move(uid_text), std::move(*text)};
}

ProviderResult<Json> icalendar_to_jscalendar(std::string_view text) {
    if (text.size() > kMaxResource)
        return transport::protocol_failure("Calendar resource exceeds 4 MiB");
    // Errors of the parser and the syntax check go to the caller unchanged; later failures get
    // fixed texts.
    auto parsed = ical::transfer::parse_event_calendar(text, ical::utc_zone());
    if (!parsed)
        return std::unexpected(parsed.error());
    auto checked = ical::protocol::check_syntax(*parsed);
    if (!checked)
        return std::unexpected(checked.error());

    auto calendar = content::read_calendar(content::unfold(*checked));
    if (!calendar)
        return transport::protocol_failure("Invalid iCalendar resource");
    SeriesCheck series;
    for (const auto& component : calendar->components)
        check_component(component, series);
    if (series.refusal)
        return std::unexpected(std::move(*series.refusal));
    // Overrides alone give 0 and are refused, as are two masters that share a UID.
    if (series.masters != 1)
        return unsupported("One master event per resource is required");

    // Conversion starts from the checked text; the component tree above served only the series
    // check.
    auto event = jscalendar::icalendar_to_event(*checked);
    if (!event)
        return transport::protocol_failure("Cannot convert calendar resource");
    const auto* type = string_member(*event, "@type");
    const auto* uid = string_member(*event, "uid");
    if (type == nullptr || *type != "Event" || uid == nullptr || uid->empty())
        return unsupported("A single calendar event or recurring series is required");
    convert_event_members(*event, std::nullopt);
    return std::move(*event);
}

}  // namespace quillmere::jmap::calendar_wire
