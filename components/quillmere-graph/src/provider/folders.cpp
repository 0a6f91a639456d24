#include <deque>
#include <map>
#include <set>

#include "quillmere/graph/graph_provider.hpp"
#include "quillmere/graph/lib.hpp"

namespace quillmere::graph {
namespace {

using contracts::json::Value;
using model::FolderRole;

struct WellKnown {
    std::string_view name;
    FolderRole role;
};
constexpr WellKnown kWellKnown[] = {
    {"inbox", FolderRole::Inbox},    {"sentitems", FolderRole::Sent},
    {"drafts", FolderRole::Drafts},  {"deleteditems", FolderRole::Trash},
    {"junkemail", FolderRole::Junk}, {"archive", FolderRole::Archive},
};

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
    if (found->is_number_integer()) {
        auto value = found->get<std::int64_t>();
        return value < 0 ? 0
                         : static_cast<std::uint32_t>(
                               std::min<std::int64_t>(value, std::int64_t{4'294'967'295}));
    }
    return 0;
}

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
        Pending parent = std::move(queue.front());
        queue.pop_front();
        auto base = parent.folder
                        ? lib::endpoint_url(*this, {"me", "mailFolders", parent.folder->remote_id,
                                                    "childFolders"})
                        : lib::endpoint_url(*this, {"me", "mailFolders"});
        if (!base)
            co_return std::unexpected(std::move(base.error()));
        net::Url current = lib::with_query(*base, {{"$top", "200"}, {"$select", kTreeFields}});
        std::set<std::string> fetched;
        for (;;) {
            // A next link back to a page of this listing, or a listing without end.
            if (!fetched.insert(current.href()).second || fetched.size() > lib::kFolderPagesLimit)
                co_return std::unexpected(lib::invalid_response_error());
            auto page = co_await lib::get_json(*this, current);
            if (!page)
                co_return std::unexpected(std::move(page.error()));
            if (!page->is_object())
                co_return std::unexpected(lib::invalid_response_error());
            auto value = page->find("value");
            if (value == page->end() || !value->is_array())
                co_return std::unexpected(lib::invalid_response_error());
            for (const Value& element : *value) {
                auto id = lib::json_str_field(element, "id");
                if (!id)
                    co_return std::unexpected(std::move(id.error()));
                if (!seen_ids.insert(*id).second || seen_ids.size() > lib::kFolderLimit)
                    co_return std::unexpected(lib::invalid_response_error());
                auto name = lib::json_str_field(element, "displayName");
                if (!name)
                    co_return std::unexpected(std::move(name.error()));
                support::RemoteFolder folder{.remote = RemoteRef{account_id(), *id, std::nullopt},
                                             .parent = parent.folder};
                folder.full_path = parent.folder ? parent.path + "/" + *name : *name;
                folder.name = std::move(*name);
                if (auto role = roles.find(*id); role != roles.end())
                    folder.role = role->second;
                folder.counts = {count_of(element, "totalItemCount"),
                                 count_of(element, "unreadItemCount")};
                folder.is_subscribed = true;
                if (has_children(element))
                    queue.push_back(Pending{folder.remote, folder.full_path});
                out.push_back(std::move(folder));
            }
            auto link = lib::page_link(*this, *page, "@odata.nextLink");
            if (!link)
                co_return std::unexpected(std::move(link.error()));
            if (!*link)
                break;
            current = std::move(**link);
        }
    }
    co_return out;
}

}  // namespace quillmere::graph
