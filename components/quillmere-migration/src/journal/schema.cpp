#include "journal/schema.hpp"

namespace quillmere::migration::journal::schema {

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
    "            CREATE INDEX IF NOT EXISTS item_counts ON items(run,kind,state,present,size,"
    "attachments);\n"
    "            CREATE TABLE IF NOT EXISTS imports_in_flight(run INTEGER NOT NULL, item TEXT NOT "
    "NULL,\n"
    "                PRIMARY KEY(run,item), FOREIGN KEY(run,item) REFERENCES items(run,key) ON "
    "DELETE CASCADE);\n"
    "            CREATE TABLE IF NOT EXISTS gone_receipts(run INTEGER NOT NULL, item TEXT NOT "
    "NULL, target TEXT NOT NULL,\n"
    "                FOREIGN KEY(run,item) REFERENCES items(run,key) ON DELETE CASCADE);\n"
    "            CREATE TABLE IF NOT EXISTS notes(run INTEGER NOT NULL REFERENCES runs(id), text "
    "TEXT NOT NULL,\n"
    "                PRIMARY KEY(run,text));";

const std::string_view kUpgradeTo2 =
    "ALTER TABLE runs ADD COLUMN retry_info TEXT; UPDATE migration_meta SET version=2;";

const std::string_view kUpgradeTo3 =
    "CREATE TABLE staged(run INTEGER NOT NULL, item TEXT NOT NULL, payload BLOB NOT NULL,\n"
    "                PRIMARY KEY(run,item), FOREIGN KEY(run,item) REFERENCES items(run,key) ON "
    "DELETE CASCADE);\n"
    "            INSERT INTO staged(run,item,payload) SELECT run,key,payload FROM items WHERE "
    "payload IS NOT NULL;\n"
    "            UPDATE items SET payload=NULL WHERE payload IS NOT NULL;\n"
    "            UPDATE migration_meta SET version=3;";

const std::string_view kUpgradeTo4 =
    "ALTER TABLE items ADD COLUMN digest BLOB; ALTER TABLE items ADD COLUMN source_rev TEXT;\n"
    "            ALTER TABLE items ADD COLUMN in_flight INTEGER NOT NULL DEFAULT 0;\n"
    "            UPDATE items SET in_flight=1 WHERE EXISTS(SELECT 1 FROM imports_in_flight f "
    "WHERE f.run=items.run AND f.item=items.key);\n"
    "            DELETE FROM imports_in_flight;\n"
    "            DROP INDEX item_work;\n"
    "            CREATE INDEX item_work ON items(run,key) WHERE state='pending';\n"
    "            UPDATE migration_meta SET version=4;";

const std::string_view kUpgradeTo5 =
    "CREATE TABLE taken_moves(run INTEGER NOT NULL, item TEXT NOT NULL, PRIMARY KEY(run,item),\n"
    "                FOREIGN KEY(run,item) REFERENCES items(run,key) ON DELETE CASCADE);\n"
    "            UPDATE migration_meta SET version=5;";

const std::string_view kUpgradeTo6 =
    "ALTER TABLE collections ADD COLUMN seen_through INTEGER;\n"
    "            ALTER TABLE collections ADD COLUMN seen_lost INTEGER NOT NULL DEFAULT 0;\n"
    "            ALTER TABLE runs ADD COLUMN rounds_from INTEGER;\n"
    "            UPDATE migration_meta SET version=6;";

}  // namespace quillmere::migration::journal::schema
