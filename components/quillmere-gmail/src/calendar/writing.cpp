/*
 * Turns iCalendar text into Google Calendar writes, and also deletes events and answers
 * invitations. A save or an import becomes one request record that write_event checks, converts
 * and passes to update when a reference to an existing event is given, or to create when none is.
 * Both paths read from Google before they write, and both end in finish, which keeps the source
 * text in the state store and builds the reference handed back. The provider's write permit is
 * held across that whole read-then-write sequence. Creation also leaves a receipt in the state
 * store before it posts, so that an attempt with an unknown outcome is not blindly repeated.
 */
#include "quillmere/contracts/support/ascii.hpp"
#include "quillmere/gmail/calendar.hpp"
#include "quillmere/gmail/lib.hpp"

namespace quillmere::gmail::calendar {

namespace writing_detail {

using transport::GoogleApi;

bool same_ascii_case(std::string_view a, std::string_view b) {
    return contracts::support::ascii_iequals(a, b);
}

transport::QueryPairs send_updates_pair(bool send_updates) {
    return {{"sendUpdates", send_updates ? "all" : "none"}};
}

// The order of the tests matters: find is dereferenced only after the value is known to be an
// object whose method reads as "popup".
bool is_popup(const Json& reminder) {
    return reminder.is_object() && lib::string_field(reminder, "method") == "popup" &&
           reminder.find("method")->is_string();
}

// Google's attendee fields the text cannot carry (comment, self, ...) stay on a matching
// attendee; the text's own members win.
void merge_attendees(Json& body, const Json& current) {
    const std::vector<Json> present = lib::array_field(current, "attendees");
    // Only attendees named by the text are walked, so one that Google still lists but the text has
    // dropped is not brought back.
    for (Json& attendee : body["attendees"]) {
        const std::string email = lib::string_field(attendee, "email");
        for (const Json& known : present) {
            if (!same_ascii_case(lib::string_field(known, "email"), email))
                continue;
            // Google's entry is the base and the text's members are written over it. With {email,
            // self, comment} known and {email, responseStatus} in the text, the result has all
            // four members, and email is spelled as in the text. The first address that matches,
            // ignoring ASCII case, ends the search.
            Json merged = known.is_object() ? known : Json::object();
            for (auto& [name, value] : attendee.items())
                merged[name] = value;
            attendee = std::move(merged);
            break;
        }
    }
}

// Works out which reminders the event has now, then decides whether the patch needs to mention
// reminders at all. The text speaks for popups only, so the other kinds have to be carried over
// from the event by hand. The calendar's defaults count as the event's own reminders when the
// event says useDefault.
void merge_reminders(Json& body, const Json& current, const std::vector<Json>& defaults) {
    const Json* reminders = nullptr;
    if (current.is_object())
        if (auto found = current.find("reminders"); found != current.end())
            reminders = &*found;
    std::vector<Json> base;
    const Json* use_default = nullptr;
    if (reminders != nullptr && reminders->is_object())
        if (auto found = reminders->find("useDefault"); found != reminders->end())
            use_default = &*found;
    // Only a real boolean true selects the defaults. A missing or mistyped useDefault falls back
    // to the event's own overrides, and an event without reminders leaves the base empty.
    if (use_default != nullptr && use_default->is_boolean() && use_default->get<bool>())
        base = defaults;
    else if (reminders != nullptr)
        base = lib::array_field(*reminders, "overrides");
    Json popups = Json::array();
    for (const Json& reminder : base)
        if (is_popup(reminder))
            popups.push_back(reminder);
    Json& wanted = body["reminders"];
    const Json overrides = wanted.contains("overrides") ? wanted["overrides"] : Json(nullptr);
    // Equal popups mean the text changed nothing here, and a member left out of a PATCH stays as
    // it is at Google. With defaults of one popup and one email, and a text that holds that same
    // popup, the event goes on following its defaults instead of getting a fixed copy of them. A
    // text with a different popup sends that popup followed by the email reminder.
    if (lib::json_value_eq(overrides, popups)) {
        body.erase("reminders");
        return;
    }
    for (Json& kept : drop_popup_reminders(base))
        wanted["overrides"].push_back(std::move(kept));
    // Google refuses more than five overrides; the text's popups come first and stay.
    auto& list = wanted["overrides"];
    // Cutting from the end drops carried-over reminders before the text's own. Four popups and
    // three kept reminders make seven; the last two go, which leaves the four popups and one
    // other.
    while (list.size() > kMaxReminders)
        list.erase(list.size() - 1);
}

// Google answered and refused (below 500), or the request never left: no event was made, so
// the receipt must not block a later creation. Lost answers, 5xx and rate limits (which this
// layer cannot tell from a 5xx) keep it.
bool refused_for_certain(const ProviderError& error) {
    switch (error.kind()) {
        case ProviderError::Kind::Auth:
        case ProviderError::Kind::NotFound:
        case ProviderError::Kind::Conflict:
            return true;
        // This kind does not settle the question by its name alone, so the transport is asked
        // whether the error was a rejection.
        case ProviderError::Kind::Protocol:
            return transport::is_rejection(error);
        // Doubt keeps the receipt, and so would a kind added later without a case here. A receipt
        // kept needlessly costs a Conflict on the next try, whereas one dropped wrongly could
        // allow a second event.
        default:
            return false;
    }
}

// The remote id packs the calendar id and the event id into one text, which
// parse_resource_reference splits again for updates, deletions and replies.
RemoteRef written_ref(const GmailProvider& provider, std::string_view calendar_id,
                      std::string_view event_id, const Json& answer) {
    return RemoteRef{provider.account_id(), lib::format_resource_reference(calendar_id, event_id),
                     lib::string_field(answer, "etag")};
}

// Common tail of update and create, which passes a failed answer through untouched. The strings
// are taken by reference across a suspension, so callers must keep them alive until the task ends;
// both do so by awaiting it at once with the strings in their own frames.
ProviderTask<RemoteRef> finish(GmailProvider& provider, const std::string& calendar_id,
                               const std::string& ical, ProviderResult<Json> answer) {
    if (!answer)
        co_return std::unexpected(std::move(answer.error()));
    auto id = lib::required_string_field(*answer, "id");
    if (!id)
        co_return std::unexpected(std::move(id.error()));
    RemoteRef remote = written_ref(provider, calendar_id, *id, *answer);
    Json source{{"ical", ical}};
    // The text is stored under the packed id once Google has accepted the event. If the store
    // fails, the caller gets an error although the event exists; a new creation with the same UID
    // then looks it up in the listing instead of posting first.
    auto stored =
        co_await provider.state_store().store("calendar-source:" + remote.remote_id, source);
    if (!stored)
        co_return std::unexpected(std::move(stored.error()));
    co_return remote;
}

// Needs request.existing to be set, which write_event tests before calling. The event is fetched
// first because the merges need what Google holds now, and the patch then goes to the same path.
ProviderTask<cp::ImportReceipt> update(GmailProvider& provider, EventWriteRequest request,
                                       ConvertedEvent converted) {
    auto checked = lib::check_resource_reference(provider, *request.existing);
    if (!checked)
        co_return std::unexpected(std::move(checked.error()));
    auto ids = lib::parse_resource_reference(request.existing->remote_id);
    if (!ids)
        co_return std::unexpected(std::move(ids.error()));
    // An event is never moved between calendars.
    if (ids->first != request.calendar.remote_id)
        co_return std::unexpected(ProviderError::conflict());
    std::vector<std::string> path{"calendars", ids->first, "events", ids->second};
    transport::QueryPairs no_query;
    // The path is copied here, not moved, because the PATCH below uses it again.
    auto current = co_await transport::send_request(provider.transport(), GoogleApi::Calendar,
                                                    "GET", path, std::move(no_query));
    if (!current)
        co_return std::unexpected(std::move(current.error()));
    if (!current->is_object() || current->empty())
        co_return std::unexpected(ProviderError::protocol(lib::kIncompleteResponse));
    auto uid = lib::required_string_field(*current, "iCalUID");
    if (!uid)
        co_return std::unexpected(std::move(uid.error()));
    // The reference and the text must speak of the same event; otherwise the text of one event
    // would overwrite another.
    if (*uid != converted.uid)
        co_return std::unexpected(ProviderError::conflict());

    Json body = std::move(converted.event);
    merge_attendees(body, *current);
    auto stored = co_await provider.state_store().load("calendar-defaults:" + ids->first);
    if (!stored)
        co_return std::unexpected(std::move(stored.error()));
    std::vector<Json> defaults;
    // Defaults that were never stored, or are not an array, count as none. An event on useDefault
    // is then treated as having no reminders of its own.
    if (*stored && (*stored)->is_array())
        defaults.assign((*stored)->begin(), (*stored)->end());
    merge_reminders(body, *current, defaults);
    // The organizer is sent only on an import; elsewhere Google sets it itself.
    body.erase("organizer");

    // The condition is the revision the caller last saw, not the etag fetched a moment ago. Using
    // the fresh etag would let the patch overwrite a change the caller never knew about.
    std::optional<std::string> if_match = request.existing->remote_rev;
    transport::QueryPairs query = send_updates_pair(request.send_updates);
    auto answer = co_await transport::send_request(provider.transport(), GoogleApi::Calendar,
                                                   "PATCH", std::move(path), std::move(query),
                                                   std::move(body), std::move(if_match));
    auto done =
        co_await finish(provider, request.calendar.remote_id, request.ical, std::move(answer));
    if (!done)
        co_return std::unexpected(std::move(done.error()));
    co_return cp::ImportReceipt::created(std::move(*done));
}

// The steps run from harmless to lasting: refuse what cannot be written, look for the UID at
// Google, leave the receipt, then post. Changing that order would either leave receipts for events
// that were never tried or post without a trace.
ProviderTask<cp::ImportReceipt> create(GmailProvider& provider, EventWriteRequest request,
                                       ConvertedEvent converted) {
    // Refers into request, which stays in this coroutine's frame, so request must not be moved
    // away as a whole below.
    const std::string& calendar_id = request.calendar.remote_id;
    // Parsed a second time, in UTC, only to read the first event's properties. One that carries
    // `meet` is refused here, before Google is asked or a receipt is written.
    auto parsed = ical::transfer::parse_event_calendar(request.ical, ical::utc_zone());
    if (!parsed)
        co_return std::unexpected(std::move(parsed.error()));
    const auto& first = parsed->events.front();
    if (!first.properties)
        co_return std::unexpected(lib::clone_error(first.properties.error()));
    if (first.properties->meet)
        co_return std::unexpected(ProviderError::unsupported(kMeetingLinks));

    auto listed = co_await list_events_page(provider, calendar_id, converted.uid);
    if (!listed)
        co_return std::unexpected(std::move(listed.error()));
    // Looks for a live event that already has this UID and returns the first one without writing.
    // Changed instances of a series share its UID, so entries with a recurringEventId are passed
    // over, as are cancelled ones. Given a changed instance, a cancelled event and a confirmed
    // one, the third is returned as existing.
    for (const Json& item : listed->items) {
        if (item.is_object()) {
            const auto parent = item.find("recurringEventId");
            if (parent != item.end() && !parent->is_null())
                continue;
            const auto status = item.find("status");
            if (status != item.end() && status->is_string() &&
                status->get<std::string>() == "cancelled")
                continue;
        }
        auto id = lib::required_string_field(item, "id");
        if (!id)
            co_return std::unexpected(std::move(id.error()));
        co_return cp::ImportReceipt::existing(written_ref(provider, calendar_id, *id, item));
    }

    Json body = std::move(converted.event);
    // The UID has to travel with the new event, since the listing above finds it by UID on a later
    // attempt.
    body["iCalUID"] = converted.uid;
    Json pending{{"pending", true}};
    // The mark is set before the POST so that an attempt which stops without an answer still
    // leaves a trace. Setting and testing are one call, and its result tells whether the mark is
    // new.
    auto fresh = co_await provider.state_store().store_if_absent(
        import_receipt_key(calendar_id, converted.uid), std::move(pending));
    if (!fresh)
        co_return std::unexpected(std::move(fresh.error()));
    // An earlier attempt started this creation and its event is not listed: writing again
    // could make a second one.
    if (!*fresh)
        co_return std::unexpected(ProviderError::conflict());

    ProviderResult<Json> answer;
    // An import goes to its own endpoint, keeps the organizer and sends no sendUpdates choice. A
    // plain creation drops the organizer and states whether guests are told.
    if (request.import) {
        std::vector<std::string> path{"calendars", calendar_id, "events", "import"};
        transport::QueryPairs none;
        answer =
            co_await transport::send_request(provider.transport(), GoogleApi::Calendar, "POST",
                                             std::move(path), std::move(none), std::move(body));
    } else {
        body.erase("organizer");
        std::vector<std::string> path{"calendars", calendar_id, "events"};
        transport::QueryPairs query = send_updates_pair(request.send_updates);
        answer =
            co_await transport::send_request(provider.transport(), GoogleApi::Calendar, "POST",
                                             std::move(path), std::move(query), std::move(body));
    }
    // Only a certain refusal is handled here. A doubtful failure, such as a 503, goes on to
    // finish, which returns the error and leaves the receipt in place.
    if (!answer && refused_for_certain(answer.error())) {
        // The refusal is the answer; a receipt that stays is only a later Conflict.
        auto forgotten =
            co_await provider.state_store().remove(import_receipt_key(calendar_id, converted.uid));
        (void)forgotten;
        co_return std::unexpected(std::move(answer.error()));
    }
    auto done = co_await finish(provider, calendar_id, request.ical, std::move(answer));
    if (!done)
        co_return std::unexpected(std::move(done.error()));
    co_return cp::ImportReceipt::created(std::move(*done));
}

}  // namespace writing_detail

using namespace writing_detail;

// Entry point for saves and imports alike. The permit lives in this frame until the chosen path
// has finished, so the lookup, the receipt and the POST of one write stay together. Contact writes
// take their permit from the same lock.
ProviderTask<cp::ImportReceipt> write_event(GmailProvider& provider, EventWriteRequest request) {
    auto checked = lib::check_resource_reference(provider, request.calendar);
    if (!checked)
        co_return std::unexpected(std::move(checked.error()));
    auto permit = co_await transport::acquire_request_permit(provider.write_lock());
    // Text that does not convert fails here, before a request is sent or a state written.
    auto converted = ical_to_google_event(request.ical);
    if (!converted)
        co_return std::unexpected(std::move(converted.error()));
    if (request.existing)
        co_return co_await update(provider, std::move(request), std::move(*converted));
    co_return co_await create(provider, std::move(request), std::move(*converted));
}

}  // namespace quillmere::gmail::calendar

