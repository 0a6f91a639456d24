/*
 * Tells whether a destination calendar resource still holds what a source resource holds, by
 * reducing both to sorted lists of strings. write_event_json turns each event's parsed model into
 * one JSON array, and the two lists must be equal. collect_preserved_lines covers the properties
 * outside that model as lines prefixed with the event's identity, and each source line must occur
 * among the destination's. event_model_from_resource runs both comparisons; the sorting makes the
 * order of events and properties irrelevant and is required by its binary search.
 */
#include "quillmere/ical/comparison.hpp"

#include <algorithm>
#include <set>

#include "calendar_text.hpp"
#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/contracts/json/writer.hpp"

namespace quillmere::ical::transfer {

namespace {

namespace json = contracts::json;
namespace model = contracts::model;

// Absent becomes null while an empty string stays "", so the two compare as different.
void optional_string(json::Writer& w, const std::optional<std::string>& s) {
    if (s)
        w.string(*s);
    else
        w.null();
}

void timestamp(json::Writer& w, UtcTime t) {
    w.string(json::format_rfc3339(t));
}

// Takes the list by value, so sorting leaves the event's own dates in their order. Duplicates
// stay: a date listed twice differs from one listed once.
void timestamps(json::Writer& w, std::vector<UtcTime> list) {
    std::ranges::sort(list);
    w.begin_array();
    for (const auto t : list)
        timestamp(w, t);
    w.end_array();
}

// Sorts the ";" parts, so "INTERVAL=2;FREQ=DAILY" and "FREQ=DAILY;INTERVAL=2" give the same text.
// Letter case and the order inside a list are kept, so "BYDAY=MO,TU" and "BYDAY=TU,MO" still
// differ.
std::string normalise_rule(std::string_view rule) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto at = rule.find(';', start);
        if (at == std::string_view::npos) {
            parts.push_back(rule.substr(start));
            break;
        }
        parts.push_back(rule.substr(start, at - start));
        start = at + 1;
    }
    std::ranges::sort(parts);
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i)
            out.push_back(';');
        out.append(parts[i]);
    }
    return out;
}

// Builds one array in which a value is known by its position, which is why an absent optional part
// writes null instead of being left out. Attendees and recurrence dates are sorted first;
// reminders and attachments keep their order, so reordering those counts as a difference.
std::string event_text(const ParsedEvent& e, const EventProperties& p) {
    json::Writer w;
    w.begin_array();
    w.string(e.uid);
    w.string(e.summary);
    // Line ends at the end of the description are ignored: "Agenda\r\n" equals "Agenda". Other
    // trailing white space still counts.
    std::string_view description = e.description;
    while (!description.empty() && (description.back() == '\r' || description.back() == '\n'))
        description.remove_suffix(1);
    w.string(description);
    w.string(e.location);
    timestamp(w, e.start);
    timestamp(w, e.end);
    w.boolean(e.all_day);
    if (e.recurrence_id)
        timestamp(w, *e.recurrence_id);
    else
        w.null();
    w.boolean(e.cancelled);
    if (p.organizer) {
        w.begin_object();
        w.key("email");
        w.string(p.organizer->email);
        w.key("name");
        optional_string(w, p.organizer->name);
        w.end_object();
    } else {
        w.null();
    }
    // Each attendee is already a JSON text, so it goes in as a string element, and sorting these
    // texts removes the effect of attendee order.
    auto attendees = write_participants_json(p.attendees);
    std::ranges::sort(attendees);
    w.begin_array();
    for (const auto& a : attendees)
        w.string(a);
    w.end_array();
    w.begin_array();
    for (const auto& r : p.reminders) {
        w.begin_object();
        w.key("description");
        optional_string(w, r.description);
        w.key("minutes_before");
        w.signed_integer(r.minutes_before);
        w.end_object();
    }
    w.end_array();
    w.string(model::status_name(p.status));
    w.string(model::transparency_name(p.transparency));
    if (p.meet) {
        w.begin_object();
        w.key("provider");
        w.string(model::meet_provider_name(p.meet->provider));
        w.key("room_id");
        optional_string(w, p.meet->room_id);
        w.key("url");
        w.string(p.meet->url);
        w.end_object();
    } else {
        w.null();
    }
    w.begin_array();
    for (const auto& a : p.attachments) {
        w.begin_object();
        w.key("blob_ref");
        if (a.blob_ref) {
            w.begin_array();
            for (auto b : *a.blob_ref)
                w.unsigned_integer(b);
            w.end_array();
        } else {
            w.null();
        }
        w.key("content_id");
        optional_string(w, a.content_id);
        w.key("filename");
        optional_string(w, a.filename);
        w.key("mime_type");
        w.string(a.mime_type);
        w.key("part_id");
        w.string(a.part_id);
        w.key("size");
        w.unsigned_integer(a.size);
        w.end_object();
    }
    w.end_array();
    if (p.recurrence) {
        w.begin_object();
        w.key("exdates");
        timestamps(w, p.recurrence->exdates);
        w.key("rdates");
        timestamps(w, p.recurrence->rdates);
        w.key("rrule");
        if (p.recurrence->rrule)
            w.string(normalise_rule(*p.recurrence->rrule));
        else
            w.null();
        w.end_object();
    } else {
        w.null();
    }
    // Compared besides the instants: two events starting at the same UTC instant but with
    // different zone names are not equal.
    optional_string(w, e.tzid);
    // The attachments' contents, so that a copy that drops or cuts one does not compare equal.
    w.begin_array();
    for (const auto& d : p.attachment_digests)
        w.string(contracts::support::hex_encode_digest(d));
    w.end_array();
    w.end_array();
    return w.take();
}

