#include "pim/pages.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <set>

namespace quillmere::gmail::pim {

namespace {

std::unexpected<ProviderError> protocol(std::string_view text) {
    return std::unexpected(ProviderError::protocol(text));
}

// The token of the page after this one; none at the end of the read.
std::optional<std::string> next_token(const Json& page) {
    if (!page.is_object())
        return std::nullopt;
    const auto next = page.find("nextPageToken");
    if (next == page.end() || !next->is_string() || next->get_ref<const std::string&>().empty())
        return std::nullopt;
    return next->get<std::string>();
}

ProviderTask<void> skipped() {
    co_return ProviderResult<void>{};
}

}  // namespace

runtime::BlockingPool& conversion_pool() {
    static runtime::BlockingPool pool(2);
    return pool;
}

ProviderTask<void> take_pages(transport::GoogleTransport& transport, transport::GoogleApi api,
                              std::vector<std::string> path, transport::QueryPairs query,
                              std::string items_member, PageTaker take) {
    using namespace boost::asio::experimental::awaitable_operators;
    std::set<std::string> followed;
    std::size_t count = 0;
    ProviderResult<void> taken;
    auto page = co_await transport::send_request(transport, api, "GET", path, query);
    for (;;) {
        if (!page)
            co_return std::unexpected(std::move(page.error()));
        Json items = Json::array();
        if (page->is_object()) {
            if (auto found = page->find(items_member); found != page->end() && found->is_array())
                items = std::move(*found);
        }
        count += items.size();
        if (count > transport::kMaxCollectionItems)
            co_return protocol(transport::kTooManyItems);
        auto token = next_token(*page);
        if (token) {
            if (followed.size() >= transport::kMaxPageTokens || followed.contains(*token))
                co_return protocol(transport::kPagingIncomplete);
            followed.insert(*token);
            std::erase_if(query, [](const auto& pair) { return pair.first == "pageToken"; });
            query.emplace_back("pageToken", std::move(*token));
        }
        auto step = taken ? take(std::move(items)) : skipped();
        if (!token) {
            auto last = co_await std::move(step);
            if (taken)
                taken = std::move(last);
            co_return taken;
        }
        // The request goes first: it is under way before the page is taken.
        auto [next, took] = co_await (transport::send_request(transport, api, "GET", path, query) &&
                                      std::move(step));
        if (taken)
            taken = std::move(took);
        page = std::move(next);
    }
}

}  // namespace quillmere::gmail::pim
