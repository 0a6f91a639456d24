#include "quillmere/core/account_removal/removal_receipts.hpp"

#include "quillmere/store/accounts/accounts.hpp"
#include "quillmere/store/sql.hpp"

namespace quillmere::core::account_removal {

namespace {

// The id of a canonical receipt key's rest, the decimal text removal_key writes.
std::optional<contracts::identity::LocalId> canonical_receipt_id(std::string_view rest) {
    auto id = contracts::identity::LocalId::parse(rest);
    if (!id || id->to_string() != rest)
        return std::nullopt;
    return *id;
}

}  // namespace

store::StoreResult<RemovalReceipts> read_removal_receipts(const store::Store& store) {
    namespace sql = store::sql;
    auto reader = store.reader();
    if (!reader)
        return std::unexpected(std::move(reader.error()));
    // An exact, case-sensitive prefix: LIKE would read '_' as a wildcard and ignore case.
    auto stmt = sql::prepare(reader->connection(),
                             "SELECT key FROM settings WHERE substr(key,1,length(?1))=?1");
    if (!stmt)
        return std::unexpected(std::move(stmt.error()));
    if (auto bound = sql::lift(stmt->bind(1, store::accounts::kRemovalPrefix)); !bound)
        return std::unexpected(std::move(bound.error()));
    RemovalReceipts receipts;
    for (;;) {
        auto row = sql::lift(stmt->step());
        if (!row)
            return std::unexpected(std::move(row.error()));
        if (!*row)
            break;
        auto key = sql::lift(stmt->column_text(0));
        if (!key)
            return std::unexpected(std::move(key.error()));
        const std::string_view rest =
            std::string_view(*key).substr(store::accounts::kRemovalPrefix.size());
        if (auto id = canonical_receipt_id(rest))
            receipts.accounts.push_back(*id);
        else
            receipts.invalid_keys.push_back(std::move(*key));
    }
    return receipts;
}

store::StoreResult<bool> is_local_folders(const store::Store& store,
                                          contracts::identity::LocalId account_id) {
    namespace sql = store::sql;
    auto reader = store.reader();
    if (!reader)
        return std::unexpected(std::move(reader.error()));
    return sql::query_row<bool>(
        reader->connection(), "SELECT EXISTS(SELECT 1 FROM accounts WHERE id=?1 AND kind='local')",
        account_id.value());
}

store::StoreResult<std::optional<store::accounts::MicrosoftIdentity>> receipt_microsoft_identity(
    const store::Store& store, contracts::identity::LocalId account_id) {
    namespace sql = store::sql;
    using Identity = store::accounts::MicrosoftIdentity;
    auto reader = store.reader();
    if (!reader)
        return std::unexpected(std::move(reader.error()));
    auto stmt = sql::prepare(
        reader->connection(),
        "SELECT json_extract(value_json,'$.microsoft.user_id'),"
        "json_extract(value_json,'$.microsoft.client_id') FROM settings WHERE key=?1 AND "
        "json_valid(value_json) AND json_type(value_json,'$.microsoft.user_id')='text' AND "
        "json_type(value_json,'$.microsoft.client_id')='text'");
    if (!stmt)
        return std::unexpected(std::move(stmt.error()));
    if (auto bound = sql::lift(stmt->bind(1, store::accounts::removal_key(account_id.value())));
        !bound)
        return std::unexpected(std::move(bound.error()));
    auto row = sql::lift(stmt->step());
    if (!row)
        return std::unexpected(std::move(row.error()));
    if (!*row)
        return std::optional<Identity>();
    auto user = sql::lift(stmt->column_text(0));
    if (!user)
        return std::unexpected(std::move(user.error()));
    auto client = sql::lift(stmt->column_text(1));
    if (!client)
        return std::unexpected(std::move(client.error()));
    return std::optional<Identity>(Identity{std::move(*user), std::move(*client)});
}

}  // namespace quillmere::core::account_removal
