/*
 * Reads the receipts that account removal leaves in the settings table, on a connection the caller
 * supplies. One function lists the receipt keys, another takes from a receipt the Microsoft
 * identity that outlives the account row, and a third tells whether an account is the local one,
 * which cannot be removed.
 */
#include "quillmere/store/accounts/removal_receipts.hpp"

#include "quillmere/store/accounts/accounts.hpp"
#include "quillmere/store/sql.hpp"

namespace quillmere::store::accounts {

// Returns the keys as stored, prefix included and without checking that an id follows. The order
// is whatever SQLite yields, as the query does not sort.
StoreResult<std::vector<std::string>> removal_receipt_keys(sqlite::Connection& c) {
    // An exact, case-sensitive prefix: LIKE would read '_' as a wildcard and ignore case.
    auto stmt = sql::prepare(c, "SELECT key FROM settings WHERE substr(key,1,length(?1))=?1");
    if (!stmt)
        return std::unexpected(std::move(stmt.error()));
    if (auto bound = sql::lift(stmt->bind(1, kRemovalPrefix)); !bound)
        return std::unexpected(std::move(bound.error()));
    std::vector<std::string> keys;
    for (;;) {
        auto row = sql::lift(stmt->step());
        if (!row)
            return std::unexpected(std::move(row.error()));
        // A step without a row marks the end of the result, and this is the loop's only successful
        // exit.
        if (!*row)
            return keys;
        auto key = sql::lift(stmt->column_text(0));
        if (!key)
            return std::unexpected(std::move(key.error()));
        keys.push_back(std::move(*key));
    }
}

// Empty when there is no receipt or when it carries no identity. A receipt with the plain value
// true has no microsoft object, so json_type gives NULL and the row is filtered out. Both fields
// must be JSON text; one alone is not enough.
StoreResult<std::optional<MicrosoftIdentity>> removal_receipt_identity(sqlite::Connection& c,
                                                                       std::int64_t account_id) {
    auto stmt = sql::prepare(
        c,
        "SELECT json_extract(value_json,'$.microsoft.user_id'),"
        "json_extract(value_json,'$.microsoft.client_id') FROM settings WHERE key=?1 AND "
        "json_valid(value_json) AND json_type(value_json,'$.microsoft.user_id')='text' AND "
        "json_type(value_json,'$.microsoft.client_id')='text'");
    if (!stmt)
        return std::unexpected(std::move(stmt.error()));
    if (auto bound = sql::lift(stmt->bind(1, removal_key(account_id))); !bound)
        return std::unexpected(std::move(bound.error()));
    auto row = sql::lift(stmt->step());
    if (!row)
        return std::unexpected(std::move(row.error()));
    if (!*row)
        return std::optional<MicrosoftIdentity>();
    auto user = sql::lift(stmt->column_text(0));
    if (!user)
        return std::unexpected(std::move(user.error()));
    auto client = sql::lift(stmt->column_text(1));
    if (!client)
        return std::unexpected(std::move(client.error()));
    return std::optional<MicrosoftIdentity>(
        MicrosoftIdentity{std::move(*user), std::move(*client)});
}

// An unknown account id gives false, not an error.
StoreResult<bool> is_local_folders(sqlite::Connection& c, std::int64_t account_id) {
    return sql::query_row<bool>(
        c, "SELECT EXISTS(SELECT 1 FROM accounts WHERE id=?1 AND kind='local')", account_id);
}

}  // namespace quillmere::store::accounts
