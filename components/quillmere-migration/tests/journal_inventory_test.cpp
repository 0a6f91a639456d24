// Collections and inventory pages: order, cursors, the item key rule, restarts.
#include <fmt/format.h>

#include "journal_fixture.hpp"
#include "quillmere/contracts/provider/listed_message.hpp"
#include "quillmere/contracts/support/sha256.hpp"

namespace quillmere::migration::testing {
namespace {

using model::DataKind;

class InventoryTest : public JournalTest {
  protected:
    void SetUp() override {
        JournalTest::SetUp();
        run_ = create(plan({mail("Sent", ref(2, "dst-sent")), mail("INBOX", ref(2, "dst-inbox")),
                            collection(DataKind::Calendar, "cal-1", "Work", ref(2, "dst-cal")),
                            collection(DataKind::Calendar, "cal-2", "Home", ref(2, "dst-cal"))}));
    }
    // The run as its listing begins, for each row of a table: no item, note or pairing, and no
    // read of a folder yet.
    void clear_rows() {
        for (const char* table : {"taken_moves", "memberships", "items", "notes"})
            exec(std::string("DELETE FROM ") + table);
        exec("UPDATE collections SET seen_through=NULL,seen_lost=0");
        exec("UPDATE runs SET rounds_from=NULL");
    }
    std::string next_key() {
        auto next = ok(journal().next_collection(run_));
        return next ? next->collection.key : "<none>";
    }
    std::string run_;
};

TEST_F(InventoryTest, CollectionsComeInKeyOrderWithTheirCursor) {
    auto first = ok(journal().next_collection(run_));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->collection.key, "calendar:cal-1");
    EXPECT_EQ(first->collection.name, "Work");
    EXPECT_EQ(first->cursor, std::nullopt);

    ok(journal().store_inventory_page(run_, "calendar:cal-1", "Work", {}, std::string("page-2")));
    auto again = ok(journal().next_collection(run_));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->collection.key, "calendar:cal-1");
    EXPECT_EQ(again->cursor, "page-2");
    EXPECT_EQ(quoted("SELECT cursor||done FROM collections WHERE key='calendar:cal-1'"),
              "'page-20'");

    for (auto [key, name] : {std::pair{"calendar:cal-1", "Work"},
                             {"calendar:cal-2", "Home"},
                             {"mail:INBOX", "INBOX"}}) {
        ok(journal().store_inventory_page(run_, key, name, {}, std::nullopt));
    }
    EXPECT_EQ(next_key(), "mail:Sent");
    ok(journal().store_inventory_page(run_, "mail:Sent", "Sent", {}, std::nullopt));
    EXPECT_EQ(next_key(), "<none>");
    EXPECT_EQ(number("SELECT COUNT(*) FROM collections WHERE done=1 AND cursor IS NULL"), 4);
}

TEST_F(InventoryTest, EmptyLastPageStillUpdatesTheRun) {
    exec("UPDATE runs SET detail='Server busy'");
    ok(journal().store_inventory_page(run_, "calendar:cal-2", "Home", {}, std::nullopt));
    EXPECT_EQ(number("SELECT COUNT(*) FROM items"), 0);
    EXPECT_EQ(number("SELECT COUNT(*) FROM memberships"), 0);
    EXPECT_EQ(number("SELECT done FROM collections WHERE key='calendar:cal-2'"), 1);
    EXPECT_EQ(quoted("SELECT current_collection FROM runs"), "'Home'");  // the name, not the key
    EXPECT_EQ(quoted("SELECT detail FROM runs"), "NULL");
}

TEST_F(InventoryTest, MailKeysAreSharedAndOtherKeysBelongToTheirCollection) {
    ok(journal().store_inventory_page(run_, "mail:INBOX", "INBOX",
                                      {entry(DataKind::Mail, "m1"), entry(DataKind::Mail, "m2")},
                                      std::nullopt));
    ok(journal().store_inventory_page(run_, "mail:Sent", "Sent", {entry(DataKind::Mail, "m1")},
                                      std::nullopt));
    EXPECT_EQ(number("SELECT COUNT(*) FROM items WHERE key='mail:m1'"), 1);
    EXPECT_EQ(number("SELECT COUNT(*) FROM memberships WHERE item='mail:m1'"), 2);

    for (auto [key, name] : {std::pair{"calendar:cal-1", "Work"}, {"calendar:cal-2", "Home"}})
        ok(journal().store_inventory_page(
            run_, key, name, {entry(DataKind::Calendar, "evt-17", "BEGIN:VCALENDAR", "uid-17")},
            std::nullopt));
    EXPECT_EQ(quoted("SELECT group_concat(key,' ') FROM (SELECT key FROM items WHERE "
                     "kind='calendar' ORDER BY key)"),
              "'calendar:cal-1::calendar:evt-17 calendar:cal-2::calendar:evt-17'");
    EXPECT_EQ(quoted("SELECT uid||'|'||CAST(" + kStaged +
                     " AS TEXT)||'|'||(meta IS NULL) FROM items WHERE "
                     "key='calendar:cal-1::calendar:evt-17'"),
              "'uid-17|BEGIN:VCALENDAR|1'");
    EXPECT_EQ(quoted("SELECT (" + kStaged +
                     " IS NULL)||(meta IS NULL)||(uid IS NULL)||state||size FROM "
                     "items WHERE key='mail:m2'"),
              "'111pending0'");
}

