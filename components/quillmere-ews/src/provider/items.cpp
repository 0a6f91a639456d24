/*
 * Builds, sends and reads the Exchange item operations that the rest of the provider uses. Reads
 * run from get_item through get_items_chunked to get_items_batch, with read_item_page judging each
 * answer. Searches run from find_items_by_property through find_item_ids, which checks that paging
 * advances. Creating, updating and deleting each send one request, and an update insists on a
 * known revision. Ids and search values are escaped on the way into the XML, while contents,
 * restrictions and field paths are expected as finished XML.
 */
#include "quillmere/ews/items.hpp"

#include "provider/failure.hpp"
#include "quillmere/ews/item_xml.hpp"
#include "quillmere/ews/send_operation.hpp"

namespace quillmere::ews::provider {

namespace {

constexpr std::string_view kUnexpectedItem = "Exchange returned an unexpected item";

}  // namespace

// Reads a decimal number with an optional single plus sign, so "+12" gives 12. Empty text, a lone
// "+", a minus sign, spaces or other characters give no value.
std::optional<std::uint32_t> read_u32(std::string_view text) {
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after each digit, which keeps the 64-bit accumulator from ever overflowing,
        // however long the text. "4294967295" passes, while "4294967296" is refused at its last
        // digit.
        if (value > UINT32_MAX)
            return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// Describes what GetItem should return. MIME content is optional because it can be large and many
// callers need only properties.
std::string item_shape(bool include_mime) {
    std::string out = "<t:BaseShape>AllProperties</t:BaseShape><t:IncludeMimeContent>";
    out += include_mime ? "true" : "false";
    out += "</t:IncludeMimeContent><t:BodyType>Text</t:BodyType><t:AdditionalProperties>";
    // Exchange returns extended properties only when they are asked for by name. save_draft, for
    // example, compares DraftFingerprint on the item it reads, and without this entry it would
    // never see a match. A marker added here must be one that extended_field_uri knows, since the
    // result is dereferenced directly.
    for (const std::string_view marker : {"Uid", "DraftFingerprint", "Canonical", "Fingerprint"})
        out += *xml::extended_field_uri(marker);
    out += xml::kLastVerbProperty;
    out += "</t:AdditionalProperties>";
    return out;
}

// Has three outcomes: the item, an empty optional when the server says it does not exist, and an
// error for everything else. Keeping "gone" apart from failure lets one missing item leave the
// others in a batch readable.
ProviderResult<std::optional<SoapElement>> read_item_page(const SoapElement& message,
                                                          std::string_view item_id) {
    if (auto mapped = xml::map_response_code(message); !mapped) {
        if (mapped.error().kind() == ProviderError::Kind::NotFound)
            return std::optional<SoapElement>();
        return std::unexpected(std::move(mapped.error()));
    }
    auto items = xml::require_child(message, "Items");
    if (!items)
        return std::unexpected(std::move(items.error()));
    if ((*items)->children.size() != 1)
        return protocol_failure(kUnexpectedItem);
    const SoapElement& item = (*items)->children.front();
    auto id = xml::require_child(item, "ItemId");
    if (!id)
        return std::unexpected(std::move(id.error()));
    const std::string* value = first_attribute(**id, "Id");
    // Confirms that the answer belongs to the id asked for. Answers are paired with ids by
    // position, so a reordered response would otherwise hand one item's data to another.
    if ((value != nullptr ? std::string_view(*value) : std::string_view()) != item_id)
        return protocol_failure(kUnexpectedItem);
    return std::optional<SoapElement>(item);
}

// Puts the ids into the request in the given order, which the pairing in get_items_chunked depends
// on. The first id that cannot be written fails the whole body.
ProviderResult<std::string> get_items_body(const std::vector<std::string>& ids,
                                           std::string_view shape) {
    std::string body =
        "<m:GetItem><m:ItemShape>" + std::string(shape) + "</m:ItemShape><m:ItemIds>";
    for (const auto& id : ids) {
        auto written = xml::item_id(id);
        if (!written)
            return written;
        body += *written;
    }
    body += "</m:ItemIds></m:GetItem>";
    return body;
}

ProviderTask<std::vector<SoapElement>> get_items_batch(SessionHandle session,
                                                       std::vector<std::string> ids,
                                                       std::string shape) {
    // No ids means an empty result without a request, and more than kGetItemBatch ids are refused
    // before anything is sent.
    if (ids.empty())
        co_return std::vector<SoapElement>{};
    if (ids.size() > kGetItemBatch)
        co_return protocol_failure("Exchange GetItem batch exceeds 32 items");
    auto body = get_items_body(ids, shape);
    if (!body)
        co_return std::unexpected(std::move(body.error()));
    // Returns the response messages with their individual codes unexamined, because a code may
    // concern only one item. read_item_page looks at each of them later.
    auto posted = transport::post_with_retry(session->transport, xml::soap_envelope(*body));
    auto answer = co_await std::move(posted);
    if (!answer)
        co_return std::unexpected(std::move(answer.error()));
    auto root = xml::parse_soap_response(*answer);
    if (!root)
        co_return std::unexpected(std::move(root.error()));
    std::vector<const SoapElement*> messages;
    xml::collect_elements(*root, "GetItemResponseMessage", messages);
    // There must be one message per id. With a shorter answer, position would no longer tell which
    // item a message belongs to.
    if (messages.size() != ids.size())
        co_return protocol_failure("Incomplete Exchange GetItem batch");
    std::vector<SoapElement> out;
    out.reserve(messages.size());
    for (const auto* message : messages)
        out.push_back(*message);
    co_return out;
}

// Returns one entry per id, in the same order, with an empty entry for an item that no longer
// exists. Any other error on a single item fails the whole call.
ProviderTask<std::vector<std::optional<SoapElement>>> get_items_chunked(
    SessionHandle session, std::vector<std::string> ids, std::string shape) {
    auto batch = get_items_batch(session, ids, std::move(shape));
    auto messages = co_await std::move(batch);
    if (!messages)
        co_return std::unexpected(std::move(messages.error()));
    std::vector<std::optional<SoapElement>> out;
    out.reserve(ids.size());
    // Indexing ids by the message position is valid because get_items_batch has already made sure
    // that both lists have the same length.
    for (std::size_t i = 0; i < messages->size(); ++i) {
        auto entry = read_item_page((*messages)[i], ids[i]);
        if (!entry)
            co_return std::unexpected(std::move(entry.error()));
        out.push_back(std::move(*entry));
    }
    co_return out;
}

// Reads a single item. Here an empty entry becomes a NotFound error, since the caller asked for
// just this one.
ProviderTask<SoapElement> get_item(SessionHandle session, std::string item_id, bool include_mime) {
    std::vector<std::string> ids{std::move(item_id)};
    auto read = get_items_chunked(std::move(session), std::move(ids), item_shape(include_mime));
    auto entries = co_await std::move(read);
    if (!entries)
        co_return std::unexpected(std::move(entries.error()));
    if (entries->empty() || !entries->front())
        co_return std::unexpected(ProviderError::not_found());
    co_return std::move(*entries->front());
}

ProviderTask<RemoteRef> resolve_item_ref(const EwsProvider& provider, RemoteRef ref) {
    if (auto checked = check_reference(provider, ref); !checked)
        co_return std::unexpected(std::move(checked.error()));
    // A reference that already has a revision is returned unchanged, without a request and without
    // checking that the revision is still current. Otherwise the item is read to learn it.
    if (ref.remote_rev)
        co_return ref;
    auto session = co_await read_state(provider);
    if (!session)
        co_return std::unexpected(std::move(session.error()));
    auto read = get_item(*session, ref.remote_id, false);
    auto item = co_await std::move(read);
    if (!item)
        co_return std::unexpected(std::move(item.error()));
    co_return xml::read_item_reference(provider.account_id(), *item);
}

// Restriction and sort order must be complete XML and are left out when empty. Their place between
// the page view and the parent folders follows the element order of the EWS schema.
ProviderResult<std::string> find_item_body(std::string_view folder_id, std::string_view restriction,
                                           std::uint32_t offset, std::uint32_t page_size,
                                           std::string_view sort_order) {
    // Keeps the page size between 1 and kFindItemPage, so a size of 0 asks for one item.
    const std::uint32_t size = page_size == 0 ? 1 : std::min(page_size, kFindItemPage);
    auto folder = xml::escape_text(folder_id);
    if (!folder)
        return folder;
    std::string body =
        "<m:FindItem Traversal=\"Shallow\"><m:ItemShape><t:BaseShape>IdOnly</t:BaseShape>"
        "</m:ItemShape><m:IndexedPageItemView MaxEntriesReturned=\"" +
        std::to_string(size) + "\" Offset=\"" + std::to_string(offset) +
        "\" BasePoint=\"Beginning\"/>";
    if (!restriction.empty())
        body += "<m:Restriction>" + std::string(restriction) + "</m:Restriction>";
    if (!sort_order.empty())
        body += "<m:SortOrder>" + std::string(sort_order) + "</m:SortOrder>";
    body +=
        "<m:ParentFolderIds><t:FolderId Id=\"" + *folder + "\"/></m:ParentFolderIds></m:FindItem>";
    return body;
}

// Fetches one page of a folder listing. The items carry only their ids, because the request uses
// the IdOnly shape, so callers needing more must read them separately.
ProviderTask<ItemPage> find_item_ids(SessionHandle session, std::string folder_id,
                                     std::string restriction, std::uint32_t offset,
                                     std::uint32_t page_size, std::string sort_order) {
    auto body = find_item_body(folder_id, restriction, offset, page_size, sort_order);
    if (!body)
        co_return std::unexpected(std::move(body.error()));
    auto sent = send_operation(session->transport, "FindItem", std::move(*body));
    auto message = co_await std::move(sent);
    if (!message)
        co_return std::unexpected(std::move(message.error()));
    auto root = xml::require_child(*message, "RootFolder");
    if (!root)
        co_return std::unexpected(std::move(root.error()));
    auto items = xml::require_child(**root, "Items");
    if (!items)
        co_return std::unexpected(std::move(items.error()));
    ItemPage page;
    page.items = (*items)->children;
    const std::string* last = first_attribute(**root, "IncludesLastItemInRange");
    page.done = last != nullptr && *last == "true";
    const std::string* next = first_attribute(**root, "IndexedPagingOffset");
    const auto parsed = next != nullptr ? read_u32(*next) : std::nullopt;
    // If the server gives no usable offset, it is worked out from the page: offset 50 with 20
    // items continues at 70.
    page.next_offset = parsed ? *parsed : offset + static_cast<std::uint32_t>(page.items.size());
    // Catches a repeated offset, an empty page that is not the last, and a sum that wrapped past
    // the 32-bit range. In each case the next offset is not greater than the current one, and a
    // caller looping over pages would not finish.
    if (!page.done && page.next_offset <= offset)
        co_return protocol_failure("EWS item pagination did not advance");
    co_return page;
}

// Escapes the value but not the field path, which has to be finished XML such as the result of
// xml::field_uri.
ProviderResult<std::string> restriction_is_equal(std::string_view field_path,
                                                 std::string_view value) {
    auto escaped = xml::escape_text(value);
    if (!escaped)
        return escaped;
    return "<t:IsEqualTo>" + std::string(field_path) +
           "<t:FieldURIOrConstant><t:Constant Value=\"" + *escaped +
           "\"/></t:FieldURIOrConstant></t:IsEqualTo>";
}

// Collects all items in one folder whose property equals the value, across as many pages as
// needed. An empty list means no match. Nothing is returned in part: any failed page fails the
// search, so import_message cannot mistake an unfinished search for a missing item.
ProviderTask<std::vector<SoapElement>> find_items_by_property(SessionHandle session,
                                                              std::string folder_id,
                                                              std::string field_path,
                                                              std::string value) {
    auto restriction = restriction_is_equal(field_path, value);
    if (!restriction)
        co_return std::unexpected(std::move(restriction.error()));
    std::vector<SoapElement> found;
    std::uint32_t offset = 0;
    for (std::size_t requests = 0;; ++requests) {
        // Allows kSearchRequests pages at most; if the last of them is still not the end, the
        // search fails.
        if (requests == kSearchRequests)
            co_return protocol_failure("EWS search exceeds limits");
        auto asked = find_item_ids(session, folder_id, *restriction, offset, kSearchPage);
        auto page = co_await std::move(asked);
        if (!page)
            co_return std::unexpected(std::move(page.error()));
        for (auto& item : page->items)
            found.push_back(std::move(item));
        if (page->done)
            co_return found;
        offset = page->next_offset;
    }
}

// Stores an item in the given folder. SaveOnly means a message is saved and not sent, and meeting
// invitations go out only if asked for. The element name and content enter the XML unchanged, so
// the caller must have escaped them. The returned response is where callers read the new reference
// from.
ProviderTask<SoapElement> create_item(SessionHandle session, std::string folder_id,
                                      std::string item_element, std::string content,
                                      bool send_invitations) {
    auto folder = xml::escape_text(folder_id);
    if (!folder)
        co_return std::unexpected(std::move(folder.error()));
    std::string body = "<m:CreateItem MessageDisposition=\"SaveOnly\" SendMeetingInvitations=\"";
    body += send_invitations ? "SendToAllAndSaveCopy" : "SendToNone";
    body += "\"><m:SavedItemFolderId><t:FolderId Id=\"" + *folder +
            "\"/></m:SavedItemFolderId><m:Items><t:" + item_element + ">" + content +
            "</t:" + item_element + "></m:Items></m:CreateItem>";
    auto sent = send_operation(session->transport, "CreateItem", std::move(body));
    co_return co_await std::move(sent);
}

ProviderTask<SoapElement> update_item(SessionHandle session, RemoteRef ref, std::string updates,
                                      bool send_invitations) {
    // An update without a revision could not detect a change made by someone else, so it is
    // reported as a conflict before any request. Callers fill in the revision first, as save_draft
    // and set_keywords do.
    if (!ref.remote_rev)
        co_return std::unexpected(ProviderError::conflict());
    auto id = xml::item_id(ref.remote_id, *ref.remote_rev);
    if (!id)
        co_return std::unexpected(std::move(id.error()));
    // NeverOverwrite makes Exchange refuse the update if the item has changed since the given
    // revision. SuppressReadReceipts keeps the change from sending a read receipt to the sender.
    std::string body =
        "<m:UpdateItem ConflictResolution=\"NeverOverwrite\" MessageDisposition=\"SaveOnly\" "
        "SendMeetingInvitationsOrCancellations=\"";
    body += send_invitations ? "SendToAllAndSaveCopy" : "SendToNone";
    body += "\" SuppressReadReceipts=\"true\"><m:ItemChanges><t:ItemChange>" + *id + "<t:Updates>" +
            updates + "</t:Updates></t:ItemChange></m:ItemChanges></m:UpdateItem>";
    auto sent = send_operation(session->transport, "UpdateItem", std::move(body));
    co_return co_await std::move(sent);
}

// Moves the item to Deleted Items, so it is not erased at once. Unlike an update, a delete works
// without a revision; the request then names the item by its id alone.
ProviderResult<std::string> delete_item_body(std::string_view item_element, const RemoteRef& ref,
                                             bool send_cancellations) {
    std::string extra;
    // Exchange requires these attributes for calendar items and tasks respectively. For other
    // elements nothing is added, and send_cancellations has no effect.
    if (item_element == "CalendarItem")
        extra = std::string(" SendMeetingCancellations=\"") +
                (send_cancellations ? "SendToAllAndSaveCopy" : "SendToNone") + "\"";
    else if (item_element == "Task")
        extra = " AffectedTaskOccurrences=\"AllOccurrences\"";
    auto id =
        ref.remote_rev ? xml::item_id(ref.remote_id, *ref.remote_rev) : xml::item_id(ref.remote_id);
    if (!id)
        return id;
    return "<m:DeleteItem DeleteType=\"MoveToDeletedItems\"" + extra + "><m:ItemIds>" + *id +
           "</m:ItemIds></m:DeleteItem>";
}

// Checks the reference before taking the session, then sends one request. The response content is
// not needed, so success comes back without a value.
ProviderTask<void> delete_item(const EwsProvider& provider, std::string item_element, RemoteRef ref,
                               bool send_cancellations) {
    if (auto checked = check_reference(provider, ref); !checked)
        co_return checked;
    auto session = co_await read_state(provider);
    if (!session)
        co_return std::unexpected(std::move(session.error()));
    auto body = delete_item_body(item_element, ref, send_cancellations);
    if (!body)
        co_return std::unexpected(std::move(body.error()));
    auto sent = send_operation((*session)->transport, "DeleteItem", std::move(*body));
    auto message = co_await std::move(sent);
    if (!message)
        co_return std::unexpected(std::move(message.error()));
    co_return ProviderResult<void>{};
}

}  // namespace quillmere::ews::provider
