/*
 * Runs single inventory steps against a fake source and destination account and checks what each
 * step leaves in the journal. A test fills the source, builds a plan, creates a run from it and
 * then calls step(), which takes the collection and cursor to work on from the journal. Progress
 * therefore lives in the journal's tables and not in the test: a second step() goes on where the
 * first stopped, or moves to the next collection once one is done. The results are read back with
 * SQL over the collections, items, memberships and runs tables, so these tests depend on the
 * column names and key formats there.
 */
#include "quillmere/migration/engine/inventory.hpp"

#include <functional>
#include <string>
#include <vector>

#include "engine/engine_step_fixture.hpp"

namespace quillmere::migration::testing {
namespace {

using contracts::model::FolderRole;
using model::DataKind;

// The column and count helpers look at the run with the highest id, so a run has to be created
// before they are used. In the tests that loop over cases this keeps the rows of earlier runs out
// of the counts.
class InventoryStepTest : public EngineStepTest {
  protected:
    // One step for the run's first unfinished collection, as the run loop takes it.
    std::expected<void, JournalError> step(const std::string& run, const model::Plan& p) {
        // The cursor handed on is the stored one, so a step that failed to save its cursor would
        // list the same pages again and show up in the call counts.
        auto pending = ok(journal().next_collection(run));
        // ADD_FAILURE marks the test as failed but does not stop it, so the empty success returned
        // here cannot hide a missing collection from a caller that checks has_value().
        if (!pending) {
            ADD_FAILURE() << "no collection left";
            return {};
        }
        return await(
            engine::inventory_page(context(), run, p, pending->collection, pending->cursor));
    }

    // Columns of the latest run's rows.
    std::string collection_column(const std::string& column, const std::string& key) {
        // The column name goes into the statement as it is, so an SQL expression works too. The
        // value comes back written as an SQL literal: text keeps its single quotes, as in
        // 'at:400', a missing value reads NULL and a number stands bare.
        return quoted("SELECT " + column + " FROM collections WHERE run=" + latest() +
                      " AND key='" + key + "'");
    }
    std::string run_column(const std::string& column) {
        return quoted("SELECT " + column + " FROM runs WHERE id=" + latest());
    }
    std::int64_t item_count() { return number("SELECT COUNT(*) FROM items WHERE run=" + latest()); }
    // The default condition 1 is true for any row, so a call without an argument counts all
    // memberships of the run.
    std::int64_t membership_count(const std::string& where = "1") {
        return number("SELECT COUNT(*) FROM memberships WHERE run=" + latest() + " AND " + where);
    }

  private:
    // The parentheses make this a scalar subquery that can stand on the right of a comparison in
    // the statements above.
    std::string latest() const { return "(SELECT MAX(id) FROM runs)"; }
};

// The pages of one step go to the journal in writes of kListedPerWrite messages at most, each
// with its cursor, kWritesPerStep of them.
TEST_F(InventoryStepTest, MailIsListedPageByPageUntilNoCursorIsLeft) {
    source->add_folder("in", "Inbox");
    std::vector<std::string> ids;
    const std::size_t step_size = engine::kListedPerWrite * engine::kWritesPerStep;
    // The 250 messages beyond one full step leave the second step a page of 200 and a last page of
    // 50, which are the two extra calls expected at the end.
    for (std::size_t i = 0; i < step_size + 250; ++i)
        ids.push_back(source->add_message({"in"}, "Subject: m\r\n\r\nbody"));
    auto p = plan({mail("in", ref(2, "dest-inbox"))});
    auto run = create(p);
    // Plants an old failure text in the run's row. A step that succeeds has to clear it, which the
    // check for NULL in detail below proves.
    exec("UPDATE runs SET detail='an earlier failure'");
    const auto per_write = static_cast<std::int64_t>(engine::kListedPerWrite);
    const auto per_step = static_cast<std::int64_t>(step_size);
    // The third write's listing starts once the first write is done.
    std::int64_t written_by_third = -1;
    // The hook gets the offset at which a page ends. Two full writes plus 200 is the end of the
    // first page that belongs to the third write, so the count is taken while that write is still
    // being listed.
    source->set_inventory_hook([&](const std::string&, std::size_t end) {
        if (end == 2 * engine::kListedPerWrite + 200)
            written_by_third = item_count();
    });

    ASSERT_TRUE(step(run, p).has_value());
    // Listing may run ahead of writing, so either one or two writes can be stored by now, but not
    // a third. The starting value of -1 fails this check if the hook never met the expected
    // offset.
    EXPECT_GE(written_by_third, per_write);
    EXPECT_LT(written_by_third, 3 * per_write);
    // A remainder would mean that part of a write was visible, so this checks that the messages of
    // one write are stored together.
    EXPECT_EQ(written_by_third % per_write, 0);
    source->set_inventory_hook({});
    EXPECT_EQ(item_count(), per_step);
    // The source hands out pages of 200 here, and the count assumes that a step holds a whole
    // number of them.
    EXPECT_EQ(source->call_count("migration_inventory"), step_size / 200);
    EXPECT_EQ(collection_column("cursor", "mail:in"), "'at:" + std::to_string(per_step) + "'");
    EXPECT_EQ(collection_column("done", "mail:in"), "0");
    EXPECT_EQ(run_column("current_collection"), "'in'");
    EXPECT_EQ(run_column("detail"), "NULL");
    // The source is stored as its account: the key names the message.
    EXPECT_EQ(quoted("SELECT key||' '||kind||' '||source||' '||quote(" + kStaged +
                     ")||' '||quote(uid) FROM items ORDER BY rowid LIMIT 1"),
              "'mail:" + ids[0] + " mail 1 NULL NULL'");
    EXPECT_EQ(membership_count("collection='mail:in'"), per_step);
    // The journal puts the full reference together again from the stored account number 1 and the
    // message id in the key.
    auto first = ok(journal().next_pending_item(run));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->source, ref(1, ids[0]));

