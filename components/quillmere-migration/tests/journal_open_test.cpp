// Opening the journal file: schema, versions and their upgrade, the lock frame.
#include <fstream>

#include "journal/codec.hpp"
#include "journal/frame.hpp"
#include "journal/schema.hpp"
#include "journal_fixture.hpp"
#include "quillmere/contracts/provider/listed_message.hpp"
#include "quillmere/contracts/support/content_reader.hpp"

namespace quillmere::migration::testing {
namespace {

// The version-1 schema as the first release created it: the same tables without retry_info.
void write_version_1(const std::filesystem::path& path) {
    // The file is built through a plain SQLite connection and not through MigrationJournal::open,
    // which would bring it to the current version at once. The connection closes when the helper
    // returns, so the test can open the file afterwards.
    auto conn = sqlite::Connection::open(path.string());
    ASSERT_TRUE(conn.has_value());
    // kBatch also writes the migration_meta row with version 1. Tests that change, delete or check
    // that row depend on it being there.
    ASSERT_TRUE(conn->exec(journal::schema::kBatch).has_value());
    // As the first row of a new table this run gets id 1, the id the tests pass as "1". The e-mail
    // addresses inside the plan and the created_at of 7 are read back through run_view after the
    // upgrade.
    ASSERT_TRUE(
        conn->exec("INSERT INTO runs(plan,state,phase,created_at) VALUES("
                   "'{\"source\":\"1\",\"target\":\"2\",\"source_email\":\"a@x\","
                   "\"target_email\":\"b@x\",\"collections\":[]}','completed','finished',7)")
            .has_value());
}

// A version-2 journal of the release before staged content had its own table: a pending
// message staged inside its item row, a verified one without content.
void write_version_2(const std::filesystem::path& path) {
    write_version_1(path);
    auto conn = sqlite::Connection::open(path.string());
    ASSERT_TRUE(conn.has_value());
    // This step adds retry_info and raises the version in migration_meta to 2, so a later open()
    // starts from the step to version 3.
    ASSERT_TRUE(conn->exec(journal::schema::kUpgradeTo2).has_value());
    // The two items are opposites on purpose. 'mail:a' is pending with 300000 zero bytes in its
    // own row, so it has content to move; 'mail:b' is verified with a size of 10 and no payload,
    // so it must yield no staged row and is the only one whose bytes count as done.
    ASSERT_TRUE(
        conn->exec("UPDATE runs SET state='running',phase='copy',inventory_complete=1;"
                   "INSERT INTO collections(run,key,data) VALUES(1,'mail:INBOX','{}');"
                   "INSERT INTO items(run,key,kind,source,payload,meta,size,state) VALUES"
                   "(1,'mail:a','mail','{\"account_id\":\"1\",\"remote_id\":\"a\","
                   "\"remote_rev\":null}',zeroblob(300000),NULL,300000,'pending'),"
                   "(1,'mail:b','mail','{\"account_id\":\"1\",\"remote_id\":\"b\","
                   "\"remote_rev\":null}',NULL,NULL,10,'verified');"
                   "INSERT INTO memberships(run,item,collection) VALUES(1,'mail:a','mail:INBOX'),"
                   "(1,'mail:b','mail:INBOX')")
            .has_value());
}

// The empty SetUp leaves time to put an older, damaged or unusable file at db_path() before open()
// meets it. A case that needs no such file simply calls open() first.
class OpenTest : public JournalTest {
  protected:
    void SetUp() override {}  // each case opens by itself
};

// A new file has to end up with the same schema as an upgraded one, so this looks for things that
// kBatch alone does not create as well as for the settings of the file itself.
TEST_F(OpenTest, NewProfileEndsAtTheCurrentVersion) {
    open();
    // Open adds a version row only where none exists. The count is taken again after the reopen,
    // because a second row would make the version ambiguous.
    EXPECT_EQ(number("SELECT COUNT(*) FROM migration_meta"), 1);
    EXPECT_EQ(number("SELECT version FROM migration_meta"), journal::schema::kCurrentVersion);
    // runs has no such column after kBatch alone, as Version1JournalIsUpgradedKeepingItsRows
    // checks first, so finding it here shows that a new file gets the later changes too.
    EXPECT_EQ(number("SELECT COUNT(*) FROM pragma_table_info('runs') WHERE name='retry_info'"), 1);
    EXPECT_EQ(number("SELECT COUNT(*) FROM sqlite_schema WHERE name IN ('staged','taken_moves')"),
              2);
    EXPECT_EQ(number("SELECT COUNT(*) FROM pragma_table_info('items') WHERE name IN "
                     "('digest','source_rev')"),
              2);
    // WAL mode is recorded in the database file, so it holds for later connections as well and not
    // just for the one that set it.
    EXPECT_EQ(quoted("SELECT journal_mode FROM pragma_journal_mode"), "'wal'");
    // SQLite reports 0 for no auto-vacuum, 1 for full and 2 for incremental. The mode has to be
    // chosen before the first table exists, or the file must be rebuilt with VACUUM.
    EXPECT_EQ(number("PRAGMA auto_vacuum"), 1);
    // The page size is settled when the first page is written, so 2048 marks a file that open()
    // created itself. A file made earlier with 4096 keeps it, see
    // Version3JournalKeepsItsImportsInFlight.
    EXPECT_EQ(number("PRAGMA page_size"), 2048);

    reopen();  // a second open changes nothing
    EXPECT_EQ(number("SELECT COUNT(*) FROM migration_meta"), 1);
    EXPECT_EQ(number("SELECT version FROM migration_meta"), journal::schema::kCurrentVersion);
}

// A run whose inventory was complete before the rounds were kept had ended them; one still
// listing has none yet, and both read.
TEST_F(OpenTest, Version8RunsKeepWhereTheirRoundsStand) {
    write_version_1(db_path());
    {
        auto conn = sqlite::Connection::open(db_path().string());
        ASSERT_TRUE(conn.has_value());
        // The steps must run in order, since each one alters the schema the previous one left.
        // Stopping at 8 by hand leaves the remaining steps to open(), which is what the test is
        // about.
        for (auto upgrade : {journal::schema::kUpgradeTo2, journal::schema::kUpgradeTo3,
                             journal::schema::kUpgradeTo4, journal::schema::kUpgradeTo5,
                             journal::schema::kUpgradeTo6, journal::schema::kUpgradeTo7,
                             journal::schema::kUpgradeTo8})
            ASSERT_TRUE(conn->exec(upgrade).has_value());
        // Run 1 becomes one whose inventory is complete. The second statement copies its plan into
        // run 2, which is still in the inventory phase, so one upgrade meets both situations.
        ASSERT_TRUE(conn->exec("UPDATE runs SET inventory_complete=1;"
                               "INSERT INTO runs(plan,state,phase,created_at) SELECT plan,"
                               "'running','inventory',8 FROM runs")
                        .has_value());
    }
    open();
    EXPECT_EQ(number("SELECT version FROM migration_meta"), journal::schema::kCurrentVersion);
    EXPECT_EQ(number("SELECT count(*) FROM sqlite_master WHERE name='item_in_doubt'"), 1);
    // Run 1 gets a rounds record that is already ended, derived from inventory_complete=1. Run 2
    // gets none, and reading it must give an empty result, not an error. The view of run 1 shows
    // no rounds even though the record exists.
    auto inventoried = ok(journal().rounds("1"));
    ASSERT_TRUE(inventoried);
    EXPECT_TRUE(inventoried->ended);
    EXPECT_FALSE(ok(journal().rounds("2")));
    EXPECT_FALSE(ok(journal().run_view("1")).rounds);
}

// The staged content leaves the item row for its own table and still reads as the item's; the
// file, made without incremental vacuum, is rebuilt with it.
TEST_F(OpenTest, Version2JournalMovesStagedContentOutOfTheItemRows) {
    write_version_2(db_path());
    EXPECT_EQ(number("PRAGMA auto_vacuum"), 0);
    open();
    EXPECT_EQ(number("SELECT version FROM migration_meta"), journal::schema::kCurrentVersion);
    // Only 'mail:a' had content, so one row in staged and no payload left in items means that the
    // blob was moved, not copied, and that 'mail:b' got no empty row.
    EXPECT_EQ(number("SELECT COUNT(*) FROM items WHERE payload IS NOT NULL"), 0);
    EXPECT_EQ(number("SELECT COUNT(*) FROM staged"), 1);
    EXPECT_EQ(number("SELECT length(payload) FROM staged WHERE item='mail:a'"), 300000);
    EXPECT_EQ(number("PRAGMA auto_vacuum"), 1);
    auto pending = ok(journal().next_pending_item("1"));
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(pending->key, "mail:a");
    ASSERT_TRUE(pending->payload.has_value());
    // zeroblob(300000) must come back as 300000 zero bytes: the item is read through the new
    // table, but the caller still finds the content in payload.
    EXPECT_EQ(*pending->payload, Bytes(300000, 0));
    EXPECT_FALSE(pending->fingerprint.has_value());  // staged before fingerprints were kept
    // The 10 bytes are those of the verified 'mail:b'. The 300000 staged bytes of 'mail:a' do not
    // count while it is pending.
    EXPECT_EQ(ok(journal().run_view("1")).counts.bytes, 10u);
}

// A mark of an import in flight moves into its item row and still makes the next attempt look
// for the copy (where its folders send it: the mark names no folder); the file keeps its page
// size.
TEST_F(OpenTest, Version3JournalKeepsItsImportsInFlight) {
    write_version_2(db_path());
    {
        auto conn = sqlite::Connection::open(db_path().string());
        ASSERT_TRUE(conn.has_value());
        // imports_in_flight exists from this step on, so the mark can only be inserted after it.
        // The mark holds just a run and an item.
        ASSERT_TRUE(conn->exec(journal::schema::kUpgradeTo3).has_value());
        ASSERT_TRUE(
            conn->exec("INSERT INTO imports_in_flight(run,item) VALUES(1,'mail:a')").has_value());
    }
    open();
    EXPECT_EQ(number("SELECT version FROM migration_meta"), journal::schema::kCurrentVersion);
    // The table is still there after the upgrade but empty. Its mark is now the in_flight column
    // of the item row, where 'mail:a' reads 1 and the unmarked 'mail:b' reads 0.
    EXPECT_EQ(number("SELECT COUNT(*) FROM imports_in_flight"), 0);
    EXPECT_EQ(quoted("SELECT group_concat(key||in_flight) FROM items"), "'mail:a1,mail:b0'");
    // The rebuild that turns auto-vacuum on leaves the 4096-byte pages of the old file alone; 2048
    // applies only to files created by open().
    EXPECT_EQ(number("PRAGMA page_size"), 4096);
    auto pending = ok(journal().next_pending_item("1"));
    ASSERT_TRUE(pending.has_value());
    // The row was written with a NULL meta, so the item gets an empty one before it is handed to
    // staging.
    pending->meta = model::MessageMeta{};
    auto staged = ok(journal().stage_for_import("1", *pending));
    // The flag comes from the row, not from the item passed in, so a mark set before the upgrade
    // still reaches the next attempt. The old mark had no place for a folder, hence sent_to stays
    // empty.
    EXPECT_TRUE(staged.import_in_flight);
    EXPECT_FALSE(staged.sent_to.has_value());
}

// The rows listed before keep their whole source records and read as they did beside the
// compact ones listed after the upgrade.
TEST_F(OpenTest, Version4JournalKeepsItsListedRows) {
    write_version_2(db_path());
    {
        auto conn = sqlite::Connection::open(db_path().string());
        ASSERT_TRUE(conn.has_value());
        ASSERT_TRUE(conn->exec(journal::schema::kUpgradeTo3).has_value());
        ASSERT_TRUE(conn->exec(journal::schema::kUpgradeTo4).has_value());
    }
    open();
    EXPECT_EQ(number("SELECT version FROM migration_meta"), journal::schema::kCurrentVersion);
    // Both memberships written at version 2 must survive the steps that change how rows are
    // stored.
    EXPECT_EQ(quoted("SELECT group_concat(item||' '||collection) FROM memberships"),
              "'mail:a mail:INBOX,mail:b mail:INBOX'");

    // This page is listed after the upgrade, so 'mail:c' is stored in the newer form next to the
    // two old rows.
    ok(journal().store_inventory_page("1", "mail:INBOX", "INBOX",
                                      {entry(model::DataKind::Mail, "c")}, std::nullopt));
    // The first character tells the two forms apart. The old rows still start with the brace of
    // their JSON record, the new one starts with 1, which gives '{,{,1'. The upgrade does not
    // rewrite old rows, so the reader has to accept both forms.
    EXPECT_EQ(quoted("SELECT group_concat(substr(source,1,1)) FROM items ORDER BY rowid"),
              "'{,{,1'");
    auto pending = ok(journal().next_pending_item("1"));
    ASSERT_TRUE(pending.has_value());
    EXPECT_EQ(pending->key, "mail:a");
    EXPECT_EQ(pending->source, ref(1, "a"));
    // Setting the state directly takes 'mail:a' out of the queue. 'mail:b' was verified from the
    // start, so the next pending item is 'mail:c', whose compact source must decode to the same
    // kind of reference as the JSON one above.
    exec("UPDATE items SET state='verified' WHERE key='mail:a'");
    auto listed = ok(journal().next_pending_item("1"));
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->key, "mail:c");
    EXPECT_EQ(listed->source, ref(1, "c"));
}

// A run listed before the rounds kept what they saw: none of its collections vouches for a
// row, and a vanished message still leaves for its later look-alike, with the note.
TEST_F(OpenTest, Version5JournalPairsItsRowsAsNeverSeen) {
    write_version_2(db_path());
    {
        auto conn = sqlite::Connection::open(db_path().string());
        ASSERT_TRUE(conn.has_value());
        for (auto upgrade : {journal::schema::kUpgradeTo3, journal::schema::kUpgradeTo4,
                             journal::schema::kUpgradeTo5})
            ASSERT_TRUE(conn->exec(upgrade).has_value());
        // write_version_2 stores '{}' as the data of INBOX. Proper records from the codec replace
        // it here, because this test works with the collections themselves and not only with their
        // items.
        auto inbox = journal::codec::write_collection(mail("INBOX"));
        auto sent = journal::codec::write_collection(mail("Sent"));
        ASSERT_TRUE(inbox.has_value() && sent.has_value());
        // Both messages get this same uid, which is what makes them look-alikes. Their remote ids,
        // old and new, differ.
        const auto uid = contracts::provider::listed_identity(
            {"a@x", "2025-01-01T00:00:00Z", 100, "Hello", "ann@x"});
        const std::string source = "{\"account_id\":\"1\",\"remote_id\":\"";
        // The run is put back into its inventory phase. 'mail:old' sits in INBOX, which is not
        // done, and 'mail:new' in Sent, which is, so the pair looks like one message that moved
        // from INBOX to Sent.
        ASSERT_TRUE(conn->exec("UPDATE runs SET phase='inventory',inventory_complete=0;"
                               "UPDATE collections SET data='" +
                               *inbox +
                               "' WHERE key='mail:INBOX';"
                               "INSERT INTO collections(run,key,data,done) VALUES(1,'mail:Sent','" +
                               *sent +
                               "',1);"
                               "INSERT INTO items(run,key,kind,source,uid) VALUES"
                               "(1,'mail:old','mail','" +
                               source + "old\"}','" + uid +
                               "'),"
                               "(1,'mail:new','mail','" +
                               source + "new\"}','" + uid +
                               "');"
                               "INSERT INTO memberships(run,item,collection) VALUES"
                               "(1,'mail:old','mail:INBOX'),(1,'mail:new','mail:Sent')")
                        .has_value());
    }
    open();
    EXPECT_EQ(number("SELECT version FROM migration_meta"), journal::schema::kCurrentVersion);
    // coalesce shows a NULL seen_through as '-', and the 0 after it is seen_lost. Both collections
    // read "-0": the upgrade records nothing as seen, since the old file cannot tell. Without
    // coalesce the NULL would blank the whole entry.
    EXPECT_EQ(quoted("SELECT group_concat(key||coalesce(seen_through,'-')||seen_lost) FROM "
                     "collections"),
              "'mail:INBOX-0,mail:Sent-0'");
    EXPECT_EQ(quoted("SELECT rounds_from FROM runs"), "NULL");
    // The callback turns a move into the text of the note. Here left holds INBOX and taken holds
    // Sent, so the stored note is "INBOX > Sent".
    const auto note = [](const journal::UndecidedMove& move) {
        return move.left.front() + " > " + move.taken.front();
    };
    // True means that 'mail:old' was dropped in favour of 'mail:new'. The note is kept because no
    // collection could confirm the move.
    EXPECT_TRUE(ok(journal().drop_moved_message("1", "mail:old", note)));
    EXPECT_EQ(ok(journal().notes("1")), std::vector<std::string>{"INBOX > Sent"});
}

// The counts kept from the upgrade on start from the rows already there, and the index the
// view used to count through goes; memberships keep the order they were written in.
TEST_F(OpenTest, Version6JournalCountsItsItemsOnce) {
    write_version_2(db_path());
    {
        auto conn = sqlite::Connection::open(db_path().string());
        ASSERT_TRUE(conn.has_value());
        for (auto upgrade : {journal::schema::kUpgradeTo3, journal::schema::kUpgradeTo4,
                             journal::schema::kUpgradeTo5, journal::schema::kUpgradeTo6})
            ASSERT_TRUE(conn->exec(upgrade).has_value());
        // The index is created by hand, as the steps up to 6 do not leave one of this name behind;
        // otherwise this statement would fail. The later upgrade must then remove it.
        ASSERT_TRUE(conn->exec("CREATE INDEX item_counts ON items(run,kind,state,present,size,"
                               "attachments)")
                        .has_value());
        // Written after INBOX's: the row ids, not the keys, tell the order.
        ASSERT_TRUE(
            conn->exec("INSERT INTO collections(run,key,data) VALUES(1,'mail:Archive','{}');"
                       "INSERT INTO memberships(run,item,collection) VALUES(1,'mail:a',"
                       "'mail:Archive')")
                .has_value());
    }
    open();
    EXPECT_EQ(number("SELECT version FROM migration_meta"), journal::schema::kCurrentVersion);
    EXPECT_EQ(number("SELECT COUNT(*) FROM sqlite_schema WHERE name='item_counts'"), 0);
    // The starting counts are taken from the rows: two items, one of them verified, and the 10
    // bytes of that one.
    EXPECT_EQ(ok(journal().run_view("1")).counts, (model::Counts{2, 1, 0, 0, 10, 0}));
    // 'mail:a' is in INBOX and in Archive. Sorting by key would put Archive first, but seq keeps
    // the order of writing, so INBOX leads.
    EXPECT_EQ(quoted("SELECT group_concat(item||' '||collection,',') FROM (SELECT * FROM "
                     "memberships ORDER BY item,seq)"),
              "'mail:a mail:INBOX,mail:a mail:Archive,mail:b mail:INBOX'");

    // These two calls change the kept counts: listing 'mail:c' raises the total from 2 to 3, and
    // finishing 'mail:a' with a reason raises the fourth figure from 0 to 1. The bytes stay at 10,
    // because 'mail:a' was not verified.
    ok(journal().store_inventory_page("1", "mail:INBOX", "INBOX",
                                      {entry(model::DataKind::Mail, "c")}, std::nullopt));
    ok(journal().finish_item("1", "mail:a", std::string("Too large")));
    // Reopening shows that the counts are stored, and that a second open does not add the existing
    // rows to them again.
    reopen();
    EXPECT_EQ(ok(journal().run_view("1")).counts, (model::Counts{3, 1, 0, 1, 10, 0}));
}

// Content staged in its row before large content had files of its own stays there and reads
// as before, whole and in pieces, until it is released; content staged after goes to a file.
TEST_F(OpenTest, Version11JournalReadsItsStagedRowsUntilReleased) {
    write_version_2(db_path());
    // This is 3145735 bytes. The odd 7 keeps the size from being a round multiple of a block, so
    // reading in pieces has to handle a short last one.
    constexpr std::int64_t kSize = (std::int64_t{3} << 20) + 7;
    {
        auto conn = sqlite::Connection::open(db_path().string());
        ASSERT_TRUE(conn.has_value());
        for (auto upgrade : {journal::schema::kUpgradeTo3, journal::schema::kUpgradeTo4,
                             journal::schema::kUpgradeTo5, journal::schema::kUpgradeTo6,
                             journal::schema::kUpgradeTo7, journal::schema::kUpgradeTo8,
                             journal::schema::kUpgradeTo9, journal::schema::kUpgradeTo10,
                             journal::schema::kUpgradeTo11})
            ASSERT_TRUE(conn->exec(upgrade).has_value());
        // Random bytes replace the zeros of 'mail:a', because a piece that is skipped, repeated or
        // out of place would go unnoticed in a blob of zeros. The size in items is changed along
        // with it so that the two agree.
        ASSERT_TRUE(conn->exec("UPDATE staged SET payload=randomblob(" + std::to_string(kSize) +
                               ") WHERE item='mail:a'; UPDATE items SET size=" +
                               std::to_string(kSize) + " WHERE key='mail:a'")
                        .has_value());
    }
    // The bytes are fetched before open() runs and serve as the reference for each of the three
    // ways of reading below.
    auto content = raw().query_one<sqlite::Bytes>("SELECT payload FROM staged");
    ASSERT_TRUE(content.has_value());
    open();
    EXPECT_EQ(number("SELECT version FROM migration_meta"), journal::schema::kCurrentVersion);
    // quote() turns NULL into text; without it the whole concatenation would be NULL. The three
    // columns exist after the upgrade but stay empty for an old row, which marks its content as
    // held in payload.
    EXPECT_EQ(quoted("SELECT quote(file)||quote(size)||quote(digest) FROM staged"),
              "'NULLNULLNULL'");

    auto item = *ok(journal().next_pending_item("1"));
    EXPECT_EQ(item.staged, StagedContent{static_cast<std::uint64_t>(kSize)});
    EXPECT_TRUE(item.payload == content);
    auto whole = ok(journal().read_staged("1", "mail:a"));
    ASSERT_TRUE(whole.has_value());
    EXPECT_TRUE(*whole == *content);
    // The third way of reading goes through a reader. read_checked collects its bytes and compares
    // them with the SHA-256 of the original, so a wrong piece fails the check and leaves a message
    // in failure.
    auto opened = ok(journal().open_staged("1", "mail:a"));
    ASSERT_TRUE(opened.has_value());
    std::string failure;
    EXPECT_EQ(
        contracts::support::read_checked(**opened, contracts::support::sha256(*content), &failure),
        std::optional<std::vector<std::uint8_t>>(*content))
        << failure;
    // The reader is closed before the row it reads from is dropped. No file may have appeared by
    // now: reading old content does not move it.
    opened->reset();
    EXPECT_TRUE(staged_files().empty());

    ok(journal().drop_staged("1", "mail:a"));
    EXPECT_EQ(number("SELECT COUNT(*) FROM staged"), 0);
    // The bytes can be moved out of whole now, as the comparisons are done. Staging the same
    // content again shows the difference: now it goes to a file.
    item.payload = std::move(*whole);
    ok(journal().stage_item("1", item));
    // A row whose content is in a file has an empty payload, the size in bytes and a digest of 32
    // bytes, the length of a SHA-256. That gives "0 3145735 32".
    EXPECT_EQ(quoted("SELECT length(payload)||' '||size||' '||length(digest) FROM staged"),
              "'0 " + std::to_string(kSize) + " 32'");
    EXPECT_EQ(staged_files().size(), 1u);
}

// At open, a staged file that no row names (its staging never committed, or its row went
// before it) is removed; the files rows name, and every other name, are left alone.
TEST_F(OpenTest, StagedFilesNoRowNamesAreRemovedAtOpen) {
    open();
    auto run = create(plan({mail("INBOX")}));
    ok(journal().store_inventory_page(run, "mail:INBOX", "INBOX",
                                      {entry(model::DataKind::Mail, "a")}, std::nullopt));
    auto item = *ok(journal().next_pending_item(run));
    // One MiB is large enough for the content to get a file of its own, so there is one staged
    // file that a row names.
    const Bytes content(std::size_t{1} << 20, 'c');
    item.payload = content;
    ok(journal().stage_item(run, item));
    const auto named = staged_files();
    ASSERT_EQ(named.size(), 1u);
    // Both names have the form the journal gives its own files, the database name, "-staged-" and
    // a plain number, but no row refers to 2 or 17.
    const std::set<std::string> unnamed = {"migration.db-staged-2", "migration.db-staged-17"};
    // Each of these misses that form in one way: a leading zero, a letter, no number, a suffix
    // after the number, another database name. The cleanup must match names exactly, or it would
    // delete files that are not the journal's.
    const std::set<std::string> others = {"migration.db-staged-02", "migration.db-staged-x",
                                          "migration.db-staged-", "migration.db-staged-3.tmp",
                                          "other.db-staged-3"};
    for (const auto& set : {unnamed, others})
        for (const auto& name : set)
            std::ofstream(dir_ / name) << "left";
    reopen();
    std::set<std::string> left;
    // The directory is searched for any name containing "staged", so a wrongly deleted stranger
    // such as other.db-staged-3 is noticed as well as a leftover.
    for (const auto& entry : std::filesystem::directory_iterator(dir_))
        if (entry.path().filename().string().find("staged") != std::string::npos)
            left.insert(entry.path().filename().string());
    std::set<std::string> expected = others;
    expected.insert(named.begin(), named.end());
    EXPECT_EQ(left, expected);
    EXPECT_EQ(ok(journal().read_staged(run, item.key)), std::optional<Bytes>(content));
}

// The oldest file goes through the whole chain of upgrades at once. The check before open() makes
// sure that it really starts without the column.
TEST_F(OpenTest, Version1JournalIsUpgradedKeepingItsRows) {
    write_version_1(db_path());
    EXPECT_EQ(number("SELECT COUNT(*) FROM pragma_table_info('runs') WHERE name='retry_info'"), 0);
    open();
    EXPECT_EQ(number("SELECT version FROM migration_meta"), journal::schema::kCurrentVersion);
    EXPECT_EQ(number("SELECT COUNT(*) FROM migration_meta"), 1);
    // Existing runs get NULL in the added column, while state, created_at and the address inside
    // the plan must read as they were written.
    EXPECT_EQ(quoted("SELECT retry_info FROM runs WHERE id=1"), "NULL");
    auto view = ok(journal().run_view("1"));
    EXPECT_EQ(view.state, journal::RunState::Completed);
    EXPECT_EQ(view.created_at, 7);
    EXPECT_EQ(view.source_email, "a@x");
}

// The tables exist but the version row is gone. Open must take such a file for version 1 and run
// the upgrades, not take it for a current one, and must put back a single row.
TEST_F(OpenTest, EmptyMetaTableGetsVersion1ThenUpgrades) {
    write_version_1(db_path());
    exec("DELETE FROM migration_meta");
    open();
    EXPECT_EQ(number("SELECT COUNT(*) FROM migration_meta"), 1);
    EXPECT_EQ(number("SELECT version FROM migration_meta"), journal::schema::kCurrentVersion);
}

TEST_F(OpenTest, UnknownVersionsAreRefusedAndLeftAlone) {
    // One above the current version stands for a newer file; 0 and -1 were never valid. All three
    // get the same message, and none may be upgraded from a guessed starting point.
    for (long long version : {journal::schema::kCurrentVersion + 1, 0LL, -1LL}) {
        SCOPED_TRACE(version);
        // Each round needs an empty directory. With the previous file still there, write_version_1
        // would insert a second run and the count of 1 below would fail.
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        write_version_1(db_path());
        exec("UPDATE migration_meta SET version=" + std::to_string(version));
        auto opened = MigrationJournal::open(dir_, runtime_.blocking());
        ASSERT_FALSE(opened.has_value());
        EXPECT_EQ(opened.error().fmt(), "Migration journal needs a newer application");
        // The refusal must come before anything is written: the odd version and the one run are
        // still there.
        EXPECT_EQ(number("SELECT version FROM migration_meta"), version);
        EXPECT_EQ(number("SELECT COUNT(*) FROM runs"), 1);
    }
}

// The trigger makes the last part of a step fail after its schema change has been made. SQLite can
// roll back schema changes too, so the step and its version number must stand or fall together.
TEST_F(OpenTest, FailedUpgradeIsRolledBack) {
    write_version_1(db_path());
    // The column is added, then the version update fails: neither may stay.
    exec(
        "CREATE TRIGGER refuse BEFORE UPDATE ON migration_meta BEGIN SELECT RAISE(ABORT,'no'); "
        "END");
    auto opened = MigrationJournal::open(dir_, runtime_.blocking());
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().fmt(), unavailable());
    EXPECT_EQ(number("SELECT version FROM migration_meta"), 1);
    EXPECT_EQ(number("SELECT COUNT(*) FROM pragma_table_info('runs') WHERE name='retry_info'"), 0);

