#include <map>
#include <set>
#include <vector>

#include "quillmere/ews/folder_deletion.hpp"
#include "quillmere/ews/folders.hpp"

namespace quillmere::ews::folder_deletion {

namespace {

namespace cp = contracts::provider;
using cp::ProviderError;
using cp::ProviderResult;
using xml::SoapElement;

constexpr std::size_t kMaxAncestors = 256;

std::unexpected<ProviderError> refused() {
    return std::unexpected(ProviderError::auth(cp::AuthKind::PermissionDenied));
}

std::string attribute_or_empty(const SoapElement& element, std::string_view name) {
    const std::string* value = xml::first_attribute(element, name);
    return value != nullptr ? *value : std::string();
}

}  // namespace

bool check_deletable(const provider::EwsSession& session, const SoapElement& folder,
                     std::string_view folder_id) {
    for (const auto& [name, id] : session.folders)
        if (id == folder_id)
            return true;
    if (const auto* distinguished = xml::find_child(folder, "DistinguishedFolderId");
        distinguished != nullptr && !distinguished->text.empty())
        return true;
    if (folder.name != "Folder")
        return true;
    if (const auto* cls = xml::find_child(folder, "FolderClass");
        cls != nullptr && !cls->text.empty() && cls->text != "IPF.Note")
        return true;
    if (const auto* rights = xml::find_child(folder, "EffectiveRights"))
        if (const auto* del = xml::find_child(*rights, "Delete");
            del != nullptr && del->text != "true" && del->text != "1")
            return true;
    return false;
}

cp::ProviderTask<void> delete_folder_tree(const provider::EwsProvider& provider,
                                          contracts::identity::RemoteRef folder, bool permanent) {
    if (folder.account_id != provider.account_id() || folder.remote_id.empty())
        co_return refused();
    auto session = co_await provider::read_state(provider);
    if (!session)
        co_return std::unexpected(std::move(session.error()));
    const auto& folders = (*session)->folders;
    for (const auto& [name, id] : folders)
        if (id == folder.remote_id)
            co_return refused();
    const auto trash = folders.find("deleteditems");
    const auto root = folders.find("msgfolderroot");
    if (trash == folders.end() || root == folders.end())
        co_return refused();

    auto listed = provider::find_folders_deep(*session);
    auto found = co_await std::move(listed);
    if (!found)
        co_return std::unexpected(std::move(found.error()));
    std::map<std::string, const SoapElement*, std::less<>> by_id;
    std::map<std::string, std::vector<std::string>, std::less<>> children;
    for (const auto& element : *found) {
        auto id_element = xml::require_child(element, "FolderId");
        if (!id_element)
            co_return std::unexpected(std::move(id_element.error()));
        std::string id = attribute_or_empty(**id_element, "Id");
        if (id.empty() || !by_id.emplace(id, &element).second)
            co_return refused();
        if (const auto* parent = xml::find_child(element, "ParentFolderId"))
            children[attribute_or_empty(*parent, "Id")].push_back(std::move(id));
    }
    const auto self = by_id.find(folder.remote_id);
    if (self == by_id.end())
        co_return ProviderResult<void>{};

    std::vector<std::string> stack{folder.remote_id};
    std::set<std::string, std::less<>> taken;
    while (!stack.empty()) {
        std::string id = std::move(stack.back());
        stack.pop_back();
        if (!taken.insert(id).second)
            co_return refused();
        const auto at = by_id.find(id);
        if (at == by_id.end() || check_deletable(**session, *at->second, id))
            co_return refused();
        if (const auto below = children.find(id); below != children.end())
            stack.insert(stack.end(), below->second.begin(), below->second.end());
    }

    bool hard = false;
    const SoapElement* current = self->second;
    std::set<std::string, std::less<>> seen{folder.remote_id};
    for (;;) {
        const auto* parent = xml::find_child(*current, "ParentFolderId");
        if (parent == nullptr)
            co_return refused();
        const std::string parent_id = attribute_or_empty(*parent, "Id");
        if (parent_id == trash->second) {
            if (!permanent)
                co_return ProviderResult<void>{};
            hard = true;
            break;
        }
        if (parent_id == root->second) {
            if (permanent)
                co_return refused();
            break;
        }
        if (!seen.insert(parent_id).second || seen.size() > kMaxAncestors)
            co_return refused();
        const auto up = by_id.find(parent_id);
        if (up == by_id.end())
            co_return refused();
        current = up->second;
    }

    auto request = delete_folder_request(folder.remote_id, hard);
    if (!request)
        co_return std::unexpected(std::move(request.error()));
    auto posted = transport::post_with_retry((*session)->transport, std::move(*request));
    auto body = co_await std::move(posted);
    if (!body)
        co_return std::unexpected(std::move(body.error()));
    auto checked = xml::check_response_message(*body, "DeleteFolder");
    if (!checked && checked.error().kind() != ProviderError::Kind::NotFound)
        co_return std::unexpected(std::move(checked.error()));
    co_return ProviderResult<void>{};
}

}  // namespace quillmere::ews::folder_deletion
