/*
 * Holds the SQL that creates the journal's version 1 tables and the steps that take them to
 * version 12, one at a time. Each step ends by writing its own number to migration_meta, and later
 * steps build on earlier ones: the staged table made by step 3 gets its file columns in step 12,
 * and taken_moves from step 5 gets a column in step 9. They therefore have to run in order, each
 * once. A new column belongs in a new step and not in the first batch, since ADD COLUMN fails on a
 * column that is already there.
 */
#include "journal/schema.hpp"

#include "quillmere/migration/journal/item_states.hpp"

namespace quillmere::migration::journal::schema {

// The steps below spell the item states' stored names, in a column's default, the partial index
// of pending work and the counting triggers; steps already taken are never written again, so the
// names stay these.
static_assert(stored_item_state(ItemState::Listed) == "pending");
static_assert(stored_item_state(ItemState::Verified) == "verified");
static_assert(stored_item_state(ItemState::Failed) == "failed");

// SQLite keeps foreign_keys and synchronous per connection, so they must be set at each open, and
// foreign_keys has no effect inside a transaction, so this batch has to run outside one. IF NOT
// EXISTS goes by name alone: on an upgraded file it leaves the newer item_work index and
// memberships table alone because they kept their names. Renaming either in a later step would
// bring the old one back at the next open. The version row is inserted only while migration_meta
// is empty, so a later version is not set back to 1.
const std::string_view kBatch =
    "PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA synchronous=FULL;\n"
    "            CREATE TABLE IF NOT EXISTS migration_meta(version INTEGER NOT NULL);\n"
    "            INSERT INTO migration_meta SELECT 1 WHERE NOT EXISTS(SELECT 1 FROM "
    "migration_meta);\n"
    "            CREATE TABLE IF NOT EXISTS runs(id INTEGER PRIMARY KEY, plan TEXT NOT NULL,\n"
    "                state TEXT NOT NULL, phase TEXT NOT NULL, inventory_complete INTEGER NOT NULL "
    "DEFAULT 0,\n"
    "                created_at INTEGER NOT NULL, finished_at INTEGER, retry_at INTEGER, detail "
    "TEXT, current_collection TEXT);\n"
    "            CREATE TABLE IF NOT EXISTS collections(run INTEGER NOT NULL REFERENCES runs(id), "
    "key TEXT NOT NULL,\n"
    "                data TEXT NOT NULL, cursor TEXT, done INTEGER NOT NULL DEFAULT 0, PRIMARY "
    "KEY(run,key));\n"
    "            CREATE TABLE IF NOT EXISTS items(run INTEGER NOT NULL REFERENCES runs(id), key "
    "TEXT NOT NULL,\n"
    "                kind TEXT NOT NULL, source TEXT NOT NULL, payload BLOB, meta TEXT, uid TEXT,\n"
    "                target TEXT, present INTEGER NOT NULL DEFAULT 0, state TEXT NOT NULL DEFAULT "
    "'pending',\n"
    "                size INTEGER NOT NULL DEFAULT 0, attachments INTEGER NOT NULL DEFAULT 0, "
    "error TEXT, PRIMARY KEY(run,key));\n"
    "            CREATE TABLE IF NOT EXISTS memberships(run INTEGER NOT NULL, item TEXT NOT NULL, "
    "collection TEXT NOT NULL,\n"
    "                PRIMARY KEY(run,item,collection), FOREIGN KEY(run,item) REFERENCES "
    "items(run,key) ON DELETE CASCADE,\n"
    "                FOREIGN KEY(run,collection) REFERENCES collections(run,key));\n"
    "            CREATE INDEX IF NOT EXISTS item_work ON items(run,state,key);\n"
    "            CREATE INDEX IF NOT EXISTS item_receipts ON items(key) WHERE target IS NOT NULL;\n"
    "            CREATE INDEX IF NOT EXISTS item_identities ON items(uid) WHERE uid IS NOT NULL;\n"
    "            CREATE TABLE IF NOT EXISTS imports_in_flight(run INTEGER NOT NULL, item TEXT NOT "
    "NULL,\n"
    "                PRIMARY KEY(run,item), FOREIGN KEY(run,item) REFERENCES items(run,key) ON "
    "DELETE CASCADE);\n"
    "            CREATE TABLE IF NOT EXISTS gone_receipts(run INTEGER NOT NULL, item TEXT NOT "
    "NULL, target TEXT NOT NULL,\n"
    "                FOREIGN KEY(run,item) REFERENCES items(run,key) ON DELETE CASCADE);\n"
    "            CREATE TABLE IF NOT EXISTS notes(run INTEGER NOT NULL REFERENCES runs(id), text "
    "TEXT NOT NULL,\n"
    "                PRIMARY KEY(run,text));\n"
    "            CREATE TABLE IF NOT EXISTS trashed_copies(run INTEGER NOT NULL, item TEXT NOT "
    "NULL,\n"
    "                PRIMARY KEY(run,item), FOREIGN KEY(run,item) REFERENCES items(run,key) ON "
    "DELETE CASCADE);";

// Rows written before this step read NULL here, which load_run_view takes as no retry information.
const std::string_view kUpgradeTo2 =
    "ALTER TABLE runs ADD COLUMN retry_info TEXT; UPDATE migration_meta SET version=2;";

// The copy into staged comes before the payloads are cleared; the other way round the content
// would be lost. The payload column stays in items, holding NULL.
const std::string_view kUpgradeTo3 =
    "CREATE TABLE staged(run INTEGER NOT NULL, item TEXT NOT NULL, payload BLOB NOT NULL,\n"
    "                PRIMARY KEY(run,item), FOREIGN KEY(run,item) REFERENCES items(run,key) ON "
    "DELETE CASCADE);\n"
    "            INSERT INTO staged(run,item,payload) SELECT run,key,payload FROM items WHERE "
    "payload IS NOT NULL;\n"
    "            UPDATE items SET payload=NULL WHERE payload IS NOT NULL;\n"
    "            UPDATE migration_meta SET version=3;";

// The marks are carried over to the new column before imports_in_flight is emptied, or imports in
// doubt would be forgotten. The old item_work index must be dropped first, as its successor takes
// the same name. SQLite uses a partial index only where a query's own conditions imply
// state='pending'.
const std::string_view kUpgradeTo4 =
    "ALTER TABLE items ADD COLUMN digest BLOB; ALTER TABLE items ADD COLUMN source_rev TEXT;\n"
    "            ALTER TABLE items ADD COLUMN in_flight INTEGER NOT NULL DEFAULT 0;\n"
    "            UPDATE items SET in_flight=1 WHERE EXISTS(SELECT 1 FROM imports_in_flight f "
    "WHERE f.run=items.run AND f.item=items.key);\n"
    "            DELETE FROM imports_in_flight;\n"
    "            DROP INDEX item_work;\n"
    "            CREATE INDEX item_work ON items(run,key) WHERE state='pending';\n"
    "            UPDATE migration_meta SET version=4;";

// The primary key lets an item be marked as taken once per run, and the mark goes when its item
// row is deleted.
const std::string_view kUpgradeTo5 =
    "CREATE TABLE taken_moves(run INTEGER NOT NULL, item TEXT NOT NULL, PRIMARY KEY(run,item),\n"
    "                FOREIGN KEY(run,item) REFERENCES items(run,key) ON DELETE CASCADE);\n"
    "            UPDATE migration_meta SET version=5;";

// For rows that exist already, seen_through and rounds_from are NULL, which differs from a row
// number of 0, while seen_lost starts at 0 because a NOT NULL column added to a table needs a
// default.
const std::string_view kUpgradeTo6 =
    "ALTER TABLE collections ADD COLUMN seen_through INTEGER;\n"
    "            ALTER TABLE collections ADD COLUMN seen_lost INTEGER NOT NULL DEFAULT 0;\n"
    "            ALTER TABLE runs ADD COLUMN rounds_from INTEGER;\n"
    "            UPDATE migration_meta SET version=6;";

// What an item row adds to its run's counts of its kind; OLD or NEW for `row`.
#define QM_ITEM_COUNTS(row, sign)                                                               \
    "INSERT INTO item_totals(run,kind,total,verified,already_present,failed,bytes,"             \
    "attachments) VALUES(" row ".run," row ".kind," sign "1," sign "(" row                      \
    ".state='verified')," sign "(" row ".state='verified' AND " row ".present=1)," sign "(" row \
    ".state='failed')," sign "(CASE WHEN " row ".state='verified' THEN " row                    \
    ".size ELSE 0 END)," sign "(CASE WHEN " row ".state='verified' THEN " row                   \
    ".attachments ELSE 0 END)) ON CONFLICT(run,kind) DO UPDATE SET "                            \
    "total=total+excluded.total,verified=verified+excluded.verified,"                           \
    "already_present=already_present+excluded.already_present,"                                 \
    "failed=failed+excluded.failed,bytes=bytes+excluded.bytes,"                                 \
    "attachments=attachments+excluded.attachments;"

// Existing items are summed before the triggers exist, so none is counted twice. An update takes
// the old row's share away and adds the new one's: a pending item of size 500 that becomes
// verified changes total by -1+1, verified by +1 and bytes by +500, and a changed kind moves
// between rows. Only the five columns named fire it, so a new count that depends on another column
// must add it there. Old row ids are copied to seq before the old memberships table is dropped, as
// a WITHOUT ROWID table has none.
const std::string_view kUpgradeTo7 =
    "CREATE TABLE item_totals(run INTEGER NOT NULL, kind TEXT NOT NULL, total INTEGER NOT NULL,\n"
    "                verified INTEGER NOT NULL, already_present INTEGER NOT NULL,\n"
    "                failed INTEGER NOT NULL, bytes INTEGER NOT NULL, attachments INTEGER NOT "
    "NULL,\n"
    "                PRIMARY KEY(run,kind)) WITHOUT ROWID;\n"
    "            INSERT INTO item_totals SELECT run,kind,COUNT(*),SUM(state='verified'),"
    "SUM(state='verified' AND present=1),SUM(state='failed'),SUM(CASE WHEN state='verified' "
    "THEN size ELSE 0 END),SUM(CASE WHEN state='verified' THEN attachments ELSE 0 END) FROM "
    "items GROUP BY run,kind;\n"
    "            CREATE TRIGGER item_totals_insert AFTER INSERT ON items BEGIN " QM_ITEM_COUNTS(
        "NEW", "") " END;\n"
    "            CREATE TRIGGER item_totals_delete AFTER DELETE ON items BEGIN " QM_ITEM_COUNTS(
        "OLD", "-") " END;\n"
    "            CREATE TRIGGER item_totals_update AFTER UPDATE OF kind,state,present,size,"
    "attachments ON items BEGIN " QM_ITEM_COUNTS("OLD", "-") QM_ITEM_COUNTS("NEW", "") " END;\n"
    "            DROP INDEX IF EXISTS item_counts;\n"
    "            CREATE TABLE item_memberships(run INTEGER NOT NULL, item TEXT NOT NULL, collection "
    "TEXT NOT NULL,\n"
    "                seq INTEGER NOT NULL, PRIMARY KEY(run,item,collection),\n"
    "                FOREIGN KEY(run,item) REFERENCES items(run,key) ON DELETE CASCADE,\n"
    "                FOREIGN KEY(run,collection) REFERENCES collections(run,key)) WITHOUT ROWID;\n"
    "            INSERT INTO item_memberships SELECT run,item,collection,rowid FROM memberships;\n"
    "            DROP TABLE memberships;\n"
    "            ALTER TABLE item_memberships RENAME TO memberships;\n"
    "            UPDATE migration_meta SET version=7;";

#undef QM_ITEM_COUNTS

// Items imported before this step have NULL here: no destination folder is known for them.
const std::string_view kUpgradeTo8 =
    "ALTER TABLE items ADD COLUMN sent_to TEXT; UPDATE migration_meta SET version=8;";

const std::string_view kUpgradeTo9 =
    "ALTER TABLE taken_moves ADD COLUMN takers TEXT; UPDATE migration_meta SET version=9;";

// Only runs with a complete inventory get a record, marked as ended, so their view shows no
// rounds. The others keep NULL, which load_rounds returns as an empty optional. The text has to
// stay readable by codec::parse_rounds, as it is parsed like any stored record.
const std::string_view kUpgradeTo10 =
    "ALTER TABLE runs ADD COLUMN rounds TEXT;\n"
    "            UPDATE runs SET rounds='{\"rounds\":0,\"ended\":true,\"folders\":0,\"read\":[],"
    "\"left_out\":[],\"changed\":[],\"settled\":[],\"listed\":{}}' WHERE inventory_complete<>0;\n"
    "            UPDATE migration_meta SET version=10;";

// Holds only the rows marked in flight, so it stays small however many items a run has. A query
// has to state in_flight=1 itself for SQLite to use it.
const std::string_view kUpgradeTo11 =
    "CREATE INDEX item_in_doubt ON items(run,uid) WHERE in_flight=1;\n"
    "            UPDATE migration_meta SET version=11;";

// The unique index stops two staged rows from naming the same file, so releasing one row's file
// cannot take away another's content. Rows without a file are outside the index, and those staged
// earlier have NULL in all three new columns.
const std::string_view kUpgradeTo12 =
    "ALTER TABLE staged ADD COLUMN file INTEGER; ALTER TABLE staged ADD COLUMN size INTEGER;\n"
    "            ALTER TABLE staged ADD COLUMN digest BLOB;\n"
    "            CREATE UNIQUE INDEX staged_files ON staged(file) WHERE file IS NOT NULL;\n"
    "            UPDATE migration_meta SET version=12;";

}  // namespace quillmere::migration::journal::schema
