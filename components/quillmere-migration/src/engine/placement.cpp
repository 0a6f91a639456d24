#include "engine/placement.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "quillmere/contracts/provider/listed_message.hpp"
#include "quillmere/contracts/provider/mail_provider.hpp"

namespace quillmere::migration::engine {

namespace {

using journal::JournalError;

// Whether `folder` holds the message now.
EngineTask<bool> holds(contracts::provider::MailProvider& mail, const model::Collection& folder,
                       const ItemRecord& item) {
    std::vector<model::RemoteRef> messages{item.source};
    auto headers = co_await mail.fetch_headers(folder.remote, std::move(messages));
    if (!headers)
        co_return std::unexpected(
            JournalError::provider_step(std::move(headers.error()), journal::Side::Source, "read"));
    co_return std::ranges::any_of(*headers, [&](const auto& header) {
        return header.remote.remote_id == item.source.remote_id;
    });
}

// Of the run's other listed mail folders, the first that holds the message now.
EngineTask<std::optional<std::string>> holder_elsewhere(
    const EngineContext& context, contracts::provider::MailProvider& mail,
    const std::string& run_id, const ItemRecord& item,
    const std::vector<model::Collection>& collections) {
    using Found = std::optional<std::string>;
    auto listed = co_await context.journal.listed_mail_collections(run_id);
    if (!listed)
        co_return std::unexpected(std::move(listed.error()));
    for (const auto& folder : *listed) {
        const bool own = std::ranges::any_of(
            collections, [&](const auto& c) { return c.key == folder.collection.key; });
        if (own)
            continue;
        auto held = co_await holds(mail, folder.collection, item);
        if (!held)
            co_return std::unexpected(std::move(held.error()));
        if (*held)
            co_return Found(folder.collection.key);
    }
    co_return Found();
}

// What the listing told of the message, else its id at the source.
std::string message_name(const ItemRecord& item) {
    auto listed = item.uid ? contracts::provider::read_listed_identity(*item.uid) : std::nullopt;
    return listed ? contracts::provider::listed_name(*listed) : item.source.remote_id;
}

std::string left_selection_note(const std::vector<model::Collection>& collections,
                                const model::Collection& kept, const ItemRecord& item) {
    std::string listed;
    for (const auto& collection : collections)
        listed += fmt::format("{}\"{}\"", listed.empty() ? "" : ", ", collection.name);
    return fmt::format(
        "A message listed in {} ({}) was in none of the selected folders when its copy began: "
        "it is placed in \"{}\" alone, where the source listed it last.",
        listed, message_name(item), kept.name);
}

}  // namespace

EngineTask<void> place_where_held(const EngineContext& context, const std::string& run_id,
                                  const ItemRecord& item,
                                  std::vector<model::Collection>& collections) {
    using Outcome = std::expected<void, JournalError>;
    if (item.kind != model::DataKind::Mail || collections.size() < 2)
        co_return Outcome{};
    auto* mail = context.source->as_mail();
    if (!mail)
        co_return std::unexpected(JournalError::message("Mail source unavailable"));
    std::vector<model::Collection> held;
    std::vector<std::string> left;
    for (auto& collection : collections) {
        auto holding = co_await holds(*mail, collection, item);
        if (!holding)
            co_return std::unexpected(std::move(holding.error()));
        if (*holding)
            held.push_back(collection);
        else
            left.push_back(collection.key);
    }
    if (left.empty())
        co_return Outcome{};
    if (!held.empty()) {
        auto dropped = co_await context.journal.drop_memberships(run_id, item.key, std::move(left));
        if (!dropped)
            co_return std::unexpected(std::move(dropped.error()));
        collections = std::move(held);
        co_return Outcome{};
    }
    // Moved on again: to a selected folder that listed it before it arrived there, or out of
    // the selection (or deleted, which the copy's read tells).
    auto elsewhere = co_await holder_elsewhere(context, *mail, run_id, item, collections);
    if (!elsewhere)
        co_return std::unexpected(std::move(elsewhere.error()));
    const bool found = elsewhere->has_value();
    auto kept = co_await context.journal.keep_one_membership(run_id, item.key, *elsewhere);
    if (!kept)
        co_return std::unexpected(std::move(kept.error()));
    if (!found) {
        auto noted = co_await context.journal.add_note(
            run_id, left_selection_note(collections, *kept, item));
        if (!noted)
            co_return std::unexpected(std::move(noted.error()));
    }
    collections = {std::move(*kept)};
    co_return Outcome{};
}

}  // namespace quillmere::migration::engine
