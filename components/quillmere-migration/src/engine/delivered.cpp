/*
 * Looks up one staged item at the destination by UID and yields the remote reference of the first
 * match, or an empty optional. The UID comes from the record or, for a task without one, from its
 * payload text; the item's kind then picks the provider view whose listing is searched. Calendar,
 * contacts and tasks share one search, with_uid, and differ in how a UID is read from a listed
 * entry. "Not found" is a successful result, kept apart from a missing view or a failed listing,
 * which are errors.
 */
#include "engine/delivered.hpp"

#include <algorithm>
#include <utility>

#include "quillmere/contracts/provider/calendar_provider.hpp"
#include "quillmere/contracts/provider/contacts_provider.hpp"
#include "quillmere/contracts/provider/tasks_provider.hpp"

namespace quillmere::migration::engine {

namespace {

using contracts::provider::ProviderError;
using journal::JournalError;
using model::DataKind;
using Found = std::expected<std::optional<model::RemoteRef>, JournalError>;

// The provider's error is carried inside the journal error under the step name "import", not a
// name of its own.
std::unexpected<JournalError> lookup_failed(ProviderError error) {
    return std::unexpected(
        JournalError::provider_step(std::move(error), journal::Side::Destination, "import"));
}

std::unexpected<JournalError> no_view(std::string_view kind) {
    return std::unexpected(JournalError::message(std::string(kind) + " destination unavailable"));
}

// uid_of returns an optional, so an entry whose UID cannot be read never matches and the search
// moves on. The comparison is exact, including letter case.
template <class Items, class Uid>
std::optional<model::RemoteRef> with_uid(Items& listing, const std::string& uid, Uid uid_of) {
    // A listing spreads its entries over two lists; searching just the first would miss a copy in
    // the second and report it as absent.
    for (auto* list : {&listing.changed, &listing.more_changed}) {
        auto found = std::ranges::find_if(*list, [&](const auto& entry) {
            auto held = uid_of(entry);
            return held && *held == uid;
        });
        if (found != list->end())
            return found->remote;
    }
    return std::nullopt;
}

}  // namespace

EngineTask<std::optional<model::RemoteRef>> find_delivered(const EngineContext& context,
                                                           const ItemRecord& item,
                                                           const model::RemoteRef& collection) {
    auto& destination = *context.destination;
    // A task carries its UID inside its text. Without a UID nothing can be recognised; the
    // import that follows fails on it or stores the item.
    std::optional<std::string> uid = item.uid;
    if (!uid && item.kind == DataKind::Tasks) {
        std::string_view text(reinterpret_cast<const char*>(item.payload->data()),
                              item.payload->size());
        // Text that does not parse is no error here: uid stays empty and the lookup ends as not
        // found.
        if (auto parsed = context.formats->parse_task(text))
            uid = std::move(*parsed);
    }
    if (!uid)
        co_return Found(std::nullopt);
    switch (item.kind) {
        case DataKind::Calendar: {
            auto* calendar = destination.as_calendar();
            if (!calendar)
                co_return no_view("Calendar");
            // The range is all time, so an event of any date can be found.
            auto listing = co_await calendar->list_events(collection, std::nullopt,
                                                          contracts::provider::all_time());
            if (!listing)
                co_return lookup_failed(std::move(listing.error()));
            co_return Found(with_uid(
                *listing, *uid, [](const auto& e) { return std::optional<std::string>(e.uid); }));
        }
        case DataKind::Contacts: {
            auto* contacts = destination.as_contacts();
            if (!contacts)
                co_return no_view("Contacts");
            auto listing = co_await contacts->list_contacts(collection, std::nullopt);
            if (!listing)
                co_return lookup_failed(std::move(listing.error()));
            co_return Found(with_uid(
                *listing, *uid, [](const auto& c) { return std::optional<std::string>(c.uid); }));
        }
        case DataKind::Tasks: {
            auto* tasks = destination.as_tasks();
            if (!tasks)
                co_return no_view("Tasks");
            auto listing = co_await tasks->list_tasks(collection, std::nullopt);
            if (!listing)
                co_return lookup_failed(std::move(listing.error()));
            const auto& formats = *context.formats;
            // Listed tasks expose no UID field to this search, so the text of each is parsed until
            // one matches. One unparsable task at the destination is passed over and does not fail
            // the lookup.
            co_return Found(with_uid(*listing, *uid, [&](const auto& t) {
                auto held = formats.parse_task(t.ical);
                return held ? std::optional<std::string>(std::move(*held)) : std::nullopt;
            }));
        }
        // Mail leaves the switch and ends as not found without asking the destination.
        case DataKind::Mail:
            break;
    }
    co_return Found(std::nullopt);
}

}  // namespace quillmere::migration::engine
