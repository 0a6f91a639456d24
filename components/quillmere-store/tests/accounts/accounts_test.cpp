/*
 * Runs the account operations against a real store and checks both what they return and what they
 * leave in the tables. Most tests create accounts through the fixture, change rows with plain SQL
 * to reach states the operations would not produce themselves, then call an operation and list the
 * accounts again. The account sequence, removal receipts and configuration tables are shared
 * state, so steps within a test depend on their order. Several queries name id 1 outright, which
 * relies on the first account in a fresh store getting that id.
 */
#include "quillmere/store/accounts/accounts.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace quillmere::store::testing {
namespace {

using accounts::AccountStatus;
using accounts::CapabilitySet;
using accounts::Identity;

class Accounts : public StoreFixture {
  protected:
    // Returns the ids in the order of the listing, so comparisons with it check the sorting too.
    std::vector<std::int64_t> listed_ids() {
        auto list = accounts::list_accounts(store());
        EXPECT_TRUE(list.has_value());
        std::vector<std::int64_t> ids;
        for (const auto& a : *list)
            ids.push_back(a.id.value());
        return ids;
    }
};

TEST_F(Accounts, CreateWritesTheRowAndListsInAccountOrder) {
    EXPECT_TRUE(listed_ids().empty());
    auto first = accounts::create_account(store(), imap_settings("w@example.test"),
                                          std::optional<std::string>("c1"));
    ASSERT_TRUE(first.has_value()) << first.error().debug_text();
    EXPECT_EQ(first->id.value(), 1);
    EXPECT_EQ(first->order, 0);
    EXPECT_EQ(first->status, AccountStatus::offline());
    EXPECT_EQ(first->credential_ref, "c1");
    // The sequence holds the last id given out, not the next one.
    EXPECT_EQ(
        value<std::string>("SELECT value_json FROM settings WHERE key='internal.account_sequence'"),
        "1");
    // Without a user name, the stored text is exactly what settings_to_json gives for the settings
    // alone.
    EXPECT_EQ(value<std::string>("SELECT settings_json FROM accounts WHERE id=1"),
              accounts::settings_to_json(imap_settings("w@example.test")));
    // The window is kept twice: inside the settings text and as a plain number in its own column.
    EXPECT_EQ(count("SELECT sync_window_days FROM accounts WHERE id=1"), 30);
    EXPECT_EQ(value<std::string>("SELECT capabilities_json FROM accounts WHERE id=1"),
              accounts::capabilities_to_json(CapabilitySet{}));
    // Configuration identity and order record written in the same transaction.
    EXPECT_EQ(count("SELECT count(*) FROM configuration_accounts WHERE account_id=1"), 1);
    EXPECT_EQ(count("SELECT count(*) FROM configuration_records WHERE key='order'"), 1);

    auto local = accounts::ensure_local_account(store(), CapabilitySet{.mail = true});
    ASSERT_TRUE(local.has_value());
    const std::int64_t second = create(settings_of(AccountKind::Tarvexo, "t@example.test"));
    const std::int64_t third = create(settings_of(AccountKind::Pop3, "p@example.test"));
    // Server accounts are numbered from 0 in order of creation. Local Folders was made before this
    // one but takes up no place, so the third server account gets 2.
    EXPECT_EQ(count(fmt::format("SELECT sort_order FROM accounts WHERE id={}", third)), 2);
    // Equal sort orders fall back to the id.
    sql(fmt::format("UPDATE accounts SET sort_order=5 WHERE id IN(1,{},{})", second, third));
    sql(fmt::format("UPDATE accounts SET sort_order=9 WHERE id=1"));
    // Local Folders comes last, even after an account with sort order 9.
    EXPECT_EQ(listed_ids(), (std::vector<std::int64_t>{second, third, 1, *local}));

    auto list = accounts::list_accounts(store());
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(list->back().display_name, "Local Folders");
    EXPECT_TRUE(list->back().capabilities.mail);
}

// Local Folders has a single way in: ensure_local_account makes it on the first call and returns
// the same id from then on. Both general creation calls must refuse the local kind.
TEST_F(Accounts, LocalFoldersOnceAndNeverThroughCreation) {
    auto a = accounts::ensure_local_account(store(), CapabilitySet{});
    auto b = accounts::ensure_local_account(store(), CapabilitySet{.mail = true});
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(count("SELECT count(*) FROM accounts WHERE kind='local'"), 1);
    // The inner ORDER BY id puts the folders in the order they were written, so this one string
    // checks their roles, names, remote ids and sequence together.
    EXPECT_EQ(value<std::string>(
                  "SELECT group_concat(role||':'||name||':'||remote_id,',') FROM (SELECT * FROM "
                  "folders ORDER BY id)"),
              "inbox:Inbox:inbox,drafts:Drafts:drafts,sent:Sent:sent,trash:Trash:trash,archive:"
              "Archive:archive,"
              "outbox:Outbox:outbox");
    EXPECT_EQ(count("SELECT count(*) FROM calendars WHERE remote_id='calendar' AND name='Calendar' "
                    "AND is_default=1"),
              1);
    EXPECT_EQ(
        count("SELECT count(*) FROM addressbooks WHERE remote_id='contacts' AND name='Contacts'"),
        1);
    EXPECT_EQ(count("SELECT count(*) FROM task_lists"), 0);
    // The second call left the stored capabilities alone.
    EXPECT_EQ(value<std::string>("SELECT capabilities_json FROM accounts WHERE kind='local'"),
              accounts::capabilities_to_json(CapabilitySet{}));
    EXPECT_EQ(value<std::string>("SELECT settings_json FROM accounts WHERE kind='local'"), "{}");

    // The row's settings text is {}, which has no kind, so asking for its settings is a Json error
    // and not NotFound.
    auto settings = accounts::account_settings(store(), *a);
    ASSERT_FALSE(settings.has_value());
    EXPECT_EQ(settings.error().kind(), StoreErrorKind::Json);

    auto local = settings_of(AccountKind::Local, "l@example.test");
    auto created = accounts::create_account(store(), local, std::nullopt);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error().kind(), StoreErrorKind::Invalid);
    EXPECT_EQ(error_text(created.error()), "Local account already exists");
    // The id is reserved for real, so the refusal below is due to the kind and not to a bad id.
    auto id = accounts::reserve_account_id(store());
    ASSERT_TRUE(id.has_value());
    auto added = accounts::add_account(store(), *id, local, std::nullopt, {});
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(error_text(added.error()), "Local account already exists");
    // Neither refused call left a row behind; the one account is Local Folders.
    EXPECT_EQ(count("SELECT count(*) FROM accounts"), 1);
}