    ASSERT_TRUE(step(run, p).has_value());
    EXPECT_EQ(item_count(), per_step + 250);
    // A finished collection has no cursor and done set to 1; an unfinished one has a cursor and
    // done 0, as after the first step.
    EXPECT_EQ(collection_column("cursor", "mail:in"), "NULL");
    EXPECT_EQ(collection_column("done", "mail:in"), "1");
    EXPECT_EQ(source->call_count("migration_inventory"), step_size / 200 + 2);
    EXPECT_EQ(source->call_count("list_folders"), 0u) << "a mapped collection is not mapped again";
}

// A page that fails keeps the pages listed before it in the same step, with their cursor;
// the next step asks for the failed page again.
TEST_F(InventoryStepTest, FailedPageKeepsTheStepsEarlierPages) {
    source->add_folder("in", "Inbox");
    for (int i = 0; i < 1000; ++i)
        source->add_message({"in"}, "Subject: m\r\n\r\nb");
    // The failure is armed while the second page, messages 201 to 400, is being formed. It hits
    // the next call, so the third page is the one that fails.
    source->set_inventory_hook([&](const std::string&, std::size_t end) {
        if (end == 400)
            source->fail_next("migration_inventory", ProviderError::network("reset by peer"));
    });
    auto p = plan({mail("in", ref(2, "dest-inbox"))});
    auto run = create(p);

    auto failed = step(run, p);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().fmt(), ProviderError::network("reset by peer").message());
    // Two pages of 200 were listed before the failure. Their items and the cursor at:400 have to
    // agree, or the next step would skip messages or list some twice.
    EXPECT_EQ(item_count(), 400);
    EXPECT_EQ(collection_column("cursor", "mail:in"), "'at:400'");
    EXPECT_EQ(collection_column("done", "mail:in"), "0");

    source->set_inventory_hook({});
    ASSERT_TRUE(step(run, p).has_value());
    EXPECT_EQ(item_count(), 1000);
    EXPECT_EQ(membership_count(), 1000);
    EXPECT_EQ(collection_column("done", "mail:in"), "1");
    // The first step makes three calls, ending at 200, at 400 and in the failure. The second
    // starts from 400 and makes three more, ending at 600, 800 and 1000.
    EXPECT_EQ(source->call_count("migration_inventory"), 3u + 3u);  // the failed one counts
}

TEST_F(InventoryStepTest, MailPageHoldsAtMost200References) {
    struct Case {
        std::size_t messages;
        bool stored;
    };
    for (auto c : {Case{200, true}, Case{201, false}}) {
        SCOPED_TRACE(c.messages);
        replace_accounts();
        source->add_folder("in", "Inbox");
        // The page size equals the number of messages, so the whole listing arrives as one page of
        // 200 or of 201 references.
        source->set_page_size(c.messages);
        for (std::size_t i = 0; i < c.messages; ++i)
            source->add_message({"in"}, "Subject: m\r\n\r\nb");
        auto p = plan({mail("in", ref(2, "dest-inbox"))});
        auto run = create(p);

        auto result = step(run, p);
        if (c.stored) {
            ASSERT_TRUE(result.has_value()) << result.error().fmt();
            EXPECT_EQ(item_count(), 200);
            EXPECT_EQ(collection_column("done", "mail:in"), "1");
        } else {
            // A page that is too large is refused as a whole. The first 200 of its 201 references
            // are not stored either, and the collection stays unfinished.
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error().fmt(), "Source inventory did not advance");
            EXPECT_EQ(item_count(), 0);
            EXPECT_EQ(collection_column("done", "mail:in"), "0");
        }
        // Ends this case's run before the next case replaces the accounts and creates another run.
        ok(journal().cancel_run(run));
    }
}

