/*
 * Builds SQLite store files at a chosen schema version, upgrades them, and compares schema, rows
 * and errors with expected values. The helpers run in a fixed order: open a connection on a
 * temporary directory, build up to a version with the version 1 script plus single steps, insert
 * rows with raw SQL, then run the upgrade. One parameterised test covers each older version as a
 * starting point; the other tests pin the final layout, its constraints, failure and rollback, and
 * the data moves of single steps. The schema_version table is the state that tells the upgrade
 * where to start.
 */
#include <gtest/gtest.h>

#include "quillmere/store/messages/messages.hpp"
#include "quillmere/store/pool.hpp"
#include "quillmere/store/schema.hpp"
#include "quillmere/store/store.hpp"
#include "support/temp_dir.hpp"

namespace qs = quillmere::store;
using qs::testing::exec;
using qs::testing::one;
using qs::testing::TempDir;

namespace {

// EXPECT is used because the function returns a value, and a fatal ASSERT compiles only in
// functions returning void. After a failed initialisation the connection is still handed back and
// the test goes on.
qs::sqlite::Connection prepared(const std::filesystem::path& file) {
    auto c = qs::testing::open_db(file);
    EXPECT_TRUE(qs::pool::init_connection(c));
    return c;
}

// A database at `version`, built with the version 1 script and the steps up to it.
void build_at(qs::sqlite::Connection& c, int version) {
    // An ASSERT that fails in this helper returns from the helper alone. The calling test carries
    // on with a half-built database, so later failures there may just be a consequence of this
    // one.
    auto v1 = qs::schema::create_version1(c);
    ASSERT_TRUE(v1) << v1.error().debug_text();
    // Steps are run one by one, without bring_to_latest, so the database can stop at an old
    // version. For version 1 the loop does not run; for version 3 it runs steps 2 and 3.
    for (int n = 2; n <= version; ++n) {
        auto r = qs::schema::run_step(c, n);
        ASSERT_TRUE(r) << "step " << n << ": " << r.error().debug_text();
    }
    // This proves that each step also records its own number, which the upgrade relies on to know
    // where to resume.
    ASSERT_EQ(one<std::int64_t>(c, "SELECT version FROM schema_version"), version);
}

// Rows every version accepts: a server account with a submitted message, a local account with
// one too, a blob, preferences and, from version 19, a profile.
void seed(qs::sqlite::Connection& c, int version) {
    // Parents come before children because foreign keys are enforced. Message 100 shares the
    // zeroblob(32) hash with the one blob row, whose refcount of 1 matches that single use.
    // Messages 100 and 102 both carry a submission but belong to accounts of different kinds, so a
    // step that treats them alike would show. The expected values in UpgradeFrom depend on these
    // exact ids.
    exec(
        c,
        "INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,created_at) VALUES"
        " (1,'imap','Work','w@example.org','#fff','{\"kind\":\"Imap\"}',1),"
        " (2,'local','Local Folders','','#000','{}',1);"
        "INSERT INTO folders(id,account_id,name,full_path,role,remote_id,sync_token) VALUES"
        " (10,1,'INBOX','INBOX','inbox','INBOX','tok'),(11,2,'Drafts','Drafts','drafts',NULL,NULL);"
        "INSERT INTO blobs(hash,size,stored_size,refcount,created_at) VALUES "
        "(zeroblob(32),3,3,1,1);"
        "INSERT INTO "
        "messages(id,account_id,folder_id,received_at,from_json,sidecar_json,blob_hash) VALUES"
        " (100,1,10,5,'[]','{\"submission\":{\"at\":1}}',zeroblob(32)),"
        " (101,1,10,6,'[]',NULL,NULL),"
        " (102,2,11,7,'[]','{\"submission\":{}}',NULL);"
        "INSERT INTO settings(key,value_json) VALUES"
        " ('ui.preferences','{\"theme\":\"dark\",\"appearance.language\":\"nl\",\"layout.calendar_"
        "overview\":1}');");
    // The profile tables do not exist before version 19, so this insert would fail on an older
    // database.
    if (version >= 19) {
        exec(c,
             "INSERT INTO account_profiles(id,name,icon,colour) VALUES "
             "(5,'Work','briefcase','#E1190E');"
             "INSERT INTO account_profile_members(profile_id,account_id) VALUES (5,1);");
    }
}

// The reference schema comes from the same upgrade code run on an empty file. The dump is returned
// by value and the connection is destroyed before the directory, as locals go in reverse order of
// declaration.
std::string fresh_schema() {
    TempDir dir;
    auto c = prepared(dir / "fresh.db");
    auto r = qs::schema::bring_to_latest(c);
    EXPECT_TRUE(r) << r.error().debug_text();
    return qs::testing::schema_dump(c);
}

// The parameter is the version the database is at before the upgrade starts.
class UpgradeFrom : public ::testing::TestWithParam<int> {};

// The rows are inserted after the old version is built, so only steps later than that version can
// transform them. That is why the expectations below branch on the starting version.
TEST_P(UpgradeFrom, ReachesLatestWithDataKept) {
    const int version = GetParam();
    TempDir dir;
    auto c = prepared(dir / "old.db");
    build_at(c, version);
    seed(c, version);

    auto r = qs::schema::bring_to_latest(c);
    ASSERT_TRUE(r) << r.error().debug_text();
    EXPECT_EQ(one<std::int64_t>(c, "SELECT version FROM schema_version"),
              qs::schema::kLatestVersion);
    // An upgraded file must end up with the same schema as a new one, whatever version it started
    // from. A step that changes a table in one path only would differ here.
    EXPECT_EQ(qs::testing::schema_dump(c), fresh_schema());
    // The check yields one row for each broken reference, so zero means that no step left a child
    // row without its parent.
    EXPECT_EQ(one<std::int64_t>(c, "SELECT count(*) FROM pragma_foreign_key_check"), 0);
    // Enforcement is a setting of the connection, not of the file. A step that switches it off to
    // replace a table has to switch it on again, or later writes on this connection would go
    // unchecked.
    EXPECT_EQ(one<std::int64_t>(c, "PRAGMA foreign_keys"), 1);

    // The inner query fixes the order, since group_concat joins rows in the order it receives
    // them.
    EXPECT_EQ(
        one<std::string>(
            c, "SELECT group_concat(id||kind, ',') FROM (SELECT * FROM accounts ORDER BY id)"),
        "1imap,2local");
    EXPECT_EQ(one<std::int64_t>(c, "SELECT count(*) FROM messages"), 3);
    // Message 100 gains or keeps a folder during the upgrade but still uses its blob once, so the
    // count must not move.
    EXPECT_EQ(one<std::int64_t>(c, "SELECT refcount FROM blobs"), 1);

    // Step 3 does the Outbox move. From versions 1 and 2 it runs with the seeded rows in place;
    // from version 3 on it ran before they were inserted, so no Outbox appears in the other
    // branch.
    if (version < 3) {
        // The submitted message of the server account moved into one virtual Outbox.
        EXPECT_EQ(one<std::int64_t>(
                      c, "SELECT count(*) FROM folders WHERE role='outbox' AND is_virtual=1"),
                  1);
        // Membership is read through message_folders, not messages.folder_id. Message 101 has no
        // submission and stays out; message 102 has one, but its account is local, and the count
        // of one Outbox above shows that account 2 gets none.
        EXPECT_EQ(
            one<std::string>(
                c,
                "SELECT group_concat(mf.message_id) FROM message_folders mf JOIN folders f ON "
                "f.id=mf.folder_id WHERE f.role='outbox' AND f.account_id=1"),
            "100");
        EXPECT_EQ(one<std::int64_t>(c, "SELECT total_count FROM folders WHERE role='outbox'"), 1);
        // Message 100 was inserted without a seen flag and counts as unread in its new folder.
        EXPECT_EQ(one<std::int64_t>(c, "SELECT unread_count FROM folders WHERE role='outbox'"), 1);
        // The inbox held messages 100 and 101. With 100 now counted in the Outbox, one is left;
        // the seed never set this total, so the step has to compute it.
        EXPECT_EQ(one<std::int64_t>(c, "SELECT total_count FROM folders WHERE id=10"), 1);
    } else {
        EXPECT_EQ(one<std::int64_t>(c, "SELECT count(*) FROM folders WHERE role='outbox'"), 0);
    }

    // Step 14 fills the configuration tables from rows that exist when it runs, so these
    // expectations hold only when the seed came before it.
    if (version < 14) {
        EXPECT_EQ(one<std::int64_t>(c, "SELECT count(*) FROM configuration_meta"), 1);
        // The seed holds three preferences, but only theme becomes a record. The language and the
        // calendar overview entries must not appear under this prefix.
        EXPECT_EQ(one<std::string>(c,
                                   "SELECT group_concat(key) FROM configuration_records WHERE key "
                                   "LIKE 'preference/%'"),
                  "preference/theme");
        // Values are stored as JSON text, so the string keeps its quotes.
        EXPECT_EQ(
            one<std::string>(
                c, "SELECT value_json FROM configuration_records WHERE key='preference/theme'"),
            "\"dark\"");
        // Two accounts were seeded and only one gets a row. The query below finds it under
        // account_id 1, so the local account is the one left out.
        EXPECT_EQ(one<std::int64_t>(c, "SELECT count(*) FROM configuration_accounts"), 1);
        // The record key contains a uuid, so the test takes it from configuration_accounts through
        // the join rather than expecting a fixed key.
        EXPECT_EQ(
            one<std::string>(
                c,
                "SELECT r.value_json FROM configuration_records r JOIN configuration_accounts a "
                "ON r.key='account/'||a.uuid WHERE a.account_id=1"),
            "{\"kind\":\"Imap\"}");
        // Step 15 switched the exchange on, since nobody had chosen yet.
        EXPECT_EQ(one<std::string>(c, "SELECT state||enabled FROM configuration_meta"), "waiting1");
    }
    // Of the two seeded folders only 10, with the inbox role, gets a floor, and it starts at 0.
    // Folder 11 holds drafts and is absent.
    if (version < 19) {
        EXPECT_EQ(
            one<std::string>(
                c, "SELECT group_concat(folder_id||':'||started_at) FROM mail_notification_floors"),
            "10:0");
    }
    // Version 19 is the one start at which the profile is already seeded and the step that gives
    // profiles a configuration record is still to run. The accounts list is empty although account
    // 1 is a member of profile 5: the account was inserted after step 14 had run.
    if (version == 19) {
        EXPECT_EQ(
            one<std::int64_t>(c, "SELECT count(*) FROM configuration_profiles WHERE profile_id=5"),
            1);
        EXPECT_EQ(
            one<std::string>(
                c,
                "SELECT r.value_json FROM configuration_records r JOIN configuration_profiles p "
                "ON r.key='profile/'||p.uuid"),
            "{\"accounts\":[],\"colour\":\"#E1190E\",\"icon\":\"briefcase\",\"name\":\"Work\"}");
    }
    // Every account kind of the latest version can be stored.
    exec(c,
         "INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,created_at) VALUES "
         "(7,'graph','','','','{}',1),(8,'caldav','','','','{}',1)");
}

// Range excludes its end, so the starts go from 1 to kLatestVersion - 1. Raising the constant adds
// the new starting version to the suite without a change here.
INSTANTIATE_TEST_SUITE_P(EveryOlderVersion, UpgradeFrom,
                         ::testing::Range(1, qs::schema::kLatestVersion));

TEST(Schema, FreshFileRunsEveryStep) {
    TempDir dir;
    auto c = prepared(dir / "db");
    ASSERT_TRUE(qs::schema::bring_to_latest(c));
    EXPECT_EQ(one<std::int64_t>(c, "SELECT version FROM schema_version"),
              qs::schema::kLatestVersion);
    // Steps must change the single version row in place. One that inserted a row instead would
    // leave several, and the stored version would be ambiguous.
    EXPECT_EQ(one<std::int64_t>(c, "SELECT count(*) FROM schema_version"), 1);
    // A second run finds the latest version and does nothing.
    const auto before = qs::testing::schema_dump(c);
    ASSERT_TRUE(qs::schema::bring_to_latest(c));
    EXPECT_EQ(qs::testing::schema_dump(c), before);
}

// Column names and types of the latest version, in table order.
TEST(Schema, LatestColumns) {
    TempDir dir;
    auto c = prepared(dir / "db");
    ASSERT_TRUE(qs::schema::bring_to_latest(c));
    struct Case {
        const char* table;
        const char* columns;
    };
    // Each text is the column name, a space and the declared type, joined by commas in table
    // order, as in "key TEXT,value_json TEXT". The messages_fts entries end in a space because
    // FTS5 columns have no declared type. A step that adds, renames or reorders a column needs its
    // entry here changed too.
    const Case cases[] = {
        {"accounts",
         "id INTEGER,kind TEXT,display_name TEXT,email TEXT,colour TEXT,sort_order "
         "INTEGER,sync_window_days INTEGER,"
         "settings_json TEXT,credential_ref TEXT,capabilities_json TEXT,status TEXT,status_detail "
         "TEXT,created_at INTEGER"},
        {"identities",
         "id INTEGER,account_id INTEGER,name TEXT,email TEXT,reply_to TEXT,signature_html "
         "TEXT,signature_text TEXT,"
         "is_default INTEGER,remote_id TEXT"},
        {"folders",
         "id INTEGER,account_id INTEGER,parent_id INTEGER,name TEXT,full_path TEXT,role "
         "TEXT,remote_id TEXT,"
         "remote_rev TEXT,sync_token TEXT,uidvalidity INTEGER,total_count INTEGER,unread_count "
         "INTEGER,"
         "is_subscribed INTEGER,is_virtual INTEGER,sort_order INTEGER,last_sync_at "
         "INTEGER,pending_purge INTEGER"},
        {"blobs",
         "hash BLOB,size INTEGER,stored_size INTEGER,compressed INTEGER,refcount "
         "INTEGER,created_at INTEGER"},
        {"threads",
         "id INTEGER,account_id INTEGER,remote_thread_id TEXT,subject_norm TEXT,newest_at INTEGER"},
        {"messages",
         "id INTEGER,account_id INTEGER,folder_id INTEGER,remote_id TEXT,remote_rev "
         "TEXT,fingerprint BLOB,"
         "message_id TEXT,thread_id INTEGER,blob_hash BLOB,size INTEGER,received_at "
         "INTEGER,sent_at INTEGER,"
         "from_json TEXT,to_json TEXT,cc_json TEXT,bcc_json TEXT,reply_to_json TEXT,subject "
         "TEXT,snippet TEXT,"
         "seen INTEGER,flagged INTEGER,answered INTEGER,forwarded INTEGER,draft INTEGER,deleted "
         "INTEGER,junk INTEGER,"
         "importance INTEGER,keywords_json TEXT,sidecar_json TEXT,followup_due "
         "INTEGER,followup_done INTEGER,"
         "has_attachments INTEGER,attachments_json TEXT,body_cached INTEGER,in_flight_job_id "
         "INTEGER,"
         "os_index_state TEXT,os_index_at INTEGER,pending_purge INTEGER,discarded INTEGER"},
        {"message_folders", "message_id INTEGER,folder_id INTEGER"},
        {"categories", "id INTEGER,name TEXT,colour TEXT,shortcut TEXT,keyword_mappings_json TEXT"},
        {"message_categories", "message_id INTEGER,category_id INTEGER"},
        {"messages_fts", "subject ,from_text ,to_text ,body ,attachment_names "},
        {"messages_fts_map", "message_id INTEGER,fts_rowid INTEGER"},
        {"calendars",
         "id INTEGER,account_id INTEGER,name TEXT,colour TEXT,remote_id TEXT,remote_rev "
         "TEXT,sync_token TEXT,"
         "is_default INTEGER,can_write INTEGER,is_shared INTEGER,owner TEXT,is_visible "
         "INTEGER,colour_override TEXT"},
        {"events",
         "id INTEGER,calendar_id INTEGER,remote_id TEXT,remote_rev TEXT,uid TEXT,recurrence_id "
         "TEXT,master_id INTEGER,"
         "ical_blob_hash BLOB,title TEXT,description TEXT,location TEXT,start_utc INTEGER,end_utc "
         "INTEGER,"
         "all_day INTEGER,tz TEXT,rrule TEXT,rdates_json TEXT,exdates_json TEXT,organizer_json "
         "TEXT,"
         "attendees_json TEXT,my_partstat TEXT,status TEXT,transparency TEXT,reminders_json "
         "TEXT,meet_json TEXT,"
         "attachments_json TEXT,os_index_state TEXT,os_index_at INTEGER"},
        {"addressbooks",
         "id INTEGER,account_id INTEGER,name TEXT,remote_id TEXT,remote_rev TEXT,sync_token "
         "TEXT,is_default INTEGER,"
         "can_write INTEGER,kind TEXT"},
        {"contacts",
         "id INTEGER,addressbook_id INTEGER,remote_id TEXT,remote_rev TEXT,uid "
         "TEXT,vcard_blob_hash BLOB,"
         "display_name TEXT,given TEXT,family TEXT,org TEXT,title TEXT,emails_json "
         "TEXT,phones_json TEXT,"
         "addresses_json TEXT,photo_blob_hash BLOB,notes TEXT"},
        {"recent_recipients", "email TEXT,name TEXT,last_used INTEGER,uses INTEGER"},
        {"local_ops",
         "id INTEGER,account_id INTEGER,kind TEXT,payload_json TEXT,state TEXT,attempts "
         "INTEGER,last_error TEXT,"
         "created_at INTEGER"},
        {"jobs",
         "id INTEGER,kind TEXT,source_json TEXT,target_json TEXT,options_json TEXT,state "
         "TEXT,total INTEGER,"
         "done INTEGER,failed INTEGER,skipped INTEGER,error TEXT,created_at INTEGER,updated_at "
         "INTEGER"},
        {"job_items",
         "job_id INTEGER,seq INTEGER,kind TEXT,local_id INTEGER,fingerprint BLOB,source_folder_id "
         "INTEGER,"
         "target_folder_id INTEGER,state TEXT,target_remote_id TEXT,attempts INTEGER,last_error "
         "TEXT,reason TEXT"},
        {"rules",
         "id INTEGER,account_id INTEGER,name TEXT,enabled INTEGER,sort_order "
         "INTEGER,conditions_json TEXT,"
         "actions_json TEXT,stop_processing INTEGER,server_side INTEGER"},
        {"quick_steps",
         "id INTEGER,name TEXT,icon TEXT,shortcut TEXT,actions_json TEXT,sort_order INTEGER"},
        {"trusted_certs", "host TEXT,port INTEGER,fingerprint_sha256 TEXT,added_at INTEGER"},
        {"remote_content_allow", "sender_email TEXT,added_at INTEGER"},
        {"settings", "key TEXT,value_json TEXT"},
        {"message_images",
         "message_id INTEGER,source_hash BLOB,message_blob_hash BLOB,image_blob_hash "
         "BLOB,media_type TEXT,"
         "created_at INTEGER"},
        {"task_lists",
         "id INTEGER,account_id INTEGER,remote_id TEXT,remote_rev TEXT,name TEXT,colour "
         "TEXT,can_write INTEGER,"
         "sync_token TEXT"},
        {"tasks",
         "id INTEGER,list_id INTEGER,uid TEXT,remote_id TEXT,remote_rev TEXT,vtodo_blob_hash "
         "BLOB,title TEXT,"
         "status TEXT,due_sort TEXT,data_json TEXT"},
        {"reminder_states", "key TEXT,snoozed_until TEXT,dismissed INTEGER,updated_at TEXT"},
        {"notes",
         "id TEXT,creation_token TEXT,account_id INTEGER,title TEXT,body TEXT,labels_json TEXT,"
         "source_message_id INTEGER,revision INTEGER,remote_id TEXT,remote_rev TEXT,sync_state "
         "TEXT,deleted_at TEXT,"
         "created_at TEXT,updated_at TEXT"},
        {"note_versions",
         "note_id TEXT,revision INTEGER,title TEXT,body TEXT,labels_json TEXT,changed_at TEXT"},
        {"configuration_accounts", "uuid TEXT,account_id INTEGER,credential_sync_pending INTEGER"},
        {"configuration_records", "key TEXT,counter INTEGER,device TEXT,value_json TEXT"},
        {"configuration_meta",
         "id INTEGER,device TEXT,counter INTEGER,enabled INTEGER,directory TEXT,generation "
         "INTEGER,state TEXT,"
         "last_exchange_at INTEGER,detail TEXT"},
        {"google_accounts", "account_id INTEGER,subject TEXT,email TEXT,client_id TEXT"},
        {"google_provider_state", "account_id INTEGER,key TEXT,value_json TEXT"},
        {"mobile_device_policy", "id INTEGER,mail_cache_bytes INTEGER"},
        {"mobile_account_policy",
         "account_id INTEGER,mail_days INTEGER,generation INTEGER,anchor_at INTEGER"},
        {"mobile_cache_blobs", "hash BLOB"},
        {"mobile_deferred_bodies", "message_id INTEGER,required_bytes INTEGER"},
        {"account_profiles", "id INTEGER,name TEXT,icon TEXT,colour TEXT"},
        {"account_profile_members", "profile_id INTEGER,account_id INTEGER"},
        {"mail_notification_floors", "folder_id INTEGER,started_at INTEGER"},
        {"mail_notifications", "id INTEGER,message_id INTEGER,created_at INTEGER,claimed INTEGER"},
        {"configuration_profiles", "uuid TEXT,profile_id INTEGER"},
        {"desktop_content_policy", "id INTEGER,mail_cache_bytes INTEGER"},
        {"content_access", "message_id INTEGER,used_at INTEGER"},
        {"cache_staging", "id TEXT,hash BLOB,created_at INTEGER"},
        {"content_usage", "id INTEGER,bytes INTEGER"},
        {"reminder_notification_receipts",
         "key TEXT,account_id INTEGER,generation TEXT,action_key TEXT,claimed_at TEXT"},
        {"microsoft_accounts", "account_id INTEGER,user_id TEXT,client_id TEXT"},
        {"message_search_documents",
         "message_id INTEGER,subject TEXT,from_text TEXT,to_text TEXT,attachment_names TEXT,body "
         "BLOB"},
    };
    for (const auto& k : cases) {
        EXPECT_EQ(one<std::string>(
                      c, std::string(
                             "SELECT group_concat(name||' '||type, ',') FROM pragma_table_info('") +
                             k.table + "')"),
                  k.columns)
            << k.table;
    }
    // Nothing beyond these tables (FTS5 shadow tables aside).
    EXPECT_EQ(
        one<std::int64_t>(
            c,
            "SELECT count(*) FROM sqlite_schema WHERE type='table' AND name NOT IN "
            "('messages_fts_data','messages_fts_idx','messages_fts_docsize','messages_fts_config',"
            "'schema_version')"),
        static_cast<std::int64_t>(std::size(cases)));
    // SQLite drops a table's triggers along with the table, so a step that replaces a table and
    // forgets to create them again is caught by this count. A step that adds a trigger must raise
    // it.
    EXPECT_EQ(one<std::int64_t>(c, "SELECT count(*) FROM sqlite_schema WHERE type='trigger'"), 8);
}

TEST(Schema, ConstraintsOfTheFormat) {
    TempDir dir;
    auto c = prepared(dir / "db");
    ASSERT_TRUE(qs::schema::bring_to_latest(c));
    // Message 1 points at thread 1, which is what makes the thread deletion below a violation.
    // Messages 2 and 3 have no thread.
    exec(c,
         "INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,created_at) VALUES "
         "(1,'imap','','','','{}',1);"
         "INSERT INTO folders(id,account_id,name,full_path) VALUES (1,1,'a','a'),(2,1,'b','b');"
         "INSERT INTO threads(id,account_id) VALUES (1,1);"
         "INSERT INTO messages(id,account_id,folder_id,received_at,from_json,thread_id) VALUES "
         "(1,1,1,0,'[]',1);"
         "INSERT INTO messages(id,account_id,folder_id,received_at,from_json) VALUES "
         "(2,1,1,0,'[]'),(3,1,1,0,'[]');");
    struct Case {
        const char* statement;
        bool accepted;
    };
    // Each statement is tried on its own against the rows above. The role 'Inbox' is refused
    // because the comparison is case-sensitive and the accepted spelling is lower case. The pairs
    // of rows with remote ids 'R' and 'r' collide within one account or folder. The update of
    // local_ops is accepted because the table is empty: no row is written, so no constraint is
    // evaluated.
    const Case cases[] = {
        {"INSERT INTO accounts(kind,display_name,email,colour,settings_json,created_at) VALUES "
         "('mapi','','','','{}',1)",
         false},
        {"INSERT INTO folders(account_id,name,full_path,remote_id) VALUES "
         "(1,'x','x','R'),(1,'y','y','R')",
         false},
        {"INSERT INTO folders(account_id,name,full_path,role) VALUES (1,'x','x','Inbox')", false},
        {"DELETE FROM threads WHERE id=1", false},
        {"UPDATE local_ops SET state='x'", true},
        {"INSERT INTO local_ops(account_id,kind,payload_json,state,created_at) VALUES "
         "(1,'\"Send\"','{}','waiting',1)",
         false},
        {"INSERT INTO jobs(kind,source_json,target_json,state,created_at,updated_at) VALUES "
         "('k','{}','{}','lost',1,1)",
         false},
        {"INSERT INTO messages(account_id,folder_id,remote_id,received_at,from_json) VALUES "
         "(1,1,'r',0,'[]'),"
         "(1,1,'r',0,'[]')",
         false},
    };
    for (const auto& k : cases) {
        // The savepoint keeps the cases independent. Outside a transaction it opens one, and its
        // RELEASE acts as the commit, so a foreign key check deferred to commit time would also
        // make the call fail.
        auto r = c.exec(std::string("SAVEPOINT s; ") + k.statement + "; RELEASE s;");
        // After a failure the savepoint is still open. ROLLBACK TO undoes the changes but leaves
        // it on the stack, so the RELEASE is needed as well; without it the next cases would run
        // nested inside an open transaction.
        if (!r)
            (void)c.exec("ROLLBACK TO s; RELEASE s;");
        EXPECT_EQ(r.has_value(), k.accepted) << k.statement;
    }
    // Deleting the account cascades to folders and messages but keeps the blob rows.
    exec(c,
         "INSERT INTO blobs(hash,size,stored_size,refcount,created_at) VALUES (x'01',1,1,1,1);"
         "UPDATE messages SET blob_hash=x'01' WHERE id=2; UPDATE messages SET thread_id=NULL;"
         "DELETE FROM accounts WHERE id=1;");
    // The thread references were cleared before the delete, since a thread still in use cannot be
    // removed, as a case above shows.
    EXPECT_EQ(one<std::int64_t>(c, "SELECT count(*) FROM messages"), 0);
    EXPECT_EQ(one<std::int64_t>(c, "SELECT count(*) FROM folders"), 0);
    // The blobs table has no account_id column, so the cascade has no path to it. The row stays
    // even though the message that used it is gone.
    EXPECT_EQ(one<std::int64_t>(c, "SELECT count(*) FROM blobs"), 1);
}

TEST(Schema, UnsupportedStoredVersionChangesNothing) {
    // The two values lie just outside the supported range: one below version 1 and one above the
    // latest.
    for (int stored : {0, qs::schema::kLatestVersion + 1}) {
        TempDir dir;
        auto c = prepared(dir / "db");
        build_at(c, 5);
        // The tables keep their version 5 form and only the stored number changes, so the refusal
        // must come from that number and not from a step that fails.
        exec(c, "UPDATE schema_version SET version=" + std::to_string(stored));
        const auto before = qs::testing::schema_dump(c);
        auto r = qs::schema::bring_to_latest(c);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), qs::StoreErrorKind::Invalid);
        EXPECT_EQ(r.error().text(), "Unsupported schema version");
        // The refusal has to happen before the first step, or tables would already have changed.
        EXPECT_EQ(qs::testing::schema_dump(c), before);
    }
}

