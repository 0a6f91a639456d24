// What the providers list becomes the run's item records, and an item's collections become
// its destination references. Values only: no provider, storage, lock or wait.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/contracts/provider/item_records.hpp"
#include "quillmere/contracts/provider/mail_records.hpp"
#include "quillmere/migration/item_record.hpp"
#include "quillmere/migration/journal/journal_error.hpp"
#include "quillmere/migration/model.hpp"
#include "quillmere/migration/verify/content_formats.hpp"

namespace quillmere::migration::engine {

// The most references one mail inventory page may hold.
inline constexpr std::size_t kMaxMailPage = 200;

// One record per reference, in page order, without payload or UID. The page is refused with
// "Source inventory did not advance" when it holds more than 200 references or when its next
// cursor equals the cursor `passed` to the call.
std::expected<std::vector<ItemRecord>, journal::JournalError> map_mail_page(
    model::DataKind kind, contracts::provider::MigrationPage page,
    const std::optional<std::string>& passed);

// What a record stages in place of the text of an item that fails on its own before any
// import (the source listed it as unreadable, or the reader refuses its VTODO): the reason
// behind a head no calendar, card or task text begins with. The journal keeps staged content
// and nothing else for an item, so the reason reaches transfer_item this way.
Bytes unreadable_payload(std::string_view reason);
// The reason in such a content; nothing for any other text.
std::optional<std::string_view> unreadable_reason(std::string_view text);

// One record per item of `changed`, then of `more_changed`, with the item's text as payload;
// an unreadable item has no UID and stages its reason (see unreadable_payload).
std::vector<ItemRecord> map_events(
    model::DataKind kind,
    contracts::provider::ItemChanges<contracts::provider::RemoteEvent> changes);
std::vector<ItemRecord> map_contacts(
    model::DataKind kind,
    contracts::provider::ItemChanges<contracts::provider::RemoteContact> changes);
// As map_events, with each record's UID read from its VTODO. A task the reader refuses stages
// the reader's reason like an unreadable one; the answer's error case is kept for the callers
// but no longer occurs.
std::expected<std::vector<ItemRecord>, journal::JournalError> map_tasks(
    model::DataKind kind, contracts::provider::ItemChanges<contracts::provider::RemoteTask> changes,
    const verify::ContentFormats& formats);

// Every record must come from the run's source account with a non-empty remote id, else
// "Source returned an invalid migration identity".
std::expected<void, journal::JournalError> check_source_identity(
    const std::vector<ItemRecord>& records, const model::LocalId& source_account);

// The destination of each collection, in the given order; the first collection without one
// ends the mapping with "Missing destination mapping".
std::expected<std::vector<model::RemoteRef>, journal::JournalError> collection_targets(
    const std::vector<model::Collection>& collections);

}  // namespace quillmere::migration::engine
