#include "engine/catch_up.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "engine/placement.hpp"
#include "quillmere/contracts/provider/mail_provider.hpp"
#include "quillmere/migration/engine/item_mapping.hpp"

namespace quillmere::migration::engine {

using journal::JournalError;

namespace {

// What one folder's read brought besides new memberships, which the journal counts: messages
// the source reports gone from it, or, read whole, how many it lists now.
struct Read {
    std::size_t departures = 0;
    std::size_t listed = 0;
};

// What arrived in one folder since `cursor` (none: the folder from its first page), page by
// page; every page stored as the listing stores it, the folder staying done, then the
// source's cursor of what arrives next kept with it.
EngineTask<std::optional<JournalError>> read_changes(
    const EngineContext& context, const std::string& run_id, const model::Plan& plan,
    const model::Collection& collection, std::optional<std::string> cursor, Read& read) {
    using Failed = std::optional<JournalError>;
    auto* mail = context.source->as_mail();
    if (mail == nullptr)
        co_return Failed(JournalError::message("Mail source unavailable"));
    // The pages of a listing from the first one may name what left the folder meanwhile too.
    const bool from_changes = cursor.has_value();
    for (;;) {
        auto page = co_await mail->migration_inventory(collection.remote, cursor);
        if (!page)
            co_return Failed(JournalError::provider_step(std::move(page.error()),
                                                         journal::Side::Source, "inventory"));
        auto next = page->next;
        auto changes = next ? std::nullopt : page->changes;
        const std::size_t page_departures = page->departures;
        if (from_changes)
            read.departures += page_departures;
        read.listed += page->items.size();
        auto records = map_mail_page(collection.kind, std::move(*page), cursor);
        if (!records)
            co_return Failed(std::move(records.error()));
        if (auto identity = check_source_identity(*records, plan.source); !identity)
            co_return Failed(std::move(identity.error()));
        // A message copied while the rounds go on that comes into this folder under its id
        // (moved after its copy, or filed here as well): its copy follows before the page is
        // stored, so that an attempt stopped in between finds it again.
        std::vector<std::string> keys;
        for (const auto& record : *records)
            keys.push_back(record.key);
        auto joining = co_await context.journal.copied_joining(run_id, collection.key, keys);
        if (!joining)
            co_return std::unexpected(std::move(joining.error()));
        for (const auto& copied : joining->copied) {
            auto followed = co_await follow_copy_into(context, run_id, copied, collection);
            if (!followed)
                co_return Failed(std::move(followed.error()));
        }
        // One whose import may have reached the destination joins too: its copy is looked for
        // where that import went, then follows (ItemTransfer::probe). Where the journal does not
        // know that folder, it keeps the folders it had then rather than land again here.
        std::vector<journal::InventoryItem> entries;
        entries.reserve(records->size());
        for (auto& record : *records)
            if (std::ranges::find(joining->in_flight, record.key) == joining->in_flight.end())
                entries.push_back(journal::InventoryItem::from_record(std::move(record)));
        // What left is marked before the cursor passes it: a stop before the read is recorded
        // must not leave a later read vouching for messages that went.
        if (from_changes && page_departures > 0) {
            auto marked =
                co_await context.journal.record_listing_departures(run_id, collection.key);
            if (!marked)
                co_return std::unexpected(std::move(marked.error()));
        }
        // Storing clears the folder's cursor until the new one is kept: a stop in between
        // lists the folder whole in the next round, which loses nothing.
        auto stored = co_await context.journal.store_inventory_page(
            run_id, collection.key, collection.name, std::move(entries), std::nullopt);
        if (!stored)
            co_return std::unexpected(std::move(stored.error()));
        if (!next) {
            if (changes) {
                auto kept = co_await context.journal.keep_changes_cursor(run_id, collection.key,
                                                                         std::move(*changes));
                if (!kept)
                    co_return std::unexpected(std::move(kept.error()));
            }
            co_return Failed();
        }
        cursor = std::move(next);
    }
}

std::string still_changing_note(const std::vector<std::string>& names) {
    std::string quoted;
    for (const auto& name : names)
        quoted += fmt::format("{}\"{}\"", quoted.empty() ? "" : ", ", name);
    return fmt::format(
        "{} still changed after {} rounds of reading what moved between the folders: messages "
        "moved into them at the end of the listing may be missing. Migrate again to take them.",
        quoted, kCatchUpRounds);
}

}  // namespace

journal::WorkFilter CatchUpProgress::filter() const {
    journal::WorkFilter filter;
    for (const auto& key : folders)
        if (!settled.contains(key))
            filter.unsettled.push_back(key);
    return filter;
}

void CatchUpProgress::read_again() {
    again = true;
    ended = false;
    rounds = 0;
    read.clear();
    changed.clear();
}

EngineTask<std::optional<CatchUpFailure>> catch_up(const EngineContext& context,
                                                   const std::string& run_id,
                                                   const model::Plan& plan,
                                                   CatchUpProgress& progress) {
    using Stop = std::optional<CatchUpFailure>;
    if (progress.ended)
        co_return Stop();
    auto listed = co_await context.journal.listed_mail_collections(run_id);
    if (!listed)
        co_return std::unexpected(std::move(listed.error()));
    if (listed->empty()) {
        progress.ended = true;
        co_return Stop();
    }
    progress.begun = true;
    for (const auto& folder : *listed)
        progress.folders.insert(folder.collection.key);
    const bool last_look = progress.rounds >= kCatchUpRounds;
    // An attempt stopped during the last look keeps no record of its folders: all are read.
    if (last_look && progress.last_look.empty())
        for (const auto& folder : *listed)
            if (!progress.left_out.contains(folder.collection.key))
                progress.last_look.insert(folder.collection.key);
    auto next = std::ranges::find_if(*listed, [&](const journal::ListedCollection& folder) {
        const auto& key = folder.collection.key;
        return !progress.left_out.contains(key) && !progress.read.contains(key) &&
               (!last_look || progress.last_look.contains(key));
    });
    if (next != listed->end()) {
        auto& folder = *next;
        const auto& key = folder.collection.key;
        // A folder read whole that lists fewer messages than when it was read before lost
        // some, which may have moved into a folder read before it.
        const bool whole = !folder.changes;
        const auto last = progress.listed.find(key);
        const std::int64_t held = last != progress.listed.end() ? last->second : folder.items;
        Read read;
        auto failed = co_await read_changes(context, run_id, plan, folder.collection,
                                            std::move(folder.changes), read);
        if (!failed)
            co_return std::unexpected(std::move(failed.error()));
        if (*failed)
            co_return Stop(CatchUpFailure{folder.collection, std::move(**failed)});
        // What the read saw still there decides later which listed rows were two messages.
        auto seen = co_await context.journal.record_collection_read(
            run_id, key,
            journal::CollectionRead{folder.through, read.departures,
                                    whole ? std::optional(read.listed) : std::nullopt});
        if (!seen)
            co_return std::unexpected(std::move(seen.error()));
        // Only this folder's reads add to its memberships, and no copy ran since they were
        // counted.
        auto after = co_await context.journal.listed_items(run_id, key);
        if (!after)
            co_return std::unexpected(std::move(after.error()));
        progress.read.insert(key);
        if (whole)
            progress.listed[key] = static_cast<std::int64_t>(read.listed);
        const bool arrived = static_cast<std::int64_t>(after->listed) > folder.items;
        const bool gone =
            read.departures > 0 || (whole && static_cast<std::int64_t>(read.listed) < held);
        if (arrived || gone) {
            progress.changed.insert(key);
            progress.settled.erase(key);
        } else {
            progress.settled.insert(key);
        }
        co_return Stop();
    }
    if (last_look) {
        progress.read.clear();
        progress.changed.clear();
        progress.last_look.clear();
        progress.ended = true;
        co_return Stop();
    }
    std::vector<std::string> changed;
    // The folders read before the last one changing.
    std::set<std::string> before;
    for (const auto& folder : *listed) {
        const auto& key = folder.collection.key;
        if (!progress.changed.contains(key))
            continue;
        changed.push_back(folder.collection.name);
        for (const auto& earlier : *listed) {
            if (earlier.collection.key == key)
                break;
            if (!progress.left_out.contains(earlier.collection.key))
                before.insert(earlier.collection.key);
        }
    }
    ++progress.rounds;
    progress.read.clear();
    progress.changed.clear();
    if (changed.empty()) {
        progress.ended = true;
        co_return Stop();
    }
    if (progress.rounds == kCatchUpRounds) {
        auto noted = co_await context.journal.add_note(run_id, still_changing_note(changed));
        if (!noted)
            co_return std::unexpected(std::move(noted.error()));
        progress.last_look = std::move(before);
        progress.ended = progress.last_look.empty();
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
