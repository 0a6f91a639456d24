#include "quillmere/migration/engine/inventory.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <utility>
#include <vector>

#include "quillmere/contracts/provider/calendar_provider.hpp"
#include "quillmere/contracts/provider/contacts_provider.hpp"
#include "quillmere/contracts/provider/mail_provider.hpp"
#include "quillmere/contracts/provider/tasks_provider.hpp"
#include "quillmere/migration/engine/folder_mapping.hpp"
#include "quillmere/migration/engine/item_mapping.hpp"

namespace quillmere::migration::engine {

namespace {

using journal::JournalError;
using journal::Side;

// The records of one listing, the source's cursor for the next page, on a folder's last page
// its cursor of what arrives since (mail only), and the source's notes on what it left out of
// the items.
struct Page {
    std::vector<ItemRecord> records;
    std::optional<std::string> next;
    std::optional<std::string> changes{};
    std::vector<std::string> notes{};
    std::size_t departures = 0;
};

JournalError message(const char* text) {
    return JournalError::message(text);
}

JournalError listing_failed(contracts::provider::ProviderError error) {
    return JournalError::provider_step(std::move(error), Side::Source, "inventory");
}

EngineTask<Page> list_mail(const EngineContext& context, model::Collection collection,
                           std::optional<std::string> cursor) {
    auto* mail = context.source->as_mail();
    if (mail == nullptr)
        co_return std::unexpected(message("Mail source unavailable"));
    auto page = co_await mail->migration_inventory(collection.remote, cursor);
    if (!page)
        co_return std::unexpected(listing_failed(std::move(page.error())));
    auto next = page->next;
    auto changes = next ? std::nullopt : page->changes;
    const auto departures = page->departures;
    auto records = map_mail_page(collection.kind, std::move(*page), cursor);
    if (!records)
        co_return std::unexpected(std::move(records.error()));
    co_return Page{std::move(*records), std::move(next), std::move(changes), {}, departures};
}

EngineTask<Page> list_calendar(const EngineContext& context, model::Collection collection) {
    auto* calendar = context.source->as_calendar();
    if (calendar == nullptr)
        co_return std::unexpected(message("Calendar source unavailable"));
    auto listing = co_await calendar->list_events(collection.remote, std::nullopt,
                                                  contracts::provider::all_time());
    if (!listing)
        co_return std::unexpected(listing_failed(std::move(listing.error())));
    auto notes = std::move(listing->notes);
    co_return Page{map_events(collection.kind, std::move(*listing)), std::nullopt, std::nullopt,
                   std::move(notes)};
}

EngineTask<Page> list_contacts(const EngineContext& context, model::Collection collection) {
    auto* contacts = context.source->as_contacts();
    if (contacts == nullptr)
        co_return std::unexpected(message("Contact source unavailable"));
    auto listing = co_await contacts->list_contacts(collection.remote, std::nullopt);
    if (!listing)
        co_return std::unexpected(listing_failed(std::move(listing.error())));
    auto notes = std::move(listing->notes);
    co_return Page{map_contacts(collection.kind, std::move(*listing)), std::nullopt, std::nullopt,
                   std::move(notes)};
}

EngineTask<Page> list_tasks(const EngineContext& context, model::Collection collection) {
    auto* tasks = context.source->as_tasks();
    if (tasks == nullptr)
        co_return std::unexpected(message("Task source unavailable"));
    auto listing = co_await tasks->list_tasks(collection.remote, std::nullopt);
    if (!listing)
        co_return std::unexpected(listing_failed(std::move(listing.error())));
    auto notes = std::move(listing->notes);
    auto records = map_tasks(collection.kind, std::move(*listing), *context.formats);
    if (!records)
        co_return std::unexpected(std::move(records.error()));
    co_return Page{std::move(*records), std::nullopt, std::nullopt, std::move(notes)};
}

// The listing call of the collection's kind.
EngineTask<Page> list_page(const EngineContext& context, const model::Collection& collection,
                           std::optional<std::string> cursor) {
    switch (collection.kind) {
        case model::DataKind::Mail:
            return list_mail(context, collection, std::move(cursor));
        case model::DataKind::Calendar:
            return list_calendar(context, collection);
        case model::DataKind::Contacts:
            return list_contacts(context, collection);
        case model::DataKind::Tasks:
            return list_tasks(context, collection);
    }
    return [](JournalError error) -> EngineTask<Page> {
        co_return std::unexpected(std::move(error));
    }(journal::invalid_record());
}

// The pages of one journal write: each write is a transaction and a sync of its own, so pages
// go together, and the listing's cost is the reading of the source's answers. A failed page
// ends the batch with what was listed before it.
struct Batch {
    std::vector<journal::InventoryItem> entries{};
    std::vector<std::string> notes{};
    // Where the next batch starts; none after the collection's last page.
    std::optional<std::string> cursor{};
    std::optional<std::string> changes{};
    std::optional<JournalError> failure{};
    bool listed = false;
    // A page named messages gone from the collection.
    bool departed = false;
};

runtime::Task<Batch> list_batch(const EngineContext& context, const model::Plan& plan,
                                const model::Collection& collection,
                                std::optional<std::string> cursor) {
    Batch batch{.cursor = std::move(cursor)};
    for (;;) {
        auto listing = list_page(context, collection, batch.cursor);
        auto page = co_await std::move(listing);
        if (!page) {
            batch.failure = std::move(page.error());
            break;
        }
        if (auto identity = check_source_identity(page->records, plan.source); !identity) {
            batch.failure = std::move(identity.error());
            break;
        }
        batch.listed = true;
        batch.departed = batch.departed || page->departures > 0;
        for (auto& record : page->records)
            batch.entries.push_back(journal::InventoryItem::from_record(std::move(record)));
        for (auto& note : page->notes)
            batch.notes.push_back(std::move(note));
        batch.cursor = std::move(page->next);
        batch.changes = std::move(page->changes);
        if (!batch.cursor || collection.kind != model::DataKind::Mail ||
            batch.entries.size() >= kListedPerWrite)
            break;
    }
    co_return batch;
}

// The batch's notes, then its items with the cursor after them.
EngineTask<void> write_batch(const EngineContext& context, const std::string& run_id,
                             const model::Collection& collection, Batch& batch) {
    for (const auto& note : batch.notes) {
        auto noted = co_await context.journal.add_note(run_id, note);
        if (!noted)
            co_return std::unexpected(std::move(noted.error()));
    }
    // Before the page: a stop in between lists it again, and the mark stays.
    if (batch.departed) {
        auto marked = co_await context.journal.record_listing_departures(run_id, collection.key);
        if (!marked)
            co_return marked;
    }
    if (batch.listed)
        co_return co_await context.journal.store_inventory_page(
            run_id, collection.key, collection.name, std::move(batch.entries), batch.cursor);
    co_return std::expected<void, JournalError>{};
}

}  // namespace

EngineTask<void> inventory_page(const EngineContext& context, std::string run_id,
                                const model::Plan& plan, model::Collection collection,
                                std::optional<std::string> cursor) {
    if (collection.remote.account_id != plan.source)
        co_return std::unexpected(message("Invalid source account reference"));

    if (collection.kind == model::DataKind::Mail && !collection.target) {
        auto mapped = co_await map_destination_folder(context, run_id, collection);
        if (!mapped)
            co_return std::unexpected(std::move(mapped.error()));
        collection = std::move(*mapped);
    }

    // A write's listing of the next batch runs while the batch before is written.
    auto batch = co_await list_batch(context, plan, collection, std::move(cursor));
    for (std::size_t writes = 1;; ++writes) {
        const bool more = batch.listed && !batch.failure && batch.cursor &&
                          collection.kind == model::DataKind::Mail && writes < kWritesPerStep;
        if (!more) {
            auto stored = co_await write_batch(context, run_id, collection, batch);
            if (!stored)
                co_return stored;
            break;
        }
        using namespace boost::asio::experimental::awaitable_operators;
        auto [stored, next] = co_await (write_batch(context, run_id, collection, batch) &&
                                        list_batch(context, plan, collection, batch.cursor));
        // What was listed beyond a failed write is listed again from the stored cursor.
        if (!stored)
            co_return stored;
        batch = std::move(next);
    }
    if (batch.failure)
        co_return std::unexpected(std::move(*batch.failure));
    // Kept once the folder is done: a stop before this write only costs the catch-up round a
    // listing of the folder from its first page.
    if (batch.listed && !batch.cursor && batch.changes)
        co_return co_await context.journal.keep_changes_cursor(std::move(run_id), collection.key,
                                                               std::move(*batch.changes));
    co_return std::expected<void, JournalError>{};
}

}  // namespace quillmere::migration::engine