    // With the trigger gone the same file upgrades normally, so the failed attempt left nothing
    // behind that stops a second one.
    exec("DROP TRIGGER refuse");
    open();
    EXPECT_EQ(number("SELECT version FROM migration_meta"), journal::schema::kCurrentVersion);

    // The same for the step to version 3: the content stays in its row.
    journal_.reset();
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    write_version_2(db_path());
    // The trigger is added only after write_version_2, because the step to version 2 updates the
    // version row itself and would be refused too.
    exec(
        "CREATE TRIGGER refuse BEFORE UPDATE ON migration_meta BEGIN SELECT RAISE(ABORT,'no'); "
        "END");
    opened = MigrationJournal::open(dir_, runtime_.blocking());
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(number("SELECT version FROM migration_meta"), 2);
    // No staged table and the full 300000 bytes still in items: neither the new table nor the
    // emptied rows outlived the failure, so no content is lost.
    EXPECT_EQ(number("SELECT COUNT(*) FROM sqlite_schema WHERE name='staged'"), 0);
    EXPECT_EQ(number("SELECT length(payload) FROM items WHERE key='mail:a'"), 300000);
}

// SQLite cannot open a directory as a database. The caller gets the general unavailable message,
// not the one about a newer application.
TEST_F(OpenTest, UnopenableFileIsUnavailable) {
    std::filesystem::create_directories(db_path());  // a directory where the file should be
    auto opened = MigrationJournal::open(dir_, runtime_.blocking());
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().fmt(), unavailable());
}