TEST(Schema, VersionTableWithoutRowTakesTheFreshPathAndFails) {
    TempDir dir;
    auto c = prepared(dir / "db");
    // The table exists but holds no version, so the upgrade takes the file for a new one. The
    // version 1 script then tries to create schema_version again and SQLite refuses.
    exec(c, "CREATE TABLE schema_version (version INTEGER NOT NULL)");
    auto r = qs::schema::bring_to_latest(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), qs::StoreErrorKind::Sql);
    EXPECT_NE(r.error().sql_error().message.find("already exists"), std::string::npos);
    EXPECT_FALSE(c.in_transaction());
    // Only the table made by hand is left, so everything the script created before failing was
    // rolled back with it.
    EXPECT_EQ(one<std::int64_t>(c, "SELECT count(*) FROM sqlite_schema"), 1);
}

TEST(Schema, FailedStepRollsBackAndTheNextRunResumesThere) {
    TempDir dir;
    auto c = prepared(dir / "db");
    build_at(c, 3);
    // An object step 4 creates without IF NOT EXISTS makes it fail.
    exec(c, "CREATE TABLE message_images (x)");
    auto r = qs::schema::bring_to_latest(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), qs::StoreErrorKind::Sql);
    // A step and its version number are committed together. If the number were written separately,
    // a failed step 4 could be skipped on the next run.
    EXPECT_EQ(one<std::int64_t>(c, "SELECT version FROM schema_version"), 3);
    EXPECT_EQ(
        one<std::int64_t>(c, "SELECT count(*) FROM sqlite_schema WHERE name='message_images_blob'"),
        0);
    // With the obstacle gone, the next run reads version 3 and starts again at step 4. Steps 2 and
    // 3 are not repeated.
    exec(c, "DROP TABLE message_images");
    ASSERT_TRUE(qs::schema::bring_to_latest(c));
    EXPECT_EQ(one<std::int64_t>(c, "SELECT version FROM schema_version"),
              qs::schema::kLatestVersion);
}

