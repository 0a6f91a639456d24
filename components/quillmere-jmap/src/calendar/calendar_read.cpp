/*
 * Reads calendar catalogues and event objects from a JMAP server and refuses an answer that does
 * not match what was asked. Event reads go through get_events, which asks twice: once for the
 * server's default members, then for those same members plus iCalendar, and both answers must
 * carry one state. decode_event_list runs it chunk by chunk for many ids, while get_event runs it
 * for one id and adds a revision check. Malformed answers end as protocol failures; answers that
 * disagree with each other end as conflicts.
 */
#include <algorithm>

#include "calendar/calendar.hpp"
#include "calendar/calendar_json.hpp"
#include "calendar_wire/calendar_wire.hpp"
#include "mail/mail_rules.hpp"
#include "quillmere/contracts/support/sha256.hpp"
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

constexpr std::string_view kEventsMissing = "Calendar events are missing";
constexpr std::string_view kUnexpectedEvent = "Calendar response contains an unexpected event";

// Hashes the serialised entry, so a change to one of its members or values gives another digest.
// get_events takes it from the first answer, before iCalendar is requested, and get_event can
// accept it in place of a revision.
std::string view_digest(const Json& event) {
    return contracts::support::hex_encode_digest(
        contracts::support::sha256(calendar_wire::compact_json(event)));
}

}  // namespace

// The caller owns seen, so a duplicate ID is caught across several calls that share the set. An
// error drops the whole list, but IDs entered before it stay in seen.
ProviderResult<std::vector<cp::RemoteCalendar>> decode_calendar_list(
    const LocalId& account, const transport::JmapSession& session, std::set<std::string>& seen,
    const Json& entries) {
    if (!entries.is_array())
        return transport::protocol_failure("Calendar catalog is missing");
    std::vector<cp::RemoteCalendar> out;
    for (const auto& entry : entries) {
        if (!entry.is_object())
            continue;
        // Readability is settled before the ID and name are looked at: a calendar without an
        // explicit true mayReadItems is skipped, even if the rest of it is malformed, whereas a
        // readable one without an ID or name fails the whole catalogue.
        const Json* rights = member(entry, "myRights");
        const Json* may_read = rights != nullptr ? member(*rights, "mayReadItems") : nullptr;
        if (may_read == nullptr || !may_read->is_boolean() || !may_read->get<bool>())
            continue;
        const Json* id = string_member(entry, "id");
        if (id == nullptr)
            return transport::protocol_failure(kFieldMissing);
        RemoteRef ref{account, id->get<std::string>(), std::nullopt};
        if (auto checked = mail::check_remote_id(account, ref); !checked)
            return std::unexpected(checked.error());
        if (seen.contains(ref.remote_id))
            return transport::protocol_failure("Duplicate calendar ID");
        const Json* name = string_member(entry, "name");
        if (name == nullptr)
            return transport::protocol_failure(kFieldMissing);
        // Has to run before the initialiser below moves ref, and with it the ID, into the result.
        seen.insert(ref.remote_id);

        const Json* colour = string_member(entry, "color");
        const Json* is_default = member(entry, "isDefault");
        const Json* may_write = member(*rights, "mayWriteAll");
        const Json* share = member(entry, "shareWith");
        // Absent or non-boolean flags count as false. A read-only session overrides the server's
        // mayWriteAll, and an empty shareWith object means the calendar is not shared.
        cp::RemoteCalendar calendar{
            .name = name->get<std::string>(),
            .colour = colour != nullptr ? colour->get<std::string>() : std::string(kDefaultColour),
            .remote = std::move(ref),
            .is_default =
                is_default != nullptr && is_default->is_boolean() && is_default->get<bool>(),
            .can_write = !session.read_only && may_write != nullptr && may_write->is_boolean() &&
                         may_write->get<bool>(),
            .is_shared = share != nullptr && share->is_object() && !share->empty(),
            .owner = std::nullopt,
        };
        out.push_back(std::move(calendar));
    }
    return out;
}

