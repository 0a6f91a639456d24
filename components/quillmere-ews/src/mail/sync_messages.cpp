#include "quillmere/ews/mail.hpp"
#include "quillmere/ews/sync.hpp"

namespace quillmere::ews::mail {

namespace {

bool refused_field_list(const ProviderError& error) {
    const auto* protocol = error.get_if<ProviderError::Protocol>();
    return protocol != nullptr &&
           (protocol->text.find("ErrorInvalidPropertyRequest") != std::string::npos ||
            protocol->text.find("ErrorInvalidPropertyForOperation") != std::string::npos);
}

}  // namespace

ProviderTask<MessageDelta> sync_folder_messages(const provider::EwsProvider& provider,
                                                RemoteRef folder,
                                                std::optional<std::string> checkpoint,
                                                std::optional<contracts::model::Timestamp> cutoff) {
    auto first = provider::sync_folder_items(provider, folder, checkpoint, message_field_uris());
    auto changes = co_await std::move(first);
    if (!changes && refused_field_list(changes.error())) {
        auto again = provider::sync_folder_items(provider, folder, checkpoint, std::nullopt);
        changes = co_await std::move(again);
    }
    if (!changes)
        co_return std::unexpected(std::move(changes.error()));

    MessageDelta delta;
    delta.removals = std::move(changes->deleted);
    // A change list carries no recipients, body or attachments (and does not say so), so
    // messages are always read by GetItem; the change list only tells non-messages apart.
    std::vector<std::string> to_fetch;
    for (const auto& [id, key] : changes->changed) {
        auto element = changes->items.extract(id);
        if (!element.empty() && !is_message_item_kind(element.mapped().name))
            delta.removals.push_back(id);
        else
            to_fetch.push_back(id);
    }

    auto session = co_await provider::read_state(provider);
    if (!session)
        co_return std::unexpected(std::move(session.error()));
    for (std::size_t at = 0; at < to_fetch.size(); at += provider::kGetItemBatch) {
        const auto end = std::min(to_fetch.size(), at + provider::kGetItemBatch);
        std::vector<std::string> batch(to_fetch.begin() + static_cast<std::ptrdiff_t>(at),
                                       to_fetch.begin() + static_cast<std::ptrdiff_t>(end));
        auto read = get_message_items(*session, batch);
        auto entries = co_await std::move(read);
        if (!entries)
            co_return std::unexpected(std::move(entries.error()));
        for (std::size_t i = 0; i < batch.size(); ++i) {
            const auto& entry = (*entries)[i];
            if (!entry || !is_message_item_kind(entry->name)) {
                delta.removals.push_back(batch[i]);
                continue;
            }
            auto message = read_message_summary(provider.account_id(), folder, *entry);
            if (!message)
                co_return std::unexpected(std::move(message.error()));
            if (cutoff && message->received_at < *cutoff)
                continue;
            delta.envelopes.push_back(std::move(*message));
        }
    }
    delta.checkpoint = std::move(changes->checkpoint);
    co_return delta;
}

}  // namespace quillmere::ews::mail
