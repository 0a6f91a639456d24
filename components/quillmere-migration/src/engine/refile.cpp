#include "engine/refile.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "quillmere/contracts/provider/mail_provider.hpp"

namespace quillmere::migration::engine {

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
    std::vector<model::RemoteRef> messages{copy};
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