TEST(Schema, StepTextsThatMayRepeat) {
    TempDir dir;
    auto c = prepared(dir / "db");
    ASSERT_TRUE(qs::schema::bring_to_latest(c));
    const auto before = qs::testing::schema_dump(c);
    // The text of step 22 can be run on a database that already has its objects, and the schema
    // stays as it was.
    exec(c, qs::schema::upgrade_text(22));
    EXPECT_EQ(qs::testing::schema_dump(c), before);
    // Step 4 creates message_images unconditionally, so a second run fails on the existing table.
    // Its text must run only once per database.
    EXPECT_FALSE(c.exec(qs::schema::upgrade_text(4)));
}

TEST(Schema, AccountRebuildWithBrokenReferencesFailsAndRestoresForeignKeys) {
    TempDir dir;
    auto c = prepared(dir / "db");
    // Version 8 is the last one before step 9, which rebuilds the accounts table.
    build_at(c, 8);
    // The folder names account 99, which does not exist, so it can be inserted only while
    // enforcement is off. Turning it on again does not check existing rows, so the orphan stays
    // unnoticed until the rebuild looks for it.
    exec(c,
         "PRAGMA foreign_keys=0;"
         "INSERT INTO folders(id,account_id,name,full_path) VALUES (1,99,'orphan','orphan');"
         "PRAGMA foreign_keys=1;");
    auto r = qs::schema::bring_to_latest(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), qs::StoreErrorKind::Invalid);
    EXPECT_EQ(r.error().text(), "Account migration broke references");
    // The failed rebuild leaves no trace: the version is still 8, no transaction is open, and
    // enforcement is back on although the step ended on its error path.
    EXPECT_EQ(one<std::int64_t>(c, "SELECT version FROM schema_version"), 8);
    EXPECT_EQ(one<std::int64_t>(c, "PRAGMA foreign_keys"), 1);
    EXPECT_FALSE(c.in_transaction());
}

