/*
 * Deletes events, answers invitations and imports single events. Deletion and import first look at
 * what the server holds and decide from that whether to write, while a reply is posted without
 * reading the event. Deletions and replies go out through desktop::send_change, and an import that
 * finds no event with its UID goes through save_event.
 */
#include "provider_results.hpp"
#include "quillmere/graph/calendar.hpp"
#include "quillmere/graph/desktop.hpp"
#include "quillmere/graph/lib.hpp"
#include "quillmere/ical/event.hpp"
#include "uid_search.hpp"

namespace quillmere::graph {
namespace {

using contracts::json::Value;

}  // namespace

ProviderTask<void> GraphProvider::delete_event(RemoteRef event, bool notify) {
    // event_url also checks full access and the reference, so neither is repeated here. An event
    // that is already gone counts as deleted, which lets a caller repeat a deletion whose answer
    // was lost.
    auto current = co_await calendar::event_url(*this, event);
    if (!current && current.error().kind() == cp::ProviderError::Kind::NotFound)
        co_return done();
    if (!current)
        co_return std::unexpected(std::move(current.error()));
    auto key = current->find("changeKey");
    const bool key_is_string = key != current->end() && key->is_string();
    // A caller that passes a revision deletes only that revision: with "k1" passed and "k2" on the
    // server, or no string change key there, the result is a conflict. Without a revision this
    // comparison is skipped.
    if (event.remote_rev &&
        (!key_is_string || key->get_ref<const std::string&>() != *event.remote_rev))
        co_return std::unexpected(cp::ProviderError::conflict());
    // Deleting a meeting would send cancellations to its attendees, so a silent deletion is
    // refused before anything is changed. An empty attendee list does not count as a meeting.
    if (auto attendees = current->find("attendees");
        !notify && attendees != current->end() && attendees->is_array() && !attendees->empty())
        co_return std::unexpected(
            cp::ProviderError::unsupported("Microsoft cannot suppress meeting cancellation"));
    // The key just read goes with the deletion even when the caller gave no revision, so an event
    // without one is not deleted.
    auto change_key = lib::json_str_field(*current, "changeKey");
    if (!change_key)
        co_return std::unexpected(std::move(change_key.error()));
    std::vector<std::string> segments{"me", "events", event.remote_id};
    auto deleted = co_await desktop::send_change(
        *this, desktop::Method::Delete, std::move(segments), std::nullopt, std::move(*change_key));
    if (!deleted)
        co_return std::unexpected(std::move(deleted.error()));
    co_return done();
}

ProviderTask<void> GraphProvider::reply_to_invitation(RemoteRef event,
                                                      cp::ParticipationStatus response,
                                                      std::optional<std::string> comment) {
    if (!full_access_)
        co_return std::unexpected(cp::ProviderError::unsupported(kReadOnlySource));
    if (auto usable = lib::check_reference(*this, event); !usable)
        co_return std::unexpected(std::move(usable.error()));
    std::string action;
    switch (response) {
        case cp::ParticipationStatus::Accepted:
            action = "accept";
            break;
        case cp::ParticipationStatus::Declined:
            action = "decline";
            break;
        case cp::ParticipationStatus::Tentative:
            action = "tentativelyAccept";
            break;
        // These two have no matching reply action and are refused before a request is made.
        case cp::ParticipationStatus::NeedsAction:
        case cp::ParticipationStatus::Delegated:
            co_return std::unexpected(
                cp::ProviderError::unsupported("Microsoft participation status"));
    }
    Value body = Value::object();
    body["comment"] = comment.value_or("");
    body["sendResponse"] = true;
    std::vector<std::string> segments{"me", "events", event.remote_id, action};
    auto replied = co_await desktop::send_change(*this, desktop::Method::Post, std::move(segments),
                                                 std::move(body), std::nullopt);
    if (!replied)
        co_return std::unexpected(std::move(replied.error()));
    co_return done();
}

ProviderTask<cp::ImportReceipt> GraphProvider::import_event(RemoteRef calendar, std::string ical,
                                                            std::string uid) {
    if (!full_access_)
        co_return std::unexpected(cp::ProviderError::unsupported(kReadOnlySource));
    if (auto usable = lib::check_reference(*this, calendar); !usable)
        co_return std::unexpected(std::move(usable.error()));
    auto parsed = ical::transfer::parse_event_calendar(ical, ical::utc_zone());
    if (!parsed)
        co_return std::unexpected(std::move(parsed.error()));
    // The UID in the text must equal the argument, because the search below uses the argument
    // while save_event receives the text.
    if (parsed->events.size() != 1 || parsed->events.front().uid != uid)
        co_return std::unexpected(lib::invalid_response_error());
    const auto& properties = parsed->events.front().properties;
    if (!properties)
        co_return std::unexpected(properties.error());
    if (!properties->attendees.empty())
        co_return std::unexpected(cp::ProviderError::unsupported(
            "Microsoft calendar import cannot suppress invitations"));

    auto found = co_await calendar::find_by_uid(*this, calendar, uid);
    if (!found)
        co_return std::unexpected(std::move(found.error()));
    // When the UID is already there, the event is returned as existing, without comparing or
    // updating its contents. Two or more matches are a conflict, as nothing here tells which one
    // is meant.
    if (found->empty()) {
        auto saved = co_await save_event(calendar, std::move(ical), std::nullopt, false);
        if (!saved)
            co_return std::unexpected(std::move(saved.error()));
        co_return cp::ImportReceipt::created(std::move(*saved));
    }
    if (found->size() > 1)
        co_return std::unexpected(cp::ProviderError::conflict());
    auto id = lib::json_str_field(found->front(), "id");
    if (!id)
        co_return std::unexpected(std::move(id.error()));
    RemoteRef ref{account_id_, std::move(*id), std::nullopt};
    // Without a string change key the reference carries no revision, and delete_event then makes
    // no revision comparison for it.
    if (auto key = found->front().find("changeKey");
        key != found->front().end() && key->is_string())
        ref.remote_rev = key->get<std::string>();
    co_return cp::ImportReceipt::existing(std::move(ref));
}

}  // namespace quillmere::graph