// A mail item's key holds the message id and no collection, so listing the same message in a
// second folder meets the existing row and adds just a membership.
TEST_F(InventoryStepTest, MessageInTwoFoldersIsOneItemWithTwoMemberships) {
    source->add_folder("a", "A");
    source->add_folder("b", "B");
    auto shared = source->add_message({"a", "b"}, "Subject: both\r\n\r\nb");
    auto only_b = source->add_message({"b"}, "Subject: b\r\n\r\nb");
    auto p = plan({mail("a", ref(2, "da")), mail("b", ref(2, "db"))});
    auto run = create(p);

    ASSERT_TRUE(step(run, p).has_value());
    // Changes the shared item between the listing of folder a and that of folder b. The second
    // listing must leave the state and error as they are, or a failed message would turn pending
    // again.
    exec("UPDATE items SET state='failed',error='kept' WHERE key='mail:" + shared + "'");
    ASSERT_TRUE(step(run, p).has_value());

    EXPECT_EQ(item_count(), 2);
    EXPECT_EQ(membership_count("item='mail:" + shared + "'"), 2);
    EXPECT_EQ(membership_count("item='mail:" + only_b + "'"), 1);
    EXPECT_EQ(quoted("SELECT state||' '||error FROM items WHERE key='mail:" + shared + "'"),
              "'failed kept'");
    EXPECT_EQ(run_column("current_collection"), "'b'");
}

// Calendars, address books and task lists are listed whole: one step finishes each, and every
// item belongs to its own collection.
TEST_F(InventoryStepTest, OtherKindsAreListedWholeIntoTheirCollection) {
    struct Case {
        DataKind kind;
        // Creates the collection, adds one item numbered n to it and returns the id the source
        // gave that item, which later forms the end of the item's key.
        std::function<std::string(FakeAccount&, const std::string&, int)> add;
        std::string expected_uid;  // for the item added with n == 1
    };
    const std::vector<Case> cases = {
        {DataKind::Calendar,
         [](FakeAccount& a, const std::string& c, int n) {
             a.add_calendar(c, c);
             return a.add_event(c, "ev-" + std::to_string(n), "BEGIN:VCALENDAR\nEND:VCALENDAR\n");
         },
         "ev-1"},
        {DataKind::Contacts,
         [](FakeAccount& a, const std::string& c, int n) {
             a.add_address_book(c, c);
             return a.add_contact(c, "card-" + std::to_string(n), "BEGIN:VCARD\nEND:VCARD\n");
         },
         "card-1"},
        {DataKind::Tasks,
         [](FakeAccount& a, const std::string& c, int n) {
             a.add_task_list(c, c);
             return a.add_task(c, "BEGIN:VTODO\nUID:todo-" + std::to_string(n) + "\nEND:VTODO\n");
         },
         "todo-1"},
    };
    for (const auto& c : cases) {
        std::string kind(model::data_kind_text(c.kind));
        SCOPED_TRACE(kind);
        replace_accounts();
        auto first = c.add(*source, "k1", 1);
        auto second = c.add(*source, "k2", 2);
        auto p = plan({collection(c.kind, "k1", "First", ref(2, "d1")),
                       collection(c.kind, "k2", "Second", ref(2, "d2"))});
        auto run = create(p);
        const std::string key1 = kind + ":k1";
        const std::string key2 = kind + ":k2";

        ASSERT_TRUE(step(run, p).has_value());
        // The first step must finish k1 without a cursor and leave k2 alone; the second step then
        // takes k2.
        EXPECT_EQ(collection_column("done", key1), "1");
        EXPECT_EQ(collection_column("cursor", key1), "NULL");
        EXPECT_EQ(collection_column("done", key2), "0");
        ASSERT_TRUE(step(run, p).has_value());

        // Outside mail the key starts with the collection's key, followed by two colons, the kind
        // and the item id. Equal ids in two collections therefore give two items, where a mail
        // message in two folders gives one.
        const std::string stored1 = key1 + "::" + kind + ":" + first;
        EXPECT_EQ(quoted("SELECT kind||' '||uid||' '||quote(meta) FROM items WHERE key='" +
                         stored1 + "'"),
                  "'" + kind + " " + c.expected_uid + " NULL'");
        // These kinds have something staged with the row as soon as they are listed, whereas the
        // mail row in the first test has NULL there.
        EXPECT_NE(quoted("SELECT " + kStaged + " FROM items WHERE key='" + stored1 + "'"), "NULL");
        EXPECT_EQ(number("SELECT COUNT(*) FROM memberships WHERE item='" + stored1 +
                         "' AND collection='" + key1 + "'"),
                  1);
        EXPECT_EQ(number("SELECT COUNT(*) FROM items WHERE key='" + key2 + "::" + kind + ":" +
                         second + "'"),
                  1);
        EXPECT_EQ(item_count(), 2);
        ok(journal().cancel_run(run));
    }
}