TEST(Schema, KindsBeforeTheRebuilds) {
    TempDir dir;
    auto c = prepared(dir / "db");
    build_at(c, 8);
    const char* insert =
        "INSERT INTO accounts(kind,display_name,email,colour,settings_json,created_at) VALUES ";
    // SQLite cannot alter a CHECK in place, so a new account kind needs the table rebuilt. Step 9
    // lets in 'caldav' but not yet 'graph', which a later step adds.
    EXPECT_FALSE(c.exec(std::string(insert) + "('caldav','','','','{}',1)"));
    ASSERT_TRUE(qs::schema::run_step(c, 9));
    EXPECT_TRUE(c.exec(std::string(insert) + "('caldav','','','','{}',1)"));
    EXPECT_FALSE(c.exec(std::string(insert) + "('graph','','','','{}',1)"));
}

TEST(Schema, PreferencesThatAreNotAnObjectFailStep14) {
    TempDir dir;
    auto c = prepared(dir / "db");
    build_at(c, 13);
    // The value is valid JSON but an array, so it passes as text and fails only when step 14 reads
    // it as a map.
    exec(c, "INSERT INTO settings VALUES ('ui.preferences','[1,2]')");
    auto r = qs::schema::bring_to_latest(c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), qs::StoreErrorKind::Json);
    EXPECT_EQ(r.error().json_error().message, "invalid type: sequence, expected a map");
    // The step is refused as a whole, so the version stays at 13 and the same step is tried again
    // on the next run.
    EXPECT_EQ(one<std::int64_t>(c, "SELECT version FROM schema_version"), 13);
}

