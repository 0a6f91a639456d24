/*
 * Sets up the cache budgets, drops the least recently used message bodies when space is short, and
 * picks which bodies to download next. evict_bodies drives the eviction: it collects garbage,
 * compares usage with the budget, and runs evict_page in one write transaction per pass until
 * enough is free or the candidates run out. A cursor carried between passes keeps skipped messages
 * from being looked at again. Eviction removes the body but keeps the message row and its search
 * terms, so next_body_batch can offer the message again later.
 */
#include <fmt/format.h>

#include <limits>
#include <map>
#include <thread>

#include "quillmere/store/changes.hpp"
#include "quillmere/store/content_cache.hpp"
#include "quillmere/store/folder_counts.hpp"
#include "quillmere/store/messages/messages.hpp"
#include "quillmere/store/sql.hpp"

namespace quillmere::store::content_cache {

namespace {

// Stands for "no limit" in next_body_batch, where the size test then passes for every 64-bit
// value.
constexpr std::int64_t kMaxBytes = std::numeric_limits<std::int64_t>::max();

// Counts the cached bodies and inline images of server accounts against the budget.
StoreResult<void> count_cached_blobs(sqlite::Connection& c) {
    // Two messages can share a blob, and OR IGNORE lists its hash once, so the blob counts once
    // against the budget.
    for (const auto* text :
         {"INSERT OR IGNORE INTO mobile_cache_blobs(hash) SELECT m.blob_hash FROM messages m "
          "JOIN accounts a ON a.id=m.account_id WHERE m.blob_hash IS NOT NULL AND "
          "a.kind<>'local'",
          "INSERT OR IGNORE INTO mobile_cache_blobs(hash) SELECT i.image_blob_hash FROM "
          "message_images i JOIN messages m ON m.id=i.message_id JOIN accounts a ON "
          "a.id=m.account_id WHERE a.kind<>'local'"}) {
        if (auto r = sql::execute_no_params(c, text); !r)
            return std::unexpected(r.error());
    }
    return {};
}

// evict_page joins on content_access, so a cached body without a row there would never become a
// candidate. The stamp 0 puts these bodies ahead of those with a later use time, and OR IGNORE
// keeps stamps that exist already.
StoreResult<void> stamp_cached_bodies(sqlite::Connection& c) {
    auto r = sql::execute_no_params(
        c,
        "INSERT OR IGNORE INTO content_access SELECT m.id,0 FROM messages m JOIN accounts a ON "
        "a.id=m.account_id WHERE a.kind<>'local' AND m.body_cached=1");
    if (!r)
        return std::unexpected(r.error());
    return {};
}

// Position in the (used_at, message_id) order. The start value (-1,0) sorts before the stamp 0
// that stamp_cached_bodies writes, so the first page includes those bodies.
struct Cursor {
    std::int64_t used_at = -1;
    std::int64_t message_id = 0;
};

// another_pass asks evict_bodies to measure again and, if space is still short, to continue from
// the cursor. The ids are grouped by account because one change is published per account.
struct PageResult {
    bool another_pass = false;
    std::map<std::int64_t, std::vector<std::int64_t>> evicted;  // by account, ascending
};

StoreError out_of_range(std::int64_t value) {
    return StoreError::sql(sqlite::Error::out_of_range(0, value));
}

// A null column gives an empty optional, while a blob that is not exactly 32 bytes long is an
// error, so the copy below cannot overrun or leave part of the ref unset.
StoreResult<std::optional<blobs::BlobRef>> to_ref(const std::optional<sqlite::Bytes>& bytes) {
    if (!bytes)
        return std::optional<blobs::BlobRef>{};
    if (bytes->size() != 32)
        return std::unexpected(StoreError::sql(sqlite::Error::invalid_query()));
    blobs::BlobRef ref;
    std::copy(bytes->begin(), bytes->end(), ref.begin());
    return std::optional<blobs::BlobRef>{ref};
}

// One page of eviction inside the caller's transaction.
StoreResult<PageResult> evict_page(sqlite::Connection& c, Cursor& cursor, std::int64_t keep,
                                   std::uint64_t target) {
    auto candidates = sql::query_all(
        c,
        "SELECT m.id,a.used_at FROM content_access a JOIN messages m ON m.id=a.message_id WHERE "
        "m.body_cached=1 AND (a.used_at,a.message_id)>(?1,?2) AND m.id<>?3 ORDER BY "
        "a.used_at,a.message_id LIMIT 100",
        sql::columns<std::int64_t, std::int64_t>, cursor.used_at, cursor.message_id, keep);
    if (!candidates)
        return std::unexpected(candidates.error());
    PageResult result;
    // A full page means more candidates may follow. The test relies on kEvictionPage being equal
    // to the 100 in the query. The cursor moves to the last row even if the loop skips it, so a
    // page of pinned messages does not come up again.
    if (candidates->size() == kEvictionPage) {
        cursor = Cursor{std::get<1>(candidates->back()), std::get<0>(candidates->back())};
        result.another_pass = true;
    }
    auto used = content_bytes_used(c);
    if (!used)
        return std::unexpected(used.error());
    std::uint64_t usage = static_cast<std::uint64_t>(*used);
    for (const auto& [id, used_at] : *candidates) {
        if (id <= 0)
            return std::unexpected(out_of_range(id));
        auto pinned = is_pinned(c, id);
        if (!pinned)
            return std::unexpected(pinned.error());
        if (*pinned)
            continue;
        auto sidecar = records::MessageSidecar::load(c, id);
        if (!sidecar)
            return std::unexpected(sidecar.error());
        // Without stored index terms the message could not be put back into the search index after
        // its body is gone, so it keeps the body.
        if (!sidecar->index)
            continue;
        // Same terms back in: the message stays findable by its body words.
        if (auto r = search::remove_document(c, id, *sidecar->index); !r)
            return std::unexpected(r.error());
        if (auto r = search::add_document(c, id, *sidecar->index); !r)
            return std::unexpected(r.error());
        auto owner =
            sql::query_single(c, "SELECT account_id,blob_hash FROM messages WHERE id=?1",
                              sql::columns<std::int64_t, std::optional<sqlite::Bytes>>, id);
        if (!owner)
            return std::unexpected(owner.error());
        auto body = to_ref(std::get<1>(*owner));
        if (!body)
            return std::unexpected(body.error());
        // The hashes must be read before the UPDATE below sets blob_hash to NULL. UNION also drops
        // duplicates, so a hash used as both body and image lowers the usage once.
        auto freed = sql::query_all(c,
                                    "SELECT blob_hash FROM messages WHERE id=?1 UNION SELECT "
                                    "image_blob_hash FROM message_images WHERE message_id=?1",
                                    sql::columns<std::optional<sqlite::Bytes>>, id);
        if (!freed)
            return std::unexpected(freed.error());
        auto text = sidecar->to_json();
        if (!text)
            return std::unexpected(text.error());
        // Clearing body_cached takes the message out of later eviction queries and makes it
        // eligible for next_body_batch.
        if (auto r =
                sql::execute(c,
                             "UPDATE messages SET blob_hash=NULL,fingerprint=NULL,body_cached=0,"
                             "sidecar_json=?2,os_index_state='stale',os_index_at=NULL WHERE "
                             "id=?1",
                             id, *text);
            !r)
            return std::unexpected(r.error());
        // The UPDATE only cleared the column, so the reference it stood for is given up
        // separately, in the same transaction.
        if (*body) {
            if (auto r = blobs::release_blob_ref(c, **body); !r)
                return std::unexpected(r.error());
        }
        const std::int64_t account = std::get<0>(*owner);
        if (account <= 0)
            return std::unexpected(out_of_range(account));
        result.evicted[account].push_back(id);
        for (const auto& hash : *freed) {
            if (!hash)
                continue;
            // Only a blob that is counted against the budget and has no references left will free
            // space. A body still shared with another message finds no row here and leaves the
            // usage as it was.
            auto size = sql::query_optional(
                c,
                "SELECT b.stored_size FROM blobs b JOIN mobile_cache_blobs c ON c.hash=b.hash "
                "WHERE b.hash=?1 AND b.refcount=0",
                sql::columns<std::int64_t>, sqlite::ByteView(*hash));
            if (!size)
                return std::unexpected(size.error());
            if (*size) {
                const auto bytes = static_cast<std::uint64_t>(std::max<std::int64_t>(**size, 0));
                // Stops at 0, because an unsigned result below that would wrap and look like a
                // full cache.
                usage = usage > bytes ? usage - bytes : 0;
            }
        }
        // The usage here is a forecast, as the blobs are collected after the commit, so another
        // pass is requested to check the real figure. The cursor goes back from the page end to
        // this message: if the 7th of 100 reaches the target, a further pass starts with the 8th.
        if (usage <= target) {
            cursor = Cursor{used_at, id};
            result.another_pass = true;
            break;
        }
    }
    return result;
}

}  // namespace

StoreResult<void> init_device_policy(const Store& store) {
    return write_transaction(store, [](sqlite::Connection& c) -> StoreResult<void> {
        auto inserted = sql::execute(
            c, "INSERT OR IGNORE INTO mobile_device_policy(id,mail_cache_bytes) VALUES(1,?1)",
            kDeviceBudgetBytes);
        if (!inserted)
            return std::unexpected(inserted.error());
        // Runs only when the budget row is new. Blobs cached before that are listed, and server
        // accounts lose their sync tokens, so their folders no longer continue from a saved
        // position.
        if (*inserted == 1) {
            if (auto r = count_cached_blobs(c); !r)
                return r;
            auto cleared = sql::execute_no_params(
                c,
                "UPDATE folders SET sync_token=NULL WHERE account_id IN(SELECT id FROM accounts "
                "WHERE kind<>'local')");
            if (!cleared)
                return std::unexpected(cleared.error());
        }
        // Unlike the steps above, this runs on every call and picks up cached bodies that have no
        // access row yet.
        return stamp_cached_bodies(c);
    });
}

StoreResult<void> init_desktop_policy(const Store& store) {
    auto created = write_transaction(store, [](sqlite::Connection& c) -> StoreResult<void> {
        auto inserted = sql::execute(c, "INSERT OR IGNORE INTO desktop_content_policy VALUES(1,?1)",
                                     kDesktopBudgetBytes);
        if (!inserted)
            return std::unexpected(inserted.error());
        if (*inserted != 1)
            return {};
        if (auto r = count_cached_blobs(c); !r)
            return r;
        return stamp_cached_bodies(c);
    });
    if (!created)
        return created;
    // The existing cache may already exceed the new budget. Zero bytes needed makes the budget
    // itself the target, and keep 0 spares no message, since evict_page accepts only positive ids.
    // It runs after the transaction because evict_bodies opens its own.
    return evict_bodies(store, 0, 0);
}

// Makes room for needed bytes without evicting the message keep. Success means the room was there
// at the last check or that no budget is set; nothing is reserved for the caller.
StoreResult<void> evict_bodies(const Store& store, std::uint64_t needed, std::int64_t keep) {
    if (auto collected = blobs::collect_garbage(store); !collected)
        return std::unexpected(collected.error());
    Cursor cursor;
    for (;;) {
        auto status = cache_status(store);
        if (!status)
            return std::unexpected(status.error());
        if (!*status)
            return {};
        const auto [limit, used] = **status;
        // This test must come before limit - needed, which would wrap if more were needed than the
        // whole budget allows. With a limit of 100 and 30 needed, eviction aims at a usage of 70
        // or less.
        if (limit < needed)
            return std::unexpected(StoreError::cache_limit(limit));
        if (used <= limit - needed)
            return {};
        const std::uint64_t target = limit - needed;
        auto page = write_transaction(
            store, [&](sqlite::Connection& c) { return evict_page(c, cursor, keep, target); });
        if (!page)
            return std::unexpected(page.error());
        // Published after the page has committed, so listeners do not hear of an eviction that was
        // rolled back.
        for (auto& [account, ids] : page->evicted)
            changes::publish(store, StoreChange{std::nullopt, std::move(ids), account,
                                                ChangeAction::Evicted, ChangeEntity::Message});
        if (auto collected = blobs::collect_garbage(store); !collected)
            return std::unexpected(collected.error());
        if (!page->another_pass)
            break;
        std::this_thread::yield();
    }
    // The last page may have freed enough or may have run out of candidates, so the real usage
    // decides. With a limit of 100, 80 used and 30 needed, only 20 are free and the call fails.
    auto status = cache_status(store);
    if (!status)
        return std::unexpected(status.error());
    if (!*status)
        return {};
    const auto [limit, used] = **status;
    const std::uint64_t free = limit > used ? limit - used : 0;
    if (needed > free)
        return std::unexpected(StoreError::cache_limit(limit));
    return {};
}

StoreResult<std::vector<MessageView>> next_body_batch(const Store& store,
                                                      contracts::identity::LocalId account_id,
                                                      std::uint32_t n) {
    return next_body_batch(
        store, account_id, n,
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

// Returns messages without a cached body, newest first, that lie in the account's download window
// and fit the free space. The size limit tests each message by itself, not the sum of the batch.
StoreResult<std::vector<MessageView>> next_body_batch(const Store& store,
                                                      contracts::identity::LocalId account_id,
                                                      std::uint32_t n,
                                                      std::chrono::sys_seconds now) {
    if (n < 1 || n > kMaxBodyBatch)
        return std::unexpected(StoreError::invalid("Invalid body batch size"));
    auto policy = mail_download_policy(store, account_id);
    if (!policy)
        return std::unexpected(policy.error());
    // A window of 30 days starts 2,592,000 seconds before now. A window without a day count leaves
    // this empty, which binds NULL and turns the date test off.
    std::optional<std::int64_t> since;
    if (auto days = policy->window.days())
        since = now.time_since_epoch().count() - std::int64_t{*days} * 86'400;

    static const std::string text = fmt::format(
        "SELECT {} FROM messages WHERE account_id=?1 AND pending_purge IS NULL AND body_cached=0 "
        "AND {} AND (?4 IS NULL OR received_at>=?4) AND size<=?3 AND coalesce((SELECT "
        "required_bytes FROM mobile_deferred_bodies d WHERE d.message_id=messages.id),0)<=?3 "
        "ORDER BY received_at DESC,id DESC LIMIT ?2",
        messages::kViewColumns, folders::NOT_MOVING_TO_TRASH);
    auto reader = store.reader();
    if (!reader)
        return std::unexpected(reader.error());
    auto& c = reader->connection();
    // Budget, usage and messages are read in one transaction, so they describe the same state of
    // the database.
    auto transaction = sqlite::Transaction::begin(c, sqlite::TransactionKind::Deferred);
    if (!transaction)
        return std::unexpected(StoreError::sql(transaction.error()));
    auto budget = cache_budget(c);
    if (!budget)
        return std::unexpected(budget.error());
    std::int64_t max_bytes = kMaxBytes;
    if (*budget) {
        auto used = content_bytes_used(c);
        if (!used)
            return std::unexpected(used.error());
        // A budget of 100 with 130 in use would give -30. It becomes 0, and only messages of size
        // 0 with no deferred requirement remain eligible.
        max_bytes = std::max<std::int64_t>(**budget - *used, 0);
    }
    return sql::query_all(c, text, lib::message_view_from_row, account_id.value(), std::int64_t{n},
                          max_bytes, since);
}

}  // namespace quillmere::store::content_cache