TEST_F(InventoryTest, StoringAPageAgainChangesNoExistingItem) {
    ok(journal().store_inventory_page(run_, "mail:INBOX", "INBOX",
                                      {entry(DataKind::Mail, "m1"), entry(DataKind::Mail, "m2")},
                                      std::string("c1")));
    auto m1 = ok(journal().next_pending_item(run_));
    ASSERT_TRUE(m1.has_value());
    m1->payload = bytes("From: a\r\n\r\nbody");
    m1->target = ref(2, "copy-1");
    ok(journal().stage_item(run_, *m1));
    ok(journal().record_receipt(run_, *m1));
    ok(journal().finish_item(run_, "mail:m2", std::string("Too large")));
    auto before = quoted(
        "SELECT group_concat(key||state||size||COALESCE(target,'')||COALESCE(error,''),';') FROM "
        "items");

    ok(journal().store_inventory_page(run_, "mail:INBOX", "INBOX",
                                      {entry(DataKind::Mail, "m1"), entry(DataKind::Mail, "m2")},
                                      std::nullopt));
    EXPECT_EQ(
        quoted("SELECT group_concat(key||state||size||COALESCE(target,'')||COALESCE(error,''),';') "
               "FROM items"),
        before);
    EXPECT_EQ(number("SELECT COUNT(*) FROM memberships"), 2);
}

TEST_F(InventoryTest, DropRestartsOneCollectionAndKeepsSharedItems) {
    ok(journal().store_inventory_page(
        run_, "mail:INBOX", "INBOX",
        {entry(DataKind::Mail, "shared"), entry(DataKind::Mail, "only-inbox")}, std::string("c2")));
    ok(journal().store_inventory_page(run_, "mail:Sent", "Sent", {entry(DataKind::Mail, "shared")},
                                      std::nullopt));
    auto updated = mail("INBOX", ref(2, "dst-inbox-new"));
    ok(journal().update_collection_data(run_, updated));
    // Large staged content, which a row that goes takes with it.
    for (const std::string remote : {"only-inbox", "shared"}) {
        auto item = ItemRecord::create(DataKind::Mail, ref(1, remote), Bytes(std::size_t{1} << 20),
                                       std::nullopt);
        item.key = "mail:" + remote;
        ok(journal().stage_item(run_, item));
    }
    ASSERT_EQ(staged_files().size(), 2u);
    const auto kept = staged_file("mail:shared").filename().string();

    ok(journal().drop_collection(run_, "mail:INBOX"));
    EXPECT_EQ(quoted("SELECT group_concat(key) FROM items"), "'mail:shared'");
    EXPECT_EQ(staged_files(), std::set<std::string>{kept});
    EXPECT_EQ(quoted("SELECT group_concat(collection) FROM memberships"), "'mail:Sent'");
    EXPECT_EQ(quoted("SELECT COALESCE(cursor,'-')||done FROM collections WHERE key='mail:INBOX'"),
              "'-0'");

    exec("UPDATE collections SET done=1 WHERE key LIKE 'calendar:%'");
    auto next = ok(journal().next_collection(run_));
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->collection, updated);  // the stored target survives the restart
    EXPECT_EQ(next->cursor, std::nullopt);

    ok(journal().drop_collection(run_, "mail:Unknown"));
    ok(journal().update_collection_data(run_, mail("Unknown")));
    EXPECT_EQ(number("SELECT COUNT(*) FROM collections"), 4);
}

