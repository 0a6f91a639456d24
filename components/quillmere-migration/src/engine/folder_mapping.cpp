#include "quillmere/migration/engine/folder_mapping.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "quillmere/contracts/provider/mail_provider.hpp"

namespace quillmere::migration::engine {

namespace {

using contracts::provider::ProviderError;
using journal::JournalError;
using journal::Side;
using model::RemoteFolder;
using model::RemoteRef;
using Folders = std::vector<RemoteFolder>;

constexpr std::string_view kStep = "folder_mapping";
constexpr std::string_view kCyclic = "Source folder hierarchy is cyclic or too deep";

JournalError step_failed(ProviderError error, Side side) {
    return JournalError::provider_step(std::move(error), side, std::string(kStep));
}

bool same_ascii_letters(std::string_view a, std::string_view b) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return a.size() == b.size() &&
           std::ranges::equal(a, b, [&](char x, char y) { return lower(x) == lower(y); });
}

// The folder lies directly under `parent`, or at the top level when there is none.
bool placed_under(const RemoteFolder& folder, const std::optional<RemoteRef>& parent) {
    if (!parent)
        return !folder.parent;
    return folder.parent && folder.parent->remote_id == parent->remote_id;
}

// The source folders from the collection's folder up to its top-level ancestor.
std::expected<std::vector<const RemoteFolder*>, JournalError> source_chain(
    const Folders& folders, const std::string& folder_id) {
    std::vector<const RemoteFolder*> chain;
    std::unordered_set<std::string> visited;
    std::string id = folder_id;
    while (true) {
        if (!visited.insert(id).second || chain.size() > kMaxFolderAncestors)
            return std::unexpected(JournalError::message(std::string(kCyclic)));
        auto found = std::ranges::find_if(
            folders, [&](const RemoteFolder& folder) { return folder.remote.remote_id == id; });
        if (found == folders.end())
            return std::unexpected(
                JournalError::message("Source folder disappeared; refresh the migration"));
        chain.push_back(&*found);
        if (!found->parent)
            return chain;
        id = found->parent->remote_id;
    }
}

// The existing destination folder for `wanted` below `parent`: by role first, then by exact
// name in that place.
const RemoteFolder* existing_match(const Folders& folders, const RemoteFolder& wanted,
                                   const std::optional<RemoteRef>& parent) {
    if (wanted.role) {
        auto by_role = std::ranges::find_if(
            folders, [&](const RemoteFolder& folder) { return folder.role == wanted.role; });
        if (by_role != folders.end())
            return &*by_role;
    }
    auto by_name = std::ranges::find_if(folders, [&](const RemoteFolder& folder) {
        return folder.name == wanted.name && placed_under(folder, parent);
    });
    return by_name == folders.end() ? nullptr : &*by_name;
}

// Creates `name` below `parent`. A destination that refuses a name differing only in letter
// case from a folder it already has would refuse it on every attempt, so after a refusal the
// destination is listed again and such a folder in that place is taken instead.
EngineTask<RemoteRef> create_folder(contracts::provider::MailProvider& destination,
                                    Folders& folders, std::optional<RemoteRef> parent,
                                    std::string name) {
    auto created = co_await destination.create_folder(parent, name);
    if (created) {
        folders.push_back(std::move(*created));
        co_return folders.back().remote;
    }
    auto relisted = co_await destination.list_folders();
    if (relisted) {
        folders = std::move(*relisted);
        auto same = std::ranges::find_if(folders, [&](const RemoteFolder& folder) {
            return same_ascii_letters(folder.name, name) && placed_under(folder, parent);
        });
        if (same != folders.end())
            co_return same->remote;
    }
    co_return std::unexpected(step_failed(std::move(created.error()), Side::Destination));
}

}  // namespace

EngineTask<model::Collection> map_destination_folder(const EngineContext& context,
                                                     std::string run_id,
                                                     model::Collection collection) {
    auto* source = context.source->as_mail();
    if (source == nullptr)
        co_return std::unexpected(JournalError::message("Mail source unavailable"));
    auto* destination = context.destination->as_mail();
    if (destination == nullptr)
        co_return std::unexpected(JournalError::message("Mail destination unavailable"));

    auto source_folders = context.source_folders->get();
    if (!source_folders) {
        auto listed = co_await source->list_folders();
        if (!listed)
            co_return std::unexpected(step_failed(std::move(listed.error()), Side::Source));
        context.source_folders->keep(*listed);
        source_folders = std::move(*listed);
    }
    auto chain = source_chain(*source_folders, collection.remote.remote_id);
    if (!chain)
        co_return std::unexpected(std::move(chain.error()));

    auto listed = co_await destination->list_folders();
    if (!listed)
        co_return std::unexpected(step_failed(std::move(listed.error()), Side::Destination));
    Folders folders = std::move(*listed);

    std::optional<RemoteRef> current;
    // From the top-level ancestor down to the collection's folder.
    for (std::size_t i = chain->size(); i-- > 0;) {
        const RemoteFolder* wanted = (*chain)[i];
        if (const RemoteFolder* match = existing_match(folders, *wanted, current)) {
            current = match->remote;
            continue;
        }
        auto created = co_await create_folder(*destination, folders, current, wanted->name);
        if (!created)
            co_return std::unexpected(std::move(created.error()));
        current = std::move(*created);
    }

    collection.target = std::move(current);
    auto stored = co_await context.journal.update_collection_data(std::move(run_id), collection);
    if (!stored)
        co_return std::unexpected(std::move(stored.error()));
    co_return collection;
}

}  // namespace quillmere::migration::engine
