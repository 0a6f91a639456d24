/*
 * Works out what changed in a collection between two listings. Each item is reduced to a SHA-256
 * fingerprint, the map from item key to fingerprint is stored as JSON in the settings, and the
 * hash of that JSON is the cursor given to the client. events_delta and contacts_delta compute the
 * fingerprints and hand them to snapshot_delta, which compares, stores and prunes within one write
 * transaction. The JSON text therefore matters byte for byte: changing how it is written changes
 * the tokens and makes unchanged items look updated.
 */
#include "quillmere/local/history.hpp"

#include <algorithm>

#include "quillmere/contracts/json/reader.hpp"
#include "quillmere/contracts/json/writer.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/local/lib.hpp"
#include "quillmere/store/settings.hpp"

namespace quillmere::local::lib {

namespace json = contracts::json;
using store::StoreError;
using store::StoreResult;

namespace {

// The 32-byte digest becomes 64 hex digits, the shape that is_token accepts.
std::string fingerprint_of(std::string_view text) {
    return contracts::support::hex_encode_digest(contracts::support::sha256(text));
}

// Tests only the form: 64 characters from 0-9 and a-f, so uppercase digits or a shorter string
// fail. A well-formed token that was never stored passes here and is caught by the lookup in
// snapshot_delta.
bool is_token(std::string_view text) {
    return text.size() == 64 && std::ranges::all_of(text, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

StoreResult<std::optional<std::string>> read_value(store::sqlite::Connection& c,
                                                   std::string_view key) {
    return store::settings::read_value(c, key);
}

StoreError json_failure(const json::Error& error) {
    return StoreError::json(error.to_string());
}

}  // namespace

// Entries follow the map's iteration order, so equal snapshots must iterate alike to produce the
// same token. Two entries give {"a":"x","b":"y"}, and an empty snapshot gives {}.
std::string snapshot_json(const Snapshot& snapshot) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, fingerprint] : snapshot) {
        if (!first)
            out += ',';
        first = false;
        json::append_string(out, key);
        out += ':';
        json::append_string(out, fingerprint);
    }
    out += '}';
    return out;
}

// A missing revision is written as null, which keeps it distinct from an empty one, written as "".
// The text goes into the item fingerprints.
void append_remote_ref(std::string& out, const contracts::identity::RemoteRef& ref) {
    out += "{\"account_id\":";
    json::append_string(out, ref.account_id.to_string());
    out += ",\"remote_id\":";
    json::append_string(out, ref.remote_id);
    out += ",\"remote_rev\":";
    if (ref.remote_rev)
        json::append_string(out, *ref.remote_rev);
    else
        out += "null";
    out += '}';
}

// A missing row is a success holding no value, while a stored {} yields an empty snapshot.
// snapshot_delta depends on the difference: the first means an unknown cursor, the second a
// collection that was empty. Malformed JSON is an error, never an empty result.
StoreResult<std::optional<Snapshot>> read_setting(store::sqlite::Connection& c,
                                                  std::string_view key) {
    auto value = read_value(c, key);
    if (!value)
        return std::unexpected(std::move(value.error()));
    if (!*value)
        return std::optional<Snapshot>{};
    json::Reader reader(**value);
    Snapshot snapshot;
    if (auto open = reader.begin_object(); !open)
        return std::unexpected(json_failure(open.error()));
    while (true) {
        auto key_read = reader.next_key();
        if (!key_read)
            return std::unexpected(json_failure(key_read.error()));
        if (!*key_read)
            break;
        if (auto colon = reader.colon(); !colon)
            return std::unexpected(json_failure(colon.error()));
        auto fingerprint = reader.read_string();
        if (!fingerprint)
            return std::unexpected(json_failure(fingerprint.error()));
        snapshot.insert_or_assign(std::move(**key_read), std::move(*fingerprint));
    }
    if (auto close = reader.end_object(); !close)
        return std::unexpected(json_failure(close.error()));
    if (auto end = reader.finish(); !end)
        return std::unexpected(json_failure(end.error()));
    return std::optional<Snapshot>{std::move(snapshot)};
}

