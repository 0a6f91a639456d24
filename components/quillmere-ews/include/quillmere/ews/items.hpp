#pragma once

// Item requests shared by the mail, calendar, contacts and tasks operations: reads by id in
// batches of at most 32, FindItem pages, searches on one property value, and the item writes.
// Every answer is checked against what was asked (one response message per id, the id that was
// asked for, an offset that moves forward) before anything of it is returned.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/ews/provider.hpp"
#include "quillmere/ews/xml.hpp"

namespace quillmere::ews::provider {

using xml::SoapElement;

inline constexpr std::size_t kGetItemBatch = 32;
inline constexpr std::uint32_t kFindItemPage = 512;
inline constexpr std::uint32_t kSearchPage = 256;
inline constexpr std::size_t kSearchRequests = 1024;

struct ItemPage {
    std::vector<SoapElement> items;
    // Exchange said that the page holds the last item of the range.
    bool done = false;
    std::uint32_t next_offset = 0;
};

// The marker item shape: all properties, the four markers and the last-verb property.
std::string item_shape(bool include_mime);

// The one item of a GetItem response message, or nothing when Exchange does not know it.
ProviderResult<std::optional<SoapElement>> read_item_page(const SoapElement& message,
                                                          std::string_view item_id);

// The item read with the marker shape; NotFound when Exchange does not know it.
ProviderTask<SoapElement> get_item(SessionHandle session, std::string item_id, bool include_mime);

// `ref` with the item's current change key; a reference that carries one (even empty) is
// returned as it is without a request.
ProviderTask<RemoteRef> resolve_item_ref(const EwsProvider& provider, RemoteRef ref);

// One GetItemResponseMessage per id, in answer order. At most 32 ids.
ProviderTask<std::vector<SoapElement>> get_items_batch(SessionHandle session,
                                                       std::vector<std::string> ids,
                                                       std::string shape);

// One entry per id, in id order: the item, or nothing when Exchange does not know it.
ProviderTask<std::vector<std::optional<SoapElement>>> get_items_chunked(
    SessionHandle session, std::vector<std::string> ids, std::string shape);

// One IdOnly FindItem page. `restriction` and `sort_order` (the SortOrder's FieldOrder
// elements) are XML fragments inserted as given (either may be empty).
ProviderTask<ItemPage> find_item_ids(SessionHandle session, std::string folder_id,
                                     std::string restriction, std::uint32_t offset,
                                     std::uint32_t page_size, std::string sort_order = {});

// Every IdOnly item of the folder whose field (`field_path`, an XML fragment) equals `value`.
ProviderTask<std::vector<SoapElement>> find_items_by_property(SessionHandle session,
                                                              std::string folder_id,
                                                              std::string field_path,
                                                              std::string value);

// `content` is the item's children as an XML fragment. The CreateItemResponseMessage.
ProviderTask<SoapElement> create_item(SessionHandle session, std::string folder_id,
                                      std::string item_element, std::string content,
                                      bool send_invitations);

// `updates` holds SetItemField, DeleteItemField or AppendToItemField elements. Conflict without a
// change key. The UpdateItemResponseMessage.
ProviderTask<SoapElement> update_item(SessionHandle session, RemoteRef ref, std::string updates,
                                      bool send_invitations);

// Moves the item to Deleted Items; never a hard delete.
ProviderTask<void> delete_item(const EwsProvider& provider, std::string item_element, RemoteRef ref,
                               bool send_cancellations);

// Request bodies (without envelope), for the tests and the callers that post them themselves.
ProviderResult<std::string> get_items_body(const std::vector<std::string>& ids,
                                           std::string_view shape);
ProviderResult<std::string> find_item_body(std::string_view folder_id, std::string_view restriction,
                                           std::uint32_t offset, std::uint32_t page_size,
                                           std::string_view sort_order = {});
ProviderResult<std::string> restriction_is_equal(std::string_view field_path,
                                                 std::string_view value);
ProviderResult<std::string> delete_item_body(std::string_view item_element, const RemoteRef& ref,
                                             bool send_cancellations);

// An unsigned 32-bit decimal: digits only after at most one "+", no overflow.
std::optional<std::uint32_t> read_u32(std::string_view text);
using xml::first_attribute;

}  // namespace quillmere::ews::provider
