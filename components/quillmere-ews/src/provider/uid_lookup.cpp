/*
 * Looks an item up by its Uid extended property: builds the property's path, searches the folder
 * with it and turns the first hit into a reference.
 */
#include "provider/uid_lookup.hpp"

#include "quillmere/ews/item_xml.hpp"
#include "quillmere/ews/items.hpp"

namespace quillmere::ews::provider {

ProviderTask<std::optional<RemoteRef>> find_item_by_uid(const EwsProvider& provider,
                                                        SessionHandle session,
                                                        std::string folder_id, std::string uid) {
    auto path = xml::extended_field_uri("Uid");
    if (!path)
        co_return std::unexpected(std::move(path.error()));
    auto searching = find_items_by_property(std::move(session), std::move(folder_id),
                                            std::move(*path), std::move(uid));
    auto hits = co_await std::move(searching);
    if (!hits)
        co_return std::unexpected(std::move(hits.error()));
    // No hit is a success with an empty optional, which lets callers tell an absent item from a
    // failed search.
    if (hits->empty())
        co_return std::optional<RemoteRef>();
    // Further hits are ignored; the search's own order decides which one is first.
    auto ref = xml::read_item_reference(provider.account_id(), hits->front());
    if (!ref)
        co_return std::unexpected(std::move(ref.error()));
    co_return std::optional<RemoteRef>(std::move(*ref));
}

}  // namespace quillmere::ews::provider