// What a source left out of items it still gives reaches the run's notes, each text once.
TEST_F(InventoryStepTest, ListingNotesReachTheRunsNotes) {
    source->add_address_book("book", "Book");
    const auto ann = source->add_contact("book", "ann", "BEGIN:VCARD\nEND:VCARD\n");
    const auto bo = source->add_contact("book", "bo", "BEGIN:VCARD\nEND:VCARD\n");
    source->add_contact("book", "cy", "BEGIN:VCARD\nEND:VCARD\n");
    source->note_listed(ann, "Ann arrives without her photo.");
    source->note_listed(bo, "Bo arrives without his photo.");
    source->add_task_list("todo", "Todo");
    const auto task = source->add_task("todo", "BEGIN:VTODO\nUID:t\nEND:VTODO\n");
    // Repeats Ann's text on purpose, from another collection and in a later step. The run must
    // still end with two notes, so repeats are dropped across the whole run and not just within
    // one listing.
    source->note_listed(task, "Ann arrives without her photo.");
    auto p = plan({collection(DataKind::Contacts, "book", "Book", ref(2, "d")),
                   collection(DataKind::Tasks, "todo", "Todo", ref(2, "t"))});
    auto run = create(p);
    ASSERT_TRUE(step(run, p).has_value());
    ASSERT_TRUE(step(run, p).has_value());
    // Three contacts and one task: a note on an item does not keep the item from being stored.
    EXPECT_EQ(item_count(), 4);
    EXPECT_EQ(ok(journal().notes(run)),
              (std::vector<std::string>{"Ann arrives without her photo.",
                                        "Bo arrives without his photo."}));
}

