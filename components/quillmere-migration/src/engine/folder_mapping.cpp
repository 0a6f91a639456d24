#include "quillmere/migration/engine/folder_mapping.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ranges>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "engine/item_transfer.hpp"
#include "quillmere/contracts/identity/remote_ref.hpp"
#include "quillmere/contracts/provider/mail_provider.hpp"
#include "quillmere/contracts/support/ascii.hpp"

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

using contracts::support::ascii_iequals;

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

// The destination folder of `wanted`'s role, wherever it lies.
const RemoteFolder* role_match(const Folders& folders, const RemoteFolder& wanted) {
    if (!wanted.role)
        return nullptr;
    auto by_role = std::ranges::find_if(
        folders, [&](const RemoteFolder& folder) { return folder.role == wanted.role; });
    return by_role == folders.end() ? nullptr : &*by_role;
}

// The destination folder of exactly this name directly below `parent`.
const RemoteFolder* name_match(const Folders& folders, std::string_view name,
                               const std::optional<RemoteRef>& parent) {
    auto by_name = std::ranges::find_if(folders, [&](const RemoteFolder& folder) {
        return folder.name == name && placed_under(folder, parent);
    });
    return by_name == folders.end() ? nullptr : &*by_name;
}

// The destination folders one source folder stands for, top first. Gmail shows a label "A/B/C"
// as C inside B inside A, so it is placed that way. Every other source's "/" is a character of
// one folder's own name, which the destination would read as a level: it is shown as U+2215
// DIVISION SLASH, so that a folder "A/B" and a folder B inside A stay two.
std::vector<std::string> destination_names(contracts::model::AccountKind source,
                                           std::string_view name) {
    constexpr std::string_view kStandIn = "\xE2\x88\x95";  // U+2215
    std::vector<std::string> names;
    if (source == contracts::model::AccountKind::Gmail) {
        for (auto level : std::views::split(name, '/'))
            if (!level.empty())
                names.emplace_back(level.begin(), level.end());
        if (!names.empty())
            return names;
    }
    std::string shown;
    for (char c : name) {
        if (c == '/')
            shown += kStandIn;
        else
            shown += c;
    }
    names.push_back(std::move(shown));
    return names;
}

