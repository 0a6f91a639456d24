#include <set>

#include "quillmere/gmail/lib.hpp"
#include "quillmere/gmail/transport.hpp"

namespace quillmere::gmail::transport {

ProviderTask<PagedItems> fetch_all_pages(GoogleTransport& transport, GoogleApi api,
                                         std::vector<std::string> path, QueryPairs query,
                                         std::string items_member,
                                         std::optional<std::string> context_member) {
    PagedItems out;
    std::set<std::string> followed;
    for (;;) {
        auto page = co_await send_request(transport, api, "GET", path, query);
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
        if (!page->is_object())
            co_return out;
        const auto next = page->find("nextPageToken");
        if (next == page->end() || !next->is_string() ||
            next->get_ref<const std::string&>().empty())
            co_return out;
        std::string token = next->get<std::string>();
        if (followed.size() >= kMaxPageTokens || followed.contains(token))
            co_return std::unexpected(ProviderError::protocol(kPagingIncomplete));
        followed.insert(token);
        std::erase_if(query, [](const auto& pair) { return pair.first == "pageToken"; });
        query.emplace_back("pageToken", std::move(token));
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