// These describe the record rather than the event, and differ between copies of the same event.
// They are ignored at every depth, so also inside an alarm.
bool skipped_everywhere(std::string_view name) {
    return name == "DTSTAMP" || name == "CREATED" || name == "SEQUENCE" || name == "LAST-MODIFIED";
}

// Properties whose meaning event_text already compares in parsed form. A raw comparison would
// report mere differences of notation, such as DURATION in place of DTEND.
bool skipped_in_event(std::string_view name) {
    static const std::set<std::string_view> names = {
        "UID",         "DTSTART",  "DTEND",    "DURATION", "RECURRENCE-ID", "RRULE",
        "RDATE",       "EXDATE",   "STATUS",   "TRANSP",   "ATTACH",        "SUMMARY",
        "DESCRIPTION", "LOCATION", "ATTENDEE", "ORGANIZER"};
    return names.contains(name);
}

}  // namespace

std::vector<std::string> write_participants_json(const std::vector<model::Attendee>& attendees) {
    std::vector<std::string> out;
    out.reserve(attendees.size());
    for (const auto& a : attendees) {
        json::Writer w;
        w.begin_object();
        w.key("address");
        w.begin_object();
        w.key("name");
        optional_string(w, a.address.name);
        w.key("email");
        w.string(a.address.email);
        w.end_object();
        w.key("role");
        w.string(model::role_name(a.role));
        w.key("partstat");
        w.string(model::partstat_name(a.partstat));
        w.key("rsvp");
        w.boolean(a.rsvp);
        w.end_object();
        out.push_back(w.take());
    }
    return out;
}

std::expected<std::vector<std::string>, ProviderError> write_event_json(
    const std::vector<ParsedEvent>& events) {
    std::vector<std::string> out;
    out.reserve(events.size());
    for (const auto& e : events) {
        // One event whose properties could not be read fails the whole list with that event's
        // error, so no comparison runs on a partial model.
        if (!e.properties)
            return std::unexpected(e.properties.error());
        out.push_back(event_text(e, *e.properties));
    }
    std::ranges::sort(out);
    return out;
}

