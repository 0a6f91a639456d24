#include "engine/catch_up.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "quillmere/contracts/provider/mail_provider.hpp"
#include "quillmere/migration/engine/item_mapping.hpp"

namespace quillmere::migration::engine {

using journal::JournalError;

namespace {

// One folder listed again, page by page; every page stored as the listing stores it, the
// folder staying done.
EngineTask<std::optional<JournalError>> list_again(const EngineContext& context,
                                                   const std::string& run_id,
                                                   const model::Plan& plan,
                                                   const model::Collection& collection) {
    using Failed = std::optional<JournalError>;
    auto* mail = context.source->as_mail();
    if (mail == nullptr)
        co_return Failed(JournalError::message("Mail source unavailable"));
    std::optional<std::string> cursor;
    for (;;) {
        auto page = co_await mail->migration_inventory(collection.remote, cursor);
        if (!page)
            co_return Failed(JournalError::provider_step(std::move(page.error()),
                                                         journal::Side::Source, "inventory"));
        auto next = page->next;
        auto records = map_mail_page(collection.kind, std::move(*page), cursor);
        if (!records)
            co_return Failed(std::move(records.error()));
        if (auto identity = check_source_identity(*records, plan.source); !identity)
            co_return Failed(std::move(identity.error()));
        std::vector<journal::InventoryItem> entries;
        entries.reserve(records->size());
        for (auto& record : *records)
            entries.push_back(journal::InventoryItem::from_record(std::move(record)));
        auto stored = co_await context.journal.store_inventory_page(
            run_id, collection.key, collection.name, std::move(entries), std::nullopt);
        if (!stored)
            co_return std::unexpected(std::move(stored.error()));
        if (!next)
            co_return Failed();
        cursor = std::move(next);
    }
}

}  // namespace

EngineTask<std::optional<CatchUpFailure>> catch_up(const EngineContext& context,
                                                   const std::string& run_id,
                                                   const model::Plan& plan,
                                                   std::set<std::string>& settled) {
    using Stop = std::optional<CatchUpFailure>;
    auto listed = co_await context.journal.listed_mail_collections(run_id);
    if (!listed)
        co_return std::unexpected(std::move(listed.error()));
    // The last folder's listing has just ended: nothing moved into it since.
    if (listed->size() < 2)
        co_return Stop();
    listed->pop_back();
    for (const auto& collection : *listed) {
        if (settled.contains(collection.key))
            continue;
        auto failed = co_await list_again(context, run_id, plan, collection);
        if (!failed)
            co_return std::unexpected(std::move(failed.error()));
        if (*failed)
            co_return Stop(CatchUpFailure{collection, std::move(**failed)});
        settled.insert(collection.key);
    }
    co_return Stop();
}

std::string catch_up_note(const model::Collection& collection, const JournalError& failure) {
    return fmt::format(
        "\"{}\" could not be listed again after the other folders: messages moved "
        "into it while the run listed them may be missing ({}). Migrate again to "
        "take them.",
        collection.name, failure.fmt());
}

}  // namespace quillmere::migration::engine
