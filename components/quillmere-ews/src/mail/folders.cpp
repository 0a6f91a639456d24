#include "quillmere/ews/folders.hpp"

#include <set>

#include "provider/failure.hpp"
#include "quillmere/ews/folder_deletion.hpp"
#include "quillmere/ews/items.hpp"
#include "quillmere/ews/mail.hpp"
#include "quillmere/ews/send_operation.hpp"
#include "text/text_rules.hpp"

// The mail folder slots: the tree below the message root as the system shows it, and the
// folder writes.

namespace quillmere::ews::provider {

namespace {

using contracts::model::FolderRole;
using contracts::support::RemoteFolder;

std::optional<FolderRole> role_of(std::string_view distinguished) {
    if (distinguished == "inbox")
        return FolderRole::Inbox;
    if (distinguished == "drafts")
        return FolderRole::Drafts;
    if (distinguished == "sentitems")
        return FolderRole::Sent;
    if (distinguished == "junkemail")
        return FolderRole::Junk;
    if (distinguished == "deleteditems")
        return FolderRole::Trash;
    if (distinguished == "outbox")
        return FolderRole::Outbox;
    return std::nullopt;
}

std::uint32_t count_of(const SoapElement& folder, std::string_view name) {
    const auto* child = xml::find_child(folder, name);
    if (child == nullptr)
        return 0;
    return read_u32(child->text).value_or(0);
}

bool is_mail_folder(const SoapElement& folder) {
    if (folder.name == "SearchFolder")
        return false;
    const auto* cls = xml::find_child(folder, "FolderClass");
    return cls == nullptr || cls->text.empty() || cls->text == "IPF.Note";
}

struct Listed {
    std::string name;
    std::optional<std::string> parent;
};

ProviderResult<std::vector<RemoteFolder>> mail_folders_of(const EwsSession& session,
                                                          LocalId account,
                                                          const std::vector<SoapElement>& found) {
    std::map<std::string, Listed, std::less<>> by_id;
    for (const auto& folder : found) {
        auto id = xml::require_child(folder, "FolderId");
        if (!id)
            return std::unexpected(std::move(id.error()));
        const std::string* value = first_attribute(**id, "Id");
        Listed entry;
        if (const auto* name = xml::find_child(folder, "DisplayName"))
            entry.name = name->text;
        if (const auto* parent = xml::find_child(folder, "ParentFolderId"))
            if (const std::string* pid = first_attribute(*parent, "Id"))
                entry.parent = *pid;
        by_id.insert_or_assign(value ? *value : std::string(), std::move(entry));
    }

    // A parent is named only when it is listed itself: the child of a folder of another class
    // stands at the top, its path still passing through that folder's name.
    std::set<std::string, std::less<>> listed;
    for (const auto& folder : found)
        if (is_mail_folder(folder))
            if (const std::string* id = first_attribute(*xml::find_child(folder, "FolderId"), "Id"))
                listed.insert(*id);

    std::vector<RemoteFolder> out;
    for (const auto& folder : found) {
        if (!is_mail_folder(folder))
            continue;
        const auto* id_element = xml::find_child(folder, "FolderId");
        const std::string* id_value = first_attribute(*id_element, "Id");
        const std::string id = id_value ? *id_value : std::string();
        const std::string* key = first_attribute(*id_element, "ChangeKey");
        const Listed& self = by_id.find(id)->second;

        std::vector<std::string_view> names{self.name};
        std::set<std::string, std::less<>> visited;
        std::optional<std::string> parent = self.parent;
        while (parent) {
            if (!visited.insert(*parent).second)
                return protocol_failure("Cycle in EWS folder hierarchy");
            const auto up = by_id.find(*parent);
            if (up == by_id.end())
                break;
            names.push_back(up->second.name);
            parent = up->second.parent;
        }
        std::string path;
        for (auto it = names.rbegin(); it != names.rend(); ++it) {
            if (!path.empty() || it != names.rbegin())
                path += '/';
            path += *it;
        }

        RemoteFolder entry{RemoteRef{account, id, key ? *key : std::string()}};
        if (self.parent && listed.contains(*self.parent))
            entry.parent = RemoteRef{account, *self.parent, std::nullopt};
        entry.name = self.name;
        entry.full_path = std::move(path);
        for (const auto& [name, folder_id] : session.folders)
            if (folder_id == id) {
                entry.role = role_of(name);
                break;
            }
        entry.counts.total = count_of(folder, "TotalCount");
        entry.counts.unread = count_of(folder, "UnreadCount");
        entry.is_subscribed = true;
        out.push_back(std::move(entry));
    }
    return out;
}

}  // namespace

ProviderTask<std::vector<RemoteFolder>> EwsProvider::list_folders() {
    auto session = co_await read_state(*this);
    if (!session)
        co_return std::unexpected(std::move(session.error()));
    auto listed = find_folders_deep(*session);
    auto found = co_await std::move(listed);
    if (!found)
        co_return std::unexpected(std::move(found.error()));
    co_return mail_folders_of(**session, account_id(), *found);
}

ProviderTask<RemoteFolder> EwsProvider::create_folder(std::optional<RemoteRef> parent,
                                                      std::string name) {
    if (parent)
        if (auto checked = check_reference(*this, *parent); !checked)
            co_return std::unexpected(std::move(checked.error()));
    if (text::trim(name).empty())
        co_return protocol_failure("Folder name is empty");
    auto session = co_await read_state(*this);
    if (!session)
        co_return std::unexpected(std::move(session.error()));
    std::string parent_id;
    if (parent) {
        parent_id = parent->remote_id;
    } else {
        const auto root = (*session)->folders.find("msgfolderroot");
        if (root == (*session)->folders.end())
            co_return protocol_failure("Missing Exchange root folder");
        parent_id = root->second;
    }
    auto request = mail::create_folder_request(parent_id, name);
    if (!request)
        co_return std::unexpected(std::move(request.error()));
    auto posted = transport::post_with_retry((*session)->transport, std::move(*request));
    auto body = co_await std::move(posted);
    if (!body)
        co_return std::unexpected(std::move(body.error()));
    auto created = mail::read_create_folder_response(*body);
    if (!created)
        co_return std::unexpected(std::move(created.error()));

    // The folder comes from the CreateFolder answer: a listing that does not show it yet must
    // not turn a folder that exists into a failure the caller would repeat into a second one.
    RemoteFolder folder{
        RemoteRef{account_id(), created->id, created->change_key.value_or(std::string())}};
    folder.name = name;
    folder.is_subscribed = true;
    auto relisted = list_folders();
    auto listing = co_await std::move(relisted);
    if (listing) {
        for (auto& listed : *listing)
            if (listed.remote.remote_id == created->id)
                co_return std::move(listed);
    }
    if (parent) {
        folder.parent = RemoteRef{account_id(), parent->remote_id, std::nullopt};
        if (listing)
            for (const auto& listed : *listing)
                if (listed.remote.remote_id == parent->remote_id)
                    folder.full_path = listed.full_path + "/" + name;
    }
    if (folder.full_path.empty())
        folder.full_path = name;
    co_return folder;
}

ProviderTask<void> EwsProvider::rename_folder(RemoteRef folder, std::string new_name) {
    if (auto checked = check_reference(*this, folder); !checked)
        co_return checked;
    auto session = co_await read_state(*this);
    if (!session)
        co_return std::unexpected(std::move(session.error()));
    std::optional<std::string> key = folder.remote_rev;
    if (!key) {
        auto listed = list_folders();
        auto listing = co_await std::move(listed);
        if (!listing)
            co_return std::unexpected(std::move(listing.error()));
        for (const auto& entry : *listing)
            if (entry.remote.remote_id == folder.remote_id)
                key = entry.remote.remote_rev;
        if (!key || key->empty())
            co_return std::unexpected(ProviderError::not_found());
    }
    auto request = mail::rename_folder_request(folder.remote_id, *key, new_name);
    if (!request)
        co_return std::unexpected(std::move(request.error()));
    auto posted = transport::post_with_retry((*session)->transport, std::move(*request));
    auto body = co_await std::move(posted);
    if (!body)
        co_return std::unexpected(std::move(body.error()));
    co_return xml::scan_response_codes(*body, "UpdateFolderResponseMessage");
}

ProviderTask<void> EwsProvider::delete_folder(RemoteRef folder) {
    co_return co_await folder_deletion::delete_folder_tree(*this, std::move(folder), false);
}

ProviderTask<void> EwsProvider::delete_folder_permanently(RemoteRef folder) {
    co_return co_await folder_deletion::delete_folder_tree(*this, std::move(folder), true);
}

ProviderTask<void> EwsProvider::empty_trash_recursively(RemoteRef trash) {
    if (auto checked = check_reference(*this, trash); !checked)
        co_return checked;
    auto session = co_await read_state(*this);
    if (!session)
        co_return std::unexpected(std::move(session.error()));
    const auto deleted = (*session)->folders.find("deleteditems");
    if (deleted == (*session)->folders.end() || deleted->second != trash.remote_id)
        co_return std::unexpected(ProviderError::auth(cp::AuthKind::PermissionDenied));
    auto id = xml::escape_text(trash.remote_id);
    if (!id)
        co_return std::unexpected(std::move(id.error()));
    std::string body =
        "<m:EmptyFolder DeleteType=\"HardDelete\" DeleteSubFolders=\"true\"><m:FolderIds>"
        "<t:FolderId Id=\"" +
        *id + "\"/></m:FolderIds></m:EmptyFolder>";
    auto sent = send_operation((*session)->transport, "EmptyFolder", std::move(body));
    auto message = co_await std::move(sent);
    if (!message)
        co_return std::unexpected(std::move(message.error()));
    co_return ProviderResult<void>{};
}

}  // namespace quillmere::ews::provider
