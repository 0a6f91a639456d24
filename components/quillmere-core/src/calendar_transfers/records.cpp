/*
 * Parses calendar resources for a transfer and decides whether a copy kept everything its source
 * had. Each event is turned into one JSON text with a fixed field order, and the sorted texts of
 * both sides are compared as strings. Two more checks cover what the texts leave out: the lines
 * reported by check_series_transferable, and the digests of attachment contents. The rest decodes
 * the transfer plan, sums up one appointment and checks raw bytes for UTF-8.
 */
#include "quillmere/core/calendar_transfers/records.hpp"

#include <algorithm>

#include "quillmere/contracts/json/codec.hpp"
#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/contracts/json/writer.hpp"
#include "quillmere/contracts/support/ascii.hpp"
#include "quillmere/contracts/support/utf8.hpp"
#include "quillmere/ical/comparison.hpp"
#include "quillmere/ical/zone.hpp"
#include "quillmere/local/collections.hpp"

namespace quillmere::core::calendar_transfers {

namespace {

namespace cj = contracts::json;
namespace model = contracts::model;

void optional_string(cj::Writer& w, const std::optional<std::string>& text) {
    if (text)
        w.string(*text);
    else
        w.null();
}

void instant(cj::Writer& w, UtcTime at) {
    std::string text;
    write_rfc3339_utc(at, text);
    w.string(text);
}

// The list is taken by value, so sorting leaves the event as it was. Order does not count in a
// comparison, but a repeated instant does.
void instants(cj::Writer& w, std::vector<UtcTime> list) {
    std::sort(list.begin(), list.end());
    w.begin_array();
    for (const auto& at : list)
        instant(w, at);
    w.end_array();
}

// The rule's parts in byte order, so that FREQ=WEEKLY;BYDAY=MO equals BYDAY=MO;FREQ=WEEKLY.
std::string normalised_rule(std::string_view rule) {
    std::vector<std::string_view> parts;
    // Splits at each ';', and the last part has no separator after it. An empty part is kept:
    // "FREQ=DAILY;" gives "FREQ=DAILY" and "", which sort and join to ";FREQ=DAILY", so it differs
    // from the rule without the final ';'. The order inside a part, as in BYDAY=MO,TU, is not
    // touched.
    for (;;) {
        const auto cut = rule.find(';');
        parts.push_back(rule.substr(0, cut));
        if (cut == std::string_view::npos)
            break;
        rule.remove_prefix(cut + 1);
    }
    std::sort(parts.begin(), parts.end());
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0)
            out += ';';
        out += parts[i];
    }
    return out;
}

