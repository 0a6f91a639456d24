/*
 * Saves one iCalendar event to Microsoft Graph, as a PATCH when an existing event is given and as
 * a POST otherwise. save_event first refuses what it cannot carry over, then builds a JSON body
 * that both roads share. Creation also keeps a record in the state store under creation_key, which
 * must be written before the POST goes out. That record moves from pending to either a confirmed
 * id or a refusal, so a repeated save can return the known event, search for it by UID or post
 * again without making a duplicate.
 */
#include <fmt/format.h>

#include <array>
#include <chrono>

#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/graph/calendar.hpp"
#include "quillmere/graph/desktop.hpp"
#include "quillmere/graph/lib.hpp"
#include "quillmere/ical/event.hpp"
#include "uid_search.hpp"

namespace quillmere::graph {
namespace {

using calendar::UtcTime;
using contracts::json::Value;
namespace model_ns = contracts::model;

// Reported when the search for an earlier attempt does not give exactly one event with both id and
// change key.
constexpr std::string_view kCreationUnconfirmed =
    "Microsoft appointment creation was not confirmed. Check your calendar before retrying";

// A name outside this list makes save_event refuse the whole text, so nothing is dropped silently.
// The match is exact and case-sensitive. The size must equal the number of names: spare places
// would hold empty names, and a blank line would then pass.
constexpr std::array<std::string_view, 25> kAllowedProperties{
    "BEGIN",   "END",         "VERSION",    "PRODID",        "CALSCALE",
    "UID",     "DTSTAMP",     "CREATED",    "LAST-MODIFIED", "SEQUENCE",
    "SUMMARY", "DESCRIPTION", "X-ALT-DESC", "LOCATION",      "DTSTART",
    "DTEND",   "STATUS",      "TRANSP",     "ORGANIZER",     "ATTENDEE",
    "URL",     "CONFERENCE",  "ACTION",     "TRIGGER",       "X-QUILLMERE-GRAPH-OCCURRENCE"};

cp::ProviderError unsupported(std::string_view feature) {
    return cp::ProviderError::unsupported(feature);
}

std::string hex_sha256(std::string_view text) {
    return contracts::support::hex_encode_digest(contracts::support::sha256(text));
}

// The search goes on behind the inserted text, so a replacement that contains the searched text is
// not replaced again: a'b becomes a''b and the loop ends. The searched text must not be empty, as
// it would then match without end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at))
        text.replace(at, from.size(), to), at += to.size();
    return text;
}

// Every content line, unfolded, names one of the properties Graph can carry.
bool only_allowed_properties(std::string_view text) {
    // Folded lines are joined first, since a fold can fall inside a property name. Only CRLF folds
    // are joined; after a bare LF the continuation keeps its leading blank, matches no name and is
    // refused.
    std::string unfolded = replace_all(replace_all(std::string(text), "\r\n ", ""), "\r\n\t", "");
    std::size_t start = 0;
    while (start < unfolded.size()) {
        std::size_t end = unfolded.find('\n', start);
        std::string_view line(unfolded);
        line = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (line.ends_with('\r') && end != std::string::npos)
            line.remove_suffix(1);
        // The name ends at the first colon or semicolon, so DTSTART;VALUE=DATE:20300101 gives
        // DTSTART. A line with neither is compared whole, and a blank line is refused.
        const std::string_view name = line.substr(0, line.find_first_of(":;"));
        if (std::find(kAllowedProperties.begin(), kAllowedProperties.end(), name) ==
            kAllowedProperties.end())
            return false;
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return true;
}

// Rounding down to the day, not towards zero, keeps times before 1970 right: one hour before the
// epoch gives 1969-12-31T23:00:00. Fractions of a second are dropped. The text has no zone mark,
// so date_time has to name UTC beside it.
std::string graph_time(UtcTime when) {
    const auto day = std::chrono::floor<std::chrono::days>(when);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss clock{std::chrono::floor<std::chrono::seconds>(when - day)};
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                       static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                       clock.hours().count(), clock.minutes().count(), clock.seconds().count());
}

Value date_time(UtcTime when) {
    Value out = Value::object();
    out["dateTime"] = graph_time(when);
    out["timeZone"] = "UTC";
    return out;
}

// The joinUrl of onlineMeeting goes before onlineMeetingUrl. An empty result can mean no link or
// an empty one; has_link tells these apart and must look in the same places.
std::string link_of(const Value& existing) {
    if (auto meeting = existing.find("onlineMeeting");
        meeting != existing.end() && meeting->is_object()) {
        if (auto join = meeting->find("joinUrl"); join != meeting->end() && join->is_string())
            return join->get<std::string>();
    }
    if (auto url = existing.find("onlineMeetingUrl"); url != existing.end() && url->is_string())
        return url->get<std::string>();
    return {};
}

bool has_link(const Value& existing) {
    auto meeting = existing.find("onlineMeeting");
    if (meeting != existing.end() && meeting->is_object()) {
        if (auto join = meeting->find("joinUrl"); join != meeting->end() && join->is_string())
            return true;
    }
    auto url = existing.find("onlineMeetingUrl");
    return url != existing.end() && url->is_string();
}

bool non_empty_array(const Value& value, std::string_view key) {
    auto found = value.find(key);
    return found != value.end() && found->is_array() && !found->empty();
}

// The confirmed creation: the event's UID under its id, then the id under the creation key.
ProviderTask<void> confirm(cp::StateStore& store, const std::string& key, const std::string& hash,
                           const std::string& uid, const std::string& id,
                           const std::string& revision) {
    // The UID entry goes first, so a creation record gains its id only once that entry exists. If
    // either write fails, the caller gets the error, and a record still pending sends the next
    // save through the UID search and back here.
    std::string uid_key = "calendar-uid:" + id;
    std::string uid_json = contracts::json::to_text(Value(uid));
    auto uid_written = co_await store.write_state(std::move(uid_key), std::move(uid_json));
    if (!uid_written)
        co_return std::unexpected(std::move(uid_written.error()));
    Value record = Value::object();
    // The hash is kept in the confirmed record because a later save with the same UID is compared
    // with it before the id is used.
    record["hash"] = hash;
    record["id"] = id;
    record["revision"] = revision;
    co_return co_await store.write_state(key, contracts::json::to_text(record));
}

}  // namespace