// Follows the same contract as read_setting: no row gives no value, bad JSON gives an error. The
// order of the elements is kept, which matters because the history runs from oldest to newest.
StoreResult<std::optional<std::vector<std::string>>> read_setting_list(store::sqlite::Connection& c,
                                                                       std::string_view key) {
    auto value = read_value(c, key);
    if (!value)
        return std::unexpected(std::move(value.error()));
    if (!*value)
        return std::optional<std::vector<std::string>>{};
    json::Reader reader(**value);
    std::vector<std::string> list;
    if (auto open = reader.begin_array(); !open)
        return std::unexpected(json_failure(open.error()));
    while (true) {
        auto more = reader.next_element();
        if (!more)
            return std::unexpected(json_failure(more.error()));
        if (!*more)
            break;
        auto token = reader.read_string();
        if (!token)
            return std::unexpected(json_failure(token.error()));
        list.push_back(std::move(*token));
    }
    if (auto close = reader.end_array(); !close)
        return std::unexpected(json_failure(close.error()));
    if (auto end = reader.finish(); !end)
        return std::unexpected(json_failure(end.error()));
    return std::optional<std::vector<std::string>>{std::move(list)};
}

StoreResult<void> write_setting(store::sqlite::Connection& c, std::string_view key,
                                std::string_view json_text) {
    auto written = store::settings::write_value(c, key, json_text);
    if (!written)
        return std::unexpected(std::move(written.error()));
    return {};
}

StoreResult<void> write_setting_map(store::sqlite::Connection& c, std::string_view key,
                                    const Snapshot& snapshot) {
    return write_setting(c, key, snapshot_json(snapshot));
}

StoreResult<void> write_setting_list(store::sqlite::Connection& c, std::string_view key,
                                     std::span<const std::string> list) {
    std::string text = "[";
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i > 0)
            text += ',';
        json::append_string(text, list[i]);
    }
    text += ']';
    return write_setting(c, key, text);
}

// `fingerprints` must describe the whole collection as it is now. The call also stores that state,
// so the cursor it returns can be compared against next time.
std::expected<SnapshotDelta, ProviderError> snapshot_delta(
    const store::Store& store, std::string_view base_key, const std::optional<std::string>& cursor,
    std::span<const std::pair<std::string, std::string>> fingerprints) {
    // The cursor picks a settings row: anything but a token of ours names none.
    if (cursor && !is_token(*cursor))
        return std::unexpected(ProviderError::conflict());
    // A key given twice is kept once, with the later fingerprint, so it cannot appear twice in the
    // delta.
    Snapshot fresh;
    for (const auto& [key, fingerprint] : fingerprints)
        fresh.insert_or_assign(key, fingerprint);
    const std::string fresh_json = snapshot_json(fresh);
    // The token depends on nothing but the content, so listing an unchanged collection again
    // returns the same cursor and rewrites the same row.
    const std::string token = fingerprint_of(fresh_json);
    const std::string prefix = std::string(base_key) + ":";
    const std::string history_key = std::string(base_key) + std::string(kHistorySuffix);

    // Conflict travels inside the transaction's error as a marker the caller recognises.
    bool unknown_cursor = false;
    SnapshotDelta delta;
    auto written =
        store::write_transaction(store, [&](store::sqlite::Connection& c) -> StoreResult<void> {
            // Stays empty when there is no cursor, which turns every item into a created one.
            Snapshot old;
            if (cursor) {
                auto stored = read_setting(c, prefix + *cursor);
                if (!stored)
                    return std::unexpected(std::move(stored.error()));
                if (!*stored) {
                    unknown_cursor = true;
                    return std::unexpected(StoreError::conflict("Unknown cursor"));
                }
                old = std::move(**stored);
            }
            // With old {a:1, b:2} and fresh {b:3, c:4}, this loop puts c in created and b in
            // updated, and the next loop puts a in deleted. An item whose fingerprint is the same
            // appears nowhere.
            for (const auto& [key, fingerprint] : fresh) {
                auto before = old.find(key);
                if (before == old.end())
                    delta.created.push_back(key);
                else if (before->second != fingerprint)
                    delta.updated.push_back(key);
            }
            for (const auto& [key, fingerprint] : old)
                if (!fresh.contains(key))
                    delta.deleted.push_back(key);

            // Written even when nothing changed, since the returned cursor needs a row to name. It
            // shares the transaction with the history list, so the list and the snapshot rows
            // change together.
            if (auto r = write_setting(c, prefix + token, fresh_json); !r)
                return r;
            auto history = read_setting_list(c, history_key);
            if (!history)
                return std::unexpected(std::move(history.error()));
            std::vector<std::string> tokens = history->value_or(std::vector<std::string>{});
            // A token already in the list moves to the newest place instead of being listed twice.
            // With [A, B] and A again the list becomes [B, A]; a duplicate at the front would let
            // the loop below remove the row just written.
            std::erase(tokens, token);
            tokens.push_back(token);
            // At most two snapshots stay. With [A, B] and a new C, A's row is removed and [B, C]
            // remains, so a client that later comes back with A gets a conflict. The old snapshot
            // was read above, so pruning the very cursor used in this call does not disturb its
            // result.
            while (tokens.size() >= 3) {
                auto gone = store::settings::remove_value(c, prefix + tokens.front());
                if (!gone)
                    return std::unexpected(std::move(gone.error()));
                tokens.erase(tokens.begin());
            }
            return write_setting_list(c, history_key, tokens);
        });
    if (!written) {
        // Only the marker separates a bad cursor, reported as a conflict, from a real storage
        // failure, since both arrive as a failed transaction.
        if (unknown_cursor)
            return std::unexpected(ProviderError::conflict());
        return std::unexpected(storage_error(std::move(written.error())));
    }
    // Set only once the write has succeeded, so a cursor handed out was stored together with its
    // snapshot.
    delta.cursor = token;
    return delta;
}

