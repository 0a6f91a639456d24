/*
 * Walks a chain of result pages, handing each page to the caller's taker and returning the delta
 * link that ends a delta round. The request loop lives in net::follow_pages; the reader passed to
 * it fetches a page, checks its shape and reports the element count, ids and next address.
 */
#include <limits>

#include "quillmere/graph/lib.hpp"
#include "quillmere/net/page_follower.hpp"

namespace quillmere::graph::lib {

cp::ProviderResult<contracts::json::Value*> page_items(contracts::json::Value& page,
                                                       std::size_t limit) {
    if (!page.is_object())
        return std::unexpected(invalid_response_error());
    auto value = page.find("value");
    if (value == page.end() || !value->is_array() || value->size() > limit)
        return std::unexpected(invalid_response_error());
    // The pointer leads into page, so it is valid only while page is alive and its items are not
    // replaced.
    return &*value;
}

ProviderTask<std::optional<net::Url>> follow_pages(GraphProvider& provider, net::Url first,
                                                   std::string_view prefer, bool delta,
                                                   PageTaker take) {
    std::optional<net::Url> next = std::move(first);
    std::optional<net::Url> delta_link;
    // The address passed in is ignored; the reader uses the already checked Url kept in next.
    auto read = [&](std::string) -> ProviderTask<net::PageAnswer> {
        auto page = co_await get_json(provider, std::move(*next), prefer);
        // next has been moved from, so it is emptied and holds a value again only if this page
        // links onward.
        next.reset();
        if (!page)
            co_return std::unexpected(std::move(page.error()));
        auto items = page_items(*page, std::numeric_limits<std::size_t>::max());
        if (!items)
            co_return std::unexpected(std::move(items.error()));
        net::PageAnswer answer;
        answer.elements = (*items)->size();
        // Items are delivered before the links are read, so the taker may have seen a page whose
        // link then fails the walk.
        auto ids = take(*page);
        if (!ids)
            co_return std::unexpected(std::move(ids.error()));
        answer.ids = std::move(*ids);
        auto link = page_link(provider, *page, "@odata.nextLink");
        if (!link)
            co_return std::unexpected(std::move(link.error()));
        if (*link) {
            answer.next = (*link)->href();
            next = std::move(**link);
        } else if (delta) {
            // Only the last page is asked for the delta link, and a delta round that ends without
            // one is an error.
            auto last = page_link(provider, *page, "@odata.deltaLink");
            if (!last || !*last)
                co_return std::unexpected(invalid_response_error());
            delta_link = std::move(**last);
        }
        co_return answer;
    };
    std::string href = next->href();
    // A delta round may name an item twice (it changed while the round was read).
    auto followed = co_await net::follow_pages(
        std::move(href), read, {}, delta ? net::Repeats::MayComeAgain : net::Repeats::GoRound);
    if (!followed)
        co_return std::unexpected(std::move(followed.error()));
    // Empty when delta is false.
    co_return delta_link;
}

}  // namespace quillmere::graph::lib
