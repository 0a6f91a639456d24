/*
 * Stores the two calendar cursors as JSON text and reads events from Graph, either as a followed
 * listing or one at a time. The codec specialisations come first because the cursor functions
 * below instantiate them. list_pages gathers the elements of a whole listing, and event_url
 * supplies the single event that deletion and the delta round work from.
 */
#include "quillmere/contracts/json/codec.hpp"
#include "quillmere/graph/calendar.hpp"
#include "quillmere/graph/lib.hpp"

template <>
struct quillmere::contracts::json::Codec<quillmere::graph::calendar::CalendarCursor> {
    using T = quillmere::graph::calendar::CalendarCursor;
    static constexpr auto record = json::strict_record<T>(
        "CalendarCursor", json::member("account", &T::account), json::member("user", &T::user),
        json::member("calendar", &T::calendar), json::member("ids", &T::ids),
        json::member("from", &T::from), json::member("to", &T::to));
};

template <>
struct quillmere::contracts::json::Codec<quillmere::graph::calendar::DeltaCursor> {
    using T = quillmere::graph::calendar::DeltaCursor;
    static constexpr auto record = json::strict_record<T>(
        "DeltaCursor", json::member("account", &T::account), json::member("user", &T::user),
        json::member("calendar", &T::calendar), json::member("from", &T::from),
        json::member("to", &T::to), json::member("url", &T::url), json::member("ids", &T::ids));
};

namespace quillmere::graph::calendar {

std::string write_calendar_cursor(const CalendarCursor& cursor) {
    return contracts::json::to_json(cursor);
}

std::optional<CalendarCursor> read_calendar_cursor(std::string_view text) {
    auto read = contracts::json::from_json<CalendarCursor>(text);
    if (!read)
        return std::nullopt;
    return std::move(*read);
}

std::string write_delta_cursor(const DeltaCursor& cursor) {
    return contracts::json::to_json(cursor);
}

// Unreadable text gives no cursor and no reason; sync_calendar_view answers it as an invalid
// response.
std::optional<DeltaCursor> read_delta_cursor(std::string_view text) {
    auto read = contracts::json::from_json<DeltaCursor>(text);
    if (!read)
        return std::nullopt;
    return std::move(*read);
}

ProviderTask<std::vector<Value>> list_pages(GraphProvider& provider, net::Url url,
                                            std::string_view prefer) {
    std::vector<Value> out;
    auto take = [&out](Value& page) -> cp::ProviderResult<std::vector<std::string>> {
        std::vector<std::string> ids;
        for (auto& element : page["value"]) {
            // The id is taken before the element is moved out of the page. An element without a
            // readable id is still listed; it just contributes no id to follow_pages.
            if (auto id = lib::json_str_field(element, "id"))
                ids.push_back(std::move(*id));
            out.push_back(std::move(element));
        }
        return ids;
    };
    auto listed = co_await lib::follow_pages(provider, std::move(url), prefer, false, take);
    // An error on a later page drops the elements already gathered, so callers get the whole
    // listing or none of it.
    if (!listed)
        co_return std::unexpected(std::move(listed.error()));
    co_return out;
}

// `event` is a reference, so the caller has to keep it alive until the task is finished.
ProviderTask<Value> event_url(GraphProvider& provider, const RemoteRef& event) {
    if (!provider.full_access())
        co_return std::unexpected(cp::ProviderError::unsupported(kReadOnlySource));
    if (auto usable = lib::check_reference(provider, event); !usable)
        co_return std::unexpected(std::move(usable.error()));
    auto base = lib::endpoint_url(provider, {"me", "events", event.remote_id});
    if (!base)
        co_return std::unexpected(std::move(base.error()));
    // The expansion brings the extended property from which event_to_ical takes the UID.
    auto url = lib::with_query(*base, {{"$expand", kUidExpand}});
    auto found = co_await lib::get_json(provider, std::move(url));
    if (!found)
        co_return std::unexpected(std::move(found.error()));
    auto id = lib::json_str_field(*found, "id");
    // An answer about another event must not be used: delete_event would otherwise judge by the
    // wrong change key and attendees.
    if (!id || *id != event.remote_id)
        co_return std::unexpected(lib::invalid_response_error());
    co_return std::move(*found);
}

}  // namespace quillmere::graph::calendar
