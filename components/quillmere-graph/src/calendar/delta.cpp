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
        auto read =
            cursor->size() <= kCalendarCursorLimit ? read_delta_cursor(*cursor) : std::nullopt;
        if (!read || read->account != account || read->user != provider.user_id() ||
            read->calendar != calendar.remote_id)
            co_return std::unexpected(lib::invalid_response_error());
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
    std::set<std::string> asked;
    std::size_t elements = 0;
    std::string delta_link;
    while (next) {
        if (!asked.insert(std::string(next->href())).second || asked.size() > kListingPages)
            co_return std::unexpected(lib::invalid_response_error());
        auto page = co_await lib::get_json(provider, std::move(*next), kDeltaPageSize);
        if (!page)
            co_return std::unexpected(std::move(page.error()));
        next.reset();
        if (!page->is_object())
            co_return std::unexpected(lib::invalid_response_error());
        auto value = page->find("value");
        if (value == page->end() || !value->is_array())
            co_return std::unexpected(lib::invalid_response_error());
        elements += value->size();
        if (elements > kListingElements)
            co_return std::unexpected(lib::invalid_response_error());
        for (const Value& entry : *value) {
            auto id = lib::json_str_field(entry, "id");
            if (!id || id->size() > lib::kRemoteIdLimit)
                co_return std::unexpected(lib::invalid_response_error());
            if (entry.contains("@removed")) {
                std::erase(changed, *id);
                removed.insert(std::move(*id));
            } else {
                removed.erase(*id);
                if (std::find(changed.begin(), changed.end(), *id) == changed.end())
                    changed.push_back(std::move(*id));
            }
        }
        auto next_link = lib::page_link(provider, *page, "@odata.nextLink");
        if (!next_link)
            co_return std::unexpected(std::move(next_link.error()));
        if (*next_link) {
            next = std::move(**next_link);
        } else {
            auto last_link = lib::page_link(provider, *page, "@odata.deltaLink");
            if (!last_link || !*last_link)
                co_return std::unexpected(lib::invalid_response_error());
            delta_link = std::string((*last_link)->href());
        }
    }

    // Delta answers carry no extended properties: each changed event is read again with the
    // calendar-UID property, so that its UID is the one the listing by window gives.
    cp::ItemChanges<cp::RemoteEvent> out;
    for (const auto& id : changed) {
        const RemoteRef ref{provider.account_id(), id, std::nullopt};
        auto event = co_await event_url(provider, ref);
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
        known.erase(id);
        out.removed.push_back(id);
    }
    DeltaCursor state{account, provider.user_id(), calendar.remote_id,          from_text,
                      to_text, delta_link,         {known.begin(), known.end()}};
    out.checkpoint = write_delta_cursor(state);
    co_return out;
}

}  // namespace quillmere::graph::calendar
