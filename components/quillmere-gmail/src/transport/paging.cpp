#include <boost/asio/experimental/awaitable_operators.hpp>
#include <set>

#include "quillmere/gmail/lib.hpp"
#include "quillmere/gmail/transport.hpp"

namespace quillmere::gmail::transport {

namespace {

runtime::Task<void> read_page(const PageReader& reader, PagedItems& so_far) {
    reader(so_far);
    co_return;
}

}  // namespace

ProviderTask<PagedItems> fetch_all_pages(GoogleTransport& transport, GoogleApi api,
                                         std::vector<std::string> path, QueryPairs query,
                                         std::string items_member,
                                         std::optional<std::string> context_member,
                                         PageReader on_page) {
    PagedItems out;
    std::set<std::string> followed;
    auto page = co_await send_request(transport, api, "GET", path, query);
    for (;;) {
        if (!page)
            co_return std::unexpected(std::move(page.error()));
        if (context_member && page->is_object()) {
            if (auto value = page->find(*context_member); value != page->end()) {
                if (out.context && !lib::json_value_eq(*out.context, *value))
                    co_return std::unexpected(ProviderError::protocol(kContextChanged));
                out.context = *value;
            }
        }
        if (page->is_object()) {
            if (auto items = page->find(items_member); items != page->end() && items->is_array()) {
                out.items.reserve(out.items.size() + items->size());
                for (Json& item : *items)
                    out.items.push_back(std::move(item));
            }
        }
        if (out.items.size() > kMaxCollectionItems)
            co_return std::unexpected(ProviderError::protocol(kTooManyItems));
        const auto next = page->is_object() ? page->find("nextPageToken") : page->end();
        if (next == page->end() || !next->is_string() ||
            next->get_ref<const std::string&>().empty()) {
            if (on_page)
                on_page(out);
            co_return out;
        }
        std::string token = next->get<std::string>();
        if (followed.size() >= kMaxPageTokens || followed.contains(token))
            co_return std::unexpected(ProviderError::protocol(kPagingIncomplete));
        followed.insert(token);
        std::erase_if(query, [](const auto& pair) { return pair.first == "pageToken"; });
        query.emplace_back("pageToken", std::move(token));
        if (!on_page) {
            page = co_await send_request(transport, api, "GET", path, query);
            continue;
        }
        // The reader works on this page while the next one is on its way.
        using namespace boost::asio::experimental::awaitable_operators;
        page = co_await (send_request(transport, api, "GET", path, query) &&
                         read_page(on_page, out));
    }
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

ProviderTask<void> await_request(GoogleTransport& transport) {
    co_return co_await transport.token_source().verify_grant();
}

}  // namespace quillmere::gmail::transport