TEST(Schema, Step15KeepsAnExplicitChoice) {
    TempDir dir;
    auto c = prepared(dir / "db");
    build_at(c, 14);
    // These values stand for a user who has already switched the exchange off. Step 15 must leave
    // them alone, whereas an untouched row becomes "waiting1", as UpgradeFrom checks.
    exec(c, "UPDATE configuration_meta SET generation=3, enabled=0, state='off'");
    ASSERT_TRUE(qs::schema::run_step(c, 15));
    EXPECT_EQ(one<std::string>(c, "SELECT state||enabled FROM configuration_meta"), "off0");
}

TEST(Schema, Step22SeedsUsageFromCountedBlobs) {
    TempDir dir;
    auto c = prepared(dir / "db");
    build_at(c, 21);
    // Both blobs are listed in mobile_cache_blobs, so both count: 5 + 7 = 12.
    exec(c,
         "INSERT INTO blobs(hash,size,stored_size,refcount,created_at) VALUES "
         "(x'01',5,5,1,1),(x'02',7,7,1,1);"
         "INSERT INTO mobile_cache_blobs VALUES (x'01'),(x'02');");
    ASSERT_TRUE(qs::schema::run_step(c, 22));
    EXPECT_EQ(one<std::int64_t>(c, "SELECT bytes FROM content_usage"), 12);
    // The row is deleted with plain SQL, so no C++ code can adjust the total. A trigger in the
    // database has to do it: 12 - 5 = 7.
    exec(c, "DELETE FROM blobs WHERE hash=x'01'");
    EXPECT_EQ(one<std::int64_t>(c, "SELECT bytes FROM content_usage"), 7);
}

