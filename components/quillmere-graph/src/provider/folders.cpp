/*
 * Reads the mailbox's folder tree and returns it as a flat list. It first asks the service for the
 * id behind each well-known name, then walks the tree breadth first from the root, listing one
 * parent at a time through a queue. Roles are attached by comparing ids during the walk, so that
 * lookup has to be finished before it starts. A failed request or unreadable entry ends the call
 * with an error and no partial tree; a well-known folder the service does not find is merely
 * skipped.
 */
#include <deque>
#include <map>
#include <set>

#include "quillmere/graph/graph_provider.hpp"
#include "quillmere/graph/lib.hpp"

namespace quillmere::graph {
namespace {

using contracts::json::Value;
using model::FolderRole;

// The name is a path segment under mailFolders, never compared with a folder's displayName.
struct WellKnown {
    std::string_view name;
    FolderRole role;
};
constexpr WellKnown kWellKnown[] = {
    {"inbox", FolderRole::Inbox},    {"sentitems", FolderRole::Sent},
    {"drafts", FolderRole::Drafts},  {"deleteditems", FolderRole::Trash},
    {"junkemail", FolderRole::Junk}, {"archive", FolderRole::Archive},
};

// Everything the walk reads from an entry has to be named here; without childFolderCount, for
// example, has_children would find no subfolders and the walk would stop at the top level.
constexpr std::string_view kTreeFields =
    "id,displayName,childFolderCount,totalItemCount,"
    "unreadItemCount";

// A count as an unsigned 32-bit value: clamped above, 0 for anything that is no whole number.
std::uint32_t count_of(const Value& folder, std::string_view name) {
    auto found = folder.find(name);
    if (found == folder.end())
        return 0;
    if (found->is_number_unsigned())
        return static_cast<std::uint32_t>(
            std::min<std::uint64_t>(found->get<std::uint64_t>(), 4'294'967'295u));
    // Reached by whole numbers not held as unsigned: -3 gives 0. The unsigned test comes first, so
    // a value above the signed 64-bit range is not read as a signed one.
    if (found->is_number_integer()) {
        auto value = found->get<std::int64_t>();
        return value < 0 ? 0
                         : static_cast<std::uint32_t>(
                               std::min<std::int64_t>(value, std::int64_t{4'294'967'295}));
    }
    return 0;
}

// A count that is missing or no whole number means no children, so such a folder is listed but its
// subfolders are not asked for.
bool has_children(const Value& folder) {
    auto found = folder.find("childFolderCount");
    if (found == folder.end())
        return false;
    if (found->is_number_unsigned())
        return found->get<std::uint64_t>() > 0;
    if (found->is_number_integer())
        return found->get<std::int64_t>() > 0;
    return false;
}

// A folder whose children are still to be listed. The path is the folder's own full path and
// becomes the prefix of its children's; for the root it is empty and not used.
struct Pending {
    std::optional<RemoteRef> folder;  // absent for the root
    std::string path;
};

}  // namespace

ProviderTask<std::vector<support::RemoteFolder>> GraphProvider::list_folders() {
    std::map<std::string, FolderRole> roles;
    for (const auto& known : kWellKnown) {
        auto base = lib::endpoint_url(*this, {"me", "mailFolders", known.name});
        if (!base)
            co_return std::unexpected(std::move(base.error()));
        auto url = lib::with_query(*base, {{"$select", "id"}});
        auto answer = co_await lib::get_json(*this, std::move(url));
        if (!answer) {
            // The mailbox has no such folder, an archive for instance, so no listed folder gets
            // that role. Other errors end the call.
            if (answer.error().kind() == cp::ProviderError::Kind::NotFound)
                continue;
            co_return std::unexpected(std::move(answer.error()));
        }
        auto id = lib::json_str_field(*answer, "id");
        if (!id)
            co_return std::unexpected(std::move(id.error()));
        roles[*id] = known.role;
    }

    std::vector<support::RemoteFolder> out;
    std::set<std::string> seen_ids;
    std::deque<Pending> queue;
    queue.push_back(Pending{});
    while (!queue.empty()) {
        // Moved out before the pop, which destroys the queue's front element; take still needs the
        // parent for the whole listing.
        Pending parent = std::move(queue.front());
        queue.pop_front();
        auto base = parent.folder
                        ? lib::endpoint_url(*this, {"me", "mailFolders", parent.folder->remote_id,
                                                    "childFolders"})
                        : lib::endpoint_url(*this, {"me", "mailFolders"});
        if (!base)
            co_return std::unexpected(std::move(base.error()));
        net::Url first = lib::with_query(*base, {{"$top", "200"}, {"$select", kTreeFields}});
        // New for each parent, while seen_ids lasts for the whole walk. The pair tells a repeat
        // within one listing from a folder that turns up under two parents.
        std::set<std::string> this_listing;
        auto take = [&](Value& page) -> cp::ProviderResult<std::vector<std::string>> {
            std::vector<std::string> ids;
            for (const Value& element : page["value"]) {
                auto id = lib::json_str_field(element, "id");
                if (!id)
                    return std::unexpected(std::move(id.error()));
                // Reported before the repeat test below, so the follower also gets the ids that
                // are skipped here.
                ids.push_back(*id);
                // Named again by this listing: the follower's check that the listing moves on
                // decides; named by another folder's listing: no tree.
                if (!this_listing.insert(*id).second)
                    continue;
                // If folder B is listed under A and later under C, the second insert fails and so
                // does the call. This also ends a walk through folders that contain each other,
                // and the size test bounds a tree that keeps growing.
                if (!seen_ids.insert(*id).second || seen_ids.size() > lib::kFolderLimit)
                    return std::unexpected(lib::invalid_response_error());
                auto name = lib::json_str_field(element, "displayName");
                if (!name)
                    return std::unexpected(std::move(name.error()));
                support::RemoteFolder folder{.remote = RemoteRef{account_id(), *id, std::nullopt},
                                             .parent = parent.folder};
                // Built before the name is moved away on the next statement: "Work" under "Inbox"
                // becomes "Inbox/Work", and a top-level folder's path is its name alone.
                folder.full_path = parent.folder ? parent.path + "/" + *name : *name;
                folder.name = std::move(*name);
                if (auto role = roles.find(*id); role != roles.end())
                    folder.role = role->second;
                folder.counts = {count_of(element, "totalItemCount"),
                                 count_of(element, "unreadItemCount")};
                folder.is_subscribed = true;
                // Queued before the folder is moved into the result, because remote and full_path
                // are read from it here.
                if (has_children(element))
                    queue.push_back(Pending{folder.remote, folder.full_path});
                out.push_back(std::move(folder));
            }
            return ids;
        };
        // The callback refers to this iteration's parent and this_listing, so the listing has to
        // be awaited to its end before the loop goes on.
        auto listed = co_await lib::follow_pages(*this, std::move(first), {}, false, take);
        if (!listed)
            co_return std::unexpected(std::move(listed.error()));
    }
    co_return out;
}

}  // namespace quillmere::graph