// IDs the server does not return are no error here: they are simply absent from digests and from
// the answer, and the caller decides what that means.
ProviderTask<TwoStepRead> get_events(SessionHandle session, std::vector<std::string> ids) {
    const std::set<std::string> asked(ids.begin(), ids.end());
    Json first_args = Json::object();
    first_args["ids"] = string_array(ids);
    auto first = co_await transport::call_method(session, "CalendarEvent/get",
                                                 calendar_capabilities(), std::move(first_args));
    if (!first)
        co_return std::unexpected(first.error());
    const Json* first_list = member(*first, "list");
    if (first_list == nullptr || !first_list->is_array())
        co_return transport::protocol_failure(kEventsMissing);

    TwoStepRead read;
    // A request that names properties gets only those back, so the defaults must be listed again
    // to add iCalendar without losing them. Entries with {id, title} and {id, start} lead to a
    // second request for iCalendar, id, start and title.
    std::set<std::string> properties{"iCalendar"};
    for (const auto& entry : *first_list) {
        const Json* id = string_member(entry, "id");
        if (id == nullptr)
            co_return transport::protocol_failure(kFieldMissing);
        const auto& text = id->get_ref<const std::string&>();
        // An ID that was not requested, or one that comes twice, fails the read; the digest map
        // doubles as the record of IDs already met.
        if (!asked.contains(text) || read.digests.contains(text))
            co_return transport::protocol_failure(kUnexpectedEvent);
        for (const auto& item : entry.items())
            properties.insert(item.key());
        read.digests.emplace(text, view_digest(entry));
    }
    // With no event found there is nothing to ask for again, so the first answer, with its empty
    // list, is handed on and digests stays empty.
    if (read.digests.empty()) {
        read.answer = std::move(*first);
        co_return read;
    }

    Json second_args = Json::object();
    second_args["ids"] = string_array(ids);
    Json wanted = Json::array();
    for (const auto& name : properties)  // std::set<std::string>: ascending byte order
        wanted.push_back(name);
    second_args["properties"] = std::move(wanted);
    auto second = co_await transport::call_method(session, "CalendarEvent/get",
                                                  calendar_capabilities(), std::move(second_args));
    if (!second)
        co_return std::unexpected(second.error());

    const Json* first_state = string_member(*first, "state");
    const Json* second_state = string_member(*second, "state");
    if (first_state == nullptr || second_state == nullptr)
        co_return transport::protocol_failure(kFieldMissing);
    // Digests come from the first answer and the event objects from the second. They describe the
    // same data only if the state did not move in between.
    if (*first_state != *second_state)
        co_return std::unexpected(ProviderError::conflict());

    const Json* second_list = member(*second, "list");
    if (second_list == nullptr || !second_list->is_array())
        co_return transport::protocol_failure(kEventsMissing);
    std::set<std::string> answered;
    for (const auto& entry : *second_list) {
        const Json* id = string_member(entry, "id");
        if (id == nullptr)
            co_return transport::protocol_failure(kFieldMissing);
        const auto& text = id->get_ref<const std::string&>();
        // Checked against the events found the first time, not against the requested IDs: together
        // with the size check below, both answers must hold exactly the same set of events.
        if (!read.digests.contains(text) || !answered.insert(text).second)
            co_return std::unexpected(ProviderError::conflict());
    }
    if (answered.size() != read.digests.size())
        co_return std::unexpected(ProviderError::conflict());
    read.answer = std::move(*second);
    co_return read;
}

