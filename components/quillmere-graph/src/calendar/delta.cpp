/*
 * Runs one round of incremental synchronisation over a calendar window and yields changed events,
 * removed ids and a checkpoint for the next round. Control starts at a fresh delta address or at
 * the link saved in a cursor, follows the pages while collecting ids, then reads the changed
 * events one at a time and converts them to iCalendar. The checkpoint is written last, so a
 * failure on the way leaves the caller with the cursor it already had.
 */
#include <algorithm>
#include <set>

#include "quillmere/graph/calendar.hpp"
#include "quillmere/graph/lib.hpp"

namespace quillmere::graph::calendar {
namespace {

constexpr std::string_view kDeltaPageSize = "odata.maxpagesize=200";

}  // namespace

ProviderTask<cp::ItemChanges<cp::RemoteEvent>> sync_calendar_view(std::optional<std::string> cursor,
                                                                  UtcTime from, UtcTime to,
                                                                  GraphProvider& provider,
                                                                  const RemoteRef& calendar) {
    if (!provider.full_access())
        co_return std::unexpected(cp::ProviderError::unsupported(kReadOnlySource));
    if (auto usable = lib::check_reference(provider, calendar); !usable)
        co_return std::unexpected(std::move(usable.error()));
    if (!(from < to))
        co_return std::unexpected(lib::invalid_response_error());
    const std::string account = provider.account_id().to_string();
    const std::string from_text = rfc3339(from);
    const std::string to_text = rfc3339(to);

    std::set<std::string> known;
    std::optional<net::Url> next;
    if (cursor) {
        // The length is tested before parsing, so an oversized cursor is refused without being
        // decoded.
        auto read =
            cursor->size() <= kCalendarCursorLimit ? read_delta_cursor(*cursor) : std::nullopt;
        if (!read || read->account != account || read->user != provider.user_id() ||
            read->calendar != calendar.remote_id)
            co_return std::unexpected(lib::invalid_response_error());
        // The saved link continues the window it was opened with, so another window is a conflict
        // rather than an invalid cursor. Comparing text is enough because rfc3339 writes equal
        // instants alike.
        if (read->from != from_text || read->to != to_text)
            co_return std::unexpected(cp::ProviderError::conflict());
        auto link = lib::check_continuation(provider, read->url);
        if (!link)
            co_return std::unexpected(std::move(link.error()));
        next = std::move(*link);
        known.insert(read->ids.begin(), read->ids.end());
    } else {
        auto base = lib::endpoint_url(provider, {"me", "calendarView", "delta"});
        if (!base)
            co_return std::unexpected(std::move(base.error()));
        next = lib::with_query(*base, {{"startDateTime", from_text}, {"endDateTime", to_text}});
    }

    // The round: changed ids in the order first met, removed ids; a later entry wins.
    std::vector<std::string> changed;
    std::set<std::string> removed;
    // With entries A, B, A the list stays A, B; with A, B and then A removed, it becomes B and A
    // goes to the removed set. An id is thus in at most one of the two collections once the pages
    // are read.
    auto take = [&](Value& page) -> cp::ProviderResult<std::vector<std::string>> {
        std::vector<std::string> ids;
        for (const Value& entry : page["value"]) {
            auto id = lib::json_str_field(entry, "id");
            if (!id || id->size() > lib::kRemoteIdLimit)
                return std::unexpected(lib::invalid_response_error());
            ids.push_back(*id);
            if (entry.contains("@removed")) {
                std::erase(changed, *id);
                removed.insert(std::move(*id));
            } else {
                removed.erase(*id);
                if (std::find(changed.begin(), changed.end(), *id) == changed.end())
                    changed.push_back(std::move(*id));
            }
        }
        return ids;
    };
    auto last = co_await lib::follow_pages(provider, std::move(*next), kDeltaPageSize, true, take);
    if (!last)
        co_return std::unexpected(std::move(last.error()));
    const std::string delta_link = (*last)->href();

    // Delta answers carry no extended properties: each changed event is read again with the
    // calendar-UID property, so that its UID is the one the listing by window gives.
    cp::ItemChanges<cp::RemoteEvent> out;
    for (const auto& id : changed) {
        const RemoteRef ref{provider.account_id(), id, std::nullopt};
        auto event = co_await event_url(provider, ref);
        // The event may have gone between the listing and this read; it is then reported as
        // removed rather than failing the round. Only the removed set grows here, so the loop over
        // the changed ids stays valid.
        if (!event && event.error().kind() == cp::ProviderError::Kind::NotFound) {
            removed.insert(id);
            continue;
        }
        if (!event)
            co_return std::unexpected(std::move(event.error()));
        auto converted = event_to_ical(provider, *event);
        if (!converted)
            co_return std::unexpected(std::move(converted.error()));
        known.insert(id);
        out.changed.push_back(std::move(*converted));
    }
    for (const auto& id : removed) {
        // Erasing an id that was not known does nothing, and the removal is reported all the same.
        known.erase(id);
        out.removed.push_back(id);
    }
    DeltaCursor state{account, provider.user_id(), calendar.remote_id,          from_text,
                      to_text, delta_link,         {known.begin(), known.end()}};
    out.checkpoint = write_delta_cursor(state);
    co_return out;
}

}  // namespace quillmere::graph::calendar
