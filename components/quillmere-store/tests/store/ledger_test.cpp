// Folder counts, the configuration ledger, account profiles and change publication.
#include <gtest/gtest.h>

#include "quillmere/store/changes.hpp"
#include "quillmere/store/configuration.hpp"
#include "quillmere/store/folder_counts.hpp"
#include "quillmere/store/sql.hpp"
#include "quillmere/store/store.hpp"
#include "support/temp_dir.hpp"
#include "support/writer_fixture.hpp"

namespace qs = quillmere::store;
namespace cfg = quillmere::store::configuration;
using qs::testing::exec;
using qs::testing::one;
using qs::testing::TempDir;

namespace {

// Seeds three accounts whose sort_order runs against their ids (2, 1, 0), so ordering by id and by
// sort_order give different results. The settings of account 1 hold their keys unsorted, which
// makes the sorted form of its configuration record visible.
class Ledger : public qs::testing::WriterFixture {
  protected:
    void SetUp() override {
        WriterFixture::SetUp();
        // A fatal assertion in the base SetUp leaves just that function, so without this check the
        // insert would run on a fixture that was not fully set up.
        if (HasFatalFailure())
            return;
        exec(
            db(),
            "INSERT INTO "
            "accounts(id,kind,display_name,email,colour,settings_json,created_at,sort_order) VALUES"
            " (1,'imap','','a@x','','{\"kind\":\"Imap\",\"b\":1,\"a\":2}',1,2),"
            " (2,'gmail','','b@x','','{}',1,1),(3,'local','','','','{}',1,0);");
    }
};

TEST_F(Ledger, FolderCountsFollowTheVisibilityRule) {
    exec(db(),
         "INSERT INTO "
         "folders(id,account_id,name,full_path,role,is_virtual,total_count,unread_count) VALUES"
         " (1,1,'Drafts','Drafts','drafts',0,0,0),(2,1,'Outbox','Outbox','outbox',1,0,0),"
         " (3,1,'Trash','Trash','trash',0,0,0),(4,1,'Empty','Empty',NULL,0,5,5),(5,1,'Inbox','"
         "Inbox','inbox',0,0,0);"
         "INSERT INTO messages(id,account_id,folder_id,received_at,from_json,seen,discarded) "
         "VALUES"
         " (10,1,1,0,'[]',0,0),"  // queued in the Outbox: counts there only
         " (11,1,1,0,'[]',0,1),"  // discarded: nowhere
         " (12,1,5,0,'[]',1,0),"  // moving to the trash by a queued job: nowhere
         " (13,1,5,0,'[]',0,0);"  // home and extra membership in one folder: once
         "INSERT INTO message_folders VALUES (10,2),(13,5);"
         "INSERT INTO jobs(id,kind,source_json,target_json,state,created_at,updated_at) VALUES"
         " (1,'\"MoveMessages\"','{}','{}','queued',1,1);"
         "INSERT INTO job_items(job_id,seq,kind,local_id,target_folder_id,state) VALUES "
         "(1,1,'m',12,3,'pending');"
         "UPDATE messages SET in_flight_job_id=1 WHERE id=12;");
    // Folder 4 starts with stale counts of 5/5 and holds no message, so the recount must also
    // write folders that end up empty.
    ASSERT_TRUE(qs::folders::recount_account_folders(db(), 1));
    // Joins the folders into one "id:total/unread" string, so a single comparison covers them
    // together.
    const auto counts = [&] {
        return one<std::string>(
            db(),
            "SELECT group_concat(id||':'||total_count||'/'||unread_count, ' ') FROM "
            "(SELECT * FROM folders ORDER BY id)");
    };
    // Message 10 has its home in folder 1 but counts in folder 2 alone. Message 12 is missing from
    // its source, folder 5, as well as from its target, folder 3. That leaves message 13, unread
    // and counted once, in folder 5.
    EXPECT_EQ(counts(), "1:0/0 2:1/1 3:0/0 4:0/0 5:1/1");
    exec(db(), "UPDATE job_items SET state='failed'");
    ASSERT_TRUE(qs::folders::recount_account_folders(db(), 1));
    // Once its job item has failed, message 12 shows in folder 5 again. It is already seen, so the
    // total goes from 1 to 2 and unread stays at 1. The job row is still queued and
    // in_flight_job_id still set, so the item's state makes the difference.
    EXPECT_EQ(counts(), "1:0/0 2:1/1 3:0/0 4:0/0 5:2/1");
}

TEST_F(Ledger, RecordsTakeRevisionsOnlyWhenChanged) {
    exec(db(), "UPDATE configuration_meta SET device='dev', counter=0");
    ASSERT_TRUE(cfg::write_record(db(), "preference/x", "{\"a\":1,\"b\":[true,null]}"));
    // Same value with its keys swapped: no new revision is taken and the counter stays at 1. The
    // stored text has sorted keys whichever order the caller used.
    ASSERT_TRUE(cfg::write_record(db(), "preference/x", "{\"b\":[true,null],\"a\":1}"));
    EXPECT_EQ(one<std::int64_t>(db(), "SELECT counter FROM configuration_meta"), 1);
    EXPECT_EQ(*cfg::record_value(db(), "preference/x"), "{\"a\":1,\"b\":[true,null]}");
    ASSERT_TRUE(cfg::write_record(db(), "preference/y", "1"));
    // 1 and 1.0 count as different values, so this second write takes a revision too: x took 1, y
    // took 2 and now 3.
    ASSERT_TRUE(cfg::write_record(db(), "preference/y", "1.0"));
    EXPECT_EQ(one<std::int64_t>(
                  db(), "SELECT counter FROM configuration_records WHERE key='preference/y'"),
              3);
    EXPECT_EQ(
        one<std::string>(db(), "SELECT device FROM configuration_records WHERE key='preference/y'"),
        "dev");

    // The row is inserted directly to get past the JSON handling of write_record. An unreadable
    // old value makes the write fail with a Json error, and the old text stays in place instead of
    // being overwritten.
    exec(db(), "INSERT INTO configuration_records VALUES ('broken',9,'dev','{nope')");
    auto broken = cfg::write_record(db(), "broken", "1");
    EXPECT_EQ(broken.error().kind(), qs::StoreErrorKind::Json);
    EXPECT_EQ(
        one<std::string>(db(), "SELECT value_json FROM configuration_records WHERE key='broken'"),
        "{nope");

    // The counter starts one below its limit: the first write takes 9007199254740991, and the next
    // changed value is refused because no revision is left.
    exec(db(), "UPDATE configuration_meta SET counter=9007199254740990");
    ASSERT_TRUE(cfg::write_record(db(), "preference/z", "2"));
    EXPECT_EQ(one<std::int64_t>(db(), "SELECT counter FROM configuration_meta"), 9007199254740991);
    EXPECT_EQ(cfg::write_record(db(), "preference/z", "3").error().debug_text(),
              "Invalid(\"Configuration revision limit reached\")");
    // A missing key is a plain false for record_exists but a NoRows error for record_value, so
    // callers that expect gaps need the first.
    EXPECT_FALSE(*cfg::record_exists(db(), "nope"));
    EXPECT_EQ(cfg::record_value(db(), "nope").error().debug_text(), "Sql(NoRows)");
}

TEST_F(Ledger, AccountIdentifiersOrderAndRemoval) {
    // The store opened fresh, so step 14 made the meta row.
    const auto device = one<std::string>(db(), "SELECT device FROM configuration_meta");
    EXPECT_TRUE(cfg::is_uuid(device)) << device;
    // The call succeeds for local account 3 as well, yet gives it no row, which is why the count
    // below is 2 and not 3.
    for (auto id : {1, 2, 3})
        ASSERT_TRUE(cfg::ensure_account_uuid(db(), id));
    ASSERT_TRUE(cfg::account_uuids(db()));
    const auto u1 =
        one<std::string>(db(), "SELECT uuid FROM configuration_accounts WHERE account_id=1");
    const auto u2 =
        one<std::string>(db(), "SELECT uuid FROM configuration_accounts WHERE account_id=2");
    EXPECT_TRUE(cfg::is_uuid(u1));
    EXPECT_EQ(one<std::int64_t>(db(), "SELECT count(*) FROM configuration_accounts"),
              2);  // never the local one
    // Account 2 has sort_order 1 and account 1 has 2, so u2 comes first although its id is higher.
    EXPECT_EQ(*cfg::record_value(db(), "order"),
              "[\"" + u2 + "\",\"" + u1 + "\"]");  // by sort_order
    EXPECT_EQ(*cfg::record_value(db(), "account/" + u1), "{\"a\":2,\"b\":1,\"kind\":\"Imap\"}");
    EXPECT_EQ(cfg::ensure_account_uuid(db(), 99).error().debug_text(), "Sql(NoRows)");

    // These calls do more than look up a uuid: afterwards a record under "deleted/" plus the uuid
    // of account 1 holds true. Account 3 succeeds as well but adds no such record.
    ASSERT_TRUE(cfg::account_uuid(db(), 1));
    ASSERT_TRUE(cfg::account_uuid(db(), 3));  // no uuid: nothing written
    EXPECT_EQ(*cfg::record_value(db(), "deleted/" + u1), "true");
    EXPECT_EQ(one<std::int64_t>(
                  db(), "SELECT count(*) FROM configuration_records WHERE key LIKE 'deleted/%'"),
              1);
}

TEST_F(Ledger, GenerationAndSharedRemovalChecks) {
    ASSERT_TRUE(cfg::ensure_account_uuid(db(), 1));
    // Gives up the fixture's writer before the store-level calls, since this test later asks the
    // store for a writer of its own.
    writer_.reset();
    auto meta = cfg::read_meta(*store_);
    ASSERT_TRUE(meta) << meta.error().debug_text();
    EXPECT_EQ(meta->state, "waiting");  // switched on by step 15 of the fresh store
    ASSERT_TRUE(cfg::set_enabled(*store_, true, std::string("/x")));
    // Passing no directory keeps the earlier "/x". The generation still moves on, so the two calls
    // raise it by 2 even though this one changes neither the switch nor the directory.
    ASSERT_TRUE(cfg::set_enabled(*store_, true, std::nullopt));
    auto after = cfg::read_meta(*store_);
    EXPECT_EQ(after->generation, meta->generation + 2);
    EXPECT_EQ(after->directory, "/x");
    std::optional<qs::StoreWriter> w(std::move(*store_->writer()));
    auto& c = w->connection();
    const auto stopped = "Conflict(\"Configuration synchronization was stopped or reconfigured\")";
    // A caller still holding the generation from before the two calls gets a Conflict, while the
    // current one passes.
    EXPECT_EQ(cfg::check_generation(c, meta->generation).error().debug_text(), stopped);
    EXPECT_TRUE(cfg::check_generation(c, after->generation));
    // A valid generation is not enough: the check also wants a "deleted/" record for the account's
    // uuid, and none exists until put_record adds it below.
    EXPECT_EQ(cfg::check_shared_removal(c, 1, after->generation).error().text(),
              "Shared account removal is no longer pending");
    const auto u1 =
        one<std::string>(c, "SELECT uuid FROM configuration_accounts WHERE account_id=1");
    ASSERT_TRUE(cfg::put_record(c, "deleted/" + u1, qs::lib::JsonValue(true)));
    EXPECT_TRUE(cfg::check_shared_removal(c, 1, after->generation));
    // A local operation that failed still counts as unsent work, so the same check that has just
    // passed now refuses the removal.
    exec(c,
         "INSERT INTO local_ops(account_id,kind,payload_json,state,created_at) VALUES "
         "(1,'\"Send\"','{}','failed',1)");
    EXPECT_EQ(cfg::check_shared_removal(c, 1, after->generation).error().text(),
              "An account removed on another computer still has unsynchronized local drafts or "
              "unsent changes. Resolve "
              "them or remove the account here to finish");
    // Lets go of the writer before going back through the store. The account is listed as removed
    // elsewhere even though its failed operation still blocks finishing the removal.
    w.reset();
    EXPECT_EQ(*cfg::accounts_removed_elsewhere(*store_), (std::vector<std::int64_t>{1}));
}

// The default name has blanks around it on purpose, so tests can tell the name as sent from the
// trimmed one that is stored. The other values pass validation, which lets a test vary the name
// alone.
cfg::NewAccountProfile new_profile(std::string name = "  Work  ") {
    return cfg::NewAccountProfile{"request-0001", std::move(name), "briefcase", "#E1190E"};
}

TEST_F(Ledger, ProfileChoiceValidation) {
    exec(db(),
         "INSERT INTO account_profiles(id,name,icon,colour) VALUES (1,'A','house','#E1190E')");
    struct Case {
        cfg::ProfileChoice choice;
        const char* error;  // nullptr: valid
    };
    // Wraps a new profile in a choice without existing profile ids, so a case fails on the new
    // profile's own fields and not on the list of ids.
    auto with = [](cfg::NewAccountProfile p) { return cfg::ProfileChoice{{}, std::move(p)}; };
    auto named = [&](std::string n) { return with(new_profile(std::move(n))); };
    auto np = new_profile();
    // Each letter takes two bytes, so the string has 128 characters in 256 bytes. Accepting it
    // shows that the name limit counts characters.
    const std::string letters128 = [] {
        std::string s;
        for (int i = 0; i < 128; ++i)
            s += "\xC3\xA9";
        return s;
    }();
    // Names are trimmed before they are checked: a tab or U+0085 at the ends is fine, inside it is
    // refused, and blanks alone leave nothing. Icon and colour must match the catalog exactly,
    // including case. A request id of 7 or 81 characters fails and one of 80 passes; "abcd.efgh"
    // has a fitting length but fails for its dot. The literal with U+0085 inside is split because
    // the compiler would read the following b as another hex digit.
    std::vector<Case> cases = {
        {{}, nullptr},
        {{{1, 1}, std::nullopt}, "Invalid(\"Choose different profiles\")"},
        {{{2}, std::nullopt}, "NotFound"},
        {named(letters128), nullptr},
        {named(letters128 + "x"), "Invalid(\"Choose a profile name of 1 to 128 characters\")"},
        {named("a\tb"), "Invalid(\"Choose a profile name of 1 to 128 characters\")"},
        {named("a\xC2\x85"
               "b"),
         "Invalid(\"Choose a profile name of 1 to 128 characters\")"},
        {named("\tab\xC2\x85"), nullptr},
        {named("   "), "Invalid(\"Choose a profile name of 1 to 128 characters\")"},
        {with({"request-0001", "W", "House", "#E1190E"}),
         "Invalid(\"Choose an icon and colour from the profile catalog\")"},
        {with({"request-0001", "W", "house", "#e1190e"}),
         "Invalid(\"Choose an icon and colour from the profile catalog\")"},
        {with({"1234567", "W", "house", "#E1190E"}),
         "Invalid(\"Invalid profile creation request\")"},
        {with({std::string(80, 'a'), "W", "house", "#E1190E"}), nullptr},
        {with({std::string(81, 'a'), "W", "house", "#E1190E"}),
         "Invalid(\"Invalid profile creation request\")"},
        {with({"abcd.efgh", "W", "house", "#E1190E"}),
         "Invalid(\"Invalid profile creation request\")"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto r = cfg::validate_profile_request(db(), cases[i].choice);
        if (!cases[i].error)
            EXPECT_TRUE(r) << i << ": " << r.error().debug_text();
        else
            EXPECT_EQ(r ? std::string("ok") : r.error().debug_text(), cases[i].error) << i;
    }
}

TEST_F(Ledger, ProfileCreationIsIdempotentPerRequest) {
    // The accounts get their uuids first, because the shared profile record checked below names
    // its members by uuid and not by row id.
    for (auto id : {1, 2})
        ASSERT_TRUE(cfg::ensure_account_uuid(db(), id));
    const cfg::ProfileChoice choice{{}, new_profile()};
    ASSERT_TRUE(cfg::create_profile_for_account(db(), 1, choice));
    // Repeating the call with the same request id, account and content succeeds without a second
    // profile or membership, so a caller may retry after losing the first answer.
    ASSERT_TRUE(cfg::create_profile_for_account(db(), 1, choice));
    EXPECT_EQ(one<std::string>(db(), "SELECT group_concat(id||name) FROM account_profiles"),
              "1Work");
    EXPECT_EQ(one<std::int64_t>(db(), "SELECT count(*) FROM account_profile_members"), 1);
    // The setting under the request id is what a repeat is compared with. It holds the account,
    // the resulting profile and the request as sent, so the name keeps its blanks while the
    // profile itself is called "Work".
    EXPECT_EQ(one<std::string>(db(),
                               "SELECT value_json FROM settings WHERE "
                               "key='internal.account_profile.setup.request-0001'"),
              "{\"account\":\"1\",\"profile\":\"1\",\"intent\":{\"request_id\":\"request-0001\","
              "\"name\":\"  Work  \","
              "\"icon\":\"briefcase\",\"colour\":\"#E1190E\"}}");
    const auto u1 =
        one<std::string>(db(), "SELECT uuid FROM configuration_accounts WHERE account_id=1");
    // Finds the shared record through the uuid in configuration_profiles, since the uuid is not
    // known in advance. This record carries the trimmed name.
    const auto record = one<std::string>(db(),
                                         "SELECT r.value_json FROM configuration_records r JOIN "
                                         "configuration_profiles p ON r.key='profile/'||p.uuid");
    EXPECT_EQ(record, "{\"accounts\":[\"" + u1 +
                          "\"],\"colour\":\"#E1190E\",\"icon\":\"briefcase\",\"name\":\"Work\"}");

    const auto changed =
        "Conflict(\"Profile creation request changed. Try adding the account again.\")";
    // Reusing the request id for another account is a conflict. So is sending "Work" in place of "
    // Work  ", although both trim to the same name, because the comparison uses the text as sent.
    EXPECT_EQ(cfg::create_profile_for_account(db(), 2, choice).error().debug_text(), changed);
    EXPECT_EQ(
        cfg::create_profile_for_account(db(), 1, {{}, new_profile("Work")}).error().debug_text(),
        changed);
    // Joining an existing profile by id works for the second account.
    ASSERT_TRUE(cfg::create_profile_for_account(db(), 2, {{1}, std::nullopt}));
    EXPECT_EQ(
        one<std::int64_t>(db(), "SELECT count(*) FROM account_profile_members WHERE profile_id=1"),
        2);
    // With the profile gone, repeating the finished request reports NotFound; it does not quietly
    // create a new profile.
    exec(db(), "DELETE FROM account_profiles");
    EXPECT_EQ(cfg::create_profile_for_account(db(), 1, choice).error().debug_text(), "NotFound");
}

TEST_F(Ledger, ProfileLimitsAndSharedRecords) {
    for (int i = 1; i <= 64; ++i)
        exec(db(), "INSERT INTO account_profiles(id,name,icon,colour) VALUES (" +
                       std::to_string(i) + ",'P','house','#E1190E')");
    // The limit of 64 stops a new profile but not membership: joining profile 5 by its id still
    // works.
    EXPECT_EQ(cfg::create_profile_for_account(db(), 1, {{}, new_profile()}).error().debug_text(),
              "Invalid(\"You can create up to 64 profiles\")");
    ASSERT_TRUE(cfg::create_profile_for_account(db(), 1, {{5}, std::nullopt}));

    // A stored record keeps accounts of other computers, drops removed ones and local leavers.
    const std::string elsewhere = "0f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
    const std::string removed = "1f1e2d3c-4b5a-4978-8695-a4b3c2d1e0f9";
    // Account 2 gets a uuid but does not join profile 5, which makes it the local leaver in the
    // record below.
    ASSERT_TRUE(cfg::ensure_account_uuid(db(), 2));
    const auto u2 =
        one<std::string>(db(), "SELECT uuid FROM configuration_accounts WHERE account_id=2");
    const auto p5 =
        one<std::string>(db(), "SELECT uuid FROM configuration_profiles WHERE profile_id=5");
    ASSERT_TRUE(cfg::put_record(db(), "deleted/" + removed, qs::lib::JsonValue(true)));
    ASSERT_TRUE(
        cfg::write_record(db(), "profile/" + p5,
                          "{\"accounts\":[\"" + elsewhere + "\",\"" + removed + "\",\"" + u2 +
                              "\"],\"colour\":\"#E1190E\",\"icon\":\"house\",\"name\":\"P\"}"));
    // Of the three uuids stored, "elsewhere" belongs to no account here and stays, "removed" has a
    // deleted record and goes, and u2 is a local account outside the profile and goes too.
    ASSERT_TRUE(cfg::publish_profile_record(db(), 5));
    EXPECT_EQ(*cfg::record_value(db(), "profile/" + p5),
              "{\"accounts\":[\"" + elsewhere +
                  "\"],\"colour\":\"#E1190E\",\"icon\":\"house\",\"name\":\"P\"}");

    // Publishing reads the stored record first. The trailing blank in "P " is not trimmed there,
    // so the whole record is refused, unlike a name typed in a new profile request.
    ASSERT_TRUE(cfg::write_record(
        db(), "profile/" + p5,
        "{\"accounts\":[],\"colour\":\"#E1190E\",\"icon\":\"house\",\"name\":\"P \"}"));
    EXPECT_EQ(cfg::publish_profile_record(db(), 5).error().debug_text(),
              "Invalid(\"Invalid shared profile\")");
    ASSERT_TRUE(cfg::write_record(
        db(), "profile/" + p5,
        "{\"accounts\":[],\"colour\":\"#E1190E\",\"extra\":1,\"icon\":\"house\",\"name\":\"P\"}"));
    auto strict = cfg::publish_profile_record(db(), 5);
    ASSERT_FALSE(strict);
    EXPECT_EQ(strict.error().kind(), qs::StoreErrorKind::Json);
    // Compares just the first 23 characters, up to the blank after the comma, so the rest of the
    // message may change without breaking the test.
    EXPECT_EQ(strict.error().json_error().message.substr(0, 23), "unknown field `extra`, ");
}

TEST_F(Ledger, FullProfileRefusesNewMembers) {
    exec(db(),
         "INSERT INTO account_profiles(id,name,icon,colour) VALUES (1,'P','house','#E1190E')");
    // The recursion yields ids 10 to 265, which is exactly 256 accounts, and all of them become
    // members. Account 1 would be the 257th and is refused, while account 10 is a member already
    // and adds nobody, so its call succeeds.
    exec(db(),
         "WITH RECURSIVE n(i) AS (SELECT 10 UNION ALL SELECT i+1 FROM n WHERE i<265) "
         "INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,created_at) "
         "SELECT i,'imap','','','','{}',1 FROM n;"
         "INSERT INTO account_profile_members SELECT 1,id FROM accounts WHERE id>=10;");
    EXPECT_EQ(cfg::create_profile_for_account(db(), 1, {{1}, std::nullopt}).error().debug_text(),
              "Invalid(\"Choose up to 256 different accounts\")");
    EXPECT_TRUE(cfg::create_profile_for_account(db(), 10, {{1}, std::nullopt}));
}

// Follows one subscriber through a commit, a rollback and an overflow. try_recv wraps its answer
// twice: an empty outer value means nothing is waiting, and an inner error means that messages
// were lost.
TEST(Changes, PublishedOnlyAfterCommitAndDroppedWithoutSubscribers) {
    TempDir tmp;
    auto store = qs::Store::open(tmp.path());
    ASSERT_TRUE(store);
    qs::changes::publish_accounts_changed(*store, 4);  // nobody listens: dropped
    auto rx = store->changes().subscribe();
    EXPECT_FALSE(rx.try_recv());

    auto ok = qs::write_transaction(*store, [&](qs::sqlite::Connection& c) -> qs::StoreResult<int> {
        EXPECT_FALSE(rx.try_recv());
        if (auto r = qs::sql::execute(c, "INSERT INTO settings VALUES ('k','1')"); !r)
            return std::unexpected(r.error());
        return 1;
    });
    ASSERT_TRUE(ok);
    // One call sends two changes with the same id, first for the folder and then for the message.
    // The receiver sees the folder change first, so the committed transaction had queued nothing
    // of its own.
    qs::changes::publish_item_pair(*store, 3);
    auto first = rx.try_recv();
    auto second = rx.try_recv();
    ASSERT_TRUE(first && *first && second && *second);
    EXPECT_EQ(**first,
              (qs::StoreChange{
                  std::nullopt, {}, 3, qs::ChangeAction::Changed, qs::ChangeEntity::Folder}));
    EXPECT_EQ(**second,
              (qs::StoreChange{
                  std::nullopt, {}, 3, qs::ChangeAction::Changed, qs::ChangeEntity::Message}));

    // The insert itself is run, but returning an error from the callback rolls it back: no change
    // arrives and the count for k2 is 0.
    auto failed =
        qs::write_transaction(*store, [&](qs::sqlite::Connection& c) -> qs::StoreResult<int> {
            (void)qs::sql::execute(c, "INSERT INTO settings VALUES ('k2','1')");
            return std::unexpected(qs::StoreError::conflict("stop"));
        });
    ASSERT_FALSE(failed);
    EXPECT_FALSE(rx.try_recv());
    auto r = store->reader();
    EXPECT_EQ(one<std::int64_t>(r->connection(), "SELECT count(*) FROM settings WHERE key='k2'"),
              0);

    qs::changes::publish_account_setup_change(*store);
    EXPECT_EQ(
        **rx.try_recv(),
        (qs::StoreChange{
            std::nullopt, {}, 1, qs::ChangeAction::Changed, qs::ChangeEntity::Configuration}));
    // With 256 slots and 300 messages, the oldest 300 - 256 = 44 are overwritten before they are
    // read. The next receive reports that loss before handing out a change.
    for (int i = 0; i < 300; ++i)
        qs::changes::publish_accounts_changed(*store, i);
    auto lag = rx.try_recv();
    ASSERT_TRUE(lag && !*lag);
    EXPECT_EQ(lag->error().missed, 44u);  // 256 slots
}

}  // namespace
