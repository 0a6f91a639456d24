/*
 * Writes one iCalendar event to a JMAP calendar so that a repeated attempt does not create or
 * change it twice. write_event converts the text, then reads the server's side first: by reference
 * for an update, by UID for a create. If the server already holds the same content, its reference
 * is returned without a write; if it holds something else, the result is a conflict. Otherwise one
 * CalendarEvent/set is sent and the event is read back for its new reference. The comparison
 * helpers decide what counts as the same content.
 */
#include "calendar/calendar.hpp"
#include "calendar/calendar_json.hpp"
#include "calendar_wire/calendar_wire.hpp"
#include "mail/mail_rules.hpp"
#include "quillmere/ical/comparison.hpp"
#include "transport/client.hpp"

namespace quillmere::jmap::calendar {

// Arguments of awaited coroutine calls are built as named values first: GCC 12 mis-copies
// brace-initialised temporaries into a coroutine frame.

using transport::ProviderError;

namespace {

using detail::calendar_capabilities;
using detail::kFieldMissing;
using detail::member;
using detail::string_array;
using detail::string_member;

// Keeps the three ways a JSON number can be stored apart, so that each pair is compared in a type
// that holds both values without rounding or wrapping.
enum class NumberKind : std::uint8_t { NonNegative, Negative, Fraction };

NumberKind number_kind(const Json& value) {
    if (value.is_number_unsigned())
        return NumberKind::NonNegative;
    // A non-negative value may also be stored as signed. Signed 5 and unsigned 5 both become
    // NonNegative and compare equal, while -1 is never cast to a large unsigned value.
    if (value.is_number_integer())
        return value.get<std::int64_t>() < 0 ? NumberKind::Negative : NumberKind::NonNegative;
    return NumberKind::Fraction;
}

bool numbers_equal(const Json& a, const Json& b) {
    const NumberKind kind = number_kind(a);
    // 1 and 1.0 differ here, as an integer and a fraction are different kinds, although the JSON
    // library's own == would call them equal.
    if (kind != number_kind(b))
        return false;
    switch (kind) {
        case NumberKind::NonNegative:
            return a.get<std::uint64_t>() == b.get<std::uint64_t>();
        case NumberKind::Negative:
            return a.get<std::int64_t>() == b.get<std::int64_t>();
        case NumberKind::Fraction:
            return a.get<double>() == b.get<double>();
    }
    return false;
}

// The answer's map of per-object failures ("notCreated", ...) holds the key: its error.
std::optional<ProviderError> set_failure(const Json& answer, std::string_view failures,
                                         const std::string& key) {
    const Json* map = member(answer, failures);
    if (map == nullptr || !map->is_object())
        return std::nullopt;
    auto it = map->find(key);
    if (it == map->end())
        return std::nullopt;
    return transport::map_method_error(*it);
}

// Builds the reference from the event as the server now stores it, not from what was sent, since
// the server may have altered it. An event that is gone by then already fails as a conflict inside
// decode_event_list.
ProviderTask<RemoteRef> read_back(LocalId account, SessionHandle session, std::string id) {
    std::vector<std::string> ids{std::move(id)};
    auto events = co_await decode_event_list(session, std::move(ids));
    if (!events)
        co_return std::unexpected(events.error());
    if (events->size() != 1)
        co_return std::unexpected(ProviderError::conflict());
    auto item = calendar_wire::jscalendar_to_icalendar(account, std::move(events->front()));
    if (!item)
        co_return std::unexpected(item.error());
    co_return std::move(item->remote);
}

ProviderResult<RemoteRef> reference_of(const LocalId& account, Json event) {
    auto item = calendar_wire::jscalendar_to_icalendar(account, std::move(event));
    if (!item)
        return std::unexpected(item.error());
    return std::move(item->remote);
}

}  // namespace

// Numbers are handled before the type check because signed and unsigned integers have different
// JSON types and would be told apart there. Arrays compare in order, objects regardless of order.
bool json_equal(const Json& a, const Json& b) {
    if (a.is_number() && b.is_number())
        return numbers_equal(a, b);
    if (a.type() != b.type())
        return false;
    if (a.is_array()) {
        if (a.size() != b.size())
            return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!json_equal(a[i], b[i]))
                return false;
        return true;
    }
    if (a.is_object()) {
        // With equal sizes, finding each key of a in b proves that both have the same keys, so b
        // needs no pass of its own.
        if (a.size() != b.size())
            return false;
        for (const auto& item : a.items()) {
            auto other = b.find(item.key());
            if (other == b.end() || !json_equal(item.value(), *other))
                return false;
        }
        return true;
    }
    // Strings byte for byte; booleans and null by value.
    return a == b;
}

