/*
 * Carries out the provider's calendar operations over Exchange Web Services: listing, reading,
 * saving, importing and deleting events, replying to invitations and asking for free and busy
 * times. An event is read through one chain of checks that ends by merging in the iCalendar text
 * stored with the item, if there is one. Saving, importing and deleting take the same guard before
 * their first request and hold it to the end. An update compares the new text with what Exchange
 * holds, refuses changes it cannot express, writes the master and then the single occurrences.
 */
#include <cstdio>

#include "provider/failure.hpp"
#include "provider/uid_lookup.hpp"
#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/contracts/support/utf8.hpp"
#include "quillmere/ews/calendar.hpp"
#include "quillmere/ews/calendar_occurrences.hpp"
#include "quillmere/ews/folders.hpp"
#include "quillmere/ews/item_xml.hpp"
#include "quillmere/ews/items.hpp"
#include "quillmere/ews/send_operation.hpp"
#include "quillmere/ews/sync.hpp"
#include "quillmere/ical/meeting_lines.hpp"
#include "quillmere/ical/zone.hpp"

// The calendar slots of the Exchange provider.

namespace quillmere::ews::provider {

namespace {

// Bound on the stored iCalendar text, itself excluded: 4194303 bytes are accepted, 4194304 are
// refused.
constexpr std::size_t kCanonicalLimit = 4194304;
// Number of mailboxes put into one availability request.
constexpr std::size_t kAvailabilityChunk = 100;

using ical::transfer::ParsedCalendar;
using ical::transfer::ParsedEvent;

// All texts compared with each other here are parsed with the same zone, so their instants can be
// matched directly.
ProviderResult<ParsedCalendar> parse_utc(std::string_view text) {
    return ical::transfer::parse_event_calendar(text, ical::utc_zone());
}

// The master is the event without a recurrence id; a single appointment is its own master. The
// result points into the calendar, which must outlive it, and is null when the text holds nothing
// but exceptions.
const ParsedEvent* master_of(const ParsedCalendar& calendar) {
    for (const auto& event : calendar.events)
        if (!event.recurrence_id)
            return &event;
    return nullptr;
}

// Every exception Exchange lists for a series must be in the text it rendered, or the copy
// would lose it without a word.
ProviderResult<void> check_exceptions(const SoapElement& item, const ParsedCalendar& text) {
    // An item without this element lists no exceptions, so there is nothing to compare.
    const auto* modified = xml::find_child(item, "ModifiedOccurrences");
    if (modified == nullptr)
        return {};
    // Sorted once, so a long series with many exceptions costs a search per exception.
    std::vector<ical::UtcTime> held;
    held.reserve(text.events.size());
    for (const auto& event : text.events)
        if (event.recurrence_id)
            held.push_back(*event.recurrence_id);
    std::sort(held.begin(), held.end());
    for (const auto& occurrence : modified->children) {
        // An exception is known by the start it had in the series, not by the one it was moved to:
        // an occurrence moved from 09:00 to 11:00 must appear in the text under 09:00. An entry
        // without an original start cannot be matched and is passed over.
        const auto* original = xml::find_child(occurrence, "OriginalStart");
        if (original == nullptr)
            continue;
        auto instant = contracts::json::parse_rfc3339(original->text);
        if (!instant)
            return protocol_failure("Invalid Exchange occurrence start");
        if (!std::binary_search(held.begin(), held.end(), *instant))
            return protocol_failure("Exchange appointment text lacks the exception of " +
                                    original->text);
    }
    return {};
}

// Yields the iCalendar text of a fetched item. The MIME content must be UTF-8, must parse and must
// hold each listed exception; after that the text stored in the Canonical property is merged into
// it. A failure at any step is returned as an error, so no half-checked text gets out.
ProviderResult<std::string> event_text(const SoapElement& item) {
    if (item.name != "CalendarItem")
        return protocol_failure("Expected an Exchange appointment");
    auto bytes = xml::read_mime_content(item);
    if (!bytes)
        return std::unexpected(std::move(bytes.error()));
    std::string text(bytes->begin(), bytes->end());
    if (!contracts::support::valid_utf8(text))
        return protocol_failure("Exchange calendar is not UTF-8");
    // This comes before the parsing, so that the checks and the merge below all work on the
    // corrected text.
    auto moved = calendar::start_at_first_occurrence(text, item);
    if (!moved)
        return std::unexpected(std::move(moved.error()));
    text = std::move(*moved);
    // Called for its checks alone: the UID it returns is dropped here, and callers that need it
    // parse the returned text again.
    auto checked = calendar::parse_ical_event(text);
    if (!checked)
        return std::unexpected(std::move(checked.error()));
    auto exchange = parse_utc(text);
    if (!exchange)
        return std::unexpected(std::move(exchange.error()));
    if (auto complete = check_exceptions(item, *exchange); !complete)
        return std::unexpected(std::move(complete.error()));
    // save_event and write_calendar_item store this property. An item that has none, such as one
    // made in another mail program, is returned as Exchange rendered it.
    auto canonical = xml::read_extended_property(item.children, "Canonical");
    if (!canonical)
        return text;
    // The size is checked before the parse, so an oversized value costs no parsing work.
    if (canonical->size() >= kCanonicalLimit)
        return protocol_failure("Stored calendar metadata exceeds the limit");
    auto stored = parse_utc(*canonical);
    if (!stored)
        return std::unexpected(std::move(stored.error()));
    return ical::transfer::merge_meeting_lines(*exchange, *stored);
}

// The instants of a master's EXDATE lines.
std::vector<ical::UtcTime> excluded(const ParsedEvent& master) {
    if (!master.properties || !master.properties->recurrence)
        return {};
    return master.properties->recurrence->exdates;
}

}  // namespace

ProviderTask<std::vector<cp::RemoteCalendar>> EwsProvider::list_calendars() {
    auto session = co_await read_state(*this);
    if (!session)
        co_return std::unexpected(std::move(session.error()));
    // Only folders of the appointment class are asked for, so mail and contact folders do not show
    // up as calendars.
    auto listing = list_class_folders(*this, "IPF.Appointment");
    auto folders = co_await std::move(listing);
    if (!folders)
        co_return std::unexpected(std::move(folders.error()));
    const auto calendar = (*session)->folders.find("calendar");
    std::vector<cp::RemoteCalendar> out;
    for (auto& folder : *folders) {
        // This has to be settled before the push below, which moves folder_ref away. When the
        // session knows no folder under "calendar", no calendar is marked as default.
        const bool is_default = calendar != (*session)->folders.end() &&
                                calendar->second == folder.folder_ref.remote_id;
        out.push_back(cp::RemoteCalendar{std::move(folder.display_name), (*session)->colour,
                                         std::move(folder.folder_ref), is_default, folder.writable,
                                         false, (*session)->mailbox});
    }
    co_return out;
}

// Sync supplies ids and change keys, and each changed item is then fetched and read by itself. One
// unreadable appointment becomes an entry of its own, while a failed fetch other than NotFound
// ends the call without a page, so the caller gets no new checkpoint and can ask again from the
// old one.
ProviderTask<cp::ItemChanges<cp::RemoteEvent>> EwsProvider::list_events(
    RemoteRef calendar, std::optional<std::string> checkpoint, cp::TimeRange) {
    auto syncing =
        sync_folder_items(*this, std::move(calendar), std::move(checkpoint), std::nullopt);
    auto changes = co_await std::move(syncing);
    if (!changes)
        co_return std::unexpected(std::move(changes.error()));
    cp::ItemChanges<cp::RemoteEvent> page;
    page.removed = std::move(changes->deleted);
    std::vector<std::string> missing;
    auto session = co_await read_state(*this);
    if (!session)
        co_return std::unexpected(std::move(session.error()));
    for (auto& [id, key] : changes->changed) {
        RemoteRef ref{account_id_, id, key};
        // The flag is true where the item goes on to event_text, and false in the calls that need
        // no more than its class and reference.
        auto reading = get_item(*session, id, true);
        auto item = co_await std::move(reading);
        if (!item) {
            // The item can vanish between the sync and this fetch. It is then reported as removed
            // instead of failing the whole page.
            if (item.error().kind() == ProviderError::Kind::NotFound) {
                missing.push_back(id);
                continue;
            }
            co_return std::unexpected(std::move(item.error()));
        }
        auto read = event_text(*item);
        if (read) {
            auto uid = calendar::parse_ical_event(*read);
            if (uid) {
                page.changed.push_back({std::move(ref), std::move(*uid), std::move(*read)});
                continue;
            }
            // The UID failure is put into read, so the fallback below finds the reason in one
            // place whichever of the two steps failed.
            read = std::unexpected(std::move(uid.error()));
        }
        // An appointment that does not read stays an item of its own, so that it fails alone
        // and the rest of the calendar moves: MIME that is not UTF-8 travels as it is (the
        // engine refuses it as such), anything else with the reader's reason.
        auto bytes = item->name == "CalendarItem" ? xml::read_mime_content(*item)
                                                  : std::unexpected(read.error());
        if (bytes && !contracts::support::valid_utf8(std::string_view(
                         reinterpret_cast<const char*>(bytes->data()), bytes->size())))
            page.changed.push_back({std::move(ref), {}, std::string(bytes->begin(), bytes->end())});
        else
            page.changed.push_back(cp::unreadable_item<cp::RemoteEvent>(
                std::move(ref),
                "Exchange appointment could not be read: " + read.error().message()));
    }
    // Items that vanished during the fetch join the deletions that sync reported itself.
    for (auto& id : missing)
        page.removed.push_back(std::move(id));
    // The checkpoint goes out only with a complete page, so a caller cannot move past changes it
    // was never given.
    page.checkpoint = std::move(changes->checkpoint);
    co_return page;
}

// Takes no guard of its own: save_event calls it with the guard already held.
ProviderTask<std::string> EwsProvider::get_event(RemoteRef event) {
    if (auto checked = check_reference(*this, event); !checked)
        co_return std::unexpected(std::move(checked.error()));
    auto session = co_await read_state(*this);
    if (!session)
        co_return std::unexpected(std::move(session.error()));
    auto reading = get_item(std::move(*session), event.remote_id, true);
    auto item = co_await std::move(reading);
    if (!item)
        co_return std::unexpected(std::move(item.error()));
    co_return event_text(*item);
}

ProviderTask<std::string> EwsProvider::export_event(RemoteRef event) {
    co_return co_await get_event(std::move(event));
}

// Without an existing reference this creates the event, otherwise it updates the one named. An
// update runs in a fixed order: read the current text, refuse what cannot be done, work out all
// changes, write the master, then delete and change single occurrences. The returned reference
// carries the revision that stands after the last write.
ProviderTask<RemoteRef> EwsProvider::save_event(RemoteRef calendar, std::string ical,
                                                std::optional<RemoteRef> existing,
                                                bool send_scheduling_messages) {
    if (auto checked = check_reference(*this, calendar); !checked)
        co_return std::unexpected(std::move(checked.error()));
    auto uid = calendar::parse_ical_event(ical);
    if (!uid)
        co_return std::unexpected(std::move(uid.error()));
    // Held until the function returns, so that no other save, import or delete under the same
    // guard falls between the lookup and the write that relies on it.
    auto guard = co_await await_mutex_guard(*this);
    auto session = co_await read_state(*this);
    if (!session)
        co_return std::unexpected(std::move(session.error()));

    if (!existing) {
        auto looking = find_item_by_uid(*this, *session, calendar.remote_id, *uid);
        auto found = co_await std::move(looking);
        if (!found)
            co_return std::unexpected(std::move(found.error()));
        // An item with this UID is already in the calendar, for example from an earlier attempt
        // whose answer was lost. Its reference is returned and nothing is written, so repeating a
        // creation makes no second copy.
        if (*found)
            co_return std::move(**found);
        auto content = calendar::write_calendar_item(ical, *uid);
        if (!content)
            co_return std::unexpected(std::move(content.error()));
        auto sent = create_item(*session, calendar.remote_id, "CalendarItem", std::move(*content),
                                send_scheduling_messages);
        auto message = co_await std::move(sent);
        if (!message)
            co_return std::unexpected(std::move(message.error()));
        co_return xml::read_item_reference(account_id_, *message);
    }

    auto resolving = resolve_item_ref(*this, std::move(*existing));
    auto resolved = co_await std::move(resolving);
    if (!resolved)
        co_return std::unexpected(std::move(resolved.error()));
    // The comparison starts from what Exchange holds now, not from what the caller last saw.
    auto current_text = co_await get_event(*resolved);
    if (!current_text)
        co_return std::unexpected(std::move(current_text.error()));
    auto current_uid = calendar::parse_ical_event(*current_text);
    if (!current_uid)
        co_return std::unexpected(std::move(current_uid.error()));
    // The UID ties the item to its event; a different one means the reference and the text belong
    // to different appointments.
    if (*current_uid != *uid)
        co_return protocol_failure("Appointment UID cannot change");
    auto fresh = parse_utc(ical);
    if (!fresh)
        co_return std::unexpected(std::move(fresh.error()));
    // The master pointers lead into fresh and current, so both calendars stay alive and unmoved
    // until the end.
    const ParsedEvent* fresh_master = master_of(*fresh);
    if (fresh_master == nullptr)
        co_return protocol_failure("Appointment master is missing");
    auto current = parse_utc(*current_text);
    if (!current)
        co_return std::unexpected(std::move(current.error()));
    const ParsedEvent* current_master = master_of(*current);
    if (current_master == nullptr)
        co_return protocol_failure("Existing appointment master is missing");

    // Exchange keeps exceptions and excluded dates that a new text drops: such an update would
    // leave the series other than its text says, so it is refused before anything is written.
    const auto fresh_excluded = excluded(*fresh_master);
    const auto current_excluded = excluded(*current_master);
    // With 3 and 10 March excluded so far, a new text that excludes only 10 March is refused here;
    // one that adds 17 March passes, and that date becomes a deletion below.
    for (const auto& date : current_excluded)
        if (std::find(fresh_excluded.begin(), fresh_excluded.end(), date) == fresh_excluded.end())
            co_return std::unexpected(
                ProviderError::unsupported("Removing an excluded date of an Exchange series"));
    // Exceptions are paired by recurrence id. A new one in the fresh text is fine; an old one
    // without a partner is refused.
    for (const auto& old : current->events)
        if (old.recurrence_id &&
            std::none_of(fresh->events.begin(), fresh->events.end(),
                         [&](const auto& e) { return e.recurrence_id == old.recurrence_id; }))
            co_return std::unexpected(
                ProviderError::unsupported("Removing an exception of an Exchange series"));

    auto updates = calendar::calendar_item_updates(*fresh_master, *current_master);
    if (!updates)
        co_return std::unexpected(std::move(updates.error()));
    // The list holds pointers to events, not copies, and is used again after the master has been
    // written.
    auto exceptions = calendar::changed_overrides(*fresh, *current);
    if (!exceptions)
        co_return std::unexpected(std::move(exceptions.error()));
    // Dates excluded in the new text but not in the current one. Each is carried out as the
    // deletion of that occurrence.
    std::vector<ical::UtcTime> deletions;
    for (const auto& date : fresh_excluded)
        if (std::find(current_excluded.begin(), current_excluded.end(), date) ==
            current_excluded.end())
            deletions.push_back(date);
    // Stays empty when no single occurrence changes, which later ends the save right after the
    // master update. The master and each occurrence are written by separate requests, so whatever
    // can be refused has to be refused before the first of them.
    std::optional<ParsedCalendar> series;
    if (!exceptions->empty() || !deletions.empty()) {
        auto bare = parse_utc(calendar::scan_series_lines(ical));
        if (!bare)
            co_return std::unexpected(std::move(bare.error()));
        // Every occurrence is placed before the master changes, so that a rule or an
        // identifier Exchange cannot number writes nothing.
        for (const auto& date : deletions)
            if (auto index = calendar_occurrences::instance_index(*bare, date); !index)
                co_return std::unexpected(std::move(index.error()));
        // The index itself is dropped; only whether it can be found counts here. The same series
        // is handed to get_occurrence_ids later, which looks up the real item ids.
        for (const auto* exception : *exceptions)
            if (auto index = calendar_occurrences::instance_index(*bare, *exception->recurrence_id);
                !index)
                co_return std::unexpected(std::move(index.error()));
        series = std::move(*bare);
    }
    // The full new text is stored in the same request as the changed fields, so the fields and the
    // stored copy cannot drift apart through a failure between two requests.
    auto canonical = xml::set_extended_property_field("CalendarItem", "Canonical", ical);
    if (!canonical)
        co_return std::unexpected(std::move(canonical.error()));
    auto sent = update_item(*session, *resolved, *updates + *canonical, send_scheduling_messages);
    auto message = co_await std::move(sent);
    if (!message)
        co_return std::unexpected(std::move(message.error()));
    // The update answers with a new reference. Its id is the one the occurrence lookups below
    // start from.
    auto master_ref = xml::read_item_reference(account_id_, *message);
    if (!master_ref)
        co_return std::unexpected(std::move(master_ref.error()));
    if (!series)
        co_return std::move(*master_ref);

    // Deletions come before the changed exceptions. Each occurrence id is looked up just before
    // its use, after the writes that precede it.
    for (const auto& date : deletions) {
        auto finding =
            calendar_occurrences::get_occurrence_ids(*this, master_ref->remote_id, *series, date);
        auto occurrence = co_await std::move(finding);
        if (!occurrence) {
            // An occurrence already taken out of its series is the state this asks for.
            if (occurrence.error().message().find(
                    "ErrorCalendarOccurrenceIsDeletedFromRecurrence") != std::string::npos)
                continue;
            co_return std::unexpected(std::move(occurrence.error()));
        }
        auto deleting =
            delete_item(*this, "CalendarItem", std::move(*occurrence), send_scheduling_messages);
        auto deleted = co_await std::move(deleting);
        // The occurrence can also disappear between the lookup and the delete. That answer counts
        // as done as well; any other error ends the save.
        if (!deleted && deleted.error().message().find(
                            "ErrorCalendarOccurrenceIsDeletedFromRecurrence") == std::string::npos)
            co_return std::unexpected(std::move(deleted.error()));
    }
    for (const auto* exception : *exceptions) {
        auto finding = calendar_occurrences::get_occurrence_ids(*this, master_ref->remote_id,
                                                                *series, *exception->recurrence_id);
        auto occurrence = co_await std::move(finding);
        if (!occurrence)
            co_return std::unexpected(std::move(occurrence.error()));
        // An exception that the current text already has is compared with its earlier form. One
        // that is new has no earlier form, so it is compared with the new master, which was
        // written above.
        const auto counterpart = std::find_if(
            current->events.begin(), current->events.end(),
            [&](const auto& e) { return e.recurrence_id == exception->recurrence_id; });
        const ParsedEvent& before =
            counterpart != current->events.end() ? *counterpart : *fresh_master;
        auto changes = calendar::calendar_item_updates(*exception, before);
        if (!changes)
            co_return std::unexpected(std::move(changes.error()));
        auto updating = update_item(*session, std::move(*occurrence), std::move(*changes),
                                    send_scheduling_messages);
        auto updated = co_await std::move(updating);
        if (!updated)
            co_return std::unexpected(std::move(updated.error()));
    }
    // The occurrence writes came after the master's reference was read, so it is fetched once
    // more; a caller holding the earlier revision could otherwise run into a conflict on its next
    // change.
    auto reading = get_item(*session, master_ref->remote_id, false);
    auto item = co_await std::move(reading);
    if (!item)
        co_return std::unexpected(std::move(item.error()));
    co_return xml::read_item_reference(account_id_, *item);
}

// Adds an event as a copy: unlike save_event it never updates, and its receipt tells an event that
// was already there from one created now. Repeating an import therefore leaves a single item.
ProviderTask<cp::ImportReceipt> EwsProvider::import_event(RemoteRef calendar, std::string ical,
                                                          std::string uid) {
    if (auto checked = check_reference(*this, calendar); !checked)
        co_return std::unexpected(std::move(checked.error()));
    auto found_uid = calendar::parse_ical_event(ical);
    if (!found_uid)
        co_return std::unexpected(std::move(found_uid.error()));
    // The caller's UID drives the lookup below, so it must be the one in the text, or a duplicate
    // would go unnoticed.
    if (*found_uid != uid)
        co_return protocol_failure("Calendar UID mismatch");
    auto guard = co_await await_mutex_guard(*this);
    auto session = co_await read_state(*this);
    if (!session)
        co_return std::unexpected(std::move(session.error()));
    auto looking = find_item_by_uid(*this, *session, calendar.remote_id, uid);
    auto found = co_await std::move(looking);
    if (!found)
        co_return std::unexpected(std::move(found.error()));
    if (*found)
        co_return cp::ImportReceipt::existing(std::move(**found));
    auto content = calendar::write_calendar_item(ical, uid);
    if (!content)
        co_return std::unexpected(std::move(content.error()));
    // The last argument is fixed to false: importing a meeting must not send invitations to its
    // attendees again.
    auto sent =
        create_item(*session, calendar.remote_id, "CalendarItem", std::move(*content), false);
    auto message = co_await std::move(sent);
    if (!message)
        co_return std::unexpected(std::move(message.error()));
    auto ref = xml::read_item_reference(account_id_, *message);
    if (!ref)
        co_return std::unexpected(std::move(ref.error()));
    co_return cp::ImportReceipt::created(std::move(*ref));
}

// Deletes the item only if it is an appointment and, when the caller names a revision, only if
// that is still the current one.
ProviderTask<void> EwsProvider::delete_event(RemoteRef event, bool send_scheduling_messages) {
    if (auto checked = check_reference(*this, event); !checked)
        co_return checked;
    auto guard = co_await await_mutex_guard(*this);
    auto session = co_await read_state(*this);
    if (!session)
        co_return std::unexpected(std::move(session.error()));
    // Fetches the item without its content, to learn its class and its present revision.
    auto reading = get_item(*session, event.remote_id, false);
    auto item = co_await std::move(reading);
    if (!item)
        co_return std::unexpected(std::move(item.error()));
    if (item->name != "CalendarItem")
        co_return protocol_failure("Expected an Exchange appointment");
    auto current = xml::read_item_reference(account_id_, *item);
    if (!current)
        co_return std::unexpected(std::move(current.error()));
    // A caller that read revision A while Exchange now holds B gets a conflict and nothing is
    // deleted. Without a revision in the reference this check is skipped and the current item is
    // deleted.
    if (event.remote_rev && current->remote_rev != event.remote_rev)
        co_return std::unexpected(ProviderError::conflict());
    // The reference just read is used, not the caller's, so the request carries the current change
    // key even if the caller had none.
    auto deleting =
        delete_item(*this, "CalendarItem", std::move(*current), send_scheduling_messages);
    co_return co_await std::move(deleting);
}

// Exchange models a reply as the creation of a response item that points at the invitation; the
// invitation itself is not edited here.
ProviderTask<void> EwsProvider::reply_to_invitation(RemoteRef event,
                                                    cp::ParticipationStatus response,
                                                    std::optional<std::string> comment) {
    auto resolving = resolve_item_ref(*this, std::move(event));
    auto resolved = co_await std::move(resolving);
    if (!resolved)
        co_return std::unexpected(std::move(resolved.error()));
    std::string_view element;
    switch (response) {
        case cp::ParticipationStatus::Accepted:
            element = "AcceptItem";
            break;
        case cp::ParticipationStatus::Declined:
            element = "DeclineItem";
            break;
        case cp::ParticipationStatus::Tentative:
            element = "TentativelyAcceptItem";
            break;
        // The other states, such as not having answered yet, have no response element and are
        // refused before anything is sent.
        default:
            co_return protocol_failure("Choose accept, tentative or decline");
    }
    std::string body_element;
    // Without a comment the Body element is left out altogether.
    if (comment) {
        auto escaped = xml::escape_text(*comment);
        if (!escaped)
            co_return std::unexpected(std::move(escaped.error()));
        body_element = "<t:Body BodyType=\"Text\">" + *escaped + "</t:Body>";
    }
    auto session = co_await read_state(*this);
    if (!session)
        co_return std::unexpected(std::move(session.error()));
    // The response has to name the change key of the invitation, so a reference without one cannot
    // be answered.
    if (!resolved->remote_rev)
        co_return std::unexpected(ProviderError::conflict());
    auto id = xml::escape_text(resolved->remote_id);
    auto key = xml::escape_text(*resolved->remote_rev);
    if (!id || !key)
        co_return std::unexpected(!id ? id.error() : key.error());
    // SendAndSaveCopy sends the answer to the organizer and keeps a copy. The body stands before
    // ReferenceItemId because the Exchange schema fixes the order of these elements.
    std::string body =
        "<m:CreateItem MessageDisposition=\"SendAndSaveCopy\"><m:Items><t:" + std::string(element) +
        ">" + body_element + "<t:ReferenceItemId Id=\"" + *id + "\" ChangeKey=\"" + *key +
        "\"/></t:" + std::string(element) + "></m:Items></m:CreateItem>";
    auto sent = send_operation((*session)->transport, "CreateItem", std::move(body));
    auto message = co_await std::move(sent);
    if (!message)
        co_return std::unexpected(std::move(message.error()));
    co_return ProviderResult<void>{};
}

// Returns one entry per participant in the order given, with an empty busy list for someone who is
// free throughout. An empty participant list gives an empty result without an availability
// request. A single mailbox that reports an error fails the whole call.
ProviderTask<std::vector<cp::FreeBusy>> EwsProvider::free_busy(
    std::vector<std::string> participants, cp::TimeRange range) {
    if (range.start >= range.end)
        co_return protocol_failure("Invalid availability range");
    auto session = co_await read_state(*this);
    if (!session)
        co_return std::unexpected(std::move(session.error()));
    std::vector<cp::FreeBusy> out;
    // Writes an instant without a zone suffix, for example 2024-05-01T09:00:00. The request
    // declares a zone with zero bias, so Exchange takes it as UTC.
    auto stamp = [](std::chrono::sys_seconds t) {
        const auto days = std::chrono::floor<std::chrono::days>(t);
        const std::chrono::year_month_day date{days};
        const std::chrono::hh_mm_ss time{t - days};
        char out[32];
        std::snprintf(out, sizeof out, "%04d-%02u-%02uT%02d:%02d:%02d",
                      static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                      static_cast<unsigned>(date.day()), static_cast<int>(time.hours().count()),
                      static_cast<int>(time.minutes().count()),
                      static_cast<int>(time.seconds().count()));
        return std::string(out);
    };
    // With 250 participants the requests cover 0 to 99, 100 to 199 and 200 to 249; min cuts the
    // last one short.
    for (std::size_t at = 0; at < participants.size(); at += kAvailabilityChunk) {
        const std::size_t end = std::min(participants.size(), at + kAvailabilityChunk);
        std::string mailboxes;
        for (std::size_t i = at; i < end; ++i) {
            auto address = xml::escape_text(participants[i]);
            if (!address)
                co_return std::unexpected(std::move(address.error()));
            mailboxes += "<t:MailboxData><t:Email><t:Address>" + *address +
                         "</t:Address></t:Email><t:AttendeeType>Required</t:AttendeeType>"
                         "<t:ExcludeConflicts>false</t:ExcludeConflicts></t:MailboxData>";
        }
        // Standard and daylight time both have a bias of 0, so the zone never departs from UTC.
        // The time window relies on this, and so does the reading of the answer below.
        const std::string body =
            "<m:GetUserAvailabilityRequest><t:TimeZone><t:Bias>0</t:Bias><t:StandardTime>"
            "<t:Bias>0</t:Bias><t:Time>00:00:00</t:Time><t:DayOrder>1</t:DayOrder><t:Month>0"
            "</t:Month><t:DayOfWeek>Sunday</t:DayOfWeek></t:StandardTime><t:DaylightTime>"
            "<t:Bias>0</t:Bias><t:Time>00:00:00</t:Time><t:DayOrder>1</t:DayOrder><t:Month>0"
            "</t:Month><t:DayOfWeek>Sunday</t:DayOfWeek></t:DaylightTime></t:TimeZone>"
            "<m:MailboxDataArray>" +
            mailboxes + "</m:MailboxDataArray><t:FreeBusyViewOptions><t:TimeWindow><t:StartTime>" +
            stamp(range.start) + "</t:StartTime><t:EndTime>" + stamp(range.end) +
            "</t:EndTime></t:TimeWindow><t:MergedFreeBusyIntervalInMinutes>30"
            "</t:MergedFreeBusyIntervalInMinutes><t:RequestedView>Detailed</t:RequestedView>"
            "</t:FreeBusyViewOptions></m:GetUserAvailabilityRequest>";
        auto posting = transport::post_with_retry((*session)->transport, xml::soap_envelope(body));
        auto answer = co_await std::move(posting);
        if (!answer)
            co_return std::unexpected(std::move(answer.error()));
        auto root = xml::parse_soap_response(*answer);
        if (!root)
            co_return std::unexpected(std::move(root.error()));
        std::vector<const SoapElement*> responses;
        xml::collect_elements(*root, "FreeBusyResponse", responses);
        // Answers carry no address and are matched to participants by position alone. Equal counts
        // keep that pairing right and at + i within range.
        if (responses.size() != end - at)
            co_return protocol_failure("Incomplete Exchange availability response");
        for (std::size_t i = 0; i < responses.size(); ++i) {
            auto message = xml::require_child(*responses[i], "ResponseMessage");
            if (!message)
                co_return std::unexpected(std::move(message.error()));
            // Each mailbox has a status of its own, so it is checked here one by one rather than
            // once for the request.
            if (auto mapped = xml::map_response_code(**message); !mapped)
                co_return std::unexpected(std::move(mapped.error()));
            cp::FreeBusy entry{participants[at + i], {}};
            std::vector<const SoapElement*> events;
            xml::collect_elements(*responses[i], "CalendarEvent", events);
            for (const auto* event : events) {
                // Free entries take up no time and are dropped. Any other type counts as busy, and
                // so does an entry that has no type.
                const auto* busy = xml::find_child(*event, "BusyType");
                if (busy != nullptr && busy->text == "Free")
                    continue;
                std::chrono::sys_seconds times[2];
                int n = 0;
                // The order of the names matters: the start lands in times[0] and the end in
                // times[1].
                for (const std::string_view name : {"StartTime", "EndTime"}) {
                    const auto* child = xml::find_child(*event, name);
                    std::string text = child != nullptr ? child->text : std::string();
                    // Times may come with or without the suffix. Stripping it first and adding one
                    // back gives the parser the same form in both cases: 09:00:00 and 09:00:00Z
                    // both end as 09:00:00Z. A missing element leaves a lone Z, which does not
                    // parse and ends the call.
                    while (text.ends_with('Z'))
                        text.pop_back();
                    text += 'Z';
                    auto instant = contracts::json::parse_rfc3339(text);
                    if (!instant)
                        co_return protocol_failure("Invalid availability date");
                    // Fractions of a second are cut off, as the result counts in whole seconds.
                    times[n++] = std::chrono::floor<std::chrono::seconds>(*instant);
                }
                entry.busy.push_back({times[0], times[1]});
            }
            out.push_back(std::move(entry));
        }
    }
    co_return out;
}

}  // namespace quillmere::ews::provider
