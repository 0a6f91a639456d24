#include "engine/placement.hpp"

#include <algorithm>
#include <utility>

#include "quillmere/contracts/provider/mail_provider.hpp"

namespace quillmere::migration::engine {

EngineTask<void> place_where_held(const EngineContext& context, const std::string& run_id,
                                  const ItemRecord& item,
                                  std::vector<model::Collection>& collections) {
    using Outcome = std::expected<void, journal::JournalError>;
    if (item.kind != model::DataKind::Mail || collections.size() < 2)
        co_return Outcome{};
    auto* mail = context.source->as_mail();
    if (!mail)
        co_return std::unexpected(journal::JournalError::message("Mail source unavailable"));
    std::vector<model::Collection> held;
    std::vector<std::string> left;
    for (auto& collection : collections) {
        std::vector<model::RemoteRef> messages{item.source};
        auto headers = co_await mail->fetch_headers(collection.remote, std::move(messages));
        if (!headers)
            co_return std::unexpected(journal::JournalError::provider_step(
                std::move(headers.error()), journal::Side::Source, "read"));
        const bool holds = std::ranges::any_of(*headers, [&](const auto& header) {
            return header.remote.remote_id == item.source.remote_id;
        });
        if (holds)
            held.push_back(collection);
        else
            left.push_back(collection.key);
    }
    if (held.empty() || left.empty())
        co_return Outcome{};
    auto dropped = co_await context.journal.drop_memberships(run_id, item.key, std::move(left));
    if (!dropped)
        co_return std::unexpected(std::move(dropped.error()));
    collections = std::move(held);
    co_return Outcome{};
}

}  // namespace quillmere::migration::engine
