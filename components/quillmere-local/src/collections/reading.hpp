#pragma once

// What the event and contact listings share: one read transaction around all the pages of a
// listing, the page loop, the stored text of an item, and the change page built from the
// entries and their change list.

#include <type_traits>
#include <utility>

#include "quillmere/local/collections.hpp"
#include "quillmere/local/history.hpp"
#include "quillmere/local/lib.hpp"
#include "quillmere/store/accounts/accounts.hpp"
#include "quillmere/store/blobs.hpp"
#include "quillmere/store/content_cache.hpp"

namespace quillmere::local::collections::detail {

inline ProviderError sql_failure(store::sqlite::Error error) {
    return lib::storage_error(store::StoreError::sql(std::move(error)));
}

// `body` runs on one read connection inside one read transaction, so that every page it
// reads sees the same state of the store: an item changed meanwhile is neither missed nor
// listed twice.
template <class F>
auto in_read_transaction(const store::Store& store, F body)
    -> std::invoke_result_t<F&, store::sqlite::Connection&> {
    using R = std::invoke_result_t<F&, store::sqlite::Connection&>;
    auto reader = store.reader();
    if (!reader)
        return R(std::unexpect, lib::storage_error(std::move(reader.error())));
    auto& c = reader->connection();
    auto transaction = store::sqlite::Transaction::begin(c);
    if (!transaction)
        return R(std::unexpect, sql_failure(std::move(transaction.error())));
    R result = body(c);
    if (!result)
        return result;
    if (auto done = transaction->commit(); !done)
        return R(std::unexpect, sql_failure(std::move(done.error())));
    return result;
}

// Pages from `page(offset)` until one holds fewer than kPageSize rows; `each` sees every row.
template <class Page, class Each>
Result<void> each_row(Page page, Each each) {
    std::uint32_t offset = 0;
    while (true) {
        auto rows = page(offset);
        if (!rows)
            return std::unexpected(lib::storage_error(std::move(rows.error())));
        for (auto& row : *rows)
            if (auto taken = each(row); !taken)
                return taken;
        offset += static_cast<std::uint32_t>(rows->size());
        if (rows->size() < kPageSize)
            return {};
    }
}

inline Result<bool> account_being_removed(store::sqlite::Connection& c, std::int64_t account_id) {
    auto removing = store::settings::key_exists(c, store::accounts::removal_key(account_id));
    if (!removing)
        return std::unexpected(lib::storage_error(std::move(removing.error())));
    return *removing;
}

// The blob's bytes, checked against the digest, as text.
inline Result<std::string> stored_text(const store::Store& store,
                                       const store::blobs::BlobRef& digest) {
    auto bytes = store::blobs::read_blob(store, digest);
    if (!bytes)
        return std::unexpected(lib::storage_error(std::move(bytes.error())));
    return lib::item_text_utf8(std::move(*bytes));
}

// The row `get(row id)` reads for the reference, when it belongs to the account.
template <class Get>
auto owned_row(LocalId account_id, const RemoteRef& ref, Get get)
    -> Result<typename std::invoke_result_t<Get&, std::int64_t>::value_type> {
    auto id = item_row_id(ref.remote_id);
    if (!id)
        return std::unexpected(std::move(id.error()));
    auto found = get(*id);
    if (!found)
        return std::unexpected(lib::storage_error(std::move(found.error())));
    if (found->remote.account_id != account_id)
        return std::unexpected(
            ProviderError::auth(contracts::provider::AuthKind::PermissionDenied));
    return std::move(*found);
}

// Created items first, updated ones second, each in the listing's order.
template <class Item>
ItemChanges<Item> changes_from(std::span<const lib::Entry<Item>> entries,
                               lib::SnapshotDelta delta) {
    ItemChanges<Item> out;
    out.changed = lib::select_items(entries, std::span<const std::string>(delta.created));
    out.more_changed = lib::select_items(entries, std::span<const std::string>(delta.updated));
    out.removed = std::move(delta.deleted);
    out.checkpoint = std::move(delta.cursor);
    return out;
}

inline std::span<const std::uint8_t> text_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace quillmere::local::collections::detail