namespace quillmere::gmail {

ProviderTask<RemoteRef> GmailProvider::save_event(RemoteRef calendar, std::string ical,
                                                  std::optional<RemoteRef> existing,
                                                  bool send_scheduling_messages) {
    calendar::EventWriteRequest request{std::move(calendar), std::move(ical), std::move(existing),
                                        send_scheduling_messages, false};
    auto written = co_await calendar::write_event(*this, std::move(request));
    if (!written)
        co_return std::unexpected(std::move(written.error()));
    // The receipt's distinction is dropped here: a new event and one already listed under the same
    // UID both come back as a plain reference.
    co_return written->remote();
}

ProviderTask<cp::ImportReceipt> GmailProvider::import_event(RemoteRef calendar, std::string ical,
                                                            std::string uid) {
    auto converted = calendar::ical_to_google_event(ical);
    if (!converted)
        co_return std::unexpected(std::move(converted.error()));
    // The caller's UID is compared before the write because it is not part of the request;
    // write_event converts the text again and uses the UID found there.
    if (converted->uid != uid)
        co_return std::unexpected(ProviderError::protocol(calendar::kUidMismatch));
    calendar::EventWriteRequest request{std::move(calendar), std::move(ical), std::nullopt, false,
                                        true};
    co_return co_await calendar::write_event(*this, std::move(request));
}

// The caller's revision goes along as the condition of the DELETE. Repeating a deletion succeeds,
// since NotFound counts as done.
ProviderTask<void> GmailProvider::delete_event(RemoteRef event, bool send_scheduling_messages) {
    auto checked = lib::check_resource_reference(*this, event);
    if (!checked)
        co_return std::unexpected(std::move(checked.error()));
    auto ids = lib::parse_resource_reference(event.remote_id);
    if (!ids)
        co_return std::unexpected(std::move(ids.error()));
    std::vector<std::string> path{"calendars", ids->first, "events", ids->second};
    transport::QueryPairs query{{"sendUpdates", send_scheduling_messages ? "all" : "none"}};
    auto answer = co_await transport::send_request(*transport_, transport::GoogleApi::Calendar,
                                                   "DELETE", std::move(path), std::move(query),
                                                   std::nullopt, event.remote_rev);
    // Already gone is what was asked for.
    if (!answer && answer.error().kind() != ProviderError::Kind::NotFound)
        co_return std::unexpected(std::move(answer.error()));
    co_return ProviderResult<void>{};
}

// Reads the event, finds the owner's entry and patches only that entry. The event is read first
// because the owner's address and the current etag both come from it.
ProviderTask<void> GmailProvider::reply_to_invitation(RemoteRef event,
                                                      cp::ParticipationStatus response,
                                                      std::optional<std::string> comment) {
    auto checked = lib::check_resource_reference(*this, event);
    if (!checked)
        co_return std::unexpected(std::move(checked.error()));
    auto ids = lib::parse_resource_reference(event.remote_id);
    if (!ids)
        co_return std::unexpected(std::move(ids.error()));
    std::vector<std::string> path{"calendars", ids->first, "events", ids->second};
    transport::QueryPairs no_query;
    auto current = co_await transport::send_request(*transport_, transport::GoogleApi::Calendar,
                                                    "GET", path, std::move(no_query));
    if (!current)
        co_return std::unexpected(std::move(current.error()));
    // The owner's entry is the one Google marks `self`, whatever its address.
    std::optional<Json> own;
    // The entry is copied into own because the list it comes from lasts only as long as this loop.
    for (const Json& attendee : lib::array_field(*current, "attendees")) {
        if (!attendee.is_object())
            continue;
        const auto self = attendee.find("self");
        if (self != attendee.end() && self->is_boolean() && self->get<bool>()) {
            own = attendee;
            break;
        }
    }
    // Without an entry marked as the owner's there is no invitation to answer, and the reply is
    // refused before anything is sent.
    if (!own)
        co_return std::unexpected(ProviderError::auth(cp::AuthKind::PermissionDenied));
    auto email = lib::required_string_field(*own, "email");
    if (!email)
        co_return std::unexpected(std::move(email.error()));
    const char* status = "needsAction";
    switch (response) {
        case cp::ParticipationStatus::NeedsAction:
            break;
        case cp::ParticipationStatus::Accepted:
            status = "accepted";
            break;
        case cp::ParticipationStatus::Declined:
            status = "declined";
            break;
        case cp::ParticipationStatus::Tentative:
            status = "tentative";
            break;
        // This answer has no counterpart among the four status texts used here, so it ends the
        // reply before the PATCH.
        case cp::ParticipationStatus::Delegated:
            co_return std::unexpected(ProviderError::unsupported(calendar::kDelegated));
    }
    // A missing comment is sent as an explicit null instead of being left out.
    Json reply_attendee{{"email", *email},
                        {"responseStatus", status},
                        {"comment", comment ? Json(*comment) : Json(nullptr)}};
    // The list holds one attendee. attendeesOmitted tells Google that it is partial, so the other
    // guests are not taken as removed.
    Json body{{"attendeesOmitted", true}, {"attendees", Json::array({std::move(reply_attendee)})}};
    auto etag = lib::required_string_field(*current, "etag");
    if (!etag)
        co_return std::unexpected(std::move(etag.error()));
    // Unlike an update, the reply is tied to the etag just fetched, not to the caller's revision.
    // It therefore works from an older reference but still fails if the event changes between the
    // read and the patch.
    std::optional<std::string> if_match = std::move(*etag);
    transport::QueryPairs query{{"sendUpdates", "all"}};
    auto answer = co_await transport::send_request(*transport_, transport::GoogleApi::Calendar,
                                                   "PATCH", std::move(path), std::move(query),
                                                   std::move(body), std::move(if_match));
    if (!answer)
        co_return std::unexpected(std::move(answer.error()));
    co_return ProviderResult<void>{};
}

// Refused without a request, whatever the addresses or the range.
ProviderTask<std::vector<cp::FreeBusy>> GmailProvider::free_busy(std::vector<std::string>,
                                                                 cp::TimeRange) {
    co_return std::unexpected(ProviderError::unsupported(calendar::kNoFreeBusy));
}

}  // namespace quillmere::gmail
