// The run view and failure list computed from the journal.
#include <functional>

#include "journal_fixture.hpp"
#include "quillmere/contracts/provider/listed_message.hpp"

namespace quillmere::migration::testing {
namespace {

using model::DataKind;

// Each test starts with one running run from account 1 to account 2 that has two mail collections,
// neither listed yet.
class ViewTest : public JournalTest {
  protected:
    void SetUp() override {
        // The base class sets up the journal that create writes to, so it has to go first.
        JournalTest::SetUp();
        run_ = create(plan({mail("INBOX", ref(2, "dst-inbox")), mail("Sent", ref(2, "dst-sent"))}));
    }
    std::string run_;
};

TEST_F(ViewTest, NewRunHasFourZeroKindsAndItsCollections) {
    auto view = ok(journal().run_view(run_));
    EXPECT_EQ(view.id, run_);
    EXPECT_EQ(view.source, id(1));
    EXPECT_EQ(view.target, id(2));
    EXPECT_EQ(view.state, journal::RunState::Running);
    EXPECT_EQ(view.phase, "inventory");
    EXPECT_EQ(view.source_email, "old@example.test");
    EXPECT_EQ(view.target_email, "new@example.test");
    EXPECT_FALSE(view.inventory_complete);
    EXPECT_EQ(view.counts, model::Counts{});
    // The loop below indexes four entries, so a shorter list must stop the test here. All four
    // kinds are present, in this fixed order, although the plan names mail alone.
    ASSERT_EQ(view.kinds.size(), 4u);
    const DataKind order[] = {DataKind::Mail, DataKind::Calendar, DataKind::Contacts,
                              DataKind::Tasks};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(view.kinds[i].kind, order[i]);
        EXPECT_EQ(view.kinds[i].counts, model::Counts{});
    }
    EXPECT_EQ(view.collections_done, 0u);
    EXPECT_EQ(view.collections_total, 2u);
}

TEST_F(ViewTest, CountsFollowTheItemStates) {
    ok(journal().store_inventory_page(run_, "mail:INBOX", "INBOX",
                                      {entry(DataKind::Mail, "a"), entry(DataKind::Mail, "b"),
                                       entry(DataKind::Mail, "c"), entry(DataKind::Mail, "d")},
                                      std::nullopt));
    // The rows are changed by plain SQL and the counts must still follow, so their upkeep cannot
    // hang on the journal's own methods being called.
    exec(
        "UPDATE items SET state='verified',present=1,size=100 WHERE key='mail:a';"
        "UPDATE items SET state='verified',size=50,attachments=2 WHERE key='mail:b';"
        "UPDATE items SET state='failed',size=70,attachments=5,error='x' WHERE key='mail:c';"
        "UPDATE items SET size=999,attachments=9 WHERE key='mail:d'");
    auto view = ok(journal().run_view(run_));
    // In order: 4 items, 2 verified, 1 of them already present, 1 failed, 150 bytes, 2
    // attachments. Bytes are 100 from a and 50 from b. The 70 of the failed c and the 999 of the
    // pending d stay out, and so do their attachments.
    model::Counts expected{4, 2, 1, 1, 150, 2};
    EXPECT_EQ(view.kinds[0].counts, expected);
    EXPECT_EQ(view.counts, expected);
    EXPECT_EQ(view.kinds[1].counts, model::Counts{});
    // INBOX was listed with no further cursor and is done, while Sent has not been touched. The
    // current collection stays at the one listed last.
    EXPECT_EQ(view.collections_done, 1u);
    EXPECT_EQ(view.current_collection, "INBOX");
}

// The counts are kept as rows change rather than counted at each view: after every kind of
// change they must still be what counting the item rows gives, run by run.
TEST_F(ViewTest, KeptCountsMatchTheItemRowsThroughEveryChange) {
    // All fields but the message id are fixed, so two entries given the same id have equal
    // identities. That is how old and new below pass for one message that was moved.
    const auto identity = [](std::string message_id) {
        return contracts::provider::listed_identity(
            {std::move(message_id), "2025-01-01T00:00:00Z", 100, "Hello", "ann@x"});
    };
    const auto cal = collection(DataKind::Calendar, "Cal", "Cal", ref(2, "dst-cal"));
    exec("UPDATE runs SET state='cancelled'");  // one unfinished run at a time
    const auto run =
        create(plan({mail("INBOX", ref(2, "dst-inbox")), mail("Sent", ref(2, "dst-sent")), cal}));
    // Recomputes the six counts from the item rows, in the field order of model::Counts. SUM over
    // no rows is NULL in SQL, and COALESCE turns that into 0 for kinds without items.
    const auto counted = [&](const std::string& id, DataKind kind) {
        const auto where = " FROM items WHERE run=" + id + " AND kind='" +
                           std::string(model::data_kind_text(kind)) + "'";
        const auto sum = [&](const std::string& what) {
            return static_cast<std::uint64_t>(
                number("SELECT COALESCE(SUM(" + what + "),0)" + where));
        };
        return model::Counts{sum("1"),
                             sum("state='verified'"),
                             sum("state='verified' AND present=1"),
                             sum("state='failed'"),
                             sum("CASE WHEN state='verified' THEN size ELSE 0 END"),
                             sum("CASE WHEN state='verified' THEN attachments ELSE 0 END")};
    };
    // Takes mail keys alone: substr(5) cuts off "mail:", so mail:a becomes the source id a. The
    // payload's length is what ends up as the item's size.
    const auto staged = [&](std::string key, std::size_t size, std::uint64_t attachments) {
        ItemRecord item = ItemRecord::create(DataKind::Mail, ref(1, key.substr(5)),
                                             Bytes(size, 'x'), std::nullopt);
        item.attachments = attachments;
        ok(journal().stage_item(run, item));
    };
    // Records a receipt for an item. With present set, the destination already had the message,
    // and it counts as already present once verified.
    const auto received = [&](std::string key, bool present) {
        ItemRecord item =
            ItemRecord::create(DataKind::Mail, ref(1, key.substr(5)), std::nullopt, std::nullopt);
        item.target = ref(2, "copy-of-" + key);
        item.present = present;
        ok(journal().record_import(run, item));
    };
    // The mail counts are written out by hand, while every kind is also compared with a fresh
    // count. The first catches a change that leaves rows and counts wrong in the same way.
    struct Step {
        const char* name;
        std::function<void()> change;
        model::Counts mail;  // what the run's mail counts are after it
    };
    // The steps build on each other and cannot be reordered. The mail total runs from 6 to 5 when
    // old gives way to new, then to 3 when Sent is dropped: new and d go, but a stays because
    // INBOX lists it too.
    const std::vector<Step> steps = {
        {"listed, a message in two folders",
         [&] {
             // Seven entries make six items, because a is listed in both folders and keeps one
             // row.
             ok(journal().store_inventory_page(
                 run, "mail:INBOX", "INBOX",
                 {entry(DataKind::Mail, "a"), entry(DataKind::Mail, "b"),
                  entry(DataKind::Mail, "c"), entry(DataKind::Mail, "old", {}, identity("m@x"))},
                 std::nullopt));
             ok(journal().store_inventory_page(
                 run, "mail:Sent", "Sent",
                 {entry(DataKind::Mail, "a"), entry(DataKind::Mail, "new", {}, identity("m@x")),
                  entry(DataKind::Mail, "d")},
                 std::nullopt));
             ok(journal().store_inventory_page(
                 run, cal.key, "Cal", {entry(DataKind::Calendar, "e1", "ics")}, std::nullopt));
         },
         {6, 0, 0, 0, 0, 0}},
        {"staged: sizes of pending items do not count",
         [&] {
             staged("mail:a", 40, 2);
             staged("mail:c", 7, 1);
         },
         {6, 0, 0, 0, 0, 0}},
        {"received and verified",
         [&] {
             // Verifying makes the staged 40 bytes and 2 attachments of a count.
             received("mail:a", true);
             ok(journal().verify_items(run, {"mail:a"}));
         },
         {6, 1, 1, 0, 40, 2}},
        {"received as a new copy and verified",
         [&] {
             // The 7 bytes and 1 attachment of c bring the sums to 47 and 3. It was not there
             // before, so already present stays at 1.
             received("mail:c", false);
             ok(journal().finish_item(run, "mail:c", std::nullopt));
         },
         {6, 2, 1, 0, 47, 3}},
        {"failed",
         [&] { ok(journal().finish_item(run, "mail:b", std::string("Too large"))); },
         {6, 2, 1, 1, 47, 3}},
        {"a collection's listing failed for good",
         [&] { ok(journal().fail_collection(run, cal.key, "Calendar unreadable")); },
         {6, 2, 1, 1, 47, 3}},
        {"failed items retried",
         [&] {
             // Retrying failed items starts from a run that ended with errors, so that state is
             // set by hand. Item b then turns from failed to pending, and the total does not
             // change.
             exec("UPDATE runs SET state='completed_with_errors' WHERE id=" + run);
             ok(journal().control(run, "retry_failed"));
         },
         {6, 2, 1, 0, 47, 3}},
        {"a moved message paired with its later row",
         [&] { EXPECT_TRUE(ok(journal().drop_moved_message(run, "mail:old", {}))); },
         {5, 2, 1, 0, 47, 3}},
        {"a folder listed again from its start",
         [&] { ok(journal().drop_collection(run, "mail:Sent")); },
         {3, 2, 1, 0, 47, 3}},
        {"another run's items",
         [&] {
             // Ending this run for a moment lets create accept another. Setting it back to running
             // leaves two unfinished runs, which create_run itself would refuse.
             exec("UPDATE runs SET state='completed' WHERE id=" + run);
             const auto other = create(plan({mail("INBOX", ref(2, "dst-inbox"))}));
             exec("UPDATE runs SET state='running' WHERE id=" + run);
             ok(journal().store_inventory_page(other, "mail:INBOX", "INBOX",
                                               {entry(DataKind::Mail, "a")}, std::nullopt));
             // The same key mail:a now exists in both runs, verified in one and failed in the
             // other, so counts mixed across runs would show.
             ok(journal().finish_item(other, "mail:a", std::string("x")));
         },
         {3, 2, 1, 0, 47, 3}},
        {"the journal opened again", [&] { reopen(); }, {3, 2, 1, 0, 47, 3}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        const auto view = ok(journal().run_view(run));
        EXPECT_EQ(view.kinds[0].counts, step.mail);
        // This covers the calendar counts as well, which have no written expectation in the table.
        for (const auto& [kind, counts] : view.kinds)
            EXPECT_EQ(counts, counted(run, kind)) << model::data_kind_text(kind);
    }
    // The other run's id was local to its step. Ids go up by one, so run 2 is followed by 3.
    const auto other = std::to_string(std::stoll(run) + 1);
    EXPECT_EQ(ok(journal().run_view(other)).counts, (model::Counts{1, 0, 0, 1, 0, 0}));
}

TEST_F(ViewTest, RunningInsideItsRetryWaitShowsAsWaiting) {
    // Thirty seconds either way keep the cases clear of the time the test itself takes.
    auto now = journal::ops::now_seconds();
    struct Case {
        std::string_view stored;
        std::int64_t retry_at;
        journal::RunState shown;
    };
    // The clock matters for a stored running state alone: it shows as waiting until its retry time
    // has passed. Paused stays paused before that time, and waiting stays waiting after it.
    const Case cases[] = {{"running", now + 30, journal::RunState::Waiting},
                          {"running", now - 30, journal::RunState::Running},
                          {"paused", now + 30, journal::RunState::Paused},
                          {"waiting", now - 30, journal::RunState::Waiting}};
    for (const auto& c : cases) {
        exec("UPDATE runs SET state='" + std::string(c.stored) +
             "',retry_at=" + std::to_string(c.retry_at));
        auto view = ok(journal().run_view(run_));
        EXPECT_EQ(view.state, c.shown) << c.stored;
        EXPECT_EQ(view.retry_at, c.retry_at);
        // The view works out the shown state on reading and must not write it back to the row.
        EXPECT_EQ(quoted("SELECT state FROM runs"), "'" + std::string(c.stored) + "'");
    }
}

TEST_F(ViewTest, UnreadableRetryInfoFailsTheView) {
    // This is valid JSON but not a retry record. The view fails as a whole and does not pass the
    // run off as having no retry info; a NULL column is what means none.
    exec("UPDATE runs SET retry_info='{\"side\":1}'");
    EXPECT_EQ(error_of(journal().run_view(run_)), "Invalid migration record");
    exec("UPDATE runs SET retry_info=NULL");
    EXPECT_EQ(ok(journal().run_view(run_)).retry_info, std::nullopt);
}

TEST_F(ViewTest, FailuresInKeyOrderAndTheReport) {
    auto report = ok(journal().report(run_));
    EXPECT_TRUE(report.failures.empty());
    EXPECT_EQ(report.scope, journal::kReportScope);
    // Fixes the length of the scope text, so an edit that changes it has to be made here too.
    EXPECT_EQ(report.scope.size(), 203u);
    EXPECT_EQ(report.run.id, run_);

    ok(journal().store_inventory_page(
        run_, "mail:INBOX", "INBOX",
        {entry(DataKind::Mail, "zeta"), entry(DataKind::Mail, "alpha")}, std::nullopt));
    // zeta is both listed and failed before alpha, so finding alpha first shows that the order
    // comes from the key and not from time.
    ok(journal().finish_item(run_, "mail:zeta", std::string("Too large")));
    ok(journal().finish_item(run_, "mail:alpha", std::string("Import refused")));
    auto failures = ok(journal().failures(run_));
    ASSERT_EQ(failures.size(), 2u);
    // A failure carries the kind and the bare source id, without the "mail:" of the item key.
    EXPECT_EQ(failures[0], (model::Failure{"mail", "alpha", "Import refused"}));
    EXPECT_EQ(failures[1], (model::Failure{"mail", "zeta", "Too large"}));
    EXPECT_EQ(ok(journal().report(run_)).failures, failures);
    // An unknown run has an empty failure list and is no error here, unlike in run_view.
    EXPECT_TRUE(ok(journal().failures("77")).empty());

    // A failed item with no error text cannot be reported. The list fails, and the report fails
    // with it, instead of leaving the item out.
    exec("UPDATE items SET error=NULL WHERE key='mail:zeta'");
    EXPECT_EQ(error_of(journal().failures(run_)), unavailable());
    EXPECT_EQ(error_of(journal().report(run_)), unavailable());
    // The error text is put back first so that the unreadable source is now the cause, which gives
    // a different error.
    exec("UPDATE items SET error='x', source='{}' WHERE key='mail:zeta'");
    EXPECT_EQ(error_of(journal().failures(run_)), "Invalid migration record");
}

}  // namespace
}  // namespace quillmere::migration::testing
