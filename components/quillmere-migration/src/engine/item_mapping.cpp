/*
 * Turns what a source provider lists into the item records a migration run keeps, and collections
 * into the destinations items go to. Mail pages become records without payload, while events,
 * contacts and tasks carry their text as bytes. An item that could not be read still gets a
 * record: its payload is a marked text holding the reason, which the transfer later recognises and
 * reports as that item's own failure. The mapping functions take their input by value and move
 * identities out of it.
 */
#include "quillmere/migration/engine/item_mapping.hpp"

namespace quillmere::migration::engine {

namespace {

using journal::JournalError;

// Both writing and recognising a reason go through this head, so a payload stored under one
// spelling is no longer recognised once the spelling changes.
constexpr std::string_view kUnreadableHead = "QUILLMERE-UNREADABLE-ITEM:";

Bytes text_bytes(std::string_view text) {
    return Bytes(text.begin(), text.end());
}

// The record of one listed event, contact or task.
ItemRecord listed_record(model::DataKind kind, model::RemoteRef remote,
                         const std::optional<std::string>& unreadable, std::string_view text,
                         std::optional<std::string> uid) {
    // The UID is dropped here even if the source gave one. The transfer looks for the reason
    // before it asks for a UID, so the item fails with its reason and not as one missing a UID.
    if (unreadable)
        return ItemRecord::create(kind, std::move(remote), unreadable_payload(*unreadable),
                                  std::nullopt);
    return ItemRecord::create(kind, std::move(remote), text_bytes(text), std::move(uid));
}

// `make` gets each item by mutable reference and may move from it, so the lists are spent
// afterwards. Records keep listing order, all of `changed` before `more_changed`.
template <class Item, class Make>
std::vector<ItemRecord> map_changes(contracts::provider::ItemChanges<Item>& changes, Make make) {
    std::vector<ItemRecord> records;
    records.reserve(changes.changed.size() + changes.more_changed.size());
    for (auto* list : {&changes.changed, &changes.more_changed})
        for (auto& item : *list)
            records.push_back(make(item));
    return records;
}

}  // namespace

Bytes unreadable_payload(std::string_view reason) {
    // One text, then its bytes: appending to the head's bytes draws a false -Warray-bounds
    // from GCC 12 in Release.
    std::string text(kUnreadableHead);
    text += reason;
    return text_bytes(text);
}

// The result is a view into `text` and must not outlive it. "QUILLMERE-UNREADABLE-ITEM:bad date"
// gives "bad date"; the bare head gives an empty reason, which still counts as unreadable, unlike
// nullopt.
std::optional<std::string_view> unreadable_reason(std::string_view text) {
    if (!text.starts_with(kUnreadableHead))
        return std::nullopt;
    return text.substr(kUnreadableHead.size());
}

std::expected<std::vector<ItemRecord>, JournalError> map_mail_page(
    model::DataKind kind, contracts::provider::MigrationPage page,
    const std::optional<std::string>& passed) {
    // A page without `next` is the last one and passes, as does a first page, where nothing was
    // passed. With "p2" passed, a `next` of "p2" would fetch the same page forever and is refused.
    bool advanced = !page.next || !passed || *page.next != *passed;
    if (page.items.size() > kMaxMailPage || !advanced)
        return std::unexpected(JournalError::message("Source inventory did not advance"));
    // A message's identity across moves is kept where its UID would be: a later listing that
    // names it under a new id tells the copy that it moved rather than left the source.
    const bool identified = page.identities.size() == page.items.size();
    std::vector<ItemRecord> records;
    records.reserve(page.items.size());
    for (std::size_t i = 0; i < page.items.size(); ++i) {
        // Identities pair with items by index, so with 3 items and 2 identities no record gets
        // one. An empty identity is likewise kept as none.
        std::optional<std::string> identity;
        if (identified && !page.identities[i].empty())
            identity = std::move(page.identities[i]);
        records.push_back(
            ItemRecord::create(kind, std::move(page.items[i]), std::nullopt, std::move(identity)));
    }
    return records;
}

std::vector<ItemRecord> map_events(
    model::DataKind kind,
    contracts::provider::ItemChanges<contracts::provider::RemoteEvent> changes) {
    return map_changes(changes, [&](contracts::provider::RemoteEvent& e) {
        return listed_record(kind, std::move(e.remote), e.unreadable, e.ical, std::move(e.uid));
    });
}

std::vector<ItemRecord> map_contacts(
    model::DataKind kind,
    contracts::provider::ItemChanges<contracts::provider::RemoteContact> changes) {
    return map_changes(changes, [&](contracts::provider::RemoteContact& c) {
        return listed_record(kind, std::move(c.remote), c.unreadable, c.vcard, std::move(c.uid));
    });
}

std::expected<std::vector<ItemRecord>, JournalError> map_tasks(
    model::DataKind kind, contracts::provider::ItemChanges<contracts::provider::RemoteTask> changes,
    const verify::ContentFormats& formats) {
    std::vector<ItemRecord> records;
    records.reserve(changes.changed.size() + changes.more_changed.size());
    for (auto* list : {&changes.changed, &changes.more_changed}) {
        for (auto& task : *list) {
            // A task the reader refuses fails alone like an unreadable one, with the reader's
            // reason.
            std::optional<std::string> unreadable = std::move(task.unreadable);
            std::optional<std::string> uid;
            if (!unreadable) {
                // A UID is taken only from a task that parses; one without a UID can still be
                // imported, since the transfer requires none for tasks.
                auto parsed = formats.parse_task(task.ical);
                if (parsed)
                    uid = std::move(*parsed);
                else
                    unreadable = parsed.error().message();
            }
            records.push_back(
                listed_record(kind, std::move(task.remote), unreadable, task.ical, std::move(uid)));
        }
    }
    return records;
}

// One record of another account, or with an empty remote id, refuses the whole list; an empty list
// passes.
std::expected<void, JournalError> check_source_identity(const std::vector<ItemRecord>& records,
                                                        const model::LocalId& source_account) {
    for (const auto& record : records) {
        if (record.source.account_id != source_account || record.source.remote_id.empty())
            return std::unexpected(
                JournalError::message("Source returned an invalid migration identity"));
    }
    return {};
}

std::expected<std::vector<model::RemoteRef>, JournalError> collection_targets(
    const std::vector<model::Collection>& collections) {
    std::vector<model::RemoteRef> targets;
    targets.reserve(collections.size());
    for (const auto& collection : collections) {
        // A single unmapped collection fails the whole call, so no item goes to only some of its
        // folders. Order is kept, as the transfer imports into the first target; an empty input
        // gives an empty list, which `destinations_of` refuses.
        if (!collection.target)
            return std::unexpected(JournalError::message("Missing destination mapping"));
        targets.push_back(*collection.target);
    }
    return targets;
}

}  // namespace quillmere::migration::engine
