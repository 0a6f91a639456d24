#include "journal/support.hpp"

namespace quillmere::migration::journal::detail {

std::expected<sqlite::Transaction, JournalError> begin(sqlite::Connection& conn) {
    return db(sqlite::Transaction::begin(conn, sqlite::TransactionKind::Deferred));
}

std::expected<void, JournalError> commit(sqlite::Transaction& tx) {
    return db(tx.commit());
}

}  // namespace quillmere::migration::journal::detail
