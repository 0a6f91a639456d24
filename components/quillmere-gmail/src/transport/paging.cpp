/*
 * Reads a paged Google listing to its end, handing each page to a taker while the request for the
 * next page is already under way. take_pages drives the loop and refuses listings that grow too
 * large, repeat themselves or change their context value between pages. fetch_all_pages supplies a
 * taker that gathers the items into one result, and list_collection keeps just the items of that.
 * Failures travel as result values, and a listing that fails midway yields no partial result from
 * the gathering functions.
 */
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <set>

#include "quillmere/gmail/lib.hpp"
#include "quillmere/gmail/transport.hpp"

namespace quillmere::gmail::transport {

namespace {

std::unexpected<ProviderError> paging_refused(std::string_view text) {
    return std::unexpected(ProviderError::protocol(text));
}

// The token of the page after this one; none at the end of the listing.
std::optional<std::string> next_page_token(const Json& page) {
    // A missing, non-string or empty token ends the listing just as a page that is no object does.
    if (!page.is_object())
        return std::nullopt;
    const auto next = page.find("nextPageToken");
    if (next == page.end() || !next->is_string() || next->get_ref<const std::string&>().empty())
        return std::nullopt;
    return next->get<std::string>();
}

// The items' "id" members, for the check that the listing moves on; none when an item has none.
std::vector<std::string> item_ids(const Json& items) {
    // One item without a string id empties the whole list, which switches off the repeat check in
    // take_pages for that page and the next.
    std::vector<std::string> ids;
    for (const Json& item : items) {
        const auto id = item.is_object() ? item.find("id") : item.end();
        if (!item.is_object() || id == item.end() || !id->is_string())
            return {};
        ids.push_back(id->get<std::string>());
    }
    return ids;
}

// Stands in for the taker once it has failed, so the loop can await a step of the same type either
// way.
ProviderTask<void> nothing_taken() {
    co_return ProviderResult<void>{};
}

// The items are owned by the task, since it outlives the call that creates it; out is a reference
// and must live until the task has finished.
ProviderTask<void> gather_page(PagedItems& out, Json items) {
    out.items.reserve(out.items.size() + items.size());
    for (Json& item : items)
        out.items.push_back(std::move(item));
    co_return ProviderResult<void>{};
}

}  // namespace

ProviderTask<std::optional<Json>> take_pages(GoogleTransport& transport, GoogleApi api,
                                             std::vector<std::string> path, QueryPairs query,
                                             std::string items_member,
                                             std::optional<std::string> context_member,
                                             PageTaker take) {
    using namespace boost::asio::experimental::awaitable_operators;
    std::optional<Json> context;
    std::set<std::string> followed;
    // The ids of the page before. A listing may name an item again (an event changed while it
    // is read), so only a page that names exactly the items of the one before is no progress.
    std::vector<std::string> previous;
    std::size_t count = 0;
    // The taker's first failure. Later pages are still requested but no longer taken, and the
    // failure is returned after the last page unless a request or paging error ends the loop
    // earlier.
    ProviderResult<void> taken;
    auto page = co_await send_request(transport, api, "GET", path, query);
    for (;;) {
        if (!page)
            co_return std::unexpected(std::move(page.error()));
        Json items = Json::array();
        if (page->is_object()) {
            if (context_member) {
                if (auto value = page->find(*context_member); value != page->end()) {
                    // The first value seen sets the context. A page may leave the member out, but
                    // one that carries it must carry an equal value.
                    if (context && !lib::json_value_eq(*context, *value))
                        co_return paging_refused(kContextChanged);
                    context = *value;
                }
            }
            if (auto found = page->find(items_member); found != page->end() && found->is_array())
                items = std::move(*found);
        }
        // Counted before the page is taken, so the page that crosses the limit never reaches the
        // taker.
        count += items.size();
        if (count > kMaxCollectionItems)
            co_return paging_refused(kTooManyItems);
        auto token = next_page_token(*page);
        // A fresh token on a page of the same items: the listing goes round.
        auto ids = item_ids(items);
        // Pages [a, b] then [a, b] with a further token are refused, while [a, b] then [b, c] go
        // on. Without a token the repeated page is simply the last one.
        if (token && !ids.empty() && ids == previous)
            co_return paging_refused(kPagingIncomplete);
        previous = std::move(ids);
        if (token) {
            // Catches longer loops too: tokens A, B, A are refused at the second A.
            if (followed.size() >= kMaxPageTokens || followed.contains(*token))
                co_return paging_refused(kPagingIncomplete);
            // Copied into the set before the move below empties the string. The optional itself
            // stays engaged after that move, so the test for the last page still holds.
            followed.insert(*token);
            // The query is reused for each page and must carry just the newest token.
            std::erase_if(query, [](const auto& pair) { return pair.first == "pageToken"; });
            query.emplace_back("pageToken", std::move(*token));
        }
        auto step = taken ? take(std::move(items), context) : nothing_taken();
        if (!token) {
            auto last = co_await std::move(step);
            if (!taken)
                co_return std::unexpected(std::move(taken.error()));
            if (!last)
                co_return std::unexpected(std::move(last.error()));
            co_return context;
        }
        // The request goes first: it is under way before the page is taken.
        auto [next, took] =
            co_await (send_request(transport, api, "GET", path, query) && std::move(step));
        if (taken)
            taken = std::move(took);
        page = std::move(next);
    }
}

ProviderTask<PagedItems> fetch_all_pages(GoogleTransport& transport, GoogleApi api,
                                         std::vector<std::string> path, QueryPairs query,
                                         std::string items_member,
                                         std::optional<std::string> context_member) {
    // Lives in this coroutine's frame while take_pages is awaited, which keeps the taker's
    // reference valid.
    PagedItems out;
    auto context = co_await take_pages(
        transport, api, std::move(path), std::move(query), std::move(items_member),
        std::move(context_member),
        [&out](Json items, std::optional<Json>) { return gather_page(out, std::move(items)); });
    if (!context)
        co_return std::unexpected(std::move(context.error()));
    out.context = std::move(*context);
    co_return out;
}

ProviderTask<std::vector<Json>> list_collection(GoogleTransport& transport, GoogleApi api,
                                                std::vector<std::string> path, QueryPairs query,
                                                std::string items_member) {
    auto all = co_await fetch_all_pages(transport, api, std::move(path), std::move(query),
                                        std::move(items_member), std::nullopt);
    if (!all)
        co_return std::unexpected(std::move(all.error()));
    co_return std::move(all->items);
}

// Passes on the token source's check of the grant; no listing or other API request is made here.
ProviderTask<void> await_request(GoogleTransport& transport) {
    co_return co_await transport.token_source().verify_grant();
}

}  // namespace quillmere::gmail::transport
