#include "provider/failure.hpp"
#include "quillmere/ews/item_xml.hpp"
#include "quillmere/ews/mail.hpp"
#include "text/text_rules.hpp"

namespace quillmere::ews::mail {

namespace {

namespace qx = quillmere::xml;
using provider::protocol_failure;

const qx::Limits kStreamLimits{xml::kMaxElements, xml::kMaxDepth};

// The one self-closing element named `name` (local name only) and its Id and ChangeKey.
struct NewIdReader final : qx::EventHandler {
    std::string_view name;
    std::optional<NewId> found;
    // Set when an element breaks the rules; the walk stops there.
    std::optional<std::string_view> failure;
    std::string_view empty_text;
    std::string_view repeated_text;

    bool start(const qx::StartElement& e) override {
        if (!e.self_closing || e.name != name)
            return true;
        const auto id = xml::attribute_value(e, "Id");
        if (!id || id->empty()) {
            failure = empty_text;
            return false;
        }
        if (found) {
            failure = repeated_text;
            return false;
        }
        const auto key = xml::attribute_value(e, "ChangeKey");
        found = NewId{std::string(*id), key ? std::optional<std::string>(*key) : std::nullopt};
        return true;
    }
    bool text(std::string_view) override { return true; }
    bool end(const qx::EndElement&) override { return true; }
};

}  // namespace

ProviderResult<std::string> get_mime_request(std::string_view item_id) {
    if (item_id.empty())
        return protocol_failure("EWS item id is empty");
    auto id = xml::escape_text(item_id);
    if (!id)
        return id;
    return xml::soap_envelope(
        "<m:GetItem><m:ItemShape><t:BaseShape>IdOnly</t:BaseShape><t:IncludeMimeContent>true"
        "</t:IncludeMimeContent></m:ItemShape><m:ItemIds><t:ItemId Id=\"" +
        *id + "\"/></m:ItemIds></m:GetItem>");
}

ProviderResult<std::string> delete_item_request(std::string_view item_id, bool hard) {
    if (item_id.empty())
        return protocol_failure("EWS item id is empty");
    auto id = xml::escape_text(item_id);
    if (!id)
        return id;
    return xml::soap_envelope(std::string("<m:DeleteItem DeleteType=\"") +
                              (hard ? "HardDelete" : "MoveToDeletedItems") +
                              "\" SuppressReadReceipts=\"true\"><m:ItemIds><t:ItemId Id=\"" + *id +
                              "\"/></m:ItemIds></m:DeleteItem>");
}

ProviderResult<std::string> move_copy_request(std::string_view item_id, std::string_view folder_id,
                                              bool copy) {
    if (item_id.empty() || folder_id.empty())
        return protocol_failure("EWS move or copy needs item and folder ids");
    auto id = xml::escape_text(item_id);
    if (!id)
        return id;
    auto folder = xml::escape_text(folder_id);
    if (!folder)
        return folder;
    const std::string operation = copy ? "CopyItem" : "MoveItem";
    return xml::soap_envelope(
        "<m:" + operation + "><m:ToFolderId><t:FolderId Id=\"" + *folder +
        "\"/></m:ToFolderId><m:ItemIds><t:ItemId Id=\"" + *id +
        "\"/></m:ItemIds><m:ReturnNewItemIds>true</m:ReturnNewItemIds></m:" + operation + ">");
}

ProviderResult<std::string> create_folder_request(std::optional<std::string_view> parent_id,
                                                  std::string_view name) {
    if (text::trim(name).empty())
        return protocol_failure("EWS folder name is empty");
    if (parent_id && parent_id->empty())
        return protocol_failure("EWS parent folder id is empty");
    std::string parent = "<t:DistinguishedFolderId Id=\"msgfolderroot\"/>";
    if (parent_id) {
        auto id = xml::escape_text(*parent_id);
        if (!id)
            return id;
        parent = "<t:FolderId Id=\"" + *id + "\"/>";
    }
    auto escaped = xml::escape_text(name);
    if (!escaped)
        return escaped;
    return xml::soap_envelope("<m:CreateFolder><m:ParentFolderId>" + parent +
                              "</m:ParentFolderId><m:Folders><t:Folder><t:DisplayName>" + *escaped +
                              "</t:DisplayName></t:Folder></m:Folders></m:CreateFolder>");
}

ProviderResult<std::string> rename_folder_request(std::string_view folder_id,
                                                  std::string_view change_key,
                                                  std::string_view name) {
    if (folder_id.empty() || change_key.empty() || text::trim(name).empty())
        return protocol_failure("EWS folder rename needs an id, revision, and name");
    auto id = xml::escape_text(folder_id);
    if (!id)
        return id;
    auto key = xml::escape_text(change_key);
    if (!key)
        return key;
    auto escaped = xml::escape_text(name);
    if (!escaped)
        return escaped;
    return xml::soap_envelope(
        "<m:UpdateFolder><m:FolderChanges><t:FolderChange><t:FolderId Id=\"" + *id +
        "\" ChangeKey=\"" + *key +
        "\"/><t:Updates><t:SetFolderField><t:FieldURI FieldURI=\"folder:DisplayName\"/>"
        "<t:Folder><t:DisplayName>" +
        *escaped +
        "</t:DisplayName></t:Folder></t:SetFolderField></t:Updates></t:FolderChange>"
        "</m:FolderChanges></m:UpdateFolder>");
}

ProviderResult<contracts::support::Bytes> read_mime_response(std::string_view body) {
    auto message = xml::check_response_message(body, "GetItem");
    if (!message)
        return std::unexpected(std::move(message.error()));
    // The one response message holds everything a GetItem answer carries.
    std::vector<const SoapElement*> mime;
    xml::collect_elements(*message, "MimeContent", mime);
    if (mime.size() != 1)
        return protocol_failure("EWS item has no unique MIME content");
    if (mime.front()->text.empty())
        return protocol_failure("EWS item has no MIME content");
    return xml::decode_mime_text(mime.front()->text);
}

ProviderResult<NewId> read_single_item_id(std::string_view body,
                                          std::string_view response_message) {
    if (auto scanned = xml::scan_response_codes(body, response_message); !scanned)
        return std::unexpected(std::move(scanned.error()));
    NewIdReader reader;
    reader.name = "ItemId";
    reader.empty_text = "EWS returned an empty item id";
    reader.repeated_text = "EWS returned multiple item ids";
    if (auto walked = qx::walk(body, kStreamLimits, reader); !walked) {
        if (reader.failure == "EWS returned an empty item id")
            return std::unexpected(empty_item_id_error());
        if (reader.failure)
            return protocol_failure(*reader.failure);
        return protocol_failure(walked.error().kind == qx::ErrorKind::Attribute
                                    ? "Invalid EWS item id"
                                    : "Invalid EWS item response");
    }
    if (!reader.found)
        return protocol_failure("EWS did not return the item id");
    return std::move(*reader.found);
}

ProviderResult<NewId> read_create_folder_response(std::string_view body) {
    if (auto scanned = xml::scan_response_codes(body, "CreateFolderResponseMessage"); !scanned)
        return std::unexpected(std::move(scanned.error()));
    NewIdReader reader;
    reader.name = "FolderId";
    reader.empty_text = "Invalid EWS created folder id";
    reader.repeated_text = "Invalid EWS created folder id";
    if (auto walked = qx::walk(body, kStreamLimits, reader); !walked) {
        if (reader.failure)
            return protocol_failure(*reader.failure);
        return protocol_failure(walked.error().kind == qx::ErrorKind::Attribute
                                    ? "Invalid EWS XML attribute"
                                    : "Invalid EWS created folder response");
    }
    if (!reader.found)
        return protocol_failure("EWS did not return the new folder id");
    return std::move(*reader.found);
}

ProviderTask<std::vector<RemoteRef>> move_or_copy_items(const provider::EwsProvider& provider,
                                                        std::vector<RemoteRef> items,
                                                        RemoteRef target, bool copy) {
    if (auto checked = provider::check_reference(provider, target); !checked)
        co_return std::unexpected(std::move(checked.error()));
    for (const auto& item : items)
        if (auto checked = provider::check_reference(provider, item); !checked)
            co_return std::unexpected(std::move(checked.error()));
    auto session = co_await provider::read_state(provider);
    if (!session)
        co_return std::unexpected(std::move(session.error()));
    std::vector<RemoteRef> out;
    out.reserve(items.size());
    for (const auto& item : items) {
        auto request = move_copy_request(item.remote_id, target.remote_id, copy);
        if (!request)
            co_return std::unexpected(std::move(request.error()));
        auto posted = transport::post_with_retry((*session)->transport, std::move(*request));
        auto body = co_await std::move(posted);
        if (!body)
            co_return std::unexpected(std::move(body.error()));
        auto id = read_single_item_id(*body,
                                      copy ? "CopyItemResponseMessage" : "MoveItemResponseMessage");
        if (!id)
            co_return std::unexpected(std::move(id.error()));
        out.push_back(
            RemoteRef{provider.account_id(), std::move(id->id), std::move(id->change_key)});
    }
    co_return out;
}

ProviderTask<std::vector<std::optional<SoapElement>>> get_message_items(
    SessionHandle session, std::vector<std::string> ids, bool with_folder) {
    std::string shape = message_field_uris();
    if (with_folder)
        shape.insert(shape.rfind("</t:AdditionalProperties>"),
                     "<t:FieldURI FieldURI=\"item:ParentFolderId\"/>");
    auto batch = provider::get_items_batch(session, ids, shape);
    auto messages = co_await std::move(batch);
    if (!messages)
        co_return std::unexpected(std::move(messages.error()));
    std::vector<std::optional<SoapElement>> out;
    out.reserve(ids.size());
    for (std::size_t i = 0; i < messages->size(); ++i) {
        const SoapElement& message = (*messages)[i];
        const auto* code = xml::find_child(message, "ResponseCode");
        if (code != nullptr && code->text == "ErrorInvalidPropertyRequest") {
            // Message fields are refused on other classes: the item's own properties instead,
            // which a post or an item of unknown class reads its header from.
            std::string own = provider::item_shape(false);
            if (with_folder)
                own.insert(own.rfind("</t:AdditionalProperties>"),
                           "<t:FieldURI FieldURI=\"item:ParentFolderId\"/>");
            std::vector<std::string> one{ids[i]};
            auto again = provider::get_items_chunked(session, std::move(one), std::move(own));
            auto entries = co_await std::move(again);
            if (!entries)
                co_return std::unexpected(std::move(entries.error()));
            auto& entry = entries->front();
            if (!entry || !is_message_item_kind(entry->name)) {
                out.push_back(std::move(entry));
                continue;
            }
        }
        auto entry = provider::read_item_page(message, ids[i]);
        if (!entry)
            co_return std::unexpected(std::move(entry.error()));
        out.push_back(std::move(*entry));
    }
    co_return out;
}

}  // namespace quillmere::ews::mail
