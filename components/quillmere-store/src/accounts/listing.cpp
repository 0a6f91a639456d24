/*
 * Reads accounts back from the database, either as the full list or one at a time, and answers
 * small questions about a single account. Account rows and identities come from two separate
 * queries and are joined in memory by account ID. Functions taking a Store open their own reader,
 * while those taking a Connection run on the caller's and so can see its uncommitted writes. The
 * listing and the settings lookup hide accounts being removed; read_account does not.
 */
#include <fmt/format.h>

#include <map>

#include "quillmere/store/accounts/accounts.hpp"
#include "quillmere/store/sql.hpp"

namespace quillmere::store::accounts {

namespace {

StoreResult<std::vector<Account>> map_accounts(sqlite::Statement& stmt) {
    return sql::all_rows(stmt, account_from_row);
}

// Identities grouped by account, in query order within a group.
StoreResult<std::map<std::int64_t, std::vector<Identity>>> map_identities(sqlite::Statement& stmt) {
    auto rows = sql::all_rows(stmt, identity_from_row);
    if (!rows)
        return std::unexpected(rows.error());
    std::map<std::int64_t, std::vector<Identity>> groups;
    for (auto& [account, identity] : *rows)
        groups[account].push_back(std::move(identity));
    return groups;
}

}  // namespace

StoreResult<std::vector<Account>> list_accounts(const Store& store) {
    auto reader = store.reader();
    if (!reader)
        return std::unexpected(reader.error());
    auto& c = reader->connection();
    // The two inserted pieces are SQL constants, and account_settings uses the same removal
    // filter, so both agree on which accounts are visible.
    auto stmt = sql::prepare(c, fmt::format("SELECT * FROM accounts WHERE {} ORDER BY {}",
                                            kNotBeingRemoved, kAccountOrder));
    if (!stmt)
        return std::unexpected(stmt.error());
    auto accounts = map_accounts(*stmt);
    if (!accounts)
        return accounts;
    // Drops the finished accounts query before the next statement is prepared on the same
    // connection.
    stmt = sqlite::Statement{};
    // Default identities come first within an account, then ascending ID: with IDs 3, 5 and 8 and
    // 5 as the default, the order is 5, 3, 8.
    auto ids = sql::prepare(c, "SELECT * FROM identities ORDER BY account_id,is_default DESC,id");
    if (!ids)
        return std::unexpected(ids.error());
    auto groups = map_identities(*ids);
    if (!groups)
        return std::unexpected(groups.error());
    // Walks the accounts, not the groups, which keeps the listing order. Identities whose account
    // was filtered out stay in the map and are discarded with it.
    for (auto& account : *accounts) {
        auto it = groups->find(account.id.value());
        if (it == groups->end())
            continue;
        account.identities = std::move(it->second);
        groups->erase(it);
    }
    return accounts;
}

// An unknown ID gives an empty optional, not an error; read_back and bound_account turn that into
// not_found.
StoreResult<std::optional<Account>> read_account(Connection& c, std::int64_t account_id) {
    auto stmt = sql::prepare(c, "SELECT * FROM accounts WHERE id=?1");
    if (!stmt)
        return std::unexpected(stmt.error());
    if (auto b = sql::query_with_id(*stmt, account_id); !b)
        return std::unexpected(b.error());
    auto accounts = map_accounts(*stmt);
    if (!accounts)
        return std::unexpected(accounts.error());
    if (accounts->empty())
        return std::optional<Account>{};
    stmt = sqlite::Statement{};
    auto ids = sql::prepare(
        c, "SELECT * FROM identities WHERE account_id=?1 ORDER BY account_id,is_default DESC,id");
    if (!ids)
        return std::unexpected(ids.error());
    if (auto b = sql::query_with_id(*ids, account_id); !b)
        return std::unexpected(b.error());
    auto groups = map_identities(*ids);
    if (!groups)
        return std::unexpected(groups.error());
    Account account = std::move(accounts->front());
    if (auto it = groups->find(account_id); it != groups->end())
        account.identities = std::move(it->second);
    return std::optional<Account>{std::move(account)};
}

StoreResult<AccountSettings> account_settings(const Store& store, std::int64_t account_id) {
    auto reader = store.reader();
    if (!reader)
        return std::unexpected(reader.error());
    // The inner optional separates a NULL column from a missing row, though both end as not_found.
    // Other query failures are passed on as SQL errors.
    auto text = reader->connection().query_one<std::optional<std::string>>(
        fmt::format("SELECT settings_json FROM accounts WHERE id=?1 AND {}", kNotBeingRemoved),
        account_id);
    if (!text) {
        if (text.error().is_no_rows())
            return std::unexpected(StoreError::not_found());
        return std::unexpected(StoreError::sql(std::move(text.error())));
    }
    if (!*text)
        return std::unexpected(StoreError::not_found());
    return settings_from_json(**text);
}

StoreResult<std::string> kind_of(Connection& c, std::int64_t account_id) {
    return sql::query_row<std::string>(c, "SELECT kind FROM accounts WHERE id=?1", account_id);
}

StoreResult<bool> is_ews(Connection& c, std::int64_t account_id) {
    return sql::query_row<bool>(c, "SELECT kind='ews' FROM accounts WHERE id=?1", account_id);
}

// A folder with a sync token counts as mail even when no message is stored, because a sync has
// already left its mark there. An ID without messages or folders gives true, whether or not the
// account exists.
StoreResult<bool> is_mail_empty(Connection& c, std::int64_t account_id) {
    return sql::query_row<bool>(
        c,
        "SELECT NOT EXISTS(SELECT 1 FROM messages WHERE account_id=?1) AND NOT EXISTS(SELECT 1 "
        "FROM folders WHERE account_id=?1 AND sync_token IS NOT NULL)",
        account_id);
}

}  // namespace quillmere::store::accounts