// Ids come from the stored sequence and not from the highest id in the table, so a deleted
// account's id is not used again by a new one.
TEST_F(Accounts, SequenceNeverGivesAnIdTwice) {
    const auto a = create(imap_settings("a@example.test"));
    const auto b = create(imap_settings("b@example.test"));
    sql(fmt::format("DELETE FROM accounts WHERE id={}", b));
    // With ids 1 and 2 given and 2 deleted, the highest id in the table is 1, yet the next account
    // gets 3.
    EXPECT_EQ(create(imap_settings("c@example.test")), b + 1);
    // Reserving moves the sequence on by itself, without a row being written, so two reservations
    // in a row differ.
    auto r1 = accounts::reserve_account_id(store());
    auto r2 = accounts::reserve_account_id(store());
    ASSERT_TRUE(r1 && r2);
    EXPECT_LT(*r1, *r2);
    EXPECT_GT(*r1, a);

    // White space around the number is valid JSON: 41 is read and 42 given out.
    sql("UPDATE settings SET value_json=' 41 ' WHERE key='internal.account_sequence'");
    EXPECT_EQ(*accounts::reserve_account_id(store()), 42);
    // A fraction, a string and two numbers in a row. A damaged sequence has to be an error, since
    // starting again from some other number could repeat an id.
    for (std::string_view bad : {"41.0", "\"x\"", "41 42"}) {
        sql(fmt::format("UPDATE settings SET value_json='{}' WHERE key='internal.account_sequence'",
                        bad));
        auto r = accounts::reserve_account_id(store());
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().kind(), StoreErrorKind::Json);
    }
    // The largest signed 64-bit integer has no successor. Creation must fail before any row is
    // written and leave the sequence as it stands, not wrap round to a negative id.
    sql("UPDATE settings SET value_json='9223372036854775807' WHERE "
        "key='internal.account_sequence'");
    const auto before = count("SELECT count(*) FROM accounts");
    auto full = accounts::create_account(store(), imap_settings("d@example.test"), std::nullopt);
    ASSERT_FALSE(full.has_value());
    EXPECT_EQ(error_text(full.error()), "Account IDs exhausted");
    EXPECT_EQ(count("SELECT count(*) FROM accounts"), before);
    EXPECT_EQ(
        value<std::string>("SELECT value_json FROM settings WHERE key='internal.account_sequence'"),
        "9223372036854775807");
}

