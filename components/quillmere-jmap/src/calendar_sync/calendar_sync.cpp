/*
 * Brings a caller's copy of one calendar, limited to a date range, up to date with a JMAP server.
 * The range is listed by query and split when it holds too many events; with a checkpoint, the
 * change log then narrows down which listed events are fetched. The checkpoint carries the
 * calendar, the range, the state and the IDs listed last time, so removals are found by comparing
 * two listings. The server state is probed before and after the work, and a difference discards
 * the result as a conflict, so a returned result belongs to one state.
 */
#include "calendar_sync/calendar_sync.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <vector>

#include "calendar/calendar.hpp"
#include "calendar/calendar_json.hpp"
#include "calendar_wire/calendar_wire.hpp"
#include "mail/mail_rules.hpp"
#include "provider/jmap_provider.hpp"
#include "quillmere/contracts/json/datetime.hpp"
#include "transport/client.hpp"
#include "transport/errors.hpp"
#include "wire/sync_tokens.hpp"

namespace quillmere::jmap::calendar_sync {

// Arguments of awaited coroutine calls are built as named values first: GCC 12 mis-copies
// brace-initialised temporaries into a coroutine frame.

namespace {

using contracts::model::Timestamp;
using transport::Json;
using transport::ProviderError;
using transport::SessionHandle;
template <class T>
using Result = cp::ProviderResult<T>;

// Applied both to a checkpoint coming in and to one going out.
constexpr std::size_t kMaxCheckpointText = 4'194'304;
constexpr std::size_t kPageSize = 200;
constexpr std::size_t kMaxChangePages = 1'000;
constexpr std::string_view kFieldMissing = "JMAP result field is missing";

using Seconds = std::chrono::duration<contracts::json::UtcTicks>;
using WireTime = std::chrono::time_point<std::chrono::system_clock, Seconds>;

// The UTC wall-clock time without zone suffix and fraction, as the query filter takes it.
std::string local_text(WireTime instant) {
    std::string text = contracts::json::format_rfc3339(
        std::chrono::time_point_cast<contracts::json::UtcNanoseconds>(instant));
    if (!text.empty() && text.back() == 'Z')
        text.pop_back();
    return text;
}

std::unexpected<ProviderError> range_exceeds(std::size_t bound) {
    return std::unexpected(
        ProviderError::protocol(fmt::format("Calendar range exceeds {} resources", bound)));
}

// One answer to a query. When total exceeds the query bound, query_page leaves ids empty, and
// list_window splits or refuses the window without looking at them.
struct Page {
    std::string query_state;
    std::uint64_t total = 0;
    std::vector<std::string> ids;
};

// Shared by the sub-windows of one call.
struct Listing {
    SessionHandle session;
    std::string calendar;
    ListingBounds bounds;
    std::set<std::string> ids;  // the window id set
    std::size_t pages = 0;
};

// Asking for an explicit empty list of IDs returns the current state without any event objects,
// which makes this a cheap check.
cp::ProviderTask<std::string> probe_state(SessionHandle session) {
    Json arguments = {{"ids", Json::array()}, {"properties", Json::array({"id"})}};
    auto caps = calendar::detail::calendar_capabilities();
    auto answer = co_await transport::call_method(session, "CalendarEvent/get", std::move(caps),
                                                  std::move(arguments));
    if (!answer)
        co_return std::unexpected(answer.error());
    co_return transport::require_result_field(*answer, "state");
}

cp::ProviderTask<Page> query_page(Listing& listing, WireTime after, WireTime before,
                                  std::size_t position) {
    // Counted before the request is sent, so a budget of n pages allows n queries and refuses the
    // next. This also limits how far list_window can go on splitting.
    if (++listing.pages > listing.bounds.pages)
        co_return transport::protocol_failure("Calendar range needs too many queries");
    Json filter = {{"inCalendar", listing.calendar},
                   {"after", local_text(after)},
                   {"before", local_text(before)}};
    // The filter times carry no zone, so timeZone has to say that they are UTC. Recurrences are
    // not expanded, so a recurring event counts once and appears under one ID.
    Json arguments = {{"filter", std::move(filter)}, {"timeZone", "Etc/UTC"},
                      {"expandRecurrences", false},  {"position", position},
                      {"limit", kPageSize},          {"calculateTotal", true}};
    auto caps = calendar::detail::calendar_capabilities();
    auto answer = co_await transport::call_method(listing.session, "CalendarEvent/query",
                                                  std::move(caps), std::move(arguments));
    if (!answer)
        co_return std::unexpected(answer.error());
    Page page;
    auto state = transport::require_result_field(*answer, "queryState");
    if (!state)
        co_return std::unexpected(state.error());
    page.query_state = std::move(*state);
    auto total = answer->find("total");
    if (total == answer->end() ||
        !(total->is_number_unsigned() ||
          (total->is_number_integer() && total->get<std::int64_t>() >= 0)))
        co_return transport::protocol_failure("Calendar query total missing");
    page.total = total->get<std::uint64_t>();
    // An oversized range is split (or refused) whatever ids its page holds.
    if (page.total > listing.bounds.query)
        co_return page;
    auto ids = mail::result_field(*answer, "ids");
    if (!ids)
        co_return std::unexpected(ids.error());
    page.ids = std::move(*ids);
    co_return page;
}

// Lists the events of the query window (after, before), whose first page is `first`. A window
// that declares more events than one query may hold is split at a whole second m into
// (after, m + 1) and (m, before): an event that starts before m + 1 lies in the first, any other
// ends after m and lies in the second, so nothing falls between them (a zero-length event at m
// included); events met in both are taken once.
cp::ProviderTask<void> list_window(Listing& listing, WireTime after, WireTime before, Page first) {
    const std::size_t bound = listing.bounds.query;
    if (first.total > bound) {
        if (first.total > listing.bounds.window)
            co_return range_exceeds(listing.bounds.window);
        // Splitting must give two shorter windows. At 3 seconds, (0, 3) becomes (0, 2) and (1, 3);
        // at 2 seconds, (0, 2) would yield (0, 2) again and never end.
        if (before - after < Seconds(3))
            co_return range_exceeds(bound);
        // For the window (0, 10) the middle is 5, giving (0, 6) and (5, 10), which overlap in the
        // second from 5 to 6.
        const WireTime middle = after + (before - after) / 2;
        const WireTime left_end = middle + Seconds(1);
        auto left = co_await query_page(listing, after, left_end, 0);
        if (!left)
            co_return std::unexpected(left.error());
        auto right = co_await query_page(listing, middle, before, 0);
        if (!right)
            co_return std::unexpected(right.error());
        // More than `bound` events lie in both halves: all of them overlap the second
        // (m, m + 1), which no split divides.
        if (left->total + right->total > first.total + bound)
            co_return range_exceeds(bound);
        // Each half brings its first page along, so recursion does not repeat that query. The
        // halves add their IDs to the same listing, left before right.
        auto done = co_await list_window(listing, after, left_end, std::move(*left));
        if (!done)
            co_return std::unexpected(done.error());
        done = co_await list_window(listing, middle, before, std::move(*right));
        if (!done)
            co_return std::unexpected(done.error());
        co_return Result<void>{};
    }

    std::set<std::string> seen;
    Page page = std::move(first);
    // A copy, because page is replaced by each following answer. All pages must carry this state,
    // or positions counted in one result list would be applied to another.
    const std::string query_state = page.query_state;
    for (;;) {
        if (page.query_state != query_state)
            co_return std::unexpected(ProviderError::conflict());
        if (page.total > bound)
            co_return range_exceeds(bound);
        const std::size_t before_page = seen.size();
        for (auto& id : page.ids)
            if (!seen.insert(std::move(id)).second)
                co_return transport::protocol_failure("Calendar query repeated an event");
        // The declared total may differ from page to page, so the IDs gathered so far are held
        // against the latest one as well as the bound.
        if (seen.size() > page.total || seen.size() > bound)
            co_return transport::protocol_failure("Calendar query exceeded its declared total");
        // With a total of 450 and full pages of 200, the queries start at positions 0, 200 and
        // 400, and the loop ends once 450 IDs are seen. A total of 0 ends it on the first page.
        if (seen.size() >= page.total)
            break;
        // A page without IDs before the total is reached would make the next query ask for the
        // same position again.
        if (seen.size() == before_page)
            co_return transport::protocol_failure("Calendar query made no progress");
        // The position is the number of IDs received, not a multiple of the page size, since a
        // server may return shorter pages than requested.
        auto next = co_await query_page(listing, after, before, seen.size());
        if (!next)
            co_return std::unexpected(next.error());
        page = std::move(*next);
    }
    // merge keeps one copy of an ID already listed by a neighbouring half, so the check below
    // counts distinct events.
    listing.ids.merge(seen);
    if (listing.ids.size() > listing.bounds.window)
        co_return range_exceeds(listing.bounds.window);
    co_return Result<void>{};
}

}  // namespace

cp::ProviderTask<cp::ItemChanges<cp::RemoteEvent>> sync_events(
    provider::JmapProvider& provider, contracts::identity::RemoteRef calendar, Timestamp from,
    Timestamp to, std::optional<std::string> checkpoint) {
    auto awaited = co_await sync_events_within(provider, std::move(calendar), from, to,
                                               std::move(checkpoint), ListingBounds{});
    co_return awaited;
}

// Without a checkpoint every listed event is fetched and nothing is reported as removed. With one,
// only new or changed events are fetched, and the result is relative to the IDs the checkpoint
// holds.
cp::ProviderTask<cp::ItemChanges<cp::RemoteEvent>> sync_events_within(
    provider::JmapProvider& provider, contracts::identity::RemoteRef calendar, Timestamp from,
    Timestamp to, std::optional<std::string> checkpoint, ListingBounds bounds) {
    const auto account = provider.account_id();
    if (auto checked = mail::check_remote_id(account, calendar); !checked)
        co_return std::unexpected(checked.error());
    if (!(from < to))
        co_return transport::protocol_failure("Calendar date range is empty");
    auto session = co_await provider.session();
    if (!session)
        co_return std::unexpected(session.error());
    const SessionHandle handle = *session;

    std::optional<Token> token;
    if (checkpoint) {
        // The length is tested before decoding, so oversized text is not parsed at all.
        if (checkpoint->size() > kMaxCheckpointText)
            co_return std::unexpected(ProviderError::conflict());
        auto decoded = decode_token(*checkpoint);
        // A token holds only for the account, calendar and exact range it was made for: its IDs
        // are compared with a new listing, and another range would make events look added or
        // removed.
        if (!decoded || decoded->version != kTokenVersion ||
            decoded->account != handle->account_id || decoded->calendar != calendar.remote_id ||
            decoded->from != from || decoded->to != to || decoded->ids.size() > bounds.window)
            co_return std::unexpected(ProviderError::conflict());
        token = std::move(*decoded);
    }

    // This state is the reference for the whole call: the change log must end at it, the closing
    // probe must equal it, and it goes into the new checkpoint.
    auto current = co_await probe_state(handle);
    if (!current)
        co_return std::unexpected(current.error());
    // With the state unmoved there is nothing to list or fetch, and the caller gets its own
    // checkpoint back with empty change lists.
    if (token && token->state == *current) {
        cp::ItemChanges<cp::RemoteEvent> unchanged;
        unchanged.checkpoint = std::move(*checkpoint);
        co_return unchanged;
    }

    std::set<std::string> changed_ids;
    if (token) {
        std::string since = token->state;
        for (std::size_t page = 1;; ++page) {
            Json arguments = {{"sinceState", since}, {"maxChanges", kPageSize}};
            auto caps = calendar::detail::calendar_capabilities();
            auto answer = co_await transport::call_method(handle, "CalendarEvent/changes",
                                                          std::move(caps), std::move(arguments));
            if (!answer)
                co_return std::unexpected(answer.error());
            // Destroyed IDs are not read, because removals come from comparing the listings. The
            // log covers the account's events, not just this calendar; IDs outside the listing
            // drop out when wanted is built.
            for (const char* name : {"updated", "created"}) {
                auto ids = mail::result_field(*answer, name);
                if (!ids)
                    co_return std::unexpected(ids.error());
                changed_ids.insert(ids->begin(), ids->end());
            }
            auto new_state = transport::require_result_field(*answer, "newState");
            if (!new_state)
                co_return std::unexpected(new_state.error());
            auto more = answer->find("hasMoreChanges");
            if (more == answer->end() || !more->is_boolean())
                co_return transport::protocol_failure("Calendar changes page marker missing");
            if (changed_ids.size() > bounds.window)
                co_return std::unexpected(ProviderError::conflict());
            if (more->get<bool>()) {
                // A page that promises more but leaves the state where it was would repeat
                // forever; the page limit stops a log that advances without ending.
                if (*new_state == since || page == kMaxChangePages)
                    co_return std::unexpected(ProviderError::conflict());
                since = std::move(*new_state);
                continue;
            }
            // The log must end exactly at the probed state. A later state means the server changed
            // after the probe, so the collected IDs and the coming listing could disagree.
            if (*new_state != *current)
                co_return std::unexpected(ProviderError::conflict());
            break;
        }
    }

    Listing listing{handle, calendar.remote_id, bounds, {}, 0};
    {
        const auto after = std::chrono::floor<Seconds>(from);
        const auto before = std::chrono::floor<Seconds>(to);
        auto first = co_await query_page(listing, after, before, 0);
        if (!first)
            co_return std::unexpected(first.error());
        auto listed = co_await list_window(listing, after, before, std::move(*first));
        if (!listed)
            co_return std::unexpected(listed.error());
    }

    // Suppose the token holds {a, b}, the listing {a, b, c} and the changes {b, x}: b is fetched
    // as changed and c as new, a is left alone, and x is ignored because it is not in the window.
    std::vector<std::string> wanted;
    for (const auto& id : listing.ids)
        if (!token || !token->ids.contains(id) || changed_ids.contains(id))
            wanted.push_back(id);

    cp::ItemChanges<cp::RemoteEvent> result;
    std::vector<std::string> tasks_removed;
    // One fetch per group of ids a single window may hold, so that each stays within the
    // fetch's own bounds; the objects are converted group by group.
    const std::size_t group = std::max<std::size_t>(bounds.query, 1);
    for (std::size_t start = 0; start < wanted.size(); start += group) {
        const std::size_t end = std::min(wanted.size(), start + group);
        std::vector<std::string> ids(wanted.begin() + static_cast<std::ptrdiff_t>(start),
                                     wanted.begin() + static_cast<std::ptrdiff_t>(end));
        auto fetched = co_await calendar::decode_event_list(handle, std::move(ids));
        if (!fetched)
            co_return std::unexpected(fetched.error());
        for (auto& object : *fetched) {
            // The listing found this event in the calendar, so an object that says otherwise was
            // altered between query and fetch.
            if (!calendar::in_calendar(object, calendar.remote_id))
                co_return std::unexpected(ProviderError::conflict());
            const auto type = object.find("@type");
            // Tasks are not handed out as events. If the token already lists the ID, it is
            // reported as removed, so that a caller who held it as an event drops it.
            if (type != object.end() && type->is_string() && type->get<std::string>() == "Task") {
                auto id = transport::require_result_field(object, "id");
                if (!id)
                    co_return std::unexpected(id.error());
                if (token && token->ids.contains(*id))
                    tasks_removed.push_back(std::move(*id));
                continue;
            }
            auto item = calendar_wire::jscalendar_to_icalendar(account, std::move(object));
            if (!item)
                co_return std::unexpected(item.error());
            // IDs the checkpoint already knew go to more_changed, all others to changed; without a
            // checkpoint everything goes to changed.
            if (token && token->ids.contains(item->remote.remote_id))
                result.more_changed.push_back(std::move(*item));
            else
                result.changed.push_back(std::move(*item));
        }
    }

    // Listing and fetching took several requests. Only if the state is still the one probed at the
    // start do their answers fit together and match the checkpoint.
    auto last = co_await probe_state(handle);
    if (!last)
        co_return std::unexpected(last.error());
    if (*last != *current)
        co_return std::unexpected(ProviderError::conflict());

    // An ID from the token that is no longer listed was deleted, moved to another calendar or
    // rescheduled out of the range. The three look the same here and are all reported as removed.
    if (token)
        for (const auto& id : token->ids)
            if (!listing.ids.contains(id))
                result.removed.push_back(id);
    result.removed.insert(result.removed.end(), tasks_removed.begin(), tasks_removed.end());

    Token next;
    next.account = handle->account_id;
    next.calendar = calendar.remote_id;
    next.from = from;
    next.to = to;
    next.state = std::move(*current);
    // Takes every listed ID, tasks included, so that an unchanged task is not fetched again next
    // time. The move empties the listing and so has to follow the removal check above.
    next.ids = std::move(listing.ids);
    auto text = encode_token(next);
    if (!text)
        co_return std::unexpected(text.error());
    // A checkpoint the next call would refuse is not handed out.
    if (text->size() > kMaxCheckpointText)
        co_return transport::protocol_failure("Calendar checkpoint exceeds 4 MiB");
    result.checkpoint = std::move(*text);
    co_return result;
}

}  // namespace quillmere::jmap::calendar_sync