// A listing that starts over (after a Conflict, say once retry_failed reopened the run) must
// not take back what the copy phase achieved: only pending rows that nothing but the listing
// produced go, and listing the same page again brings the collection back as it was.
TEST_F(InventoryTest, DropKeepsSettledItemsReceiptsAndImportsInFlight) {
    auto listing = std::vector<journal::InventoryItem>{
        entry(DataKind::Mail, "verified"), entry(DataKind::Mail, "failed"),
        entry(DataKind::Mail, "received"), entry(DataKind::Mail, "sent"),
        entry(DataKind::Mail, "listed")};
    ok(journal().store_inventory_page(run_, "mail:INBOX", "INBOX", listing, std::nullopt));
    exec("UPDATE items SET state='verified',target='t1',size=10 WHERE key='mail:verified'");
    exec("UPDATE items SET state='failed',error='Item not found' WHERE key='mail:failed'");
    exec("UPDATE items SET target='t3' WHERE key='mail:received'");
    exec("UPDATE items SET in_flight=1 WHERE key='mail:sent'");
    const std::string rows =
        "SELECT group_concat(key||state||size||COALESCE(target,'')||COALESCE(error,''),';') "
        "FROM (SELECT * FROM items ORDER BY key)";
    const auto kept = quoted(rows);

    ok(journal().drop_collection(run_, "mail:INBOX"));
    EXPECT_EQ(quoted("SELECT group_concat(key,',') FROM (SELECT key FROM items ORDER BY key)"),
              "'mail:failed,mail:received,mail:sent,mail:verified'");
    EXPECT_EQ(number("SELECT COUNT(*) FROM memberships"), 4);
    EXPECT_EQ(number("SELECT COUNT(*) FROM items WHERE in_flight=1"), 1);

    ok(journal().store_inventory_page(run_, "mail:INBOX", "INBOX", listing, std::nullopt));
    EXPECT_EQ(quoted(rows), kept);
    EXPECT_EQ(number("SELECT COUNT(*) FROM memberships"), 5);
    auto view = ok(journal().run_view(run_));
    EXPECT_EQ(view.counts.verified, 1u);
    EXPECT_EQ(view.counts.failed, 1u);
}

// Of a page's messages that its folder does not list yet, those with a receipt join it with
// their copy, and those whose import is in flight to a folder the journal does not know (marked
// before it kept that folder) stay out of it, to be looked for where they were listed. One in
// flight to a known folder, one never sent, a failed one and one the folder lists already are
// the page's like any other.
TEST_F(InventoryTest, JoiningCopiesAndImportsInFlightOfNoKnownFolder) {
    const std::vector<std::string> keys = {"copied", "sent-unknown", "sent-known",
                                           "listed", "failed",       "both"};
    std::vector<journal::InventoryItem> listing;
    for (const auto& key : keys)
        listing.push_back(entry(DataKind::Mail, key));
    ok(journal().store_inventory_page(run_, "mail:INBOX", "INBOX", listing, std::nullopt));
    ok(journal().store_inventory_page(run_, "mail:Sent", "Sent", {entry(DataKind::Mail, "both")},
                                      std::nullopt));
    for (const char* key : {"copied", "both"}) {
        auto item = ItemRecord::create(DataKind::Mail, ref(1, key), std::nullopt, std::nullopt);
        item.key = std::string("mail:") + key;
        item.target = ref(2, std::string("copy-") + key);
        ok(journal().record_receipt(run_, item));
    }
    ok(journal().mark_in_flight(run_, {{"mail:sent-known", ref(2, "dst-inbox")}}));
    exec("UPDATE items SET in_flight=1 WHERE key='mail:sent-unknown'");
    exec("UPDATE items SET state='failed',error='Item not found' WHERE key='mail:failed'");

    std::vector<std::string> item_keys;
    for (const auto& key : keys)
        item_keys.push_back("mail:" + key);
    auto joining = ok(journal().copied_joining(run_, "mail:Sent", item_keys));
    ASSERT_EQ(joining.copied.size(), 1u);
    EXPECT_EQ(joining.copied.front().key, "mail:copied");
    EXPECT_EQ(joining.copied.front().target, ref(2, "copy-copied"));
    EXPECT_EQ(joining.in_flight, std::vector<std::string>{"mail:sent-unknown"});
}

// The note of a row taken for a later one that may have been another message, as the tests
// read it: "<folders it left> > <folders of the row taken>".
std::string undecided(const journal::UndecidedMove& move) {
    const auto names = [](const std::vector<std::string>& list) {
        std::string joined;
        for (const auto& name : list)
            joined += (joined.empty() ? "" : ",") + name;
        return joined;
    };
    return names(move.left) + " > " + names(move.taken) + (move.identity ? "" : " (no identity)");
}

