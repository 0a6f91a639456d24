#include "engine/refile.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "quillmere/contracts/identity/remote_ref.hpp"
#include "quillmere/contracts/model/account_kind.hpp"
#include "quillmere/contracts/provider/mail_provider.hpp"
#include "quillmere/migration/engine/folder_mapping.hpp"
#include "quillmere/migration/engine/keyword_mapping.hpp"

namespace quillmere::migration::engine {

namespace {

// A Gmail message carries each user label it has as a keyword (the reader keeps those of the
// "Label_" ids), so a copy that enters or leaves the folder of such a label takes or drops its
// keyword with it: the keywords of the run's folders mapped to `changes`' destination folders.
EngineTask<contracts::provider::KeywordChanges> label_keywords(
    const EngineContext& context, const std::string& run_id,
    const contracts::provider::FolderChanges& changes) {
    using Out = contracts::provider::KeywordChanges;
    Out out;
    if (context.source->kind() != contracts::model::AccountKind::Gmail)
        co_return out;
    // The folder being listed follows copies into it too.
    auto mapped = co_await mapped_mail_collections(context, run_id);
    if (!mapped)
        co_return std::unexpected(std::move(mapped.error()));
    const auto keywords_of = [&](const std::vector<model::RemoteRef>& folders) {
        std::vector<std::string> found;
        for (const auto& collection : *mapped) {
            const bool label = collection.remote.remote_id.starts_with("Label_");
            if (!label || std::ranges::none_of(folders, [&](const model::RemoteRef& folder) {
                    return contracts::identity::same_object(folder, *collection.target);
                }))
                continue;
            auto keyword = destination_keyword(collection.name);
            if (keyword && std::ranges::find(found, *keyword) == found.end())
                found.push_back(std::move(*keyword));
        }
        return found;
    };
    out.add = keywords_of(changes.enter);
    out.remove = keywords_of(changes.leave);
    std::erase_if(out.remove, [&](const std::string& k) {
        return std::ranges::find(out.add, k) != out.add.end();
    });
    co_return out;
}

}  // namespace

EngineTask<bool> refile_copy(const EngineContext& context, const std::string& run_id,
                             const std::string& item_key, const model::RemoteRef& copy,
                             contracts::provider::FolderChanges changes) {
    using contracts::identity::same_object;
    using contracts::provider::ProviderError;
    using journal::JournalError;
    auto* mail = context.destination->as_mail();
    if (mail == nullptr)
        co_return std::unexpected(JournalError::message("Mail destination unavailable"));
    const auto among = [](const std::vector<model::RemoteRef>& folders) {
        return [&folders](const model::RemoteRef& folder) {
            return std::ranges::any_of(
                folders, [&](const model::RemoteRef& f) { return same_object(f, folder); });
        };
    };
    std::erase_if(changes.leave, among(changes.enter));
    if (!changes.leave.empty()) {
        auto shared = co_await context.journal.folders_sharing_receipt(run_id, item_key, copy);
        if (!shared)
            co_return std::unexpected(std::move(shared.error()));
        std::erase_if(changes.leave, among(*shared));
    }
    if (changes.leave.empty() && changes.enter.empty())
        co_return true;
    auto keywords = co_await label_keywords(context, run_id, changes);
    if (!keywords)
        co_return std::unexpected(std::move(keywords.error()));
    changes.keywords = std::move(*keywords);
    std::vector<model::RemoteRef> messages{copy};
    if (changes.leave.empty() && changes.keywords.add.empty() && changes.keywords.remove.empty()) {
        // Only folders to join: the copy is filed there too.
        for (const auto& folder : changes.enter) {
            auto added = co_await mail->copy_messages(messages, folder);
            if (!added && added.error().kind() == ProviderError::Kind::NotFound)
                co_return false;
            if (!added)
                co_return std::unexpected(JournalError::provider_step(
                    std::move(added.error()), journal::Side::Destination, "membership"));
            context.answered("membership");
        }
        co_return true;
    }
    auto amended = co_await mail->amend_folders(std::move(messages), std::move(changes));
    if (!amended && amended.error().kind() == ProviderError::Kind::NotFound)
        co_return false;
    if (!amended)
        co_return std::unexpected(JournalError::provider_step(
            std::move(amended.error()), journal::Side::Destination, "membership"));
    context.answered("membership");
    co_return true;
}

}  // namespace quillmere::migration::engine