TEST_F(InventoryStepTest, FailedStepStoresNothing) {
    // Message is an error that is just a text. SourceStep is a failed call to the source, which
    // also carries the side and the operation it happened in.
    enum class Shape { Message, SourceStep };
    struct Case {
        std::string name;
        model::Collection collection;
        std::function<void(FakeAccount& source, FakeAccount& destination)> arrange;
        std::string text;
        Shape shape;
    };
    // Fills the source with one collection and one item of each kind, so a case fails for the
    // reason it arranges and not because its collection is missing.
    auto arrange_all = [](FakeAccount& a) {
        a.add_folder("in", "Inbox", std::nullopt, FolderRole::Inbox);
        a.add_message({"in"}, "Subject: m\r\n\r\nb");
        a.add_calendar("cal", "Cal");
        a.add_event("cal", "ev", "BEGIN:VCALENDAR\nEND:VCALENDAR\n");
        a.add_address_book("book", "Book");
        a.add_contact("book", "card", "BEGIN:VCARD\nEND:VCARD\n");
        a.add_task_list("todo", "Todo");
        a.add_task("todo", "BEGIN:VTODO\nUID:good\nEND:VTODO\n");
    };
    // This collection already has a target, so folder mapping is skipped and the failure comes
    // from the listing. The last case uses mail without a target, which makes the step map folders
    // first and meet the missing destination mail view.
    const auto mail_ready = mail("in", ref(2, "dest-inbox"));
    // In the first case the trailing 3 puts the collection in account 3, while the run's source is
    // account 1.
    const std::vector<Case> cases = {
        {"collection of another account",
         collection(DataKind::Calendar, "cal", "Cal", ref(2, "d"), 3),
         [](FakeAccount&, FakeAccount&) {}, "Invalid source account reference", Shape::Message},
        {"no mail view", mail_ready,
         [](FakeAccount& s, FakeAccount&) { s.set_views({.mail = false}); },
         "Mail source unavailable", Shape::Message},
        {"no calendar view", collection(DataKind::Calendar, "cal", "Cal", ref(2, "d")),
         [](FakeAccount& s, FakeAccount&) { s.set_views({.calendar = false}); },
         "Calendar source unavailable", Shape::Message},
        {"no contacts view", collection(DataKind::Contacts, "book", "Book", ref(2, "d")),
         [](FakeAccount& s, FakeAccount&) { s.set_views({.contacts = false}); },
         "Contact source unavailable", Shape::Message},
        {"no tasks view", collection(DataKind::Tasks, "todo", "Todo", ref(2, "d")),
         [](FakeAccount& s, FakeAccount&) { s.set_views({.tasks = false}); },
         "Task source unavailable", Shape::Message},
        {"mail listing fails", mail_ready,
         [](FakeAccount& s, FakeAccount&) {
             s.fail_next("migration_inventory", ProviderError::network("reset by peer"));
         },
         ProviderError::network("reset by peer").message(), Shape::SourceStep},
        {"contact listing fails", collection(DataKind::Contacts, "book", "Book", ref(2, "d")),
         [](FakeAccount& s, FakeAccount&) {
             s.fail_next("list_contacts", ProviderError::conflict());
         },
         ProviderError::conflict().message(), Shape::SourceStep},
        {"folder mapping fails", mail("in"),
         [](FakeAccount&, FakeAccount& d) { d.set_views({.mail = false}); },
         "Mail destination unavailable", Shape::Message},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        replace_accounts();
        arrange_all(*source);
        // Runs after arrange_all, so that a view taken away or a failure armed here is still in
        // force when the step starts.
        c.arrange(*source, *destination);
        auto p = plan({c.collection});
        auto run = create(p);

        auto result = step(run, p);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().fmt(), c.text);
        switch (c.shape) {
            case Shape::Message:
                EXPECT_NE(result.error().get_if<JournalError::Message>(), nullptr);
                break;
            case Shape::SourceStep: {
                // This local hides the fixture's step() for the rest of the block.
                const auto* step = result.error().get_if<JournalError::ProviderStep>();
                ASSERT_NE(step, nullptr);
                EXPECT_EQ(step->side, journal::Side::Source);
                EXPECT_EQ(step->operation, "inventory");
                break;
            }
        }
        EXPECT_EQ(item_count(), 0);
        EXPECT_EQ(membership_count(), 0);
        // In SQL, joining NULL to a text gives NULL, so quote() first turns the missing cursor
        // into the word NULL. With done at 0 the result is the text NULL0.
        EXPECT_EQ(
            quoted(
                "SELECT quote(cursor)||done FROM collections WHERE run=(SELECT MAX(id) FROM runs)"),
            "'NULL0'");
        // The run does not name the collection as current either, because the step failed before
        // it had a page to store.
        EXPECT_EQ(run_column("current_collection"), "NULL");
        ok(journal().cancel_run(run));
    }
}

TEST_F(InventoryStepTest, UnmappedMailCollectionIsMappedOnceBeforeItsFirstPage) {
    source->add_folder("in", "Inbox", std::nullopt, FolderRole::Inbox);
    // Two steps: the first fills its journal writes, the second lists the last message.
    const std::size_t step_size = engine::kListedPerWrite * engine::kWritesPerStep;
    for (std::size_t i = 0; i <= step_size; ++i)
        source->add_message({"in"}, "Subject: " + std::to_string(i) + "\r\n\r\nb");
    // The destination's inbox has another name than the source's, so the two can be matched by
    // their role alone. No folder may be created for it.
    auto inbox = destination->add_folder("d-in", "Posteingang", std::nullopt, FolderRole::Inbox);
    auto p = plan({mail("in")});
    auto run = create(p);
    const auto per_step = static_cast<std::int64_t>(step_size);

    ASSERT_TRUE(step(run, p).has_value());
    auto pending = ok(journal().next_collection(run));
    ASSERT_TRUE(pending.has_value());
    // The plan p still has no target. The one found by the first step comes back from the journal,
    // which is how the second step knows that mapping is done.
    EXPECT_EQ(pending->collection.target, inbox);
    EXPECT_EQ(item_count(), per_step);

    ASSERT_TRUE(step(run, p).has_value());
    EXPECT_EQ(item_count(), per_step + 1);
    // One folder listing on each side after two steps shows that the second step did not map
    // again.
    EXPECT_EQ(source->call_count("list_folders"), 1u);
    EXPECT_EQ(destination->call_count("list_folders"), 1u);
    EXPECT_EQ(destination->call_count("create_folder"), 0u);
}

}  // namespace
}  // namespace quillmere::migration::testing