// Lets descriptions that differ only in final line breaks compare equal: "Lunch\r\n\r\n" becomes
// "Lunch". Breaks inside the text still count.
std::string_view without_trailing_breaks(std::string_view text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// Fields are told apart by their position in the array, so an absent one is written as null
// instead of being left out. A field added here takes part in every comparison of a copy, and a
// difference in it makes the copy fail.
std::string comparison_text(const ParsedEvent& event,
                            const ical::transfer::EventProperties& details) {
    cj::Writer w;
    w.begin_array();
    w.string(event.uid);
    w.string(event.summary);
    w.string(without_trailing_breaks(event.description));
    w.string(event.location);
    instant(w, event.start);
    instant(w, event.end);
    w.boolean(event.all_day);
    if (event.recurrence_id)
        instant(w, *event.recurrence_id);
    else
        w.null();
    w.boolean(event.cancelled);
    if (details.organizer) {
        w.begin_object();
        w.key("email");
        w.string(details.organizer->email);
        w.key("name");
        optional_string(w, details.organizer->name);
        w.end_object();
    } else {
        w.null();
    }
    // Attendees are written as JSON texts first and then sorted, so the same people in another
    // order compare equal.
    std::vector<std::string> attendees;
    attendees.reserve(details.attendees.size());
    for (const auto& attendee : details.attendees)
        attendees.push_back(write_attendee_json(attendee));
    std::sort(attendees.begin(), attendees.end());
    w.begin_array();
    for (const auto& text : attendees)
        w.string(text);
    w.end_array();
    w.begin_array();
    // Reminders keep their order, as do the attachments below, so the same entries in another
    // order count as a difference.
    for (const auto& reminder : details.reminders) {
        w.begin_object();
        w.key("description");
        optional_string(w, reminder.description);
        w.key("minutes_before");
        w.signed_integer(reminder.minutes_before);
        w.end_object();
    }
    w.end_array();
    w.string(model::status_name(details.status));
    w.string(model::transparency_name(details.transparency));
    if (details.meet) {
        w.begin_object();
        w.key("provider");
        w.string(model::meet_provider_name(details.meet->provider));
        w.key("room_id");
        optional_string(w, details.meet->room_id);
        w.key("url");
        w.string(details.meet->url);
        w.end_object();
    } else {
        w.null();
    }
    w.begin_array();
    for (const auto& attachment : details.attachments) {
        w.begin_object();
        w.key("blob_ref");
        // The bytes are written as numbers, for example 0x0A 0xFF as [10,255]. An absent reference
        // is null and stays distinct from an empty one, which gives [].
        if (attachment.blob_ref) {
            w.begin_array();
            for (std::uint8_t byte : *attachment.blob_ref)
                w.unsigned_integer(byte);
            w.end_array();
        } else {
            w.null();
        }
        w.key("content_id");
        optional_string(w, attachment.content_id);
        w.key("filename");
        optional_string(w, attachment.filename);
        w.key("mime_type");
        w.string(attachment.mime_type);
        w.key("part_id");
        w.string(attachment.part_id);
        w.key("size");
        w.unsigned_integer(attachment.size);
        w.end_object();
    }
    w.end_array();
    // No recurrence at all gives null, while a recurrence with dates but no rule gives an object
    // whose rrule is null.
    if (details.recurrence) {
        w.begin_object();
        w.key("exdates");
        instants(w, details.recurrence->exdates);
        w.key("rdates");
        instants(w, details.recurrence->rdates);
        w.key("rrule");
        if (details.recurrence->rrule)
            w.string(normalised_rule(*details.recurrence->rrule));
        else
            w.null();
        w.end_object();
    } else {
        w.null();
    }
    optional_string(w, event.tzid);
    w.end_array();
    return w.take();
}

// Same length and equal bytes once ASCII letters are folded; other bytes must match.
bool same_address(std::string_view a, std::string_view b) {
    return contracts::support::ascii_iequals(a, b);
}

CoreError mismatch() {
    return CoreError::protocol(kNotPreserved);
}

// Per appointment, the digests of its ATTACH values in order: the comparison texts hold only
// an attachment's description, and a copy whose attachment lost or changed its content must
// not pass for the original (a move would then remove the only good copy).
std::vector<std::string> attachment_contents(const std::vector<ParsedEvent>& events) {
    std::vector<std::string> out;
    for (const auto& event : events) {
        // The uid and the occurrence time lead each key, so contents swapped between two
        // appointments are noticed. The time's line stays empty for an event without a recurrence
        // id.
        std::string key = event.uid;
        key += '\n';
        if (event.recurrence_id)
            write_rfc3339_utc(*event.recurrence_id, key);
        // The properties are read without a test, so they must be known to be present.
        // compare_copy makes sure of that by running event_to_value on both sides first.
        for (const auto& digest : event.properties->attachment_digests) {
            key += '\n';
            key.append(reinterpret_cast<const char*>(digest.data()), digest.size());
        }
        out.push_back(std::move(key));
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

std::expected<EventTransferPlan, CoreError> plan_from_value(const contracts::json::Value& options) {
    // The decoder's own error is replaced by the fixed kInvalidPlan message.
    auto plan = cj::from_value<EventTransferPlan>(options);
    if (!plan)
        return std::unexpected(CoreError::protocol(kInvalidPlan));
    return std::move(*plan);
}

EventTransferItem event_record_copy(const EventTransferItem& item) {
    return item;
}

// Also parses the text, and returns the calendar rather than the size. An empty text gets the same
// error as one above kMaxResourceBytes; a text of exactly that size is accepted.
std::expected<ParsedCalendar, CoreError> check_resource_size(std::string_view text) {
    if (text.empty() || text.size() > kMaxResourceBytes)
        return std::unexpected(CoreError::protocol("Calendar resource exceeds the transfer limit"));
    auto parsed = ical::transfer::parse_event_calendar(text, ical::utc_zone());
    if (!parsed)
        return std::unexpected(CoreError::from_provider(std::move(parsed.error())));
    return std::move(*parsed);
}

std::expected<AppointmentSummary, CoreError> single_appointment(const ParsedCalendar& calendar) {
    if (calendar.events.empty())
        return std::unexpected(CoreError::protocol("Calendar resource has no appointment"));
    // Prefers the event without a recurrence id, which stands for the whole series. A resource
    // that holds only single occurrences falls back to its first event.
    auto chosen = std::find_if(calendar.events.begin(), calendar.events.end(),
                               [](const ParsedEvent& e) { return !e.recurrence_id; });
    if (chosen == calendar.events.end())
        chosen = calendar.events.begin();
    // Only the chosen event needs readable properties here; errors in the others go unnoticed,
    // unlike in event_to_value.
    if (!chosen->properties)
        return std::unexpected(CoreError::from_provider(chosen->properties.error()));
    AppointmentSummary summary{
        .uid = chosen->uid,
        .title = chosen->summary,
        .description = chosen->description,
        .location = chosen->location,
        .recurrence_id_text = std::nullopt,
        .tz = chosen->tzid,
        .rrule = std::nullopt,
        .start = chosen->start,
        .end = chosen->end,
        .all_day = chosen->all_day,
    };
    // The store's form of an occurrence's identity, as the local calendar writes it.
    if (chosen->recurrence_id)
        summary.recurrence_id_text = local::collections::recurrence_id_text(*chosen->recurrence_id);
    if (const auto& recurrence = chosen->properties->recurrence; recurrence && recurrence->rrule)
        summary.rrule = recurrence->rrule;
    return summary;
}

// Sorting makes the result independent of the order of events in the resource, while duplicates
// still count. One event with unreadable properties fails the whole call.
std::expected<std::vector<std::string>, CoreError> event_to_value(
    std::span<const ParsedEvent> events) {
    std::vector<std::string> texts;
    texts.reserve(events.size());
    for (const auto& event : events) {
        if (!event.properties)
            return std::unexpected(CoreError::from_provider(event.properties.error()));
        texts.push_back(comparison_text(event, *event.properties));
    }
    std::sort(texts.begin(), texts.end());
    return texts;
}

// Works on a changed copy of the parsed calendar, so the caller's one stays as it was. The source
// is never adjusted: only an organizer added on the copy's side is forgiven.
std::expected<void, CoreError> compare_copy(const ParsedCalendar& source,
                                            const ParsedCalendar& copy,
                                            std::span<const std::string> own_addresses) {
    ParsedCalendar changed = copy;
    for (auto& event : changed.events) {
        // The uid alone is not enough, because a series and its changed occurrences share it.
        auto partner =
            std::find_if(source.events.begin(), source.events.end(), [&](const ParsedEvent& s) {
                return s.uid == event.uid && s.recurrence_id == event.recurrence_id;
            });
        // An event without a partner is left alone here; the text comparison further down deals
        // with it.
        if (partner == source.events.end())
            continue;
        if (!partner->properties)
            return std::unexpected(CoreError::from_provider(partner->properties.error()));
        if (!event.properties)
            return std::unexpected(CoreError::from_provider(event.properties.error()));
        const auto& from = *partner->properties;
        auto& into = *event.properties;
        // The organizer is ignored only if the source has none, neither side has attendees and the
        // address is one of the account's own. With attendees on either side, or a foreign
        // address, it stays and makes the texts differ.
        if (!from.organizer && from.attendees.empty() && into.attendees.empty() && into.organizer &&
            std::any_of(own_addresses.begin(), own_addresses.end(), [&](const std::string& own) {
                return same_address(into.organizer->email, own);
            }))
            into.organizer.reset();
    }
    auto source_lines = ical::transfer::check_series_transferable(source);
    if (!source_lines)
        return std::unexpected(CoreError::from_provider(std::move(source_lines.error())));
    auto copy_lines = ical::transfer::check_series_transferable(changed);
    if (!copy_lines)
        return std::unexpected(CoreError::from_provider(std::move(copy_lines.error())));
    // A multiset inclusion: each line of the copy answers for one source line only.
    std::vector<std::string> wanted = *source_lines;
    std::vector<std::string> offered = *copy_lines;
    // std::includes needs both lists sorted. It lets the copy have extra lines: wanted A, A is met
    // by A, A, B but not by A, B.
    std::sort(wanted.begin(), wanted.end());
    std::sort(offered.begin(), offered.end());
    const bool lines_kept =
        std::includes(offered.begin(), offered.end(), wanted.begin(), wanted.end());
    auto source_texts = event_to_value(source.events);
    if (!source_texts)
        return std::unexpected(std::move(source_texts.error()));
    auto copy_texts = event_to_value(changed.events);
    if (!copy_texts)
        return std::unexpected(std::move(copy_texts.error()));
    // The texts and attachment contents must match exactly in both directions, unlike the lines,
    // where the copy may have more.
    if (!lines_kept || *source_texts != *copy_texts ||
        attachment_contents(source.events) != attachment_contents(changed.events))
        return std::unexpected(mismatch());
    return {};
}

// comparison_text sorts and compares this output as plain strings, so the key order has to be the
// same for every attendee.
std::string write_attendee_json(const model::Attendee& attendee) {
    cj::Writer w;
    w.begin_object();
    w.key("address");
    w.begin_object();
    w.key("name");
    optional_string(w, attendee.address.name);
    w.key("email");
    w.string(attendee.address.email);
    w.end_object();
    w.key("role");
    w.string(model::role_name(attendee.role));
    w.key("partstat");
    w.string(model::partstat_name(attendee.partstat));
    w.key("rsvp");
    w.boolean(attendee.rsvp);
    w.end_object();
    return w.take();
}

// Appends to the sink without clearing it; attachment_contents relies on this to add the time
// after the uid.
void write_rfc3339_utc(UtcTime instant, std::string& sink) {
    cj::append_rfc3339(sink, instant);
}

// Only the encoding is checked here. Emptiness and size are left to check_resource_size.
std::expected<std::string, CoreError> calendar_text(std::vector<std::uint8_t> bytes) {
    std::string text(bytes.begin(), bytes.end());
    if (!contracts::support::valid_utf8(text))
        return std::unexpected(CoreError::protocol("Calendar data is not UTF-8"));
    return text;
}

}  // namespace quillmere::core::calendar_transfers
