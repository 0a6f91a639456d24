#include "engine/refile.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "quillmere/contracts/identity/remote_ref.hpp"
#include "quillmere/contracts/json/datetime.hpp"
#include "quillmere/contracts/model/account_kind.hpp"
#include "quillmere/contracts/provider/listed_message.hpp"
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

// The name of `copy` when it sits in the Trash and in none of `folders`, by its header there.
EngineTask<std::optional<std::string>> deleted_at_destination(
    const EngineContext& context, const model::RemoteRef& copy,
    const std::vector<model::RemoteRef>& folders) {
    using journal::JournalError;
    using Found = std::optional<std::string>;
    auto* mail = context.destination->as_mail();
    if (mail == nullptr)
        co_return std::unexpected(JournalError::message("Mail destination unavailable"));
    const auto header_in = [&](const model::RemoteRef& folder)
        -> EngineTask<std::optional<contracts::provider::MessageHeader>> {
        using Header = std::optional<contracts::provider::MessageHeader>;
        std::vector<model::RemoteRef> messages{copy};
        auto headers = co_await mail->fetch_headers(folder, std::move(messages));
        if (!headers)
            co_return std::unexpected(JournalError::provider_step(
                std::move(headers.error()), journal::Side::Destination, "membership"));
        for (auto& header : *headers)
            if (header.remote.remote_id == copy.remote_id)
                co_return Header(std::move(header));
        co_return Header();
    };
    auto listed = co_await mail->list_folders();
    if (!listed)
        co_return std::unexpected(JournalError::provider_step(
            std::move(listed.error()), journal::Side::Destination, "membership"));
    auto trash = std::ranges::find_if(*listed, [](const contracts::support::RemoteFolder& f) {
        return f.role == contracts::model::FolderRole::Trash;
    });
    if (trash == listed->end())
        co_return Found();
    auto in_trash = co_await header_in(trash->remote);
    if (!in_trash)
        co_return std::unexpected(std::move(in_trash.error()));
    if (!*in_trash)
        co_return Found();
    for (const auto& folder : folders) {
        if (contracts::identity::same_object(folder, trash->remote))
            co_return Found();
        auto held = co_await header_in(folder);
        if (!held)
            co_return std::unexpected(std::move(held.error()));
        if (*held)
            co_return Found();
    }
    const auto& header = **in_trash;
    contracts::provider::ListedMessage named;
    named.subject = header.subject;
    if (!header.from.empty())
        named.sender = contracts::provider::listed_sender(header.from.front().name.value_or(""),
                                                          header.from.front().email);
    named.received = contracts::json::format_rfc3339(header.received_at);
    co_return Found(contracts::provider::listed_name(named));
}

std::string deleted_copy_note(const std::string& name) {
    return fmt::format(
        "The copy of {} was deleted at the destination: it is in the destination's Trash and "
        "stays there, filed nowhere else.",
        name);
}

}  // namespace

EngineTask<bool> left_in_trash(const EngineContext& context, const std::string& run_id,
                               const std::string& item_key, const model::RemoteRef& copy,
                               const std::vector<model::RemoteRef>& folders) {
    auto deleted = co_await deleted_at_destination(context, copy, folders);
    if (!deleted)
        co_return std::unexpected(std::move(deleted.error()));
    if (!*deleted)
        co_return false;
    auto noted =
        co_await context.journal.note_deleted_copy(run_id, item_key, deleted_copy_note(**deleted));
    if (!noted)
        co_return std::unexpected(std::move(noted.error()));
    co_return true;
}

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
    // A copy the user put in the Trash is not filed back.
    if (!changes.enter.empty()) {
        auto stays = co_await left_in_trash(context, run_id, item_key, copy, changes.leave);
        if (!stays)
            co_return std::unexpected(std::move(stays.error()));
        if (*stays)
            co_return true;
    }
    auto keywords = co_await label_keywords(context, run_id, changes);
    if (!keywords)
        co_return std::unexpected(std::move(keywords.error()));
    changes.keywords = std::move(*keywords);
    std::vector<model::RemoteRef> messages{copy};
    if (changes.leave.empty() && changes.keywords.add.empty() && changes.keywords.remove.empty()) {
        // Only folders to join: the copy is filed there too.
        for (const auto& folder : changes.enter) {
            context.sending("membership");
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
    context.sending("membership");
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