// The mark leaves the sidecar for its column; the visible-message indexes test the column.
TEST(Schema, Step25MovesTheDiscardMarkIntoItsColumn) {
    TempDir dir;
    auto c = prepared(dir / "db");
    build_at(c, 24);
    // The rows cover the forms a mark can take: true and 1 count as discarded, 0 and false do not,
    // and neither does a missing key or a NULL sidecar.
    exec(c,
         "INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,created_at) VALUES"
         " (1,'imap','W','w@example.org','#fff','{}',1);"
         "INSERT INTO folders(id,account_id,name,full_path) VALUES (10,1,'INBOX','INBOX');"
         "INSERT INTO messages(id,account_id,folder_id,received_at,from_json,sidecar_json) VALUES"
         " (1,1,10,1,'[]','{\"discarded\":true,\"index\":[\"s\",\"f\",\"t\",\"b\",\"a\"]}'),"
         " (2,1,10,2,'[]','{\"discarded\":1}'),"
         " (3,1,10,3,'[]','{\"received_at\":\"x\",\"discarded\":0}'),"
         " (4,1,10,4,'[]','{\"discarded\":false}'),"
         " (5,1,10,5,'[]',NULL),"
         " (6,1,10,6,'[]','{\"received_at\":null}');");
    ASSERT_TRUE(qs::schema::run_step(c, 25));
    // The key is removed whether or not it was set, so rows 2 and 4 both end as {}, and other keys
    // stay as they were. The coalesce is needed for row 5: joining text with NULL gives NULL, and
    // group_concat would silently leave the row out.
    EXPECT_EQ(one<std::string>(c,
                               "SELECT group_concat(id||' '||discarded||' '||"
                               "coalesce(sidecar_json,'-'),'|') FROM (SELECT * FROM messages "
                               "ORDER BY id)"),
              "1 1 {\"index\":[\"s\",\"f\",\"t\",\"b\",\"a\"]}|2 1 {}|"
              "3 0 {\"received_at\":\"x\"}|4 0 {}|5 0 -|6 0 {\"received_at\":null}");
    // An index that still read the mark from the sidecar would have json in its SQL text.
    EXPECT_EQ(one<std::int64_t>(
                  c, "SELECT count(*) FROM sqlite_schema WHERE type='index' AND sql LIKE '%json%'"),
              0);
    // INDEXED BY fails to prepare unless the condition matches the index's own.
    for (const char* index : {"messages_visible_date", "messages_visible_folder_date",
                              "idx_account_message_statistics"}) {
        // Messages 1 and 2 carry the mark, so each index must return the other four.
        EXPECT_EQ(one<std::string>(c, std::string("SELECT group_concat(id) FROM (SELECT id FROM "
                                                  "messages INDEXED BY ") +
                                          index +
                                          " WHERE pending_purge IS NULL AND discarded=0 ORDER "
                                          "BY id)"),
                  "3,4,5,6")
            << index;
    }
    // The column accepts no value other than 0 or 1, so the test discarded=0 in the indexes splits
    // the rows cleanly in two.
    EXPECT_FALSE(c.exec("UPDATE messages SET discarded=2 WHERE id=3"));
}