// Creation commits first and then reads the accounts back for its answer. If that reading fails,
// the caller must still get the account, because an error would suggest that nothing was created
// and invite a second attempt.
TEST_F(Accounts, CommittedCreationIsAnsweredWhenTheReadBackFails) {
    const auto first = create(imap_settings("a@example.test"));
    // An identity row the listing refuses (account id 0), written past the foreign key.
    auto raw = open_db(dir_ / "quillmere.db");
    exec(raw, "INSERT INTO identities(account_id,email) VALUES(0,'x@example.test')");
    // Makes sure the listing really is broken; otherwise the successes below would prove nothing.
    ASSERT_FALSE(accounts::list_accounts(store()).has_value());

    auto second = accounts::create_account(store(), imap_settings("b@example.test"), std::nullopt);
    ASSERT_TRUE(second.has_value()) << second.error().debug_text();
    EXPECT_EQ(second->id.value(), first + 1);
    EXPECT_EQ(second->email, "b@example.test");
    auto id = accounts::reserve_account_id(store());
    // The path with a reserved id must give the same answer.
    auto added =
        accounts::add_account(store(), *id, imap_settings("c@example.test"), std::nullopt, {});
    ASSERT_TRUE(added.has_value()) << added.error().debug_text();
    EXPECT_EQ(added->id.value(), *id);
    // All three creations were committed: the first one and the two whose read-back failed.
    EXPECT_EQ(count("SELECT count(*) FROM accounts"), 3);
}

// The cases run in turn on one account, so each starts from the status the previous one left.
TEST_F(Accounts, StatusUpdates) {
    const auto id = create(imap_settings("a@example.test"));
    struct Case {
        AccountStatus status;
        std::string_view text;
        std::optional<std::string> detail;
    };
    // The order matters: auth_required follows an error, which shows that the old detail is
    // cleared to NULL. The repeated error shows that writing the same status again still counts as
    // finding the account.
    const Case cases[] = {
        {AccountStatus::connected(), "connected", std::nullopt},
        {AccountStatus::error("Login refused"), "error", "Login refused"},
        {AccountStatus::error("Login refused"), "error",
         "Login refused"},  // unchanged: still success
        {AccountStatus::auth_required(), "auth_required", std::nullopt},
        {AccountStatus::offline(), "offline", std::nullopt},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(accounts::set_status(store(), id, c.status).has_value());
        EXPECT_EQ(value<std::string>(fmt::format("SELECT status FROM accounts WHERE id={}", id)),
                  c.text);
        EXPECT_EQ(value<std::optional<std::string>>(
                      fmt::format("SELECT status_detail FROM accounts WHERE id={}", id)),
                  c.detail);
        EXPECT_EQ(accounts::list_accounts(store())->front().status, c.status);
    }
    // An update that matches no row is NotFound, unlike the unchanged status above.
    auto missing = accounts::set_status(store(), id + 100, AccountStatus::offline());
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), StoreErrorKind::NotFound);
}

