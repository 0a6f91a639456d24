#include "provider/failure.hpp"
#include "quillmere/ews/item_xml.hpp"
#include "quillmere/ews/items.hpp"
#include "quillmere/ews/mail.hpp"
#include "quillmere/ews/send_operation.hpp"
#include "text/text_rules.hpp"

// Server-side search and flag changes: the system's flags in what an Exchange item can hold.

namespace quillmere::ews::provider {

namespace {

// The FindItem of one search page; QueryString comes last, as the schema orders it.
ProviderResult<std::string> search_body(std::string_view folder_id, std::string_view query,
                                        std::uint32_t offset) {
    auto folder = xml::escape_text(folder_id);
    if (!folder)
        return folder;
    std::string body =
        "<m:FindItem Traversal=\"Shallow\"><m:ItemShape><t:BaseShape>IdOnly</t:BaseShape>"
        "</m:ItemShape><m:IndexedPageItemView MaxEntriesReturned=\"" +
        std::to_string(kSearchPage) + "\" Offset=\"" + std::to_string(offset) +
        "\" BasePoint=\"Beginning\"/><m:ParentFolderIds><t:FolderId Id=\"" + *folder +
        "\"/></m:ParentFolderIds>";
    if (!text::trim(query).empty()) {
        auto escaped = xml::escape_text(query);
        if (!escaped)
            return escaped;
        body += "<m:QueryString>" + *escaped + "</m:QueryString>";
    }
    body += "</m:FindItem>";
    return body;
}

}  // namespace

ProviderTask<std::vector<RemoteRef>> EwsProvider::search(cp::SearchRequest request) {
    auto session = co_await read_state(*this);
    if (!session)
        co_return std::unexpected(std::move(session.error()));
    std::vector<std::string> folders;
    if (request.folder.remote_id.empty() && request.folder.account_id == account_id()) {
        auto listed = list_folders();
        auto listing = co_await std::move(listed);
        if (!listing)
            co_return std::unexpected(std::move(listing.error()));
        for (const auto& folder : *listing)
            folders.push_back(folder.remote.remote_id);
    } else {
        if (auto checked = check_reference(*this, request.folder); !checked)
            co_return std::unexpected(std::move(checked.error()));
        folders.push_back(request.folder.remote_id);
    }
    std::vector<RemoteRef> found;
    for (const auto& folder : folders) {
        std::uint32_t offset = 0;
        for (std::size_t pages = 0; pages < kSearchRequests; ++pages) {
            auto body = search_body(folder, request.text, offset);
            if (!body)
                co_return std::unexpected(std::move(body.error()));
            auto sent = send_operation((*session)->transport, "FindItem", std::move(*body));
            auto message = co_await std::move(sent);
            if (!message)
                co_return std::unexpected(std::move(message.error()));
            auto root = xml::require_child(*message, "RootFolder");
            if (!root)
                co_return std::unexpected(std::move(root.error()));
            auto items = xml::require_child(**root, "Items");
            if (!items)
                co_return std::unexpected(std::move(items.error()));
            for (const auto& item : (*items)->children) {
                auto ref = xml::read_item_reference(account_id(), item);
                if (!ref)
                    co_return std::unexpected(std::move(ref.error()));
                found.push_back(std::move(*ref));
            }
            const std::string* last = first_attribute(**root, "IncludesLastItemInRange");
            if (last != nullptr && *last == "true")
                break;
            const std::string* next = first_attribute(**root, "IndexedPagingOffset");
            const auto parsed = next != nullptr ? read_u32(*next) : std::nullopt;
            const std::uint32_t next_offset =
                parsed ? *parsed : offset + static_cast<std::uint32_t>((*items)->children.size());
            if (next_offset <= offset)
                co_return protocol_failure("Exchange search did not advance");
            offset = next_offset;
        }
    }
    co_return found;
}

ProviderTask<void> EwsProvider::set_flags(std::vector<RemoteRef> messages,
                                          contracts::model::FlagsPatch patch) {
    for (const auto& message : messages)
        if (auto checked = check_reference(*this, message); !checked)
            co_return checked;
    if (patch.deleted.value_or(false) || patch.junk.value_or(false))
        co_return std::unexpected(ProviderError::unsupported(
            "Use draft, delete or move operations for these Exchange flags"));
    auto session = co_await read_state(*this);
    if (!session)
        co_return std::unexpected(std::move(session.error()));
    for (const auto& message : messages) {
        auto read = get_item(*session, message.remote_id, false);
        auto item = co_await std::move(read);
        if (!item)
            co_return std::unexpected(std::move(item.error()));
        if (patch.draft) {
            const auto* draft = xml::find_child(*item, "IsDraft");
            const bool is_draft = draft != nullptr && draft->text == "true";
            if (*patch.draft != is_draft)
                co_return std::unexpected(
                    ProviderError::unsupported("Draft state changes require saving a draft"));
        }
        std::string updates;
        if (patch.seen) {
            auto field = xml::set_item_field(
                "Message", "message:IsRead",
                *patch.seen ? "<t:IsRead>true</t:IsRead>" : "<t:IsRead>false</t:IsRead>");
            if (!field)
                co_return std::unexpected(std::move(field.error()));
            updates += *field;
        }
        if (patch.flagged) {
            auto field = xml::set_item_field(
                "Message", "item:Flag",
                *patch.flagged ? "<t:Flag><t:FlagStatus>Flagged</t:FlagStatus></t:Flag>"
                               : "<t:Flag><t:FlagStatus>NotFlagged</t:FlagStatus></t:Flag>");
            if (!field)
                co_return std::unexpected(std::move(field.error()));
            updates += *field;
        }
        if (patch.answered || patch.forwarded) {
            auto state = mail::read_message_state(*item);
            if (!state)
                co_return std::unexpected(std::move(state.error()));
            const bool answered = patch.answered.value_or(state->flags.answered);
            const bool forwarded = patch.forwarded.value_or(state->flags.forwarded);
            const char* verb = forwarded ? "104" : answered ? "102" : "0";
            updates += "<t:SetItemField>" + std::string(xml::kLastVerbProperty) + "<t:Message>" +
                       "<t:ExtendedProperty>" + std::string(xml::kLastVerbProperty) + "<t:Value>" +
                       verb + "</t:Value></t:ExtendedProperty></t:Message></t:SetItemField>";
        }
        if (updates.empty())
            continue;
        RemoteRef target = message;
        if (!target.remote_rev) {
            auto current = xml::read_item_reference(account_id(), *item);
            if (!current)
                co_return std::unexpected(std::move(current.error()));
            target = std::move(*current);
        }
        auto sent = update_item(*session, std::move(target), std::move(updates), false);
        auto updated = co_await std::move(sent);
        if (!updated)
            co_return std::unexpected(std::move(updated.error()));
    }
    co_return ProviderResult<void>{};
}

}  // namespace quillmere::ews::provider
