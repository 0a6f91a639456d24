/*
 * Lists the mailbox's folders and picks out those of one class. find_folders_deep fetches the
 * whole tree below the message root page by page with bodies from find_folder_body, and
 * list_class_folders filters the result and turns each match into a reference with a name and a
 * writable flag. Paging is bounded by a request limit and must advance, so an odd server answer
 * ends in an error and not in an endless loop.
 */
#include "quillmere/ews/folders.hpp"

#include "provider/failure.hpp"
#include "quillmere/ews/items.hpp"
#include "quillmere/ews/send_operation.hpp"

namespace quillmere::ews::provider {

namespace {

// Only the exact text "true" grants a right; a missing element or any other spelling counts as
// denied.
bool granted(const SoapElement& rights, std::string_view name) {
    const auto* child = xml::find_child(rights, name);
    return child != nullptr && child->text == "true";
}

}  // namespace

// Builds the request for up to 256 folders starting at the given offset. The deep traversal covers
// nested folders too, and EffectiveRights is asked for explicitly because list_class_folders
// derives the writable flag from it.
ProviderResult<std::string> find_folder_body(std::string_view mailbox, std::uint32_t offset) {
    auto root = xml::distinguished_folder_id(mailbox, "msgfolderroot");
    if (!root)
        return root;
    return "<m:FindFolder Traversal=\"Deep\"><m:FolderShape><t:BaseShape>AllProperties"
           "</t:BaseShape><t:AdditionalProperties><t:FieldURI FieldURI=\"folder:EffectiveRights\"/>"
           "</t:AdditionalProperties></m:FolderShape><m:IndexedPageFolderView "
           "MaxEntriesReturned=\"256\" Offset=\"" +
           std::to_string(offset) + "\" BasePoint=\"Beginning\"/><m:ParentFolderIds>" + *root +
           "</m:ParentFolderIds></m:FindFolder>";
}

ProviderTask<std::vector<SoapElement>> find_folders_deep(SessionHandle session) {
    std::vector<SoapElement> found;
    std::uint32_t offset = 0;
    for (std::size_t requests = 0;; ++requests) {
        // Tested before sending, so at most kFolderRequests requests go out. Reaching the limit is
        // an error and the folders gathered so far are dropped: a partial list could pass for the
        // full one.
        if (requests == kFolderRequests)
            co_return protocol_failure("EWS folder list exceeds limits");
        auto body = find_folder_body(session->mailbox, offset);
        if (!body)
            co_return std::unexpected(std::move(body.error()));
        auto sent = send_operation(session->transport, "FindFolder", std::move(*body));
        auto message = co_await std::move(sent);
        if (!message)
            co_return std::unexpected(std::move(message.error()));
        auto root = xml::require_child(*message, "RootFolder");
        if (!root)
            co_return std::unexpected(std::move(root.error()));
        auto folders = xml::require_child(**root, "Folders");
        if (!folders)
            co_return std::unexpected(std::move(folders.error()));
        const std::size_t held = (*folders)->children.size();
        for (const auto& folder : (*folders)->children)
            found.push_back(folder);
        // A missing attribute counts as "more to come", in which case the next offset becomes
        // mandatory.
        const std::string* last = first_attribute(**root, "IncludesLastItemInRange");
        if (last != nullptr && *last == "true")
            co_return found;
        const std::string* next = first_attribute(**root, "IndexedPagingOffset");
        const auto parsed = next != nullptr ? read_u32(*next) : std::nullopt;
        if (!parsed)
            co_return protocol_failure("Missing EWS folder page offset");
        // The offset must grow and the page must hold something. After a page at offset 0 with 256
        // folders, a next offset of 256 is accepted, while a repeated 0 or an empty page stops the
        // listing.
        if (*parsed <= offset || held == 0)
            co_return protocol_failure("EWS folder pagination did not advance");
        offset = *parsed;
    }
}

ProviderTask<std::vector<ClassFolder>> list_class_folders(const EwsProvider& provider,
                                                          std::string folder_class) {
    auto session = co_await read_state(provider);
    if (!session)
        co_return std::unexpected(std::move(session.error()));
    auto listed = find_folders_deep(*session);
    auto folders = co_await std::move(listed);
    if (!folders)
        co_return std::unexpected(std::move(folders.error()));
    std::vector<ClassFolder> out;
    for (const auto& folder : *folders) {
        const auto* cls = xml::find_child(folder, "FolderClass");
        // The class must match in full, so "IPF.Contact" does not select "IPF.Contact.Custom". A
        // folder without a class is treated as having an empty one.
        if ((cls != nullptr ? std::string_view(cls->text) : std::string_view()) != folder_class)
            continue;
        auto id = xml::require_child(folder, "FolderId");
        if (!id)
            co_return std::unexpected(std::move(id.error()));
        ClassFolder entry{RemoteRef{provider.account_id(), {}, {}}, {}, false};
        // Writable requires the rights to create, modify and delete together. If the server sends
        // no rights, the flag stays false.
        if (const auto* rights = xml::find_child(folder, "EffectiveRights"))
            entry.writable = granted(*rights, "CreateContents") && granted(*rights, "Modify") &&
                             granted(*rights, "Delete");
        const std::string* remote_id = first_attribute(**id, "Id");
        const std::string* key = first_attribute(**id, "ChangeKey");
        entry.folder_ref = RemoteRef{provider.account_id(), remote_id ? *remote_id : std::string(),
                                     key ? *key : std::string()};
        if (const auto* name = xml::find_child(folder, "DisplayName"))
            entry.display_name = name->text;
        out.push_back(std::move(entry));
    }
    co_return out;
}

}  // namespace quillmere::ews::provider