// An update changes only the members it names, so a member the new event lacks must be sent as
// null to be removed. If the server has title and location and the new event has only title, the
// patch holds the new title and location: null. Nested objects are replaced whole.
Json replacement_patch(Json new_event, const Json& server_event) {
    // Members dropped by strip_jmap_members never enter the loop below, so the patch does not null
    // them.
    const Json server = calendar_wire::strip_jmap_members(server_event);
    if (!new_event.is_object() || !server.is_object())
        return new_event;
    for (const auto& item : server.items())
        if (!new_event.contains(item.key()))
            new_event[item.key()] = nullptr;
    return new_event;
}

// The JSON comparison comes first as it needs no conversion. If it fails, the events may still be
// equal as iCalendar, since a server can store the same event in a different JSON form.
bool holds_content(const LocalId& account, const Json& server_event, const Json& new_event,
                   std::string_view ical) {
    if (json_equal(calendar_wire::strip_jmap_members(server_event), new_event))
        return true;
    auto converted = calendar_wire::jscalendar_to_icalendar(account, server_event);
    // A failed conversion or comparison counts as different content, which write_event turns into
    // a conflict rather than a false success.
    if (!converted)
        return false;
    auto same = ical::transfer::event_model_from_resource(ical, converted->ical);
    return same && *same;
}

// Membership needs an explicit true: a missing calendarIds, a missing key, or a value of false or
// another type all mean no.
bool in_calendar(const Json& event, std::string_view calendar_id) {
    const Json* calendars = member(event, "calendarIds");
    const Json* entry = calendars != nullptr ? member(*calendars, calendar_id) : nullptr;
    return entry != nullptr && entry->is_boolean() && entry->get<bool>();
}

// Returns no ID or exactly one; two matches are a conflict.
ProviderTask<std::vector<std::string>> query_event_ids(SessionHandle session,
                                                       std::string calendar_id, std::string uid) {
    Json filter = Json::object();
    filter["inCalendar"] = std::move(calendar_id);
    filter["uid"] = std::move(uid);
    Json args = Json::object();
    args["filter"] = std::move(filter);
    args["expandRecurrences"] = false;
    // Two results are enough to tell a unique match from an ambiguous one, without fetching the
    // rest.
    args["limit"] = 2;
    auto answer = co_await transport::call_method(session, "CalendarEvent/query",
                                                  calendar_capabilities(), std::move(args));
    if (!answer)
        co_return std::unexpected(answer.error());
    auto ids = mail::result_field(*answer, "ids");
    if (!ids)
        co_return std::unexpected(ids.error());
    if (ids->size() >= 2)
        co_return std::unexpected(ProviderError::conflict());
    co_return std::move(*ids);
}