// On connecting, the provider's identities replace the stored ones, but a signature already stored
// for the same address wins over the one from the provider.
TEST_F(Accounts, ConnectionKeepsStoredSignatures) {
    const auto id = create(imap_settings("a@example.test"));
    // The first row shares its address with a reported identity and has an HTML signature but no
    // text one. The second has an address the provider no longer reports.
    sql(fmt::format(
        "INSERT INTO identities(account_id,name,email,signature_html,signature_text,is_default) "
        "VALUES({0},'Old','a@example.test','<p>kept</"
        "p>',NULL,0),({0},'Gone','z@example.test','z','z',1)",
        id));
    contracts::provider::ConnectionInfo info;
    info.capabilities.mail = true;
    info.capabilities.keyword_limit = 10;
    info.identities = {
        Identity{
            .name = "A", .email = "a@example.test", .signature_html = "S", .signature_text = "T"},
        Identity{.name = "B",
                 .email = "b@example.test",
                 .signature_html = "SB",
                 .reply_to = "r@x",
                 .is_default = true},
    };
    ASSERT_TRUE(accounts::mark_connected(store(), id, info).has_value());
    auto listed = accounts::list_accounts(store());
    ASSERT_TRUE(listed.has_value());
    const auto& account = listed->front();
    EXPECT_EQ(account.status, AccountStatus::connected());
    EXPECT_EQ(account.capabilities, info.capabilities);
    ASSERT_EQ(account.identities.size(), 2u);
    // Default first, then by id.
    EXPECT_EQ(account.identities[0], (Identity{.name = "B",
                                               .email = "b@example.test",
                                               .signature_html = "SB",
                                               .reply_to = "r@x",
                                               .is_default = true}));
    // Merged field by field: the name changes from Old to A, the stored HTML signature stays in
    // place of S, and T fills the text signature because the stored one was NULL.
    EXPECT_EQ(account.identities[1], (Identity{.name = "A",
                                               .email = "a@example.test",
                                               .signature_html = "<p>kept</p>",
                                               .signature_text = "T"}));

    // An empty list from the provider removes the identities; it does not mean that they are
    // unchanged.
    ASSERT_TRUE(accounts::mark_connected(store(), id, {}).has_value());
    EXPECT_TRUE(accounts::list_accounts(store())->front().identities.empty());

    // Local Folders has no server to connect to, so it answers NotFound although its row exists,
    // and its capabilities are not overwritten.
    auto local = accounts::ensure_local_account(store(), CapabilitySet{});
    auto refused = accounts::mark_connected(store(), *local, info);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), StoreErrorKind::NotFound);
    EXPECT_EQ(value<std::string>(
                  fmt::format("SELECT capabilities_json FROM accounts WHERE id={}", *local)),
              accounts::capabilities_to_json(CapabilitySet{}));
}

TEST_F(Accounts, IdentityWithNullNameReadsEmpty) {
    const auto id = create(imap_settings("a@example.test"));
    // The insert leaves out the name, so the column is NULL, and the listing must read that as an
    // empty string and not fail.
    sql(fmt::format("INSERT INTO identities(account_id,email) VALUES({},'n@example.test')", id));
    EXPECT_EQ(accounts::list_accounts(store())->front().identities.at(0).name, "");
}

TEST_F(Accounts, CredentialReferences) {
    const auto id = create(imap_settings("a@example.test"));
    ASSERT_TRUE(accounts::replace_credential_ref(store(), id, "quillmere:1").has_value());
    EXPECT_EQ(value<std::string>("SELECT credential_ref FROM accounts WHERE id=1"), "quillmere:1");
    // A new local reference is marked as still to be synchronised; apply_synced_credential_ref
    // clears the mark further down.
    EXPECT_EQ(
        count("SELECT credential_sync_pending FROM configuration_accounts WHERE account_id=1"), 1);
    EXPECT_EQ(accounts::replace_credential_ref(store(), id + 9, "x").error().kind(),
              StoreErrorKind::NotFound);

    ASSERT_TRUE(accounts::set_credential_ref(store(), id, "quillmere:2", {}).has_value());
    EXPECT_EQ(accounts::list_accounts(store())->front().credential_ref, "quillmere:2");
    auto local = accounts::ensure_local_account(store(), CapabilitySet{});
    // The local account has a row, but it is treated as missing here.
    EXPECT_EQ(accounts::set_credential_ref(store(), *local, "x", {}).error().kind(),
              StoreErrorKind::NotFound);
    // This receipt marks the account as being removed. Its row is still there, yet setting a
    // reference must answer NotFound and leave the earlier value in place.
    sql(fmt::format(
        "INSERT INTO settings(key,value_json) VALUES('internal.account_removal.{}','true')", id));
    EXPECT_EQ(accounts::set_credential_ref(store(), id, "x", {}).error().kind(),
              StoreErrorKind::NotFound);
    EXPECT_EQ(value<std::string>("SELECT credential_ref FROM accounts WHERE id=1"), "quillmere:2");

    // Synchronised references need the current generation.
    const auto generation = count("SELECT generation FROM configuration_meta");
    // The caller passes the generation it started from. One that differs from the stored value
    // means the configuration changed in between, so the write is refused.
    auto stale = accounts::apply_synced_credential_ref(store(), id, "y", generation + 1);
    ASSERT_FALSE(stale.has_value());
    EXPECT_EQ(error_text(stale.error()),
              "Configuration synchronization was stopped or reconfigured");
    // Synchronisation is switched on before the write that is expected to succeed.
    sql("UPDATE configuration_meta SET enabled=1");
    ASSERT_TRUE(accounts::apply_synced_credential_ref(store(), id, "y", generation).has_value());
    // The reference came from synchronisation, so there is nothing left to send and the mark goes
    // back to 0.
    EXPECT_EQ(
        count("SELECT credential_sync_pending FROM configuration_accounts WHERE account_id=1"), 0);
    auto state = accounts::account_sync_state(store(), id);
    ASSERT_TRUE(state.has_value() && *state);
    EXPECT_EQ((*state)->settings, imap_settings("a@example.test"));
    // Writes a deletion record for the uuid of each configured account. The state call then still
    // succeeds but holds no value, which is why the check looks inside the result.
    sql("INSERT INTO configuration_records(key,counter,device,value_json) SELECT "
        "'deleted/'||uuid,99,'d','true' FROM "
        "configuration_accounts");
    EXPECT_FALSE(accounts::account_sync_state(store(), id)->has_value());
}

