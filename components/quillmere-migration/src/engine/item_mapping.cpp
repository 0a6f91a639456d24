#include "quillmere/migration/engine/item_mapping.hpp"

namespace quillmere::migration::engine {

namespace {

using journal::JournalError;

Bytes text_bytes(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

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

std::expected<std::vector<ItemRecord>, JournalError> map_mail_page(
    model::DataKind kind, contracts::provider::MigrationPage page,
    const std::optional<std::string>& passed) {
    bool advanced = !page.next || !passed || *page.next != *passed;
    if (page.items.size() > kMaxMailPage || !advanced)
        return std::unexpected(JournalError::message("Source inventory did not advance"));
    std::vector<ItemRecord> records;
    records.reserve(page.items.size());
    for (auto& ref : page.items)
        records.push_back(ItemRecord::create(kind, std::move(ref), std::nullopt, std::nullopt));
    return records;
}

std::vector<ItemRecord> map_events(
    model::DataKind kind,
    contracts::provider::ItemChanges<contracts::provider::RemoteEvent> changes) {
    return map_changes(changes, [&](contracts::provider::RemoteEvent& e) {
        return ItemRecord::create(kind, std::move(e.remote), text_bytes(e.ical), std::move(e.uid));
    });
}

std::vector<ItemRecord> map_contacts(
    model::DataKind kind,
    contracts::provider::ItemChanges<contracts::provider::RemoteContact> changes) {
    return map_changes(changes, [&](contracts::provider::RemoteContact& c) {
        return ItemRecord::create(kind, std::move(c.remote), text_bytes(c.vcard), std::move(c.uid));
    });
}

std::expected<std::vector<ItemRecord>, JournalError> map_tasks(
    model::DataKind kind, contracts::provider::ItemChanges<contracts::provider::RemoteTask> changes,
    const verify::ContentFormats& formats) {
    std::vector<ItemRecord> records;
    records.reserve(changes.changed.size() + changes.more_changed.size());
    for (auto* list : {&changes.changed, &changes.more_changed}) {
        for (auto& task : *list) {
            // Fails on its own at the transfer, with the source's reason.
            if (contracts::provider::unreadable_item_reason(task.ical)) {
                records.push_back(ItemRecord::create(kind, std::move(task.remote),
                                                     text_bytes(task.ical), std::nullopt));
                continue;
            }
            auto uid = formats.parse_task(task.ical);
            if (!uid) {
                // A task the reader refuses fails alone, with the reader's reason, or with the
                // source's when the source listed its reason in place of a VTODO.
                const bool resource = task.ical.starts_with("BEGIN:");
                records.push_back(ItemRecord::create(
                    kind, std::move(task.remote),
                    text_bytes(resource ? uid.error().message() : task.ical), std::string()));
                continue;
            }
            records.push_back(ItemRecord::create(kind, std::move(task.remote),
                                                 text_bytes(task.ical), std::move(*uid)));
        }
    }
    return records;
}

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
        if (!collection.target)
            return std::unexpected(JournalError::message("Missing destination mapping"));
        targets.push_back(*collection.target);
    }
    return targets;
}

}  // namespace quillmere::migration::engine