// A message whose old id no longer reads leaves the run only for a later row that is the same
// message (same listed identity, size included; no differing digest; another folder; not
// listed before a read of its folder saw it still there), one row for one, and only while
// nothing of it reached the destination. Where nothing tells the later row from a look-alike,
// a note names both folders.
TEST_F(InventoryTest, MovedMessageLeavesForItsLaterIdOnly) {
    const auto listed = [](std::string message_id, std::uint64_t size) {
        return contracts::provider::listed_identity(
            {std::move(message_id), "2025-01-01T00:00:00Z", size, "Hello", "ann@x"});
    };
    using journal::CollectionRead;
    // Rows 1-4 are INBOX's (old, alone, plain, twin), 5-7 Sent's (new, other, plain-too).
    const CollectionRead after_listing{7, 0, std::nullopt};
    const CollectionRead lost_one{7, 1, std::nullopt};
    struct Case {
        const char* name;
        // Vanished rows in turn, each with whether it leaves the run.
        std::vector<std::pair<std::string, bool>> drops;
        std::string change;  // SQL statements ("; " between them) applied before the drops
        std::string notes;   // the notes the drops leave, "; " between them
        // Reads after the listing, in turn, before the drops.
        std::vector<std::pair<std::string, CollectionRead>> reads{};
        // Then a read of Sent lists row 8, "moved", alike to old.
        bool arrival = false;
        // Then the journal is closed and opened again.
        bool reopen = false;
        std::string taken{};  // the later rows taken, when it matters which
        // Before the reads, a page of INBOX's listing named messages gone since it began.
        bool listing_departed = false;
    };
    const std::vector<Case> cases = {
        {"old id, listed again later under a new one", {{"mail:old", true}}, "", "INBOX > Sent"},
        {"the later id itself", {{"mail:new", false}}, "", ""},
        {"old id with a receipt",
         {{"mail:old", false}},
         "UPDATE items SET target='t1' WHERE "
         "key='mail:old'",
         ""},
        {"old id with an import in flight",
         {{"mail:old", false}},
         "UPDATE items SET in_flight=1 WHERE key='mail:old'",
         ""},
        {"a later look-alike of another size", {{"mail:alone", false}}, "", ""},
        // Nothing but its bytes could tell them apart, and none were read: the note says so.
        {"a message without Message-ID", {{"mail:plain", true}}, "", "INBOX > Sent"},
        {"a message without Message-ID read with other bytes",
         {{"mail:plain", false}},
         "UPDATE items SET digest=x'01' WHERE key='mail:plain'; UPDATE items SET digest=x'02' "
         "WHERE key='mail:plain-too'",
         ""},
        {"a message without Message-ID read with the same bytes",
         {{"mail:plain", true}},
         "UPDATE items SET digest=x'01' WHERE key IN ('mail:plain','mail:plain-too')",
         ""},
        {"the later row failed itself",
         {{"mail:old", false}},
         "UPDATE items SET state='failed',error='x' WHERE key='mail:new'",
         ""},
        {"the later row read with other bytes",
         {{"mail:old", false}},
         "UPDATE items SET digest=x'01' WHERE key='mail:old'; UPDATE items SET digest=x'02' "
         "WHERE key='mail:new'",
         ""},
        {"the later row read with the same bytes",
         {{"mail:old", true}},
         "UPDATE items SET digest=x'01' WHERE key IN ('mail:old','mail:new')",
         ""},
        // The twin listed with it in INBOX is not its new place; the one later row stands
        // for one of the two.
        {"two look-alikes vanish, one later row",
         {{"mail:old", true}, {"mail:twin", false}},
         "",
         "INBOX > Sent"},
        {"the twin first", {{"mail:twin", true}, {"mail:old", false}}, "", "INBOX > Sent"},
        // Seen still there once Sent was listed: new is another message, whatever else.
        {"INBOX read with nothing gone after the listing",
         {{"mail:old", false}, {"mail:twin", false}},
         "",
         "",
         {{"mail:INBOX", after_listing}}},
        {"the same after the journal was opened again",
         {{"mail:old", false}},
         "",
         "",
         {{"mail:INBOX", after_listing}},
         false,
         true},
        {"INBOX read whole, listing every message it holds",
         {{"mail:old", false}},
         "",
         "",
         {{"mail:INBOX", {7, 0, 4}}}},
        {"INBOX read whole, one of them missing",
         {{"mail:old", true}},
         "",
         "INBOX > Sent",
         {{"mail:INBOX", {7, 0, 3}}}},
        // Which one went is not known, so a later read of changes vouches for none.
        {"INBOX lost one, then read with nothing gone",
         {{"mail:old", true}},
         "",
         "INBOX > Sent",
         {{"mail:INBOX", lost_one}, {"mail:INBOX", after_listing}}},
        {"INBOX's listing lost one, then read with nothing gone",
         {{"mail:old", true}},
         "",
         "INBOX > Sent",
         {{"mail:INBOX", after_listing}},
         false,
         false,
         "",
         true},
        {"INBOX lost one, then read whole with every message",
         {{"mail:old", false}},
         "",
         "",
         {{"mail:INBOX", lost_one}, {"mail:INBOX", {7, 0, 4}}}},
        {"only the later row's folder read",
         {{"mail:old", true}},
         "",
         "INBOX > Sent",
         {{"mail:Sent", after_listing}}},
        // Moved after INBOX was seen, into a folder a later read lists: no look-alike of the
        // listing is taken for it, and no note is needed.
        {"a read lists the moved message after INBOX was seen",
         {{"mail:old", true}},
         "",
         "",
         {{"mail:INBOX", after_listing}},
         true,
         false,
         "mail:moved"},
        {"the same after the journal was opened again",
         {{"mail:old", true}},
         "",
         "",
         {{"mail:INBOX", after_listing}},
         true,
         true,
         "mail:moved"},
        // INBOX was never seen: the listing's look-alike comes first, with its note.
        {"a read lists the moved message, INBOX never seen",
         {{"mail:old", true}},
         "",
         "INBOX > Sent",
         {{"mail:Sent", after_listing}},
         true,
         false,
         "mail:new"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_rows();
        ok(journal().store_inventory_page(run_, "mail:INBOX", "INBOX",
                                          {entry(DataKind::Mail, "old", {}, listed("a@x", 100)),
                                           entry(DataKind::Mail, "alone", {}, listed("b@x", 100)),
                                           entry(DataKind::Mail, "plain", {}, listed("", 100)),
                                           entry(DataKind::Mail, "twin", {}, listed("a@x", 100))},
                                          std::nullopt));
        ok(journal().store_inventory_page(run_, "mail:Sent", "Sent",
                                          {entry(DataKind::Mail, "new", {}, listed("a@x", 100)),
                                           entry(DataKind::Mail, "other", {}, listed("b@x", 101)),
                                           entry(DataKind::Mail, "plain-too", {}, listed("", 100))},
                                          std::nullopt));
        ASSERT_EQ(number("SELECT max(rowid) FROM items"), 7);
        for (std::size_t at = 0; at < c.change.size();) {
            const auto end = std::min(c.change.find("; ", at), c.change.size());
            exec(c.change.substr(at, end - at));
            at = end + 2;
        }
        if (c.listing_departed)
            ok(journal().record_listing_departures(run_, "mail:INBOX"));
        for (const auto& [key, read] : c.reads)
            ok(journal().record_collection_read(run_, key, read));
        std::int64_t rows = 7;
        if (c.arrival) {
            ok(journal().store_inventory_page(
                run_, "mail:Sent", "Sent", {entry(DataKind::Mail, "moved", {}, listed("a@x", 100))},
                std::nullopt));
            ++rows;
        }
        if (c.reopen)
            reopen();

        for (const auto& [key, dropped] : c.drops) {
            SCOPED_TRACE(key);
            EXPECT_EQ(ok(journal().drop_moved_message(run_, key, undecided)), dropped);
            rows -= dropped ? 1 : 0;
            EXPECT_EQ(number("SELECT COUNT(*) FROM items"), rows);
            EXPECT_EQ(number("SELECT COUNT(*) FROM memberships WHERE item='" + key + "'"),
                      dropped ? 0 : 1);
        }
        std::string notes;
        for (const auto& text : ok(journal().notes(run_)))
            notes += (notes.empty() ? "" : "; ") + text;
        EXPECT_EQ(notes, c.notes);
        if (!c.taken.empty()) {
            EXPECT_EQ(quoted("SELECT group_concat(item) FROM taken_moves"), "'" + c.taken + "'");
        }
    }
}

// A message moved twice (INBOX, then Sent, then back to INBOX) leaves three rows, the first two
// gone: both leave the run for the last, whichever is decided first. A look-alike listed beside
// the first in INBOX is still a message of its own.
TEST_F(InventoryTest, MessageMovedTwiceLeavesForItsLastRowInEitherOrder) {
    const auto listed = [] {
        return contracts::provider::listed_identity(
            {"a@x", "2025-01-01T00:00:00Z", 100, "Hello", "ann@x"});
    };
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, bool>> drops;
    };
    const std::vector<Case> cases = {
        {"the first row first", {{"mail:first", true}, {"mail:middle", true}}},
        {"the middle row first", {{"mail:middle", true}, {"mail:first", true}}},
        {"a look-alike beside the first, middle first",
         {{"mail:middle", true}, {"mail:first", true}, {"mail:twin", false}}},
        {"a look-alike beside the first, first first",
         {{"mail:first", true}, {"mail:twin", false}, {"mail:middle", true}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_rows();
        ok(journal().store_inventory_page(run_, "mail:INBOX", "INBOX",
                                          {entry(DataKind::Mail, "first", {}, listed()),
                                           entry(DataKind::Mail, "twin", {}, listed())},
                                          std::nullopt));
        ok(journal().store_inventory_page(run_, "mail:Sent", "Sent",
                                          {entry(DataKind::Mail, "middle", {}, listed())},
                                          std::nullopt));
        ok(journal().store_inventory_page(run_, "mail:INBOX", "INBOX",
                                          {entry(DataKind::Mail, "last", {}, listed())},
                                          std::nullopt));
        for (const auto& [key, dropped] : c.drops) {
            SCOPED_TRACE(key);
            EXPECT_EQ(ok(journal().drop_moved_message(run_, key, undecided)), dropped);
        }
        EXPECT_EQ(quoted("SELECT group_concat(key) FROM (SELECT key FROM items ORDER BY key)"),
                  "'mail:last,mail:twin'");
        EXPECT_EQ(quoted("SELECT group_concat(item) FROM taken_moves"), "'mail:last'");
    }
}

// A row listed in the folder that listed an earlier row of its listed identity is the message
// back there under a new id only when the rounds listed it and it was read with the earlier
// row's bytes: one listing names a message once, and a look-alike may arrive as the other
// leaves. Until it is read, it waits while the earlier row's import is in doubt.
TEST_F(InventoryTest, RowListedAgainInItsFolderIsTheMessageBackOnlyWithItsBytes) {
    const auto listed = [] {
        return contracts::provider::listed_identity(
            {"a@x", "2025-01-01T00:00:00Z", 100, "Hello", "ann@x"});
    };
    const auto digest = [](std::string_view bytes) { return contracts::support::sha256(bytes); };
    const auto hex = [](const contracts::support::Digest& d) {
        std::string out = "x'";
        for (auto byte : d)
            out += fmt::format("{:02x}", byte);
        return out + "'";
    };
    // What happened to the earlier row "old" before "back" was listed.
    enum class Old { Vanished, Copied, InDoubt };
    struct Case {
        const char* name;
        Old old;
        bool by_rounds;     // else the listing listed both
        const char* bytes;  // what "back" was read with ("": not read)
        bool same;
        // Then "back" left too, for "later" in Sent, which the rounds listed with its bytes:
        // "later" stands for it.
        bool moved_on = false;
    };
    const std::vector<Case> cases = {
        {"vanished, the same bytes", Old::Vanished, true, "one", true},
        {"vanished, other bytes", Old::Vanished, true, "two", false},
        {"vanished, not read", Old::Vanished, true, "", false},
        {"vanished, the same bytes, one listing", Old::Vanished, false, "one", false},
        {"copied, the same bytes", Old::Copied, true, "one", true},
        {"copied, the same bytes, one listing", Old::Copied, false, "one", false},
        {"vanished, the same bytes, moved on", Old::Vanished, true, "one", true, true},
        {"vanished, the same bytes, one listing, moved on", Old::Vanished, false, "one", false,
         true},
        {"copied, the same bytes, moved on", Old::Copied, true, "one", true, true},
        {"in doubt, not read", Old::InDoubt, true, "", true},
        {"in doubt, other bytes", Old::InDoubt, true, "two", false},
        {"in doubt, not read, one listing", Old::InDoubt, false, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_rows();
        ok(journal().store_inventory_page(run_, "mail:INBOX", "INBOX",
                                          {entry(DataKind::Mail, "old", {}, listed())},
                                          std::nullopt));
        const auto store_back = [&] {
            ok(journal().store_inventory_page(run_, "mail:INBOX", "INBOX",
                                              {entry(DataKind::Mail, "back", {}, listed())},
                                              std::nullopt));
        };
        if (!c.by_rounds)
            store_back();
        // A read that finds one gone vouches for nothing.
        ok(journal().record_collection_read(
            run_, "mail:INBOX",
            journal::CollectionRead{number("SELECT max(rowid) FROM items"), 1, std::nullopt}));
        if (c.by_rounds)
            store_back();
        exec("UPDATE items SET size=100,digest=" + hex(digest("one")) + " WHERE key='mail:old'");
        if (*c.bytes)
            exec("UPDATE items SET size=100,digest=" + hex(digest(c.bytes)) +
                 " WHERE key='mail:back'");
        std::string key = "mail:back";
        if (c.moved_on) {
            ok(journal().store_inventory_page(run_, "mail:Sent", "Sent",
                                              {entry(DataKind::Mail, "later", {}, listed())},
                                              std::nullopt));
            exec("UPDATE items SET size=100,digest=" + hex(digest(c.bytes)) +
                 " WHERE key='mail:later'");
            ASSERT_TRUE(ok(journal().drop_moved_message(run_, "mail:back", undecided)));
            key = "mail:later";
        }
        switch (c.old) {
            case Old::Vanished:
                EXPECT_EQ(ok(journal().drop_moved_message(run_, "mail:old", undecided)), c.same);
                break;
            case Old::Copied: {
                auto item =
                    ItemRecord::create(DataKind::Mail, ref(1, "old"), std::nullopt, std::nullopt);
                item.key = "mail:old";
                item.target = ref(2, "copy-old");
                ok(journal().record_receipt(run_, item));
                const auto copy = ok(journal().moved_copy(run_, key, 100, digest(c.bytes)));
                EXPECT_EQ(copy.has_value(), c.same);
                break;
            }
            case Old::InDoubt: {
                ok(journal().mark_in_flight(run_, {{"mail:old", ref(2, "dst-inbox")}}));
                std::string handed_out;
                auto next = ok(journal().next_work(run_, std::nullopt, std::nullopt));
                while (next) {
                    auto* work = std::get_if<journal::WorkItem>(&*next);
                    ASSERT_NE(work, nullptr);
                    handed_out += (handed_out.empty() ? "" : ",") + work->item.key;
                    next = ok(journal().next_work_after(run_, work->item.key, std::nullopt));
                }
                EXPECT_EQ(handed_out, c.same ? "mail:old" : "mail:back,mail:old");
                break;
            }
        }
    }
}

// A row the rounds listed that may be a message whose earlier row has its import in doubt is
// not handed out until that row has its answer, whatever order their keys come in: read first,
// it would be imported again. A row of another identity, a row the listing itself brought, and
// the later row once the earlier one has its receipt or failed are handed out as ever.
TEST_F(InventoryTest, LaterRowWaitsWhileAnEarlierRowOfItsMessageIsInDoubt) {
    const auto listed = [](std::string message_id) {
        return contracts::provider::listed_identity(
            {std::move(message_id), "2025-01-01T00:00:00Z", 100, "Hello", "ann@x"});
    };
    enum class Old { InDoubt, Copied, Failed };
    struct Case {
        const char* name;
        Old old;
        bool inbox_unsettled;
        // The pending rows in the order they are handed out.
        std::string handed_out;
    };
    const std::vector<Case> cases = {
        {"in doubt", Old::InDoubt, false, "mail:listed-twin,mail:new,mail:old"},
        {"in doubt, its folder not settled", Old::InDoubt, true, "mail:listed-twin,mail:new"},
        {"copied", Old::Copied, false, "mail:listed-twin,mail:moved,mail:new,mail:old"},
        {"failed", Old::Failed, false, "mail:listed-twin,mail:moved,mail:new"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear_rows();
        // The listing: "old" in INBOX, and in Sent a row alike to it.
        ok(journal().store_inventory_page(run_, "mail:INBOX", "INBOX",
                                          {entry(DataKind::Mail, "old", {}, listed("a@x"))},
                                          std::nullopt));
        ok(journal().store_inventory_page(run_, "mail:Sent", "Sent",
                                          {entry(DataKind::Mail, "listed-twin", {}, listed("a@x"))},
                                          std::nullopt));
        ok(journal().record_collection_read(run_, "mail:Sent",
                                            journal::CollectionRead{2, 0, std::nullopt}));
        // The rounds list "moved", alike to old with its key before old's, and "new".
        ok(journal().store_inventory_page(run_, "mail:Sent", "Sent",
                                          {entry(DataKind::Mail, "moved", {}, listed("a@x")),
                                           entry(DataKind::Mail, "new", {}, listed("b@x"))},
                                          std::nullopt));
        ok(journal().mark_in_flight(run_, {{"mail:old", ref(2, "dst-inbox")}}));
        if (c.old == Old::Copied) {
            auto item =
                ItemRecord::create(DataKind::Mail, ref(1, "old"), std::nullopt, std::nullopt);
            item.key = "mail:old";
            item.target = ref(2, "copy-old");
            ok(journal().record_receipt(run_, item));
        }
        if (c.old == Old::Failed)
            exec("UPDATE items SET state='failed',error='gone' WHERE key='mail:old'");
        std::optional<journal::WorkFilter> filter;
        if (c.inbox_unsettled)
            filter = journal::WorkFilter{{"mail:INBOX"}, {}};

        std::string handed_out;
        auto next = ok(journal().next_work(run_, std::nullopt, filter));
        while (next) {
            auto* work = std::get_if<journal::WorkItem>(&*next);
            ASSERT_NE(work, nullptr);
            handed_out += (handed_out.empty() ? "" : ",") + work->item.key;
            next = ok(journal().next_work_after(run_, work->item.key, filter));
        }
        EXPECT_EQ(handed_out, c.handed_out);
    }
}

// SQLite hands out the highest row id again once its row is gone: a collection never vouches
// for a row listed after it was read, whichever id that row has.
TEST_F(InventoryTest, FreedRowIdsAreNotVouchedFor) {
    const auto listed = [] {
        return contracts::provider::listed_identity(
            {"a@x", "2025-01-01T00:00:00Z", 100, "Hello", "ann@x"});
    };
    struct Case {
        const char* name;
        bool retried;  // else Sent's listing starts over after a Conflict
    };
    for (const auto& c :
         {Case{"the listing starts over", false}, Case{"a failed listing is retried", true}}) {
        SCOPED_TRACE(c.name);
        clear_rows();
        exec("UPDATE collections SET done=0,cursor=NULL");
        ok(journal().store_inventory_page(run_, "mail:INBOX", "INBOX",
                                          {entry(DataKind::Mail, "old", {}, listed())},
                                          std::nullopt));
        // Rows 2 and 3: Sent's first row and, retried, the failed calendar's stand-in.
        ok(journal().store_inventory_page(
            run_, "mail:Sent", "Sent", {entry(DataKind::Mail, "first", {}, listed())},
            c.retried ? std::nullopt : std::optional<std::string>("p2")));
        if (c.retried)
            ok(journal().fail_collection(run_, "calendar:cal-1", "Listing failed"));
        const auto through = number("SELECT max(rowid) FROM items");
        ok(journal().record_collection_read(run_, "mail:INBOX", {through, 0, std::nullopt}));

        if (c.retried) {
            exec("UPDATE runs SET state='completed_with_errors'");
            ok(journal().control(run_, "retry_failed"));
        } else {
            ok(journal().drop_collection(run_, "mail:Sent"));
        }
        // Listed after INBOX was read, under an id it was read through.
        ok(journal().store_inventory_page(run_, "mail:Sent", "Sent",
                                          {entry(DataKind::Mail, "later", {}, listed())},
                                          std::nullopt));
        ASSERT_LE(number("SELECT rowid FROM items WHERE key='mail:later'"), through);

        EXPECT_TRUE(ok(journal().drop_moved_message(run_, "mail:old", undecided)));
        EXPECT_EQ(quoted("SELECT group_concat(item) FROM taken_moves"), "'mail:later'");
    }
}

// The membership kept is the one written last, whatever the collections' keys: a listing again
// of a collection that already holds the item leaves it where it was written.
TEST_F(InventoryTest, KeptMembershipIsTheOneWrittenLast) {
    const auto listed = [&](const char* collection, const char* name) {
        ok(journal().store_inventory_page(run_, collection, name, {entry(DataKind::Mail, "m")},
                                          std::nullopt));
    };
    const auto memberships = [&] {
        return quoted(
            "SELECT group_concat(collection) FROM (SELECT collection FROM memberships "
            "WHERE item='mail:m' ORDER BY collection)");
    };
    listed("mail:Sent", "Sent");
    listed("mail:INBOX", "INBOX");
    listed("mail:Sent", "Sent");
    EXPECT_EQ(memberships(), "'mail:INBOX,mail:Sent'");
    EXPECT_EQ(ok(journal().keep_one_membership(run_, "mail:m", std::nullopt)).key, "mail:INBOX");
    EXPECT_EQ(memberships(), "'mail:INBOX'");

    // A named collection wins, added when missing.
    listed("mail:Sent", "Sent");
    EXPECT_EQ(ok(journal().keep_one_membership(run_, "mail:m", std::string("mail:Sent"))).key,
              "mail:Sent");
    EXPECT_EQ(memberships(), "'mail:Sent'");
}

TEST_F(InventoryTest, CompleteInventoryWaitsForEveryCollection) {
    exec("UPDATE runs SET state='paused'");
    exec("UPDATE collections SET done=1 WHERE key<>'mail:Sent'");
    ok(journal().store_inventory_page(run_, "mail:Sent", "Sent", {}, std::string("more")));
    ok(journal().complete_inventory(run_));
    EXPECT_EQ(quoted("SELECT phase||inventory_complete||current_collection FROM runs"),
              "'inventory0Sent'");

    ok(journal().store_inventory_page(run_, "mail:Sent", "Sent", {}, std::nullopt));
    ok(journal().complete_inventory(run_));
    EXPECT_EQ(
        quoted(
            "SELECT phase||inventory_complete||state||COALESCE(current_collection,'-') FROM runs"),
        "'copy1paused-'");
}

TEST_F(InventoryTest, UnreadableCollectionDataIsInvalidRecord) {
    exec("UPDATE collections SET data='{\"key\":' WHERE key='calendar:cal-1'");
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(error_of(journal().next_collection(run_)), "Invalid migration record");
}

}  // namespace
}  // namespace quillmere::migration::testing
