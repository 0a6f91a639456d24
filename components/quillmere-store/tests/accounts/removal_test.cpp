/*
 * Tests taking an account out of a store: its rows, the blob references they hold, and the receipt
 * that marks a removal in progress. For the main test, fill plants rows for two accounts and
 * ownership supplies counting queries, which run before and after one account is removed while the
 * other must keep its rows. delete_account_rows clears an account in one call and leaves a
 * receipt, whereas remove_account needs a receipt and works in batches. The smaller tests cover
 * refusals, rollback, queued payloads, batch sizes and receipt names.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "fixture.hpp"
#include "quillmere/store/accounts/provider_identities.hpp"

namespace quillmere::store::testing {
namespace {

// A 32-byte digest literal made of one repeated byte.
std::string h(int n) {
    // h(5) gives X'0505...05', the byte 05 repeated 32 times. Only the low eight bits of n count,
    // so numbers 256 apart would give the same digest.
    std::string out = "X'";
    for (int i = 0; i < 32; ++i)
        out += fmt::format("{:02x}", n & 0xff);
    return out + "'";
}
std::string h_json(int n) {
    // The same digest as h(n), written as the JSON array that queued payloads carry: h_json(5) is
    // [5,5,...,5] with 32 entries.
    std::string out = "[";
    for (int i = 0; i < 32; ++i)
        out += (i ? "," : "") + std::to_string(n & 0xff);
    return out + "]";
}

// Whole queued payloads whose digest member holds `digest` (a JSON array).
std::string draft_payload(const std::string& digest) {
    // The digest goes in unquoted because it is an array. The account_id inside is the string 1
    // whichever account the row belongs to.
    return R"({"version":1,"draft_id":"1","revision":1,"blob_ref":)" + digest +
           R"(,"folder":{"account_id":"1","remote_id":"f","remote_rev":null}})";
}
std::string send_payload(const std::string& digest) {
    return R"({"version":2,"draft_id":"1","revision":1,"blob_ref":)" + digest +
           R"(,"envelope":{"from":"a","to":[]},"not_before":0,"save_to_sent":false})";
}
std::string event_payload(const std::string& digest) {
    // Event payloads name their digest blob, where drafts and sends say blob_ref, so the member to
    // read depends on the operation's kind.
    return R"({"version":1,"item":"1","tasks":false,"events":true,"delete":false,"collection":)"
           R"({"account_id":"1","remote_id":"c","remote_rev":null},"blob":)" +
           digest + "}";
}

// 250 lies clear of 101 to 109 and 201 to 209, the digest numbers fill uses for its two bases, and
// below 256, where h would wrap.
constexpr int kShared = 250;  // a blob held by a message of each account

// Every row an account can own, with ids base+1.., and its blob references.
std::string fill(std::int64_t a, int b) {
    // With b = 100 the messages get ids 101 to 103 and the blobs digests 101 to 108. Each blob
    // starts at refcount 1, so a second release of the same one would fail the removal. h1 belongs
    // to the first message but is also named by the image row and the cancelled send, which must
    // not release it again. h8 is held only by a job item's fingerprint, and h9 is a bare source
    // hash with no blob row. The caller inserts the shared blob once, before either fill. Doubled
    // braces are literal JSON braces to fmt.
    return fmt::format(R"sql(
INSERT INTO blobs(hash,size,stored_size,refcount,created_at) VALUES
  ({h1},1,1,1,0),({h2},1,1,1,0),({h3},1,1,1,0),({h4},1,1,1,0),({h5},1,1,1,0),({h6},1,1,1,0),({h7},1,1,1,0),
  ({h8},1,1,1,0);
INSERT INTO identities(account_id,email) VALUES({a},'me@example.test');
INSERT INTO folders(id,account_id,name,full_path,sync_token) VALUES({b1},{a},'Inbox','Inbox','t'),({b2},{a},'X','X',NULL);
INSERT INTO threads(id,account_id) VALUES({b1},{a});
INSERT INTO jobs(id,kind,source_json,target_json,state,created_at,updated_at)
  VALUES({b1},'"CopyMessages"','{{"account_id":"{a}"}}','{{"account_id":"{a}"}}','done',0,0);
INSERT INTO job_items(job_id,seq,kind,local_id,fingerprint,state) VALUES({b1},0,'message',{b1},{h8},'done');
INSERT INTO messages(id,account_id,folder_id,thread_id,blob_hash,received_at,from_json,sidecar_json,in_flight_job_id)
  VALUES({b1},{a},{b1},{b1},{h1},0,'[]',
         '{{}}',{b1}),
        ({b2},{a},{b1},NULL,{hs},0,'[]',NULL,NULL),
        ({b3},{a},{b2},NULL,NULL,0,'[]',NULL,NULL);
INSERT INTO message_search_documents(message_id,subject,from_text,to_text,body,attachment_names)
  VALUES({b1},'kept{b}','f','t','b','');
INSERT INTO messages_fts(rowid,subject,from_text,to_text,body,attachment_names)
  VALUES({b1},'kept{b}','f','t','b',''),({b2},'lost{b}','','','','');
INSERT INTO messages_fts_map(message_id,fts_rowid) VALUES({b1},{b1}),({b2},{b2});
INSERT INTO message_folders(message_id,folder_id) VALUES({b1},{b2});
INSERT INTO message_categories(message_id,category_id) VALUES({b1},1);
INSERT INTO message_images(message_id,source_hash,message_blob_hash,image_blob_hash,media_type,created_at)
  VALUES({b1},{h9},{h1},{h6},'image/png',0);
INSERT INTO calendars(id,account_id,name,colour,remote_id) VALUES({b1},{a},'C','#000','c{b}');
INSERT INTO events(id,calendar_id,uid,ical_blob_hash,start_utc,end_utc) VALUES({b1},{b1},'u',{h2},0,1);
INSERT INTO addressbooks(id,account_id,name,remote_id) VALUES({b1},{a},'A','a{b}');
INSERT INTO contacts(id,addressbook_id,uid,vcard_blob_hash,photo_blob_hash) VALUES({b1},{b1},'u',{h3},{h4});
INSERT INTO task_lists(id,account_id,remote_id,name) VALUES({b1},{a},'l{b}','L');
INSERT INTO tasks(id,list_id,uid,vtodo_blob_hash,title,status,data_json) VALUES({b1},{b1},'u',{h5},'T','s','{{}}');
INSERT INTO local_ops(id,account_id,kind,payload_json,state,last_error,created_at) VALUES
  ({b1},{a},'"CreateDraft"','{p7}','pending',NULL,0),
  ({b2},{a},'"Send"','{{"blob_ref":{j1}}}','failed','Send cancelled before submission',0),
  ({b3},{a},'"SetFlags"','{{}}','done',NULL,0);
INSERT INTO rules(account_id,name,conditions_json,actions_json) VALUES({a},'r','[]','[]');
INSERT INTO settings(key,value_json) VALUES
  ('internal.mail_download.v1.{a}','{{}}'),('internal.all_headers.v1.{a}','true'),
  ('internal.reminder_owner.rk{b}','{a}'),('internal.event_creation.{b1}.x','1'),
  ('internal.contact_creation.{b1}:x','1'),('internal.task_creation.{b1}:x','1');
INSERT INTO reminder_states(key,updated_at) VALUES('rk{b}','now');
INSERT INTO notes(id,account_id,title,body,revision,created_at,updated_at) VALUES('n{b}',{a},'t','b',1,'x','x');
INSERT INTO note_versions(note_id,revision,title,body,labels_json,changed_at) VALUES('n{b}',1,'t','b','[]','x');
INSERT INTO google_accounts(account_id,subject,email,client_id) VALUES({a},'s{b}','g@example.test','c');
INSERT INTO google_provider_state(account_id,key,value_json) VALUES({a},'k','1');
INSERT INTO microsoft_accounts(account_id,user_id,client_id) VALUES({a},'u{b}','c');
INSERT INTO mobile_account_policy(account_id) VALUES({a});
INSERT INTO mobile_cache_blobs(hash) VALUES({h1});
INSERT INTO mobile_deferred_bodies(message_id,required_bytes) VALUES({b3},10);
INSERT INTO account_profile_members(profile_id,account_id) VALUES(1,{a});
INSERT INTO mail_notification_floors(folder_id,started_at) VALUES({b1},0);
INSERT INTO mail_notifications(id,message_id,created_at) VALUES({b1},{b1},0);
INSERT INTO content_access(message_id,used_at) VALUES({b1},0);
INSERT INTO reminder_notification_receipts(key,account_id,generation,action_key,claimed_at)
  VALUES('rr{b}',{a},'g','k','x');
)sql",
                       fmt::arg("a", a), fmt::arg("b", b), fmt::arg("b1", b + 1),
                       fmt::arg("b2", b + 2), fmt::arg("b3", b + 3), fmt::arg("h1", h(b + 1)),
                       fmt::arg("h2", h(b + 2)), fmt::arg("h3", h(b + 3)), fmt::arg("h4", h(b + 4)),
                       fmt::arg("h5", h(b + 5)), fmt::arg("h6", h(b + 6)), fmt::arg("h7", h(b + 7)),
                       fmt::arg("h8", h(b + 8)), fmt::arg("h9", h(b + 9)),
                       fmt::arg("hs", h(kShared)), fmt::arg("j1", h_json(b + 1)),
                       fmt::arg("p7", draft_payload(h_json(b + 7))));
}

// What of each table belongs to the account filled with `fill(a, b)`; empty for tables that
// hold nothing of any one account.
std::map<std::string, std::string> ownership(std::int64_t a, int b) {
    // Filled in two passes: this one sets the account id and turns the doubled braces into a plain
    // placeholder, and acct puts the table name there. The second format string exists only at run
    // time, hence fmt::runtime.
    const std::string by_account = fmt::format("SELECT count(*) FROM {{}} WHERE account_id={}", a);
    auto acct = [&](std::string_view t) { return fmt::format(fmt::runtime(by_account), t); };
    // Tables without an account column are counted by row id or parent id. The range b+1 to b+9
    // keeps 101 to 109 apart from 201 to 209.
    auto ids = [&](std::string_view t, std::string_view col) {
        return fmt::format("SELECT count(*) FROM {} WHERE {} BETWEEN {} AND {}", t, col, b + 1,
                           b + 9);
    };
    std::string hashes;
    for (int i = 1; i <= 8; ++i)
        hashes += (i > 1 ? "," : "") + h(b + i);
    // Each non-empty query must count above zero before the removal and zero after it.
    // configuration_accounts has a query although fill writes nothing there, so its row comes from
    // creating the account. messages_fts_data, _idx, _docsize and _config are FTS5's own backing
    // tables, which sqlite_schema lists like any other, so they need entries too. Search rows are
    // counted through a MATCH on a word holding the base number, such as kept100.
    return {
        {"accounts", fmt::format("SELECT count(*) FROM accounts WHERE id={}", a)},
        {"identities", acct("identities")},
        {"folders", acct("folders")},
        {"threads", acct("threads")},
        {"messages", acct("messages")},
        {"calendars", acct("calendars")},
        {"addressbooks", acct("addressbooks")},
        {"task_lists", acct("task_lists")},
        {"local_ops", acct("local_ops")},
        {"rules", acct("rules")},
        {"notes", acct("notes")},
        {"google_accounts", acct("google_accounts")},
        {"google_provider_state", acct("google_provider_state")},
        {"microsoft_accounts", acct("microsoft_accounts")},
        {"mobile_account_policy", acct("mobile_account_policy")},
        {"account_profile_members", acct("account_profile_members")},
        {"reminder_notification_receipts", acct("reminder_notification_receipts")},
        {"configuration_accounts", acct("configuration_accounts")},
        {"message_folders", ids("message_folders", "message_id")},
        {"message_categories", ids("message_categories", "message_id")},
        {"messages_fts_map", ids("messages_fts_map", "message_id")},
        {"message_search_documents", ids("message_search_documents", "message_id")},
        {"message_images", ids("message_images", "message_id")},
        {"mobile_deferred_bodies", ids("mobile_deferred_bodies", "message_id")},
        {"mail_notifications", ids("mail_notifications", "message_id")},
        {"content_access", ids("content_access", "message_id")},
        {"mail_notification_floors", ids("mail_notification_floors", "folder_id")},
        {"events", ids("events", "calendar_id")},
        {"contacts", ids("contacts", "addressbook_id")},
        {"tasks", ids("tasks", "list_id")},
        {"jobs", ids("jobs", "id")},
        {"job_items", ids("job_items", "job_id")},
        {"note_versions", fmt::format("SELECT count(*) FROM note_versions WHERE note_id='n{}'", b)},
        {"reminder_states",
         fmt::format("SELECT count(*) FROM reminder_states WHERE key='rk{}'", b)},
        {"settings",
         fmt::format("SELECT count(*) FROM settings WHERE key IN('internal.mail_download.v1.{0}',"
                     "'internal.all_headers.v1.{0}','internal.reminder_owner.rk{1}',"
                     "'internal.event_creation.{2}.x','internal.contact_creation.{2}:x',"
                     "'internal.task_creation.{2}:x')",
                     a, b, b + 1)},
        {"blobs", fmt::format("SELECT count(*) FROM blobs WHERE hash IN({})", hashes)},
        {"mobile_cache_blobs",
         fmt::format("SELECT count(*) FROM mobile_cache_blobs WHERE hash={}", h(b + 1))},
        {"messages_fts",
         fmt::format("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH 'kept{}'", b)},
        // Nothing of one account:
        {"messages_fts_data", ""},
        {"messages_fts_idx", ""},
        {"messages_fts_docsize", ""},
        {"messages_fts_config", ""},
        {"schema_version", ""},
        {"categories", ""},
        {"recent_recipients", ""},
        {"quick_steps", ""},
        {"trusted_certs", ""},
        {"remote_content_allow", ""},
        {"configuration_records", ""},
        {"configuration_meta", ""},
        {"mobile_device_policy", ""},
        {"account_profiles", ""},
        {"configuration_profiles", ""},
        {"desktop_content_policy", ""},
        {"cache_staging", ""},
        {"content_usage", ""},
    };
}

class Removal : public StoreFixture {
  protected:
    // An empty query counts as 0, so tables that hold nothing of one account pass the check after
    // removal without a special case.
    std::int64_t count_of(const std::string& q) { return q.empty() ? 0 : count(q); }
};

TEST_F(Removal, EveryRowOfTheAccountGoesAndItsReferencesAreReleased) {
    const auto victim = create(imap_settings("v@example.test"));
    const auto bystander = create(imap_settings("b@example.test"));
    sql("INSERT INTO categories(id,name,colour) VALUES(1,'Cat','#fff');"
        "INSERT INTO account_profiles(id,name,icon,colour) VALUES(1,'P','i','c');");
    // The shared blob starts at 2, one reference for a message of each account.
    sql(fmt::format(
        "INSERT INTO blobs(hash,size,stored_size,refcount,created_at) VALUES({},1,1,2,0)",
        h(kShared)));
    sql(fill(victim, 100));
    sql(fill(bystander, 200));

    // The table list comes from the file, so a new table fails here until it is classified.
    std::set<std::string> tables;
    {
        auto r = store().reader();
        auto st = r->connection().prepare(
            "SELECT name FROM sqlite_schema WHERE type='table' AND name NOT LIKE 'sqlite_%'");
        ASSERT_TRUE(st.has_value());
        while (*st->step())
            tables.insert(*st->column_text(0));
    }
    const auto victim_rows = ownership(victim, 100);
    const auto bystander_rows = ownership(bystander, 200);
    // Checked both ways: a table missing from the map fails here, and a map entry without a table
    // fails in the next loop. Requiring a count above zero keeps the later zero checks from
    // passing on tables that were empty all along.
    for (const auto& t : tables)
        EXPECT_TRUE(victim_rows.contains(t)) << "unclassified table " << t;
    for (const auto& [t, q] : victim_rows) {
        EXPECT_TRUE(tables.contains(t)) << "no such table " << t;
        if (!q.empty()) {
            EXPECT_GT(count_of(q), 0) << "fixture leaves " << t << " empty";
        }
    }

    // The rows go in this one call, which leaves a receipt, so the account is listed as pending.
    ASSERT_TRUE(accounts::delete_account_rows(store(), victim).has_value());
    EXPECT_EQ(*accounts::pending_account_removals(store()), std::vector<std::int64_t>{victim});
    // Nothing is left for a batch to do, so the first step already reports true.
    auto step = accounts::remove_account(store(), victim);
    ASSERT_TRUE(step.has_value()) << step.error().debug_text();
    EXPECT_TRUE(*step);
    ASSERT_TRUE(accounts::finish_account_removal(store(), victim).has_value());
    // The Google identity outlives the account's rows, so google_accounts counts zero only once it
    // is forgotten.
    ASSERT_TRUE(accounts::forget_google_identity(store(), victim).has_value());
    EXPECT_TRUE(accounts::pending_account_removals(store())->empty());

    for (const auto& [t, q] : victim_rows)
        EXPECT_EQ(count_of(q), 0) << t << " kept rows of the removed account";
    for (const auto& [t, q] : bystander_rows) {
        if (!q.empty()) {
            EXPECT_GT(count_of(q), 0) << t << " lost rows of another account";
        }
    }
    // The victim's message gives back one of the two references, 2 - 1 = 1, and the bystander's
    // first blob keeps its own.
    EXPECT_EQ(count(fmt::format("SELECT refcount FROM blobs WHERE hash={}", h(kShared))), 1);
    EXPECT_EQ(count(fmt::format("SELECT refcount FROM blobs WHERE hash={}", h(201))), 1);
    EXPECT_EQ(count("SELECT count(*) FROM messages WHERE in_flight_job_id IS NOT NULL"),
              1);  // the bystander's
    // Its configuration identity stays behind a tombstone; ids of its rows are never reused.
    EXPECT_EQ(count("SELECT count(*) FROM configuration_records r JOIN configuration_accounts c ON "
                    "r.key='deleted/'||c.uuid WHERE c.account_id IS NULL"),
              1);
    // 203 is the bystander's highest message id, while the victim's stop at 103, so the sequence
    // has to cover the whole store and not just the removed rows.
    EXPECT_GE(std::stoll(value<std::string>(
                  "SELECT value_json FROM settings WHERE key='internal.draft_sequence'")),
              203);
    EXPECT_EQ(accounts::list_accounts(store())->size(), 1u);
}

TEST_F(Removal, Refusals) {
    auto local = accounts::ensure_local_account(store(), {});
    auto refused = accounts::delete_account_rows(store(), *local);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), StoreErrorKind::Conflict);
    EXPECT_EQ(error_text(refused.error()), "Local Folders cannot be removed");
    EXPECT_EQ(accounts::delete_account_rows(store(), 999).error().kind(), StoreErrorKind::NotFound);

    const auto id = create(imap_settings("a@example.test"));
    // remove_account works only for an account that has a receipt, and none has been written yet.
    auto not_queued = accounts::remove_account(store(), id);
    ASSERT_FALSE(not_queued.has_value());
    EXPECT_EQ(error_text(not_queued.error()), "Account removal was not queued");

    // The source is empty and only the target names the account, so being the target of a running
    // transfer is enough to block the removal. Job JSON holds the account id as a string.
    sql(fmt::format(
        "INSERT INTO jobs(id,kind,source_json,target_json,state,created_at,updated_at) VALUES(5,"
        "'\"MoveMessages\"','{{}}','{{\"account_id\":\"{}\"}}','running',0,0)",
        id));
    auto busy = accounts::delete_account_rows(store(), id);
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(error_text(busy.error()),
              "Finish or cancel this account's transfers before removing it");
    // A cancelled transfer no longer blocks, and its job row goes with the account.
    sql("UPDATE jobs SET state='cancelled'");
    ASSERT_TRUE(accounts::delete_account_rows(store(), id).has_value());
    EXPECT_EQ(count("SELECT count(*) FROM jobs"), 0);
    // Repeating the final step succeeds without writing.
    ASSERT_TRUE(accounts::delete_account_rows(store(), id).has_value());
    EXPECT_EQ(value<std::string>(fmt::format(
                  "SELECT value_json FROM settings WHERE key='internal.account_removal.{}'", id)),
              "true");
}

TEST_F(Removal, ReminderOwnersMatchTheExactPrefixOnly) {
    const auto id = create(imap_settings("a@example.test"));
    // Keys a LIKE pattern would also take: '_' standing for any byte, and another case.
    sql(
        fmt::format("INSERT INTO settings(key,value_json) VALUES"
                    "('internal.reminder_owner.mine','{0}'),"
                    "('internal.reminderXowner.lookalike','{0}'),"
                    "('INTERNAL.REMINDER_OWNER.shouting','{0}');"
                    "INSERT INTO reminder_states(key,updated_at) VALUES"
                    "('mine','x'),('lookalike','x'),('shouting','x')",
                    id));
    // The part of a settings key after the prefix names the reminder_states row to delete, so only
    // mine goes. The other two keys hold the same account id but do not start with the exact
    // prefix.
    ASSERT_TRUE(accounts::delete_account_rows(store(), id).has_value());
    EXPECT_EQ(
        value<std::string>(
            "SELECT group_concat(key,' ') FROM (SELECT key FROM reminder_states ORDER BY key)"),
        "lookalike shouting");
    // The pattern would also catch internal.reminder_owner.mine, so this shows that key is gone.
    // The uppercase key comes first because the order is by byte value.
    EXPECT_EQ(value<std::string>("SELECT group_concat(key,' ') FROM (SELECT key FROM settings "
                                 "WHERE lower(key) LIKE '%owner.%' ORDER BY key)"),
              "INTERNAL.REMINDER_OWNER.shouting internal.reminderXowner.lookalike");
}

TEST_F(Removal, MissingReferenceRollsBackEverything) {
    const auto id = create(imap_settings("a@example.test"));
    // Two messages share a blob whose refcount is 1, so the second release finds no reference
    // left.
    sql(fmt::format(
        "INSERT INTO folders(id,account_id,name,full_path) VALUES(1,{0},'I','I');"
        "INSERT INTO blobs(hash,size,stored_size,refcount,created_at) VALUES({1},1,1,1,0);"
        "INSERT INTO messages(id,account_id,folder_id,blob_hash,received_at,from_json) VALUES"
        "(1,{0},1,{1},0,'[]'),(2,{0},1,{1},0,'[]')",
        id, h(7)));
    auto r = accounts::delete_account_rows(store(), id);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(error_text(r.error()), "Account cache reference is missing");
    // All of it is undone: both messages are still there, the count is 1 again and no receipt
    // remains.
    EXPECT_EQ(count("SELECT count(*) FROM messages"), 2);
    EXPECT_EQ(count("SELECT refcount FROM blobs"), 1);
    EXPECT_TRUE(accounts::pending_account_removals(store())->empty());
    sql("UPDATE blobs SET refcount=2");
    ASSERT_TRUE(accounts::delete_account_rows(store(), id).has_value());
    // With a count of 2 both releases succeed. The blob row itself stays behind at 0 after this
    // call; in the full removal test the rows are gone by the end of the later calls.
    EXPECT_EQ(count("SELECT refcount FROM blobs"), 0);
}

TEST_F(Removal, QueuedPayloadsAndKinds) {
    const auto id = create(imap_settings("a@example.test"));
    // Refcount 3 against four operations naming the same digest. The failed send (2) and the
    // inflight event change (3) each give one back. The cancelled send (1) and the done draft
    // update (4) give none, so 3 - 2 = 1 remains. The cancellation text is what exempts operation
    // 1, since its state is still pending, and a different error text does not exempt operation 2.
    sql(fmt::format(
        "INSERT INTO blobs(hash,size,stored_size,refcount,created_at) VALUES({0},1,1,3,0);"
        "INSERT INTO local_ops(id,account_id,kind,payload_json,state,last_error,created_at) VALUES"
        "(1,{1},'\"Send\"','{{\"blob_ref\":{2}}}','pending','Send cancelled before submission',0),"
        "(2,{1},'\"Send\"','{3}','failed','Server said no',0),"
        "(3,{1},'\"UpsertEvent\"','{4}','inflight',NULL,0),"
        "(4,{1},'\"UpdateDraft\"','{{\"blob_ref\":{2}}}','done',NULL,0)",
        h(9), id, h_json(9), send_payload(h_json(9)), event_payload(h_json(9))));
    // A kind the store does not know fails the whole removal instead of being skipped. The row
    // names account 1 directly, which must be the id just created.
    sql("INSERT INTO local_ops(id,account_id,kind,payload_json,state,created_at) "
        "VALUES(5,1,'\"Teleport\"','{}','pending',0)");
    auto unknown = accounts::delete_account_rows(store(), id);
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().kind(), StoreErrorKind::Json);
    // A known kind does not help when its payload is malformed, here with a digest of two entries
    // instead of 32.
    sql("UPDATE local_ops SET kind='\"CreateDraft\"',payload_json='{\"blob_ref\":[1,2]}' WHERE "
        "id=5");
    EXPECT_EQ(accounts::delete_account_rows(store(), id).error().kind(), StoreErrorKind::Json);
    // Once the unreadable operation is gone the removal passes, and the final count shows that the
    // two failed attempts released nothing.
    sql("DELETE FROM local_ops WHERE id=5");
    ASSERT_TRUE(accounts::delete_account_rows(store(), id).has_value());
    EXPECT_EQ(count("SELECT refcount FROM blobs"),
              1);  // the cancelled send and the done draft held none
}

TEST_F(Removal, BatchesOf128) {
    const auto id = create(imap_settings("a@example.test"));
    sql(fmt::format("INSERT INTO folders(id,account_id,name,full_path) VALUES(1,{},'I','I')", id));
    sql(
        fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<300) "
                    "INSERT INTO messages(id,account_id,folder_id,received_at,from_json) SELECT "
                    "i,{},1,0,'[]' FROM n",
                    id));
    // The receipt is written by hand, because delete_account_rows would clear the messages in one
    // call and leave no batches to watch.
    sql(fmt::format(
        "INSERT INTO settings(key,value_json) VALUES('internal.account_removal.{}','true')", id));
    // Each call takes up to 128 messages: 300 - 128 = 172, 172 - 128 = 44, and the last 44 fit one
    // batch. Even the call that empties the table returns false, so a caller has to go on until
    // one returns true.
    for (std::int64_t left : {172, 44, 0}) {
        auto step = accounts::remove_account(store(), id);
        ASSERT_TRUE(step.has_value()) << step.error().debug_text();
        EXPECT_FALSE(*step);
        EXPECT_EQ(count("SELECT count(*) FROM messages"), left);
        // Lowest ids go first: after one batch 1 to 128 are gone and 301 - 172 = 129 is the
        // smallest. An empty table has no minimum, so the last round is skipped.
        if (left) {
            EXPECT_EQ(count("SELECT min(id) FROM messages"), 301 - left);
        }
    }
    // The sequence holds the highest id that was removed, 300, although no message is left to show
    // it.
    EXPECT_EQ(
        value<std::string>("SELECT value_json FROM settings WHERE key='internal.draft_sequence'"),
        "300");
    // With no messages left this call finishes the work: it returns true, and the account row is
    // gone afterwards.
    auto last = accounts::remove_account(store(), id);
    ASSERT_TRUE(last.has_value());
    EXPECT_TRUE(*last);
    EXPECT_EQ(count("SELECT count(*) FROM accounts"), 0);
}

TEST_F(Removal, ReceiptKeys) {
    struct Case {
        std::vector<std::string_view> keys;
        std::optional<std::vector<std::int64_t>> ids;  // none: Invalid
    };
    // A plus sign is accepted, while zero, a negative number and an empty suffix are not.
    // 9223372036854775808 is one above the largest int64, so it is refused rather than wrapped.
    const Case cases[] = {
        {{"internal.account_removal.42"}, std::vector<std::int64_t>{42}},
        {{"internal.account_removal.+7"}, std::vector<std::int64_t>{7}},
        {{"internal.account_removal.0"}, std::nullopt},
        {{"internal.account_removal.-4"}, std::nullopt},
        {{"internal.account_removal."}, std::nullopt},
        {{"internal.account_removal.9223372036854775808"}, std::nullopt},
        // Neither a wildcard nor another letter case names a receipt.
        {{"internal.accountXremoval.5", "INTERNAL.ACCOUNT_REMOVAL.5", "internal.account_removal_5"},
         std::vector<std::int64_t>{}},
    };
    for (const auto& c : cases) {
        // SQLite's LIKE ignores ASCII case by default, so this pattern covers the uppercase key as
        // well as the others.
        sql("DELETE FROM settings WHERE key LIKE 'internal.account%'");
        for (auto key : c.keys)
            sql(fmt::format("INSERT INTO settings(key,value_json) VALUES('{}','true')", key));
        auto r = accounts::pending_account_removals(store());
        // A malformed receipt fails the whole listing instead of being left out, whereas the
        // lookalike keys are ignored and give an empty list.
        if (!c.ids) {
            ASSERT_FALSE(r.has_value()) << c.keys[0];
            EXPECT_EQ(error_text(r.error()), "Invalid account removal receipt");
        } else {
            ASSERT_TRUE(r.has_value()) << c.keys[0];
            EXPECT_EQ(*r, *c.ids) << c.keys[0];
        }
    }
}

}  // namespace
}  // namespace quillmere::store::testing