// Returns the objects for all ids or an error, never a partial list. Unlike get_events it treats
// an absent event as a conflict. Objects follow the server's order within each chunk, not the
// order of ids.
ProviderTask<std::vector<Json>> decode_event_list(SessionHandle session,
                                                  std::vector<std::string> ids,
                                                  std::uint64_t batch_limit) {
    // The server's limit is kept between 1 and kMaxIdsPerGet. A reported 0 becomes 1, since a zero
    // step would keep the loop below from advancing.
    const std::size_t chunk_size = static_cast<std::size_t>(
        std::clamp<std::uint64_t>(session->limits.max_objects_in_get, 1, kMaxIdsPerGet));
    std::vector<Json> out;
    std::uint64_t total = 0;
    for (std::size_t start = 0; start < ids.size(); start += chunk_size) {
        const std::size_t end = std::min(ids.size(), start + chunk_size);
        std::vector<std::string> chunk(ids.begin() + static_cast<std::ptrdiff_t>(start),
                                       ids.begin() + static_cast<std::ptrdiff_t>(end));
        // Built before chunk is moved into the call. As a set it folds repeated IDs, so a chunk of
        // a, a, b expects two events.
        const std::set<std::string> asked(chunk.begin(), chunk.end());
        auto read = co_await get_events(session, std::move(chunk));
        if (!read)
            co_return std::unexpected(read.error());
        Json* list = read->answer.is_object() ? &read->answer["list"] : nullptr;
        if (list == nullptr || !list->is_array())
            co_return transport::protocol_failure(kEventsMissing);
        std::set<std::string> received;
        for (auto& entry : *list) {
            const Json* id = string_member(entry, "id");
            if (id == nullptr)
                co_return transport::protocol_failure(kFieldMissing);
            const auto& text = id->get_ref<const std::string&>();
            if (!asked.contains(text) || !received.insert(text).second)
                co_return transport::protocol_failure(kUnexpectedEvent);
            // The sum runs over all chunks, not one, and is tested before the entry is kept, so
            // out never holds more than batch_limit bytes of serialised events.
            total += calendar_wire::compact_json(entry).size();
            if (total > batch_limit)
                co_return transport::protocol_failure("Calendar batch exceeds 64 MiB");
            out.push_back(std::move(entry));
        }
        if (received.size() != asked.size())
            co_return std::unexpected(ProviderError::conflict());
    }
    co_return out;
}

// Fetches one event and returns it with the state it was read in, provided it still has the
// revision in event. Without a revision the current event is accepted as it is.
ProviderTask<ConditionalRead> get_event(LocalId account, SessionHandle session, RemoteRef event,
                                        bool accept_view_digest) {
    if (auto checked = mail::check_remote_id(account, event); !checked)
        co_return std::unexpected(checked.error());
    std::vector<std::string> ids{event.remote_id};
    auto read = co_await get_events(session, std::move(ids));
    if (!read)
        co_return std::unexpected(read.error());
    const Json* list = member(read->answer, "list");
    if (list == nullptr || !list->is_array() || list->size() != 1)
        co_return std::unexpected(ProviderError::not_found());
    const Json& entry = list->front();
    const Json* id = string_member(entry, "id");
    if (id == nullptr)
        co_return transport::protocol_failure(kFieldMissing);
    if (id->get_ref<const std::string&>() != event.remote_id)
        co_return transport::protocol_failure("Unexpected calendar event");

    // The conversion is needed even though the JSON is returned: the current revision is read from
    // its result, and an event that cannot be converted fails here.
    auto converted = calendar_wire::jscalendar_to_icalendar(account, entry);
    if (!converted)
        co_return std::unexpected(converted.error());
    // With revision r1 held by the caller, a converted revision of r1 passes at once. If it is r2,
    // the read still passes when accept_view_digest is set and r1 equals the digest of the first
    // answer's entry; otherwise it is a conflict.
    bool unchanged = !event.remote_rev || event.remote_rev == converted->remote.remote_rev;
    if (!unchanged && accept_view_digest) {
        auto digest = read->digests.find(event.remote_id);
        unchanged = digest != read->digests.end() && digest->second == *event.remote_rev;
    }
    if (!unchanged)
        co_return std::unexpected(ProviderError::conflict());

    // This is the state of the answer that entry came from, which write_event later sends as
    // ifInState.
    const Json* state = string_member(read->answer, "state");
    if (state == nullptr)
        co_return transport::protocol_failure(kFieldMissing);
    ConditionalRead out{entry, state->get<std::string>()};
    co_return out;
}

}  // namespace quillmere::jmap::calendar
