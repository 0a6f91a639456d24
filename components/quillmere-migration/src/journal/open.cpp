// Opening the journal file: schema batch, version check and upgrade.
#include "journal/operations.hpp"
#include "journal/schema.hpp"
#include "journal/support.hpp"

namespace quillmere::migration::journal::ops {

using namespace detail;

Result<std::int64_t> schema_version(sqlite::Connection& conn) {
    return select_one(conn, "SELECT version FROM migration_meta", sqlite::columns<std::int64_t>);
}

Result<sqlite::Connection> open(const std::string& path) {
    // The journal's own lock serialises every use of the connection, so SQLite's is off.
    QM_TRY(auto conn,
           db(sqlite::Connection::open(path, sqlite::kOpenReadWrite | sqlite::kOpenCreate |
                                                 sqlite::kOpenUri | sqlite::kOpenNoMutex)));
    QM_CHECK(db(conn.set_busy_timeout(10'000)));
    // Pages that released staged content leaves free go back to the file system at the commit
    // that frees them; a new file takes the mode before its first table is made. Freed pages
    // are cut off, not overwritten first (which would write every released message once more).
    // The write-ahead log is cut back after a checkpoint instead of keeping the size of the
    // largest message ever staged.
    // A new file also takes pages of 2 KiB: every commit writes each page it touches whole, and
    // most of a step's commits touch a few small rows.
    // The log holds a batch's staged content (16 MiB at most) until its release checkpoints:
    // a checkpoint at the staging commit would copy the content into the file only to cut it
    // off again, and rows written by several commits are copied once.
    // The page cache holds such a batch whole (20 MiB): a smaller one spills the staging
    // transaction's pages to the log before its commit and writes many of them twice.
    // The automatic checkpoint waits until the staged content is known (see the end), from the
    // first pragma on: setting the vacuum mode of an existing file commits, and that commit
    // would checkpoint whatever a stopped attempt left in the log.
    QM_CHECK(
        db(conn.exec("PRAGMA wal_autocheckpoint=0; PRAGMA page_size=2048; PRAGMA "
                     "auto_vacuum=FULL; PRAGMA secure_delete=FAST; PRAGMA "
                     "journal_size_limit=4194304; PRAGMA cache_size=-20480;")));
    QM_CHECK(db(conn.exec(schema::kBatch)));
    QM_TRY(auto version, schema_version(conn));
    struct Upgrade {
        long long from;
        std::string_view batch;
    };
    for (auto [from, upgrade] :
         {Upgrade{1, schema::kUpgradeTo2}, Upgrade{2, schema::kUpgradeTo3},
          Upgrade{3, schema::kUpgradeTo4}, Upgrade{4, schema::kUpgradeTo5},
          Upgrade{5, schema::kUpgradeTo6}, Upgrade{6, schema::kUpgradeTo7},
          Upgrade{7, schema::kUpgradeTo8}, Upgrade{8, schema::kUpgradeTo9},
          Upgrade{9, schema::kUpgradeTo10}, Upgrade{10, schema::kUpgradeTo11},
          Upgrade{11, schema::kUpgradeTo12}}) {
        if (version != from)
            continue;
        QM_TRY(auto tx, begin(conn));
        QM_CHECK(db(conn.exec(upgrade)));
        QM_CHECK(commit(tx));
        version = from + 1;
    }
    if (version != schema::kCurrentVersion)
        return std::unexpected(JournalError::message(std::string(kNeedsNewerApplication)));
    // A file made without the mode keeps it until it is rebuilt, once.
    QM_TRY(auto vacuum_mode, pragma_integer(conn, "PRAGMA auto_vacuum"));
    if (vacuum_mode != kFullVacuum)
        QM_CHECK(db(conn.exec("VACUUM")));
    // Large content an attempt stopped while staged is still in the log alone.
    QM_CHECK(hold_log_while_staged(conn));
    // Files written for rows that never committed, or whose rows went before the files did.
    QM_CHECK(remove_unnamed_staged_files(conn));
    return conn;
}

}  // namespace quillmere::migration::journal::ops