// Returns the fingerprint of the JSON, not the JSON itself. A change to the reference, its
// revision, the UID or the calendar text makes the event count as updated.
std::string event_item_to_json(const contracts::provider::RemoteEvent& item) {
    std::string out = "{\"remote\":";
    append_remote_ref(out, item.remote);
    out += ",\"uid\":";
    json::append_string(out, item.uid);
    out += ",\"ical\":";
    json::append_string(out, item.ical);
    out += '}';
    return fingerprint_of(out);
}

// The contact counterpart, also returning a fingerprint; here the vCard text takes the place of
// the calendar text.
std::string contact_item_to_json(const contracts::provider::RemoteContact& item) {
    std::string out = "{\"remote\":";
    append_remote_ref(out, item.remote);
    out += ",\"uid\":";
    json::append_string(out, item.uid);
    out += ",\"vcard\":";
    json::append_string(out, item.vcard);
    out += '}';
    return fingerprint_of(out);
}

namespace {

// Entry::key decides which item is meant, and the fingerprint decides whether it changed. An item
// that comes back under another key is thus one deletion and one creation, even with the same
// content.
template <class Item, class Fingerprint>
std::expected<SnapshotDelta, ProviderError> items_delta(const store::Store& store,
                                                        std::string_view base_key,
                                                        const std::optional<std::string>& cursor,
                                                        std::span<const Entry<Item>> entries,
                                                        Fingerprint fingerprint) {
    std::vector<std::pair<std::string, std::string>> prints;
    prints.reserve(entries.size());
    for (const auto& entry : entries)
        prints.emplace_back(entry.key, fingerprint(entry.item));
    return snapshot_delta(store, base_key, cursor, prints);
}

}  // namespace

std::expected<SnapshotDelta, ProviderError> events_delta(
    const store::Store& store, std::string_view base_key, const std::optional<std::string>& cursor,
    std::span<const Entry<contracts::provider::RemoteEvent>> entries) {
    return items_delta(store, base_key, cursor, entries, event_item_to_json);
}

std::expected<SnapshotDelta, ProviderError> contacts_delta(
    const store::Store& store, std::string_view base_key, const std::optional<std::string>& cursor,
    std::span<const Entry<contracts::provider::RemoteContact>> entries) {
    return items_delta(store, base_key, cursor, entries, contact_item_to_json);
}

}  // namespace quillmere::local::lib