TEST_F(OpenTest, ForeignKeysHoldAndMembershipsGoWithTheirItem) {
    open();
    auto run = create(plan({mail("INBOX", ref(2, "dst-inbox"))}));
    ok(journal().store_inventory_page(run, "mail:INBOX", "INBOX",
                                      {entry(model::DataKind::Mail, "m1")}, std::nullopt));
    // A membership for a collection the run does not have is refused, the page rolled back.
    EXPECT_EQ(
        error_of(journal().store_inventory_page(
            run, "mail:Nowhere", "Nowhere", {entry(model::DataKind::Mail, "m2")}, std::nullopt)),
        unavailable());
    // The item of the refused page is written in the same transaction as its membership, so it
    // must disappear too. Otherwise an item would stay without a collection.
    EXPECT_EQ(number("SELECT COUNT(*) FROM items WHERE key='mail:m2'"), 0);

    auto conn = raw();
    ASSERT_TRUE(
        conn.exec("PRAGMA foreign_keys=ON; DELETE FROM items WHERE key='mail:m1'").has_value());
    EXPECT_EQ(number("SELECT COUNT(*) FROM memberships"), 0);
}

TEST_F(OpenTest, AbandonedLockStopsEveryLaterOperation) {
    open();
    auto run = create(plan({mail("INBOX")}));
    // JournalAccess::run passes the function the connection while the journal's lock is held, so
    // an exception thrown inside it is one that ends an operation halfway.
    auto crashed = await(journal::detail::JournalAccess::run<void>(
        journal(), [](sqlite::Connection&) -> std::expected<void, JournalError> {
            throw std::runtime_error("operation died holding the lock");
        }));
    ASSERT_FALSE(crashed.has_value());
    EXPECT_EQ(crashed.error().fmt(), "Migration worker stopped");
    // Once an operation has died this way the journal stays unusable for reads and writes alike,
    // as the state it left is unknown. The last check shows that the refused pause did not reach
    // the database: the run is still 'running'.
    EXPECT_EQ(error_of(journal().run_view(run)), "Migration worker stopped");
    EXPECT_EQ(error_of(journal().active_run_ids()), "Migration worker stopped");
    EXPECT_EQ(error_of(journal().control(run, "pause")), "Migration worker stopped");
    EXPECT_EQ(quoted("SELECT state FROM runs"), "'running'");
}

TEST_F(OpenTest, LostWorkerIsWorkerStopped) {
    open();
    // With the blocking worker stopped the operation cannot run at all. The caller gets an error
    // with the same text as after an abandoned lock, and does not wait forever.
    runtime_.blocking().stop();
    EXPECT_EQ(error_of(journal().active_run_ids()), "Migration worker stopped");
}

}  // namespace
}  // namespace quillmere::migration::testing
