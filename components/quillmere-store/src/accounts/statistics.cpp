/*
 * Computes message and folder totals for one account straight from the tables, with no counters
 * kept anywhere; the queries run inside one read transaction so that the figures agree with each
 * other.
 */
#include "quillmere/store/accounts/accounts.hpp"
#include "quillmere/store/sql.hpp"

namespace quillmere::store::accounts {

// The condition is idx_account_message_statistics' own, word for word, so the planner uses it.
std::string_view mail_statistics_statement() {
    // A comparison in SQLite is 1 or 0, so sum(seen=0) counts unseen messages. Two messages, one
    // seen and cached with size 100, one unseen and not cached with size 200, give 2, 1, 1, 300
    // and 100. Over no rows sum is NULL, which coalesce turns into 0.
    return "SELECT count(*),coalesce(sum(seen=0),0),coalesce(sum(body_cached),0),"
           "coalesce(sum(size),0),coalesce(sum(CASE WHEN body_cached=1 THEN size ELSE 0 END),0) "
           "FROM messages WHERE account_id=?1 AND pending_purge IS NULL AND discarded=0";
}

StoreResult<AccountStatistics> account_statistics(const Store& store, std::int64_t account_id) {
    auto reader = store.reader();
    if (!reader)
        return std::unexpected(reader.error());
    auto& c = reader->connection();
    // One snapshot for the three statements; ended by rollback (nothing is written).
    auto tx = sql::lift(sqlite::Transaction::begin(c));
    if (!tx)
        return std::unexpected(tx.error());
    // Without this check an unknown id would look like an account with no mail, since the
    // aggregates below return a row either way.
    auto exists =
        sql::query_row<bool>(c, "SELECT EXISTS(SELECT 1 FROM accounts WHERE id=?1)", account_id);
    if (!exists)
        return std::unexpected(exists.error());
    if (!*exists)
        return std::unexpected(StoreError::not_found());

    auto mail = sql::query_single(
        c, mail_statistics_statement(),
        sql::columns<std::int64_t, std::int64_t, std::int64_t, std::int64_t, std::int64_t>,
        account_id);
    if (!mail)
        return std::unexpected(mail.error());
    AccountStatistics s;
    // Assigned by position, so the order must follow the columns of the SELECT.
    std::tie(s.message_count, s.unseen_count, s.cached_count, s.total_size, s.cached_size) = *mail;
    // count(column) skips NULL, so the oldest sync time is given only if every counted folder has
    // both a token and a time. With three folders and two tokens it is NULL; with no folders min
    // is NULL as well.
    auto folders = sql::query_single(
        c,
        "SELECT count(*),coalesce(sum(sync_token IS NOT NULL),0),CASE WHEN count(*)=count("
        "sync_token) AND count(*)=count(last_sync_at) THEN min(last_sync_at) ELSE NULL END "
        "FROM "
        "folders WHERE account_id=?1 AND is_virtual=0 AND pending_purge IS NULL",
        sql::columns<std::int64_t, std::int64_t, std::optional<std::int64_t>>, account_id);
    if (!folders)
        return std::unexpected(folders.error());
    std::tie(s.folder_count, s.synced_folder_count, s.oldest_sync_at) = *folders;
    // Nothing was written, so this merely ends the snapshot, but a failure is still reported.
    if (auto done = sql::lift(tx->commit()); !done)
        return std::unexpected(done.error());
    return s;
}

StoreResult<bool> is_empty_server_account(const Store& store, std::int64_t account_id) {
    auto reader = store.reader();
    if (!reader)
        return std::unexpected(reader.error());
    return is_mail_empty(reader->connection(), account_id);
}

}  // namespace quillmere::store::accounts
