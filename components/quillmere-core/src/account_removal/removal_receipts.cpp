#include "quillmere/core/account_removal/removal_receipts.hpp"

#include "quillmere/store/accounts/accounts.hpp"
#include "quillmere/store/sql.hpp"

namespace quillmere::core::account_removal {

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
        std::string_view rest =
            std::string_view(*key).substr(store::accounts::kRemovalPrefix.size());
        if (rest.starts_with('+'))
            rest.remove_prefix(1);
        if (auto id = contracts::identity::LocalId::parse(rest))
            receipts.accounts.push_back(*id);
        else
            receipts.invalid_keys.push_back(std::move(*key));
    }
    return receipts;
}

}  // namespace quillmere::core::account_removal