// A store written before step 26 kept each message's search document in its sidecar text.
// Opened now, the same searches find the same messages, the sidecars load as they did (the
// array form of a record too, which the listing never read: it is in another folder), and the
// moved documents still take their terms out of the index.
TEST(Schema, Step26MovesKeptSearchDocumentsOutOfTheSidecar) {
    TempDir dir;
    using Page = std::vector<std::int64_t>;
    // The generic parameter lets the same search run on the bare connection before the upgrade and
    // on the Store after it. Folder 10 is fixed, which is why message 2 in folder 11 is never
    // listed. A failed search is reported with ADD_FAILURE, as a fatal assertion cannot be used in
    // a lambda that returns a value.
    const auto found = [](auto& where, const char* text) {
        auto page = qs::messages::list_messages_page(where, 10, text, 0, 50);
        Page ids;
        if (!page) {
            ADD_FAILURE() << page.error().debug_text();
            return ids;
        }
        for (const auto& m : page->messages)
            ids.push_back(m.id.value());
        return ids;
    };
    // The words hit different columns: body, attachment name, sender and subject. The last one is
    // in no document.
    const char* const words[] = {"quarterly", "sheet", "ann", "gamma", "missing"};
    std::vector<Page> before;
    {
        // The inner scope closes this connection before the Store opens the same file. The file
        // needs the name kDatabaseFile so that the Store finds it in the directory.
        auto c = prepared(dir / std::string(qs::kDatabaseFile));
        build_at(c, 25);
        // Row 1 has the object form plus a key the record does not know, row 2 the array form, row
        // 3 a null document, row 4 a document with most fields missing, and row 5 no sidecar. The
        // index and its map are filled by hand to match, since raw inserts into messages do not
        // index anything here.
        exec(c,
             "INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,created_at) "
             "VALUES (1,'imap','W','w@example.org','#fff','{\"kind\":\"Imap\"}',1);"
             "INSERT INTO folders(id,account_id,name,full_path,remote_id) VALUES "
             "(10,1,'INBOX','INBOX','INBOX'),(11,1,'Old','Old','Old');"
             "INSERT INTO messages(id,account_id,folder_id,remote_id,received_at,from_json,"
             "sidecar_json) VALUES"
             " (1,1,10,'1',1,'[]','{\"received_at\":\"2024-05-01T09:30:00Z\",\"index\":{"
             "\"subject\":\"alpha report\",\"from_text\":\"Ann ann@example.test\",\"to_text\":"
             "\"\",\"body\":\"quarterly numbers\",\"attachment_names\":\"sheet.xlsx\"},"
             "\"future\":7}'),"
             " (2,1,11,'2',2,'[]','[null,[\"beta\",\"Bob bob@example.test\",\"\",\"weekly "
             "notes\",\"\"]]'),"
             " (3,1,10,'3',3,'[]','{\"index\":null,\"submission\":\"9\"}'),"
             " (4,1,10,'4',4,'[]','{\"index\":{\"subject\":\"gamma\"}}'),"
             " (5,1,10,'5',5,'[]',NULL);"
             "INSERT INTO messages_fts(rowid,subject,from_text,to_text,body,attachment_names) "
             "VALUES (1,'alpha report','Ann ann@example.test','','quarterly numbers',"
             "'sheet.xlsx'),(2,'beta','Bob bob@example.test','','weekly notes',''),"
             "(4,'gamma','','','','');"
             "INSERT INTO messages_fts_map(message_id,fts_rowid) VALUES (1,1),(2,2),(4,4);");
        for (const char* word : words)
            before.push_back(found(c, word));
    }
    // Fixing the earlier results first keeps the comparison meaningful: two searches that both
    // found nothing would otherwise agree. Message 4 is found through the index although its
    // sidecar does not read.
    ASSERT_EQ(before, (std::vector<Page>{{1}, {1}, {1}, {4}, {}}));

    // Opening the store brings the version 25 file to the latest version, so step 26 runs here.
    auto store = qs::Store::open(dir.path());
    ASSERT_TRUE(store) << store.error().debug_text();
    for (std::size_t i = 0; i < std::size(words); ++i)
        EXPECT_EQ(found(*store, words[i]), before[i]) << words[i];

    auto writer = store->writer();
    ASSERT_TRUE(writer);
    auto& c = writer->connection();
    namespace rec = qs::records;
    // The fields are given by position: subject, sender, recipients, body, attachment names. The
    // array form of row 2 uses the same order.
    const rec::SearchDocument first{"alpha report", "Ann ann@example.test", "", "quarterly numbers",
                                    "sheet.xlsx"};
    const rec::SearchDocument second{"beta", "Bob bob@example.test", "", "weekly notes", ""};
    // The key "future" has no field in this record, so comparing records cannot show whether it
    // survived. The raw text comparison further down does that.
    rec::MessageSidecar one_sidecar;
    one_sidecar.received_at = *quillmere::contracts::json::parse_rfc3339("2024-05-01T09:30:00Z");
    one_sidecar.index = first;
    // The array is read by position: its first element, null, leaves received_at unset and its
    // second is the document.
    rec::MessageSidecar two_sidecar;
    two_sidecar.index = second;
    rec::MessageSidecar three_sidecar;
    // The sidecar holds the id as the string "9", which reads as the LocalId of row 9.
    three_sidecar.submission = quillmere::contracts::identity::LocalId::from_row_id(9).value();
    struct Loaded {
        std::int64_t id;
        std::optional<rec::MessageSidecar> sidecar;  // none: the text does not read
    };
    // Row 4 must fail just as its incomplete document did before, since the step leaves it in the
    // sidecar. Row 5 has no text at all and loads as an empty record, not as an error.
    const Loaded loaded[] = {{1, one_sidecar},
                             {2, two_sidecar},
                             {3, three_sidecar},
                             {4, std::nullopt},
                             {5, rec::MessageSidecar{}}};
    for (const auto& k : loaded) {
        auto s = rec::MessageSidecar::load(c, k.id);
        if (k.sidecar) {
            ASSERT_TRUE(s) << k.id << ": " << s.error().debug_text();
            EXPECT_EQ(*s, *k.sidecar) << k.id;
        } else {
            ASSERT_FALSE(s) << k.id;
            EXPECT_TRUE(s.error().is(qs::StoreErrorKind::Json)) << k.id;
        }
    }
    // Only the rows whose document moved were rewritten: an object keeps what it held beside.
    EXPECT_EQ(one<std::string>(c,
                               "SELECT group_concat(id||' '||coalesce(sidecar_json,'-'),'|') "
                               "FROM (SELECT * FROM messages ORDER BY id)"),
              "1 {\"received_at\":\"2024-05-01T09:30:00Z\",\"future\":7}|2 "
              "{\"received_at\":null}|3 {\"index\":null,\"submission\":\"9\"}|4 "
              "{\"index\":{\"subject\":\"gamma\"}}|5 -");

    // The moved document takes its terms out; a deleted message takes its document along.
    for (const std::int64_t id : {1, 2}) {
        // The list of shadow tables in LatestColumns has no content table for messages_fts, so the
        // index cannot give back its own text. Removal depends on the document stored beside it,
        // and would report something other than Removed if that were lost.
        auto forgotten = qs::search::forget_document(*store, c, id);
        ASSERT_TRUE(forgotten) << forgotten.error().debug_text();
        EXPECT_EQ(*forgotten, qs::search::IndexRemoval::Removed);
    }
    // This has to follow the loop above: deleting the messages first would remove the documents
    // that the index removal needs.
    exec(c, "DELETE FROM messages WHERE id IN (1,2)");
    // Only messages 1 and 2 had a document moved into the table, so nothing is left.
    EXPECT_EQ(one<std::int64_t>(c, "SELECT count(*) FROM message_search_documents"), 0);
    // The first three words come from message 1 and the last two from message 2. The word gamma is
    // left out because message 4 is still indexed.
    for (const char* word : {"quarterly", "sheet", "ann", "weekly", "bob"}) {
        // The index is queried directly, because a listing that starts from messages could hide
        // terms left over for deleted rows.
        EXPECT_EQ(one<std::int64_t>(c, std::string("SELECT count(*) FROM messages_fts WHERE "
                                                   "messages_fts MATCH '") +
                                           word + "'"),
                  0)
            << word;
    }
}

}  // namespace