// Each writer of a new sign-in keeps its user name in the row, the settings untouched.
TEST_F(Accounts, SignInUsernameKeptWithTheCredentialReference) {
    const AccountSettings settings = imap_settings("a@example.test");
    // Looks the name up through the listing, so it covers both the stored text and the mapping of
    // the row. The last return spells out its type because all returns of the lambda must have the
    // same one; the failure recorded before it keeps nullopt from passing for an account without a
    // user name.
    const auto username = [&](std::int64_t id) {
        auto list = accounts::list_accounts(store());
        EXPECT_TRUE(list.has_value());
        for (const auto& a : *list)
            if (a.id.value() == id)
                return a.username;
        ADD_FAILURE() << "account " << id << " not listed";
        return std::optional<std::string>();
    };
    const auto id = create(settings);
    // Creation without a user name leaves none, which is the starting point for the changes below.
    EXPECT_EQ(username(id), std::nullopt);
    ASSERT_TRUE(accounts::replace_credential_ref(store(), id, "quillmere:1", "bob").has_value());
    EXPECT_EQ(username(id), "bob");
    // A reference written without one leaves the user name as it was.
    ASSERT_TRUE(accounts::replace_credential_ref(store(), id, "quillmere:2").has_value());
    EXPECT_EQ(username(id), "bob");
    // Passing a name replaces the stored one, here bob with the full address.
    ASSERT_TRUE(accounts::set_credential_ref(store(), id, "quillmere:3", {}, "bob@example.test")
                    .has_value());
    EXPECT_EQ(username(id), "bob@example.test");
    // The user name shares the settings text in the row, so this checks that rewriting it did not
    // change the settings around it.
    EXPECT_EQ(accounts::account_settings(store(), id).value(), settings);

    auto reserved = accounts::reserve_account_id(store());
    ASSERT_TRUE(reserved.has_value());
    // An account added under a reserved id takes its user name at once, and the returned account
    // already shows it.
    auto added = accounts::add_account(store(), *reserved, settings_of(AccountKind::Pop3, "p@x"),
                                       "quillmere:4", {}, "pia");
    ASSERT_TRUE(added.has_value()) << added.error().debug_text();
    EXPECT_EQ(added->username, "pia");

    // Passing a user name does not hide a missing row.
    EXPECT_EQ(accounts::replace_credential_ref(store(), id + 9, "x", "bob").error().kind(),
              StoreErrorKind::NotFound);
}

