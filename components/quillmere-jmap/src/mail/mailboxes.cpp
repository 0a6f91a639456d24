/*
 * Turns the flat mailbox list of the server into an ordered folder tree, answers role lookups from
 * that tree, and loads the sender identities. build_folder_tree sends nothing: it indexes the
 * mailboxes by id, groups them under their parents and walks down from the roots, and one
 * inconsistent mailbox fails the entire listing. list_mailboxes feeds it a fresh server answer.
 * find_role_mailbox runs that full listing again on each call, since nothing is cached here.
 */
#include "mail/mailboxes.hpp"

#include <algorithm>
#include <functional>
#include <map>

namespace quillmere::jmap::mail {

ProviderResult<std::vector<contracts::support::RemoteFolder>> build_folder_tree(
    const std::vector<wire::WireMailbox>& mailboxes, LocalId account) {
    // Both maps and `roots` point into `mailboxes`, so the vector must stay unchanged until the
    // walk is done.
    std::map<std::string, const wire::WireMailbox*> by_id;
    for (const auto& box : mailboxes) {
        if (!by_id.emplace(box.id, &box).second)
            return std::unexpected(ProviderError::protocol("Duplicate JMAP mailbox ID"));
        if (auto checked = check_remote_id(account, RemoteRef{account, box.id, {}}); !checked)
            return std::unexpected(ProviderError::protocol("Invalid remote item ID"));
    }
    std::map<std::string, std::vector<const wire::WireMailbox*>> children;
    std::vector<const wire::WireMailbox*> roots;
    for (const auto& box : mailboxes) {
        if (!box.parent_id) {
            roots.push_back(&box);
            continue;
        }
        // A child may be listed before its parent, so this needs the complete index; that is why
        // the ids are gathered in a loop of their own.
        if (!by_id.contains(*box.parent_id))
            return std::unexpected(ProviderError::protocol("JMAP mailbox parent is missing"));
        children[*box.parent_id].push_back(&box);
    }
    // The id breaks ties, so siblings of the same name keep one order however the server lists
    // them.
    auto by_name = [](const wire::WireMailbox* a, const wire::WireMailbox* b) {
        return a->name != b->name ? a->name < b->name : a->id < b->id;
    };
    std::vector<contracts::support::RemoteFolder> out;
    out.reserve(mailboxes.size());
    std::function<void(const wire::WireMailbox*, const std::string&)> walk =
        [&](const wire::WireMailbox* box, const std::string& parent_path) {
            contracts::support::RemoteFolder folder{RemoteRef{account, box->id, std::nullopt}};
            if (box->parent_id)
                folder.parent = RemoteRef{account, *box->parent_id, std::nullopt};
            folder.name = box->name;
            folder.full_path = parent_path.empty() ? box->name : parent_path + "/" + box->name;
            folder.role = folder_role_from_jmap(box->role);
            folder.counts = {box->total_emails, box->unread_emails};
            folder.is_subscribed = box->is_subscribed;
            // Taken before `folder` is moved away, because the children still need it: "Work" with
            // a child "Plans" gives "Work/Plans".
            const std::string path = folder.full_path;
            out.push_back(std::move(folder));
            // A leaf gets an empty list here, which ends the recursion.
            auto kids = children[box->id];
            std::sort(kids.begin(), kids.end(), by_name);
            for (const auto* kid : kids)
                walk(kid, path);
        };
    std::sort(roots.begin(), roots.end(), by_name);
    // Two mailboxes that name each other as parent leave no root, so `out` holds 0 of 2 and the
    // count below fails.
    for (const auto* root : roots)
        walk(root, "");
    // Mailboxes never reached from a root sit on a cycle of parents.
    if (out.size() != mailboxes.size())
        return std::unexpected(ProviderError::protocol("JMAP mailbox tree has a cycle"));
    return out;
}

ProviderTask<std::vector<contracts::support::RemoteFolder>> list_mailboxes(SessionHandle session,
                                                                           LocalId account) {
    Json args = Json::object();
    // A null `ids` asks for all mailboxes of the account.
    args["ids"] = nullptr;
    args["properties"] = Json::array(
        {"id", "name", "parentId", "role", "totalEmails", "unreadEmails", "isSubscribed"});
    auto answer = co_await transport::call_method(session, "Mailbox/get", {}, std::move(args));
    if (!answer)
        co_return std::unexpected(answer.error());
    auto boxes = decode_mailbox_list(*answer);
    if (!boxes)
        co_return std::unexpected(boxes.error());
    co_return build_folder_tree(*boxes, account);
}

ProviderTask<std::vector<wire::WireIdentity>> load_identities(SessionHandle session) {
    // A missing capability is a success with no identities, not an error.
    if (!transport::has_capability(*session, transport::kSubmissionCapability))
        co_return std::vector<wire::WireIdentity>{};
    std::vector<std::string> using_list(1, std::string(transport::kSubmissionCapability));
    auto answer = co_await transport::call_method(session, "Identity/get", std::move(using_list),
                                                  Json::object());
    if (!answer)
        co_return std::unexpected(answer.error());
    co_return decode_identity_list(*answer);
}

ProviderTask<RemoteRef> find_role_mailbox(SessionHandle session, LocalId account,
                                          contracts::model::FolderRole role) {
    auto folders = co_await list_mailboxes(session, account);
    if (!folders)
        co_return std::unexpected(folders.error());
    // If several folders carry the role, the first in tree order wins.
    for (const auto& folder : *folders)
        if (folder.role == role)
            co_return folder.remote;
    co_return std::unexpected(
        ProviderError::protocol("The account is missing a required role folder"));
}

}  // namespace quillmere::jmap::mail
