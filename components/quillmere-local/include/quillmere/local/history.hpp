#pragma once

// The change history of the local listings. There is no server to ask what changed, so each
// listing keeps what it handed out: a snapshot (entry key -> fingerprint of the item's JSON)
// stored in `settings` under "<base>:<token>", the token being the SHA-256 of the snapshot's
// JSON and the cursor handed out; "<base>:history" names the last two tokens, oldest first.
// A cursor is usable while its row exists: for the listing that produced it and the next one.

#include <expected>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere/contracts/provider/item_records.hpp"
#include "quillmere/contracts/provider/provider_error.hpp"
#include "quillmere/store/sqlite.hpp"
#include "quillmere/store/store.hpp"

namespace quillmere::local::lib {

using contracts::provider::ProviderError;

inline constexpr std::string_view kCannotSerialize = "Cannot serialize delta";
inline constexpr std::string_view kHistorySuffix = ":history";

// Entry key -> fingerprint, in ascending byte order of the keys.
using Snapshot = std::map<std::string, std::string>;

// One listed item and the key that names it across listings (the item's remote id).
template <class Item>
struct Entry {
    std::string key;
    Item item;
};

// Each list in ascending byte order of the keys.
struct SnapshotDelta {
    std::vector<std::string> created;
    std::vector<std::string> updated;
    std::vector<std::string> deleted;
    std::string cursor;

    friend bool operator==(const SnapshotDelta&, const SnapshotDelta&) = default;
};

// The snapshot's compact JSON object; "{}" when empty.
std::string snapshot_json(const Snapshot& snapshot);

// Settings rows on the caller's connection. The reads answer none when the row is missing and
// the store error Json when its value is not an object (array) of texts.
store::StoreResult<std::optional<Snapshot>> read_setting(store::sqlite::Connection& c,
                                                         std::string_view key);
store::StoreResult<std::optional<std::vector<std::string>>> read_setting_list(
    store::sqlite::Connection& c, std::string_view key);
store::StoreResult<void> write_setting(store::sqlite::Connection& c, std::string_view key,
                                       std::string_view json);
store::StoreResult<void> write_setting_map(store::sqlite::Connection& c, std::string_view key,
                                           const Snapshot& snapshot);
store::StoreResult<void> write_setting_list(store::sqlite::Connection& c, std::string_view key,
                                            std::span<const std::string> list);

// The change list of one listing, given each entry's key and fingerprint in listing order (a
// repeated key keeps the later fingerprint). The old snapshot is the one `cursor` names, or
// none without a cursor; a cursor that is not 64 lower-case hexadecimal digits, or names no
// stored snapshot, is Conflict with nothing written. Comparison and writes run in one
// immediate write transaction, so listings of one base key never interleave.
std::expected<SnapshotDelta, ProviderError> snapshot_delta(
    const store::Store& store, std::string_view base_key, const std::optional<std::string>& cursor,
    std::span<const std::pair<std::string, std::string>> fingerprints);

// The fingerprinted JSON forms of an event and a contact item: {"remote":{...},"uid":...,
// "ical"|"vcard":...}; each answers the lower-case hexadecimal SHA-256 of its text.
std::string event_item_to_json(const contracts::provider::RemoteEvent& item);
std::string contact_item_to_json(const contracts::provider::RemoteContact& item);

std::expected<SnapshotDelta, ProviderError> events_delta(
    const store::Store& store, std::string_view base_key, const std::optional<std::string>& cursor,
    std::span<const Entry<contracts::provider::RemoteEvent>> entries);
std::expected<SnapshotDelta, ProviderError> contacts_delta(
    const store::Store& store, std::string_view base_key, const std::optional<std::string>& cursor,
    std::span<const Entry<contracts::provider::RemoteContact>> entries);

// The items of the entries whose key is in `keys`, in the entries' order.
template <class Item>
std::vector<Item> select_items(std::span<const Entry<Item>> entries,
                               std::span<const std::string> keys) {
    // A calendar's first listing reports every entry: a lookup keeps that linear-logarithmic.
    const std::set<std::string_view> wanted(keys.begin(), keys.end());
    std::vector<Item> out;
    for (const auto& entry : entries)
        if (wanted.contains(entry.key))
            out.push_back(entry.item);
    return out;
}

// Writes a RemoteRef as {"account_id":"<digits>","remote_id":...,"remote_rev":...|null}.
void append_remote_ref(std::string& out, const contracts::identity::RemoteRef& ref);

}  // namespace quillmere::local::lib
