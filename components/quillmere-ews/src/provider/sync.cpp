/*
 * Collects the changes of one folder page by page until the server reports the last item in range,
 * then returns them with a checkpoint for the next run. Each round builds a request, posts it,
 * checks the response message and reads the same body again with a streaming reader that gathers
 * the changes, the new sync state and the last-page flag. That state goes into the next request,
 * and a map by item id lets a later change replace an earlier one. An error on one page ends the
 * run without a partial result or checkpoint.
 */
#include "quillmere/ews/sync.hpp"

#include "provider/failure.hpp"
#include "quillmere/ews/items.hpp"

namespace quillmere::ews::provider {

namespace {

namespace qx = quillmere::xml;

constexpr std::string_view kIdOnly = "<t:BaseShape>IdOnly</t:BaseShape>";

bool is_change(std::string_view name) {
    return name == "Create" || name == "Update" || name == "ReadFlagChange" || name == "Delete";
}

// Names by local name only; the reader resolves references in text and attribute values.
struct ChangeReader final : qx::EventHandler {
    SyncPage page;
    // Holds a value only between the start of a change element and its end, so an ItemId elsewhere
    // in the response is ignored.
    std::optional<ItemChange> open;
    // The element whose text is being gathered, and the three texts that are.
    std::string current;
    std::string state;
    std::string last;
    std::string code;
    std::optional<ProviderError> failure;

