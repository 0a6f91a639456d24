// Opening the journal file: schema batch, version check and upgrade.
#include "journal/operations.hpp"
#include "journal/schema.hpp"
#include "journal/support.hpp"

namespace quillmere::migration::journal::ops {

using namespace detail;

Result<std::int64_t> schema_version(sqlite::Connection& conn) {
    QM_TRY(auto stmt, prepare(conn, "SELECT version FROM migration_meta"));
    QM_TRY(bool row, step(stmt));
    if (!row)
        return std::unexpected(progress_error());
    return integer(stmt, 0);
}

Result<sqlite::Connection> open(const std::string& path) {
    // The journal's own lock serialises every use of the connection, so SQLite's is off.
    QM_TRY(auto conn,
           db(sqlite::Connection::open(path, sqlite::kOpenReadWrite | sqlite::kOpenCreate |
                                                 sqlite::kOpenUri | sqlite::kOpenNoMutex)));
    QM_CHECK(db(conn.set_busy_timeout(10'000)));
    QM_CHECK(db(conn.exec(schema::kBatch)));
    QM_TRY(auto version, schema_version(conn));
    if (version == 1) {
        QM_TRY(auto tx, begin(conn));
        QM_CHECK(db(conn.exec(schema::kUpgradeTo2)));
        QM_CHECK(commit(tx));
        version = schema::kCurrentVersion;
    }
    if (version != schema::kCurrentVersion)
        return std::unexpected(JournalError::message(std::string(kNeedsNewerApplication)));
    return conn;
}

}  // namespace quillmere::migration::journal::ops