// existing selects an update, its absence a create. Both branches fill args and key, and both can
// return early without sending a write.
ProviderTask<RemoteRef> write_event(LocalId account, SessionHandle session, RemoteRef calendar,
                                    std::string ical, std::optional<RemoteRef> existing,
                                    bool send_scheduling_messages) {
    if (auto checked = mail::check_remote_id(account, calendar); !checked)
        co_return std::unexpected(checked.error());
    auto converted = calendar_wire::icalendar_to_jscalendar(ical);
    if (!converted)
        co_return std::unexpected(converted.error());
    Json event = std::move(*converted);
    const Json* uid = string_member(event, "uid");
    if (uid == nullptr)
        co_return transport::protocol_failure(kFieldMissing);
    const std::string uid_text = uid->get<std::string>();
    const std::string& calendar_id = calendar.remote_id;

    Json args = Json::object();
    std::string key;
    if (existing) {
        // get_event accepts any current event when no revision is given, so an update without one
        // has to be refused here or it would overwrite unseen changes.
        if (!existing->remote_rev)
            co_return std::unexpected(ProviderError::conflict());
        auto read = co_await get_event(account, session, *existing, false);
        if (!read && read.error().kind() == ProviderError::Kind::Conflict) {
            // An earlier attempt may have gone through and lost its answer.
            RemoteRef current{existing->account_id, existing->remote_id, std::nullopt};
            // Reads again without a revision to see what is there now. Only an event in the target
            // calendar with the wanted content counts as the earlier attempt's success; its
            // current reference is then returned.
            auto again = co_await get_event(account, session, std::move(current), false);
            if (!again)
                co_return std::unexpected(again.error());
            if (in_calendar(again->event, calendar_id) &&
                holds_content(account, again->event, event, ical)) {
                auto reference = reference_of(account, std::move(again->event));
                co_return reference;
            }
            co_return std::unexpected(ProviderError::conflict());
        }
        if (!read)
            co_return std::unexpected(read.error());
        // The patch may go only to the same event in the same calendar. This function does not
        // move events between calendars or change a UID.
        const Json* server_uid = string_member(read->event, "uid");
        if (!in_calendar(read->event, calendar_id) || server_uid == nullptr ||
            server_uid->get_ref<const std::string&>() != uid_text)
            co_return std::unexpected(ProviderError::conflict());
        key = existing->remote_id;
        Json update = Json::object();
        update[key] = replacement_patch(std::move(event), read->event);
        args["update"] = std::move(update);
        // Binds the update to the state it was checked against: the server refuses it if its
        // events changed after that read, which closes the gap between reading and writing.
        args["ifInState"] = read->state;
    } else {
        auto found = co_await query_event_ids(session, calendar_id, uid_text);
        if (!found)
            co_return std::unexpected(found.error());
        if (!found->empty()) {
            auto events = co_await decode_event_list(session, std::move(*found));
            if (!events)
                co_return std::unexpected(events.error());
            // A single event with this UID and the same content is taken as the result of an
            // earlier create, and its reference is returned. Different content under that UID is a
            // conflict, never an overwrite.
            if (events->size() == 1 && holds_content(account, events->front(), event, ical)) {
                auto reference = reference_of(account, std::move(events->front()));
                co_return reference;
            }
            co_return std::unexpected(ProviderError::conflict());
        }
        // The creation ID is only a label within the request. The answer lists the new event, or
        // its error, under the same key.
        key = std::string(kCreationId);
        Json calendars = Json::object();
        calendars[calendar_id] = true;
        event["calendarIds"] = std::move(calendars);
        Json create = Json::object();
        create[key] = std::move(event);
        args["create"] = std::move(create);
    }
    args["sendSchedulingMessages"] = send_scheduling_messages;

    // A create, or an update bound to a state: neither may reach the server twice.
    auto answer =
        co_await transport::call_method(session, "CalendarEvent/set", calendar_capabilities(),
                                        std::move(args), transport::CallMark::Creates);
    if (!answer)
        co_return std::unexpected(answer.error());
    if (auto failure = set_failure(*answer, existing ? "notUpdated" : "notCreated", key))
        co_return std::unexpected(std::move(*failure));

    std::string id;
    if (existing) {
        // Only the key is tested, since the server may acknowledge an update with null as its
        // value.
        const Json* updated = member(*answer, "updated");
        if (updated == nullptr || !updated->is_object() || !updated->contains(key))
            co_return transport::protocol_failure("Calendar update was not acknowledged");
        id = key;
    } else {
        // The server assigns the ID of a new event, so without it the event could not be read back
        // or referred to.
        const Json* created = member(*answer, "created");
        const Json* entry = created != nullptr ? member(*created, key) : nullptr;
        const Json* new_id = entry != nullptr ? string_member(*entry, "id") : nullptr;
        if (new_id == nullptr)
            co_return transport::protocol_failure(kFieldMissing);
        id = new_id->get<std::string>();
    }
    auto reference = co_await read_back(account, session, std::move(id));
    co_return reference;
}

}  // namespace quillmere::jmap::calendar