TEST_F(Accounts, ReceiptHidesTheAccount) {
    const auto id = create(imap_settings("a@example.test"));
    // Gives the hidden account an identity as well, so the listing also has to cope with an
    // identity whose account it leaves out.
    sql("INSERT INTO identities(account_id,email) VALUES(1,'i@example.test')");
    sql("INSERT INTO settings(key,value_json) VALUES('internal.account_removal.1','true')");
    EXPECT_TRUE(listed_ids().empty());
    EXPECT_EQ(accounts::account_settings(store(), id).error().kind(), StoreErrorKind::NotFound);
    // The receipt only hides the account. Once it is gone, the same id and settings come back
    // unchanged.
    sql("DELETE FROM settings WHERE key='internal.account_removal.1'");
    EXPECT_EQ(listed_ids(), std::vector<std::int64_t>{id});
    EXPECT_EQ(*accounts::account_settings(store(), id), imap_settings("a@example.test"));
}

TEST_F(Accounts, Statistics) {
    const auto id = create(imap_settings("a@example.test"));
    auto empty = accounts::account_statistics(store(), id);
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(*empty, accounts::AccountStatistics{});
    EXPECT_TRUE(*accounts::is_empty_server_account(store(), id));
    // An id with no account counts as empty here, whereas the statistics call below answers
    // NotFound for it.
    EXPECT_TRUE(*accounts::is_empty_server_account(store(), 999));
    EXPECT_EQ(accounts::account_statistics(store(), 999).error().kind(), StoreErrorKind::NotFound);

    // Two ordinary folders synced at 1000 and 2000 and a virtual one without a sync time. Of the
    // three messages, number 3 is discarded and must not appear in any figure.
    sql("INSERT INTO folders(id,account_id,name,full_path,sync_token,last_sync_at) "
        "VALUES(10,1,'A','A','t',1000),"
        "(11,1,'B','B','t',2000);"
        "INSERT INTO folders(id,account_id,name,full_path,is_virtual) VALUES(12,1,'V','V',1);"
        "INSERT INTO messages(id,account_id,folder_id,received_at,from_json,size,body_cached,seen) "
        "VALUES"
        "(1,1,10,0,'[]',500,1,0),(2,1,10,0,'[]',300,0,1);"
        "INSERT INTO messages(id,account_id,folder_id,received_at,from_json,size,discarded) "
        "VALUES"
        "(3,1,10,0,'[]',70,1);");
    auto s = accounts::account_statistics(store(), id);
    ASSERT_TRUE(s.has_value());
    // Two messages remain, with 500 + 300 = 800 bytes in total; the 500 comes from message 1
    // alone, the one with a cached body. The discarded 70 bytes are left out, the virtual folder
    // keeps the folder count at 2, and 1000 is the earlier of the two sync times.
    EXPECT_EQ(*s, (accounts::AccountStatistics{2, 1, 1, 800, 500, 2, 2, 1000}));
    sql("UPDATE folders SET last_sync_at=NULL WHERE id=11");
    // One ordinary folder that has not been synced makes the oldest time unknown, even though
    // folder 10 still has 1000. The virtual folder, also without a time, did not have that effect
    // above.
    EXPECT_EQ(accounts::account_statistics(store(), id)->oldest_sync_at, std::nullopt);
    EXPECT_FALSE(*accounts::is_empty_server_account(store(), id));
}

// The figures go through the account's partial index; a condition that no longer matches the
// index's word for word makes every call read each message of the store.
TEST_F(Accounts, StatisticsUseTheirPartialIndex) {
    auto r = store().reader();
    ASSERT_TRUE(r);
    // The prefix makes SQLite describe how it would run the statement without running it, so the
    // account id can stay unbound.
    auto stmt = r->connection().prepare("EXPLAIN QUERY PLAN " +
                                        std::string(accounts::mail_statistics_statement()));
    ASSERT_TRUE(stmt) << stmt.error().message;
    std::string plan;
    // Column 3 of the plan holds the readable description. An error ends the loop like the last
    // row does, and the plan then lacks the index name, so the test still fails.
    while (stmt->step().value_or(false))
        plan += stmt->column_text(3).value_or("?") + "\n";
    // The part in brackets matters as much as the index name: it shows a search by account and not
    // a scan through the whole index.
    EXPECT_NE(plan.find("INDEX idx_account_message_statistics (account_id=?)"), std::string::npos)
        << plan;
}

}  // namespace
}  // namespace quillmere::store::testing