    bool start(const qx::StartElement& e) override {
        if (is_change(e.name)) {
            ItemChange change;
            change.kind = e.name == "Delete" ? ItemChange::Kind::Delete : ItemChange::Kind::Upsert;
            open = std::move(change);
            current.clear();
            return true;
        }
        // Only an empty-element ItemId names the changed item.
        if (e.self_closing) {
            if (e.name == "ItemId" && open) {
                open->item_id = std::string(xml::attribute_value(e, "Id").value_or(""));
                const auto key = xml::attribute_value(e, "ChangeKey");
                open->change_key = key ? std::optional<std::string>(*key) : std::nullopt;
            }
            return true;
        }
        current = std::string(e.name);
        return true;
    }
    // Text is appended, not assigned, so a value that arrives in several pieces is joined.
    bool text(std::string_view text) override {
        if (current == "SyncState")
            state += text;
        else if (current == "IncludesLastItemInRange")
            last += text;
        else if (current == "ResponseCode")
            code += text;
        return true;
    }
    bool end(const qx::EndElement& e) override {
        // Without this, whitespace after a closed SyncState would still count as its text and
        // alter the state sent back to the server.
        current.clear();
        if (!is_change(e.name))
            return true;
        // Reached when change elements nest: the end of the inner one takes the open change, and
        // the end of the outer one finds none.
        if (!open) {
            failure = ProviderError::protocol("Invalid EWS item change");
            return false;
        }
        if (open->item_id.empty()) {
            failure = ProviderError::protocol("EWS item change has no id");
            return false;
        }
        if (open->kind == ItemChange::Kind::Delete)
            open->change_key.reset();
        page.changes.push_back(std::move(*open));
        open.reset();
        return true;
    }
};

}  // namespace

// The folder id and state are escaped here, but the shape goes in as it is and must already be
// well-formed markup. An absent or empty state leaves SyncState out, which asks for a sync from
// the beginning.
ProviderResult<std::string> sync_folder_items_request(std::string_view folder_id,
                                                      std::optional<std::string_view> state,
                                                      std::string_view shape,
                                                      std::size_t max_changes) {
    auto folder = xml::escape_text(folder_id);
    if (!folder)
        return folder;
    std::string body = "<m:SyncFolderItems><m:ItemShape>" + std::string(shape) +
                       "</m:ItemShape><m:SyncFolderId><t:FolderId Id=\"" + *folder +
                       "\"/></m:SyncFolderId>";
    if (state && !state->empty()) {
        auto escaped = xml::escape_text(*state);
        if (!escaped)
            return escaped;
        body += "<m:SyncState>" + *escaped + "</m:SyncState>";
    }
    body += "<m:MaxChangesReturned>" + std::to_string(max_changes) +
            "</m:MaxChangesReturned></m:SyncFolderItems>";
    return xml::soap_envelope(body);
}

ProviderResult<SyncPage> read_sync_changes(std::string_view body) {
    ChangeReader reader;
    const qx::Limits limits{xml::kMaxElements, xml::kMaxDepth};
    if (auto walked = qx::walk(body, limits, reader); !walked) {
        // The reader's own error says more than the general one, so it goes first; without it the
        // walk itself stopped on bad XML or a limit.
        if (reader.failure)
            return std::unexpected(std::move(*reader.failure));
        return protocol_failure("Invalid EWS item sync XML");
    }
    // Repeated codes are joined by the reader, so two successes would read "NoErrorNoError" and be
    // refused: one response message is expected.
    if (reader.code != "NoError")
        return protocol_failure(
            "EWS SyncFolderItems failed: " +
            (reader.code.empty() ? std::string("missing response") : reader.code));
    // Both values are required, since a missing flag taken as "false" would keep the caller's loop
    // going on a broken answer.
    if (reader.state.empty() || (reader.last != "true" && reader.last != "false"))
        return protocol_failure("Incomplete EWS item sync response");
    reader.page.sync_state = std::move(reader.state);
    reader.page.last_in_range = reader.last == "true";
    return std::move(reader.page);
}

ProviderTask<ItemChanges> sync_folder_items(const EwsProvider& provider, RemoteRef folder,
                                            std::optional<std::string> checkpoint,
                                            std::optional<std::string> shape) {
    if (auto checked = check_reference(provider, folder); !checked)
        co_return std::unexpected(std::move(checked.error()));
    auto session = co_await read_state(provider);
    if (!session)
        co_return std::unexpected(std::move(session.error()));

    // Stays empty without a checkpoint, so the first request carries no state.
    std::string current;
    if (checkpoint) {
        auto decoded = decode_checkpoint(*checkpoint);
        if (!decoded)
            co_return protocol_failure("Invalid EWS sync checkpoint");
        // A sync state is only meaningful for the folder it came from. A checkpoint that names no
        // folder is accepted for the one asked for.
        if (!decoded->folder.empty() && decoded->folder != folder.remote_id)
            co_return protocol_failure("EWS checkpoint belongs to another folder");
        current = std::move(decoded->state);
    }

    // Item id to its last change.
    std::map<std::string, ItemChange> changes;
    ItemChanges result;
    for (std::size_t requests = 0;; ++requests) {
        // Tested before the request is built, so exactly kSyncRequests requests may be sent; a
        // folder still unfinished after them fails.
        if (requests == kSyncRequests)
            co_return protocol_failure("EWS synchronization exceeds limits");
        auto request = sync_folder_items_request(folder.remote_id, current,
                                                 shape ? std::string_view(*shape) : kIdOnly);
        if (!request)
            co_return std::unexpected(std::move(request.error()));
        auto posted = transport::post_with_retry((*session)->transport, std::move(*request));
        auto body = co_await std::move(posted);
        if (!body)
            co_return std::unexpected(std::move(body.error()));
        auto message = xml::check_response_message(*body, "SyncFolderItems");
        if (!message)
            co_return std::unexpected(std::move(message.error()));
        if (shape) {
            if (const auto* list = xml::find_child(*message, "Changes")) {
                for (const auto& change : list->children) {
                    std::vector<const SoapElement*> ids;
                    xml::collect_elements(change, "ItemId", ids);
                    if (ids.empty())
                        continue;
                    const std::string* id = first_attribute(*ids.front(), "Id");
                    const std::string key = id != nullptr ? *id : std::string();
                    // The earlier copy goes first, whatever the change is. An item created on page
                    // 1 and deleted on page 2 thus leaves no entry, and a ReadFlagChange drops the
                    // stored item while its id still ends up in the changed list.
                    result.items.erase(key);
                    if ((change.name == "Create" || change.name == "Update") &&
                        !change.children.empty()) {
                        const SoapElement& item = change.children.front();
                        // An item lacking one of these three fields is not stored, so callers can
                        // find an id in the changed list without a matching entry in items.
                        if (xml::find_child(item, "DateTimeReceived") &&
                            xml::find_child(item, "Size") && xml::find_child(item, "IsRead"))
                            result.items.insert_or_assign(key, item);
                    }
                }
            }
        }
        auto page = read_sync_changes(*body);
        if (!page)
            co_return std::unexpected(std::move(page.error()));
        // The same state with more pages to come would repeat the same request until the limit. On
        // the last page an unchanged state is normal: nothing new has happened.
        if (page->sync_state == current && !page->last_in_range)
            co_return protocol_failure("EWS sync checkpoint did not advance");
        for (auto& change : page->changes) {
            // The key is copied out first because the change that holds it is moved in the next
            // call.
            std::string id = change.item_id;
            changes.insert_or_assign(std::move(id), std::move(change));
        }
        current = std::move(page->sync_state);
        if (page->last_in_range)
            break;
    }
    // Each id lands in exactly one of the two lists, by its last change, and both come out in id
    // order because the map is sorted.
    for (auto& [id, change] : changes) {
        if (change.kind == ItemChange::Kind::Delete)
            result.deleted.push_back(id);
        else
            result.changed.emplace_back(id, std::move(change.change_key));
    }
    // The folder id is stored beside the state so that a later run can refuse the checkpoint for a
    // different folder.
    result.checkpoint = encode_checkpoint(Checkpoint{folder.remote_id, std::move(current)});
    co_return result;
}

}  // namespace quillmere::ews::provider