// Appends one line per kept property, in the form prefix/NAME;parameters:value, then descends.
// With the prefix "uid1:None", X-COLOR:red gives "uid1:None/X-COLOR;:red", and TRIGGER:-PT15M in
// an alarm gives "uid1:None/VALARM/TRIGGER;:-PT15M". The caller sorts the result.
void collect_preserved_lines(const content::Component& component, const std::string& prefix,
                             bool top_level, std::vector<std::string>& out) {
    for (const auto& p : component.properties) {
        if (skipped_everywhere(p.name) || (top_level && skipped_in_event(p.name)))
            continue;
        std::vector<std::string> params;
        params.reserve(p.parameters.size());
        // A parameter without "=" and one with an empty value both become "NAME=". Sorting makes
        // parameter order irrelevant.
        for (const auto& param : p.parameters)
            params.push_back(param.name + "=" + param.value.value_or(""));
        std::ranges::sort(params);
        std::string line = prefix + "/" + p.name + ";";
        for (std::size_t i = 0; i < params.size(); ++i) {
            if (i)
                line.push_back(';');
            line.append(params[i]);
        }
        line.append(":").append(p.value);
        out.push_back(std::move(line));
    }
    // top_level is false from here down, so an alarm's DESCRIPTION or ATTACH, which the
    // event-level list would skip, is kept as a line.
    for (const auto& c : component.components)
        collect_preserved_lines(c, prefix + "/" + c.name, false, out);
}

// Besides refusing range overrides and EXRULE, this returns the preserved lines of all the
// calendar's VEVENTs. They come back sorted, which event_model_from_resource relies on.
std::expected<std::vector<std::string>, ProviderError> check_series_transferable(
    const ParsedCalendar& calendar) {
    for (const auto& e : calendar.events) {
        if (e.range_or_exrule)
            return std::unexpected(ProviderError::unsupported("Transferring this recurrence rule"));
    }
    auto tree = detail::read_bounded_calendar(content::unfold(calendar.text));
    if (!tree)
        return std::unexpected(ProviderError::protocol("Invalid calendar"));
    std::vector<std::string> out;
    // Pairs the VEVENTs of the re-read tree with the parsed events by position, so calendar.events
    // must be in text order. Other components, such as VTIMEZONE, do not advance the index.
    std::size_t k = 0;
    for (const auto& c : tree->components) {
        if (c.name != "VEVENT")
            continue;
        if (k >= calendar.events.size())
            return std::unexpected(ProviderError::protocol("Calendar event identity mismatch"));
        const auto& e = calendar.events[k++];
        // The recurrence id is part of the prefix because a series and its overriding instances
        // share a UID; without it, a property moved from one to the other would go unnoticed.
        std::string prefix = e.uid + ":";
        if (e.recurrence_id)
            prefix += "Some(" + json::format_rfc3339(*e.recurrence_id) + ")";
        else
            prefix += "None";
        collect_preserved_lines(c, prefix, true, out);
    }
    std::ranges::sort(out);
    return out;
}

// True means equal event models and no preserved source line missing; false means a difference; an
// error means that one side could not be read or compared. Both sides are read with UTC as the
// default zone, so times without a zone are treated alike.
std::expected<bool, ProviderError> event_model_from_resource(std::string_view source,
                                                             std::string_view destination) {
    auto s = parse_event_calendar(source, utc_zone());
    if (!s)
        return std::unexpected(std::move(s.error()));
    auto d = parse_event_calendar(destination, utc_zone());
    if (!d)
        return std::unexpected(std::move(d.error()));
    // Runs before the models are compared, so an unsupported destination is an error even where
    // the models differ. The source gets the same check after they match.
    auto dest_lines = check_series_transferable(*d);
    if (!dest_lines)
        return std::unexpected(std::move(dest_lines.error()));
    auto source_texts = write_event_json(s->events);
    if (!source_texts)
        return std::unexpected(std::move(source_texts.error()));
    auto dest_texts = write_event_json(d->events);
    if (!dest_texts)
        return std::unexpected(std::move(dest_texts.error()));
    if (*source_texts != *dest_texts)
        return false;
    auto source_lines = check_series_transferable(*s);
    if (!source_lines)
        return std::unexpected(std::move(source_lines.error()));
    // The test goes one way: extra lines in the destination are accepted. It is also a membership
    // test, so how often a line occurs does not matter.
    return std::ranges::all_of(*source_lines, [&](const std::string& line) {
        return std::ranges::binary_search(*dest_lines, line);
    });
}

}  // namespace quillmere::ical::transfer