// Creates `name` below `parent`. A destination that refuses a name differing only in letter
// case from a folder it already has would refuse it on every attempt, so after a refusal the
// destination is listed again and such a folder in that place is taken instead.
EngineTask<RemoteRef> create_folder(const EngineContext& context,
                                    contracts::provider::MailProvider& destination,
                                    Folders& folders, std::optional<RemoteRef> parent,
                                    std::string name) {
    auto created = co_await destination.create_folder(parent, name);
    if (created) {
        context.answered("create folder");
        folders.push_back(std::move(*created));
        co_return folders.back().remote;
    }
    auto relisted = co_await destination.list_folders();
    if (relisted) {
        folders = std::move(*relisted);
        auto same = std::ranges::find_if(folders, [&](const RemoteFolder& folder) {
            return ascii_iequals(folder.name, name) && placed_under(folder, parent);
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
    // While the folder is made, and should the run wait for it, the run shows this collection.
    auto shown = co_await context.journal.show_collection(run_id, collection.name);
    if (!shown)
        co_return std::unexpected(std::move(shown.error()));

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

    const auto source_kind = context.source->kind();
    std::optional<RemoteRef> current;
    // From the top-level ancestor down to the collection's folder.
    for (std::size_t i = chain->size(); i-- > 0;) {
        const RemoteFolder* wanted = (*chain)[i];
        if (const RemoteFolder* match = role_match(folders, *wanted)) {
            current = match->remote;
            continue;
        }
        for (auto& name : destination_names(source_kind, wanted->name)) {
            if (const RemoteFolder* match = name_match(folders, name, current)) {
                current = match->remote;
                continue;
            }
            auto created =
                co_await create_folder(context, *destination, folders, current, std::move(name));
            if (!created)
                co_return std::unexpected(std::move(created.error()));
            current = std::move(*created);
        }
    }

    collection.target = std::move(current);
    auto stored = co_await context.journal.update_collection_data(std::move(run_id), collection);
    if (!stored)
        co_return std::unexpected(std::move(stored.error()));
    co_return collection;
}

EngineTask<std::vector<model::Collection>> mapped_mail_collections(const EngineContext& context,
                                                                   const std::string& run_id) {
    auto listed = co_await context.journal.listed_mail_collections(run_id);
    if (!listed)
        co_return std::unexpected(std::move(listed.error()));
    std::vector<model::Collection> mapped;
    for (auto& entry : *listed)
        mapped.push_back(std::move(entry.collection));
    auto pending = co_await context.journal.next_collection(run_id);
    if (!pending)
        co_return std::unexpected(std::move(pending.error()));
    if (*pending && (*pending)->collection.kind == model::DataKind::Mail)
        mapped.push_back(std::move((*pending)->collection));
    std::erase_if(mapped, [](const model::Collection& c) { return !c.target; });
    co_return mapped;
}

namespace {

// The run's unfinished items filed in the collection `key` fail with `reason`; a row that does
// not read ends the search, and fails at its own turn.
EngineTask<void> fail_items_of(const EngineContext& context, const std::string& run_id,
                               const std::string& key, const std::string& reason) {
    using Outcome = std::expected<void, JournalError>;
    auto next = co_await context.journal.next_work(run_id);
    for (;;) {
        if (!next)
            co_return std::unexpected(std::move(next.error()));
        const auto* work = *next ? std::get_if<journal::WorkItem>(&**next) : nullptr;
        if (work == nullptr)
            co_return Outcome{};
        const std::string item_key = work->item.key;
        const bool filed = std::ranges::any_of(
            work->collections, [&](const model::Collection& c) { return c.key == key; });
        if (filed) {
            auto failed = co_await context.journal.finish_item(run_id, item_key,
                                                               journal::ItemOutcome(reason));
            if (!failed)
                co_return std::unexpected(std::move(failed.error()));
        }
        next = co_await context.journal.next_work_after(run_id, item_key);
    }
}

}  // namespace

EngineTask<void> map_gone_folders_again(const EngineContext& context, const std::string& run_id) {
    using Outcome = std::expected<void, JournalError>;
    auto found = co_await mapped_mail_collections(context, run_id);
    if (!found)
        co_return std::unexpected(std::move(found.error()));
    auto mapped = std::move(*found);
    if (mapped.empty())
        co_return Outcome{};
    auto* destination = context.destination->as_mail();
    if (destination == nullptr)
        co_return std::unexpected(JournalError::message("Mail destination unavailable"));
    auto folders = co_await destination->list_folders();
    if (!folders)
        co_return std::unexpected(step_failed(std::move(folders.error()), Side::Destination));
    for (auto& collection : mapped) {
        const bool there = std::ranges::any_of(*folders, [&](const RemoteFolder& folder) {
            return contracts::identity::same_object(folder.remote, *collection.target);
        });
        if (there)
            continue;
        const std::string name = collection.name;
        const std::string key = collection.key;
        auto again = co_await map_destination_folder(context, run_id, std::move(collection));
        // A refusal that no retry changes fails the folder's items, not the attempt; the next
        // attempt tries to make the folder again.
        if (!again && is_transient(again.error()))
            co_return std::unexpected(std::move(again.error()));
        if (!again) {
            auto failed = co_await fail_items_of(
                context, run_id, key,
                fmt::format("The destination folder of \"{}\" was gone and could not be made "
                            "again: {}",
                            name, again.error().fmt()));
            if (!failed)
                co_return std::unexpected(std::move(failed.error()));
            continue;
        }
        auto noted = co_await context.journal.add_note(
            run_id,
            fmt::format("The destination folder of \"{}\" was gone; it was made again.", name));
        if (!noted)
            co_return std::unexpected(std::move(noted.error()));
    }
    co_return Outcome{};
}

}  // namespace quillmere::migration::engine