namespace calendar {

// The hashed calendar id has a fixed length and no colon, so a UID with colons in it cannot make
// two different pairs share a key.
std::string creation_key(const RemoteRef& calendar, const std::string& uid) {
    return "calendar-create:" + hex_sha256(calendar.remote_id) + ":" + uid;
}

ProviderTask<std::vector<Value>> find_by_uid(GraphProvider& provider, const RemoteRef& calendar,
                                             const std::string& uid) {
    auto base = lib::endpoint_url(provider, {"me", "calendars", calendar.remote_id, "events"});
    if (!base)
        co_return std::unexpected(std::move(base.error()));
    // A single quote ends a string in an OData filter, so quotes in the UID are doubled; otherwise
    // such a UID would break the query.
    const std::string filter =
        fmt::format("singleValueExtendedProperties/Any(ep: ep/id eq '{}' and ep/value eq '{}')",
                    kUidProperty, replace_all(uid, "'", "''"));
    auto url = lib::with_query(*base, {{"$filter", filter}, {"$select", "id,changeKey"}});
    co_return co_await list_pages(provider, std::move(url));
}

}  // namespace calendar

ProviderTask<RemoteRef> GraphProvider::save_event(RemoteRef calendar, std::string ical,
                                                  std::optional<RemoteRef> existing, bool notify) {
    if (!full_access_)
        co_return std::unexpected(unsupported(kReadOnlySource));
    if (auto usable = lib::check_reference(*this, calendar); !usable)
        co_return std::unexpected(std::move(usable.error()));
    // Works on the raw text, before the parser turns it into typed fields.
    if (!only_allowed_properties(ical))
        co_return std::unexpected(unsupported("Microsoft event property"));
    const bool creation = !existing.has_value();
    if (creation && ical.find("X-ALT-DESC") != std::string::npos)
        co_return std::unexpected(unsupported("Microsoft rich-text calendar import"));
    if (creation && ical.find("X-QUILLMERE-GRAPH-OCCURRENCE:") != std::string::npos)
        co_return std::unexpected(unsupported("Microsoft recurring occurrence copy"));
    auto parsed = ical::transfer::parse_event_calendar(ical, ical::utc_zone());
    if (!parsed)
        co_return std::unexpected(std::move(parsed.error()));
    if (parsed->events.size() != 1)
        co_return std::unexpected(unsupported("Microsoft multi-event write"));
    // Both event and facts are references into parsed, which therefore has to stay unchanged until
    // the end of the call.
    const auto& event = parsed->events.front();
    if (!event.properties)
        co_return std::unexpected(event.properties.error());
    const auto& facts = *event.properties;
    if (facts.status == model_ns::EventStatus::Cancelled)
        co_return std::unexpected(
            unsupported("Use cancellation to remove a Microsoft appointment"));
    // One reminder is the limit because the body has a single reminderMinutesBeforeStart. A
    // meeting link is refused outright only for a new event; an update compares it with the stored
    // link below.
    if (facts.recurrence || !facts.attachments.empty() || facts.reminders.size() > 1 ||
        (creation && facts.meet))
        co_return std::unexpected(
            unsupported("Microsoft recurrence, attachment or online meeting changes"));
    if (!facts.attendees.empty() && !notify)
        co_return std::unexpected(
            unsupported("Microsoft cannot suppress invitations on a meeting write"));

    std::optional<Value> current;
    std::string change_key;
    if (!creation) {
        // The stored event is needed for the comparisons below, and its change key later makes the
        // PATCH conditional.
        auto fetched = co_await calendar::event_url(*this, *existing);
        if (!fetched)
            co_return std::unexpected(std::move(fetched.error()));
        auto key = lib::json_str_field(*fetched, "changeKey");
        if (!key)
            co_return std::unexpected(std::move(key.error()));
        change_key = std::move(*key);
        current = std::move(*fetched);
    }

    // Members in ascending byte order of their names.
    Value body = Value::object();
    Value attendees = Value::array();
    for (const auto& attendee : facts.attendees) {
        Value email = Value::object();
        email["address"] = attendee.address.email;
        // An attendee without a name is sent with an explicit null.
        email["name"] = attendee.address.name ? Value(*attendee.address.name) : Value(nullptr);
        Value entry = Value::object();
        entry["emailAddress"] = std::move(email);
        // Roles other than Optional are all sent as required.
        entry["type"] = attendee.role == model_ns::AttendeeRole::Optional ? "optional" : "required";
        attendees.push_back(std::move(entry));
    }
    body["attendees"] = std::move(attendees);
    Value plain_body = Value::object();
    plain_body["content"] = event.description;
    plain_body["contentType"] = "text";
    Value new_location = Value::object();
    new_location["displayName"] = event.location;
    if (current) {
        auto rendered = calendar::body_text(*current);
        if (!rendered)
            co_return std::unexpected(std::move(rendered.error()));
        // If the description equals the text rendered from the stored body, that body is sent back
        // as it was. Changing only the title thus does not turn an HTML body into plain text.
        if (*rendered == event.description)
            plain_body = current->value("body", Value::object());
        // An unchanged place name keeps the stored location object with its further members; a new
        // name sends displayName alone.
        auto location = current->find("location");
        if (location != current->end() &&
            calendar::string_member(*location, "displayName") == event.location)
            new_location = *location;
        // The body never carries a meeting link, so a text with a different link cannot be
        // honoured. A text without any link passes and leaves the meeting alone.
        if (facts.meet && (!has_link(*current) || link_of(*current) != facts.meet->url))
            co_return std::unexpected(unsupported("Microsoft meeting link changes"));
        auto organizer = current->find("isOrganizer");
        // Only an explicit false in isOrganizer blocks the edit; a missing member passes.
        if (calendar::string_member(*current, "type") == "seriesMaster" ||
            (organizer != current->end() && organizer->is_boolean() && !organizer->get<bool>()))
            co_return std::unexpected(
                unsupported("Microsoft series or attendee-owned event editing"));
        // The earlier test saw only the new attendees. This one covers a text that drops them all,
        // where the people on the stored event would still be told.
        if (!notify && non_empty_array(*current, "attendees"))
            co_return std::unexpected(unsupported("Microsoft cannot suppress meeting updates"));
        // Catches edits made since the caller last read the event; without a revision from the
        // caller it is skipped. Edits between the fetch above and the PATCH are left to the change
        // key sent along.
        if (existing->remote_rev && *existing->remote_rev != change_key)
            co_return std::unexpected(cp::ProviderError::conflict());
    } else if (facts.organizer) {
        // Graph makes the signed-in user the organizer of a new event, so another organizer in the
        // text would be lost.
        auto me = co_await lib::get_me(*this);
        if (!me)
            co_return std::unexpected(std::move(me.error()));
        if (!lib::ascii_iequals(me->address, facts.organizer->email))
            co_return std::unexpected(
                unsupported("Microsoft cannot preserve a different event organizer"));
    }
    body["body"] = std::move(plain_body);
    body["end"] = date_time(event.end);
    body["isAllDay"] = event.all_day;
    body["isReminderOn"] = !facts.reminders.empty();
    body["location"] = std::move(new_location);
    if (!facts.reminders.empty()) {
        const auto minutes = facts.reminders.front().minutes_before;
        // Zero, a reminder at the start itself, is accepted, and so is kLongestReminder. A
        // negative value would lie after the start.
        if (minutes < 0 || minutes > calendar::kLongestReminder)
            co_return std::unexpected(unsupported("Microsoft reminder interval"));
        body["reminderMinutesBeforeStart"] = minutes;
    }
    // Tentative outranks transparency: a tentative event that blocks time is sent as tentative,
    // and a confirmed one that does not is sent as free.
    body["showAs"] = facts.status == model_ns::EventStatus::Tentative     ? "tentative"
                     : facts.transparency == model_ns::Transparency::Busy ? "busy"
                                                                          : "free";

    // Start and subject are set separately on the two roads because singleValueExtendedProperties,
    // used only for creation, sorts between showAs and start.
    if (!creation) {
        body["start"] = date_time(event.start);
        body["subject"] = event.summary;
        std::vector<std::string> segments{"me", "events", existing->remote_id};
        auto answer = co_await desktop::send_change(
            *this, desktop::Method::Patch, std::move(segments), std::move(body), change_key);
        if (!answer)
            co_return std::unexpected(std::move(answer.error()));
        // A success without a body comes back as an empty optional. There is then no id or
        // revision to return, so it is reported as an invalid response.
        auto id =
            *answer
                ? lib::json_str_field(**answer, "id")
                : cp::ProviderResult<std::string>(std::unexpected(lib::invalid_response_error()));
        auto revision = *answer ? lib::json_str_field(**answer, "changeKey") : id;
        if (!id || !revision)
            co_return std::unexpected(lib::invalid_response_error());
        co_return RemoteRef{account_id_, std::move(*id), std::move(*revision)};
    }

    // Without a store an attempt could not be remembered, so creation stops before anything is
    // posted.
    if (!state_store_)
        co_return std::unexpected(lib::invalid_response_error());
    const std::string key = calendar::creation_key(calendar, event.uid);
    // Covers the complete text, so even a new DTSTAMP under the same UID counts as different
    // content and ends in a conflict below.
    const std::string hash = hex_sha256(ical);
    auto earlier = co_await lib::read_state_record(*state_store_, key);
    if (!earlier)
        co_return std::unexpected(std::move(earlier.error()));
    Value pending = Value::object();
    pending["hash"] = hash;
    pending["pending"] = true;
    // A record is pending, confirmed with an id, or refused. The hash is checked before any of
    // these, so a stored id is returned only for the text that created it.
    if (*earlier) {
        const Value& record = **earlier;
        auto recorded_hash = record.find("hash");
        if (recorded_hash == record.end() || !recorded_hash->is_string() ||
            recorded_hash->get_ref<const std::string&>() != hash)
            co_return std::unexpected(cp::ProviderError::conflict());
        // Already confirmed: the stored reference is returned and no second POST is made. A record
        // without a revision gives a reference without one.
        if (auto id = record.find("id"); id != record.end() && id->is_string()) {
            RemoteRef ref{account_id_, id->get<std::string>(), std::nullopt};
            if (auto revision = record.find("revision");
                revision != record.end() && revision->is_string())
                ref.remote_rev = revision->get<std::string>();
            co_return ref;
        }
        auto refused = record.find("refused");
        if (refused == record.end() || *refused != Value(true)) {
            // The earlier attempt's outcome is unknown: the event it made carries the UID.
            auto found = co_await calendar::find_by_uid(*this, calendar, event.uid);
            if (!found)
                co_return std::unexpected(std::move(found.error()));
            // No match does not prove that nothing was created, and several leave the right one
            // open. Both end in an error instead of a new POST, and the record stays as it is, so
            // the next save searches again.
            if (found->size() != 1)
                co_return std::unexpected(cp::ProviderError::protocol(kCreationUnconfirmed));
            auto id = lib::json_str_field(found->front(), "id");
            auto revision = lib::json_str_field(found->front(), "changeKey");
            if (!id || !revision)
                co_return std::unexpected(cp::ProviderError::protocol(kCreationUnconfirmed));
            auto confirmed = co_await confirm(*state_store_, key, hash, event.uid, *id, *revision);
            if (!confirmed)
                co_return std::unexpected(std::move(confirmed.error()));
            co_return RemoteRef{account_id_, std::move(*id), std::move(*revision)};
        }
        // The service refused the earlier attempt: this one takes the key over.
        auto written = co_await state_store_->write_state(key, contracts::json::to_text(pending));
        if (!written)
            co_return std::unexpected(std::move(written.error()));
    } else {
        // The pending record must be stored before the POST; otherwise an interruption would leave
        // no trace of the attempt. A false result is treated as another save having taken the key
        // since the read above, and this one gives up.
        auto inserted = co_await state_store_->insert_state(key, contracts::json::to_text(pending));
        if (!inserted)
            co_return std::unexpected(std::move(inserted.error()));
        if (!*inserted)
            co_return std::unexpected(cp::ProviderError::conflict());
    }

    Value property = Value::object();
    // This is the property find_by_uid filters on. Without it an unconfirmed creation could not be
    // found again.
    property["id"] = calendar::kUidProperty;
    property["value"] = event.uid;
    body["singleValueExtendedProperties"] = Value::array({std::move(property)});
    body["start"] = date_time(event.start);
    body["subject"] = event.summary;
    // Depends on user, calendar and UID only, so a repeated attempt sends the same value and Graph
    // can recognise the repeat.
    body["transactionId"] = hex_sha256(user_id_ + ":" + calendar.remote_id + ":" + event.uid);
    std::vector<std::string> segments{"me", "calendars", calendar.remote_id, "events"};
    // The settled variant is used because the record needs to know whether a failure is definite.
    auto answer = co_await desktop::send_change_settled(
        *this, desktop::Method::Post, std::move(segments), std::move(body), std::nullopt);
    if (!answer) {
        // Only a definite failure marks the record as refused and lets the next save post again.
        // Otherwise it stays pending, and the next save looks for the event first.
        if (answer.error().definite) {
            Value refused = Value::object();
            refused["hash"] = hash;
            refused["refused"] = true;
            auto cleared =
                co_await state_store_->write_state(key, contracts::json::to_text(refused));
            if (!cleared)
                co_return std::unexpected(std::move(cleared.error()));
        }
        co_return std::unexpected(std::move(answer.error().error));
    }
    // From here on the service has reported success. If the answer is unusable, the record stays
    // pending and a repeated save can pick up the event by its UID.
    if (!*answer)
        co_return std::unexpected(lib::invalid_response_error());
    auto id = lib::json_str_field(**answer, "id");
    auto revision = lib::json_str_field(**answer, "changeKey");
    if (!id || !revision)
        co_return std::unexpected(lib::invalid_response_error());
    auto confirmed = co_await confirm(*state_store_, key, hash, event.uid, *id, *revision);
    if (!confirmed)
        co_return std::unexpected(std::move(confirmed.error()));
    co_return RemoteRef{account_id_, std::move(*id), std::move(*revision)};
}

}  // namespace quillmere::graph
