// Run rows: creation and its refusals, listings, state reads, suspension, resumption, end.
#include "journal_fixture.hpp"

namespace quillmere::migration::testing {
namespace {

// One refusal text covers two different faults, equal accounts and an empty collection list, so a
// test that gets it must vary one fault at a time.
constexpr std::string_view kRefusedPlan = "Choose different accounts and at least one collection";
constexpr std::string_view kUnfinished = "Finish or cancel the current migration first";

// Each test works on a journal of its own, so the first run it creates has the id "1" and literal
// ids in the SQL are sound.
class RunsTest : public JournalTest {
  protected:
    // Writes the state column directly, past the journal's own transitions, so a test can put a
    // run in a state without living through the steps before it. Other columns such as detail,
    // retry_at and finished_at keep their values. The id is pasted into the SQL and must be plain
    // digits.
    void set_state(const std::string& run, std::string_view state) {
        exec("UPDATE runs SET state='" + std::string(state) + "' WHERE id=" + run);
    }
};

TEST_F(RunsTest, CreatedRunReadsBackWithItsCollections) {
    auto p = plan({mail("INBOX"), mail("Archive"),
                   collection(model::DataKind::Calendar, "cal-1", "Work", ref(2, "dst-cal"))});
    auto run = create(p);
    EXPECT_EQ(run, "1");
    EXPECT_EQ(ok(journal().load_plan(run)), p);

    auto state = ok(journal().run_state(run));
    EXPECT_EQ(state.state, journal::RunState::Running);
    EXPECT_EQ(state.retry_at, std::nullopt);
    EXPECT_FALSE(state.inventory_complete);
    EXPECT_EQ(quoted("SELECT phase FROM runs WHERE id=1"), "'inventory'");
    auto created = number("SELECT created_at FROM runs WHERE id=1");
    // The five seconds leave room for the clock to move on between creating the run and this
    // check.
    EXPECT_LE(std::abs(created - journal::ops::now_seconds()), 5);
    // The whole AND chain yields a single 1 when all five columns are NULL, and 0 as soon as one
    // of them holds a value.
    EXPECT_EQ(quoted("SELECT finished_at IS NULL AND retry_at IS NULL AND detail IS NULL AND "
                     "current_collection IS NULL AND retry_info IS NULL FROM runs WHERE id=1"),
              "1");
    // A collection with done=0 and no cursor has not been listed at all yet, which is where each
    // of the three must start.
    EXPECT_EQ(number("SELECT COUNT(*) FROM collections WHERE run=1 AND done=0 AND cursor IS NULL"),
              3);

    // The first run has to end before another may start. The same plan is then accepted again and
    // gets the next id.
    set_state(run, "completed");
    EXPECT_EQ(create(p), "2");
}

TEST_F(RunsTest, PlansWithoutTwoAccountsOrCollectionsAreRefused) {
    // The two 3s make source and target the same account. The collection list is good here, so the
    // accounts alone cause the refusal.
    EXPECT_EQ(error_of(journal().create_run(plan({mail("INBOX")}, 3, 3))), kRefusedPlan);
    EXPECT_EQ(error_of(journal().create_run(plan({}))), kRefusedPlan);
    EXPECT_EQ(number("SELECT COUNT(*) FROM runs"), 0);
    EXPECT_EQ(number("SELECT COUNT(*) FROM collections"), 0);
}

// Being unfinished is wider than being active: a paused run or one waiting for a sign-in blocks a
// new run just as a running one does.
TEST_F(RunsTest, CreateIsRefusedWhileAnotherRunIsUnfinished) {
    struct Case {
        std::string_view other_state;
        bool refused;
    };
    const Case cases[] = {{"running", true},    {"waiting", true},
                          {"paused", true},     {"auth_required", true},
                          {"completed", false}, {"completed_with_errors", false},
                          {"cancelled", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.other_state);
        // Every case needs empty tables. The run left in state running by the first case would
        // otherwise make the next case's first create fail.
        exec(
            "DELETE FROM memberships; DELETE FROM items; DELETE FROM collections; DELETE FROM "
            "runs");
        auto first = create(plan({mail("INBOX")}));
        set_state(first, c.other_state);
        // The raw result is awaited here, not unwrapped, because four of the seven cases expect an
        // error.
        auto second = await(journal().create_run(plan({mail("Sent")})));
        if (c.refused) {
            ASSERT_FALSE(second.has_value());
            EXPECT_EQ(second.error().fmt(), kUnfinished);
            // The one row left is the first run with its one collection, so the refused call added
            // nothing.
            EXPECT_EQ(number("SELECT COUNT(*) FROM runs"), 1);
            EXPECT_EQ(number("SELECT COUNT(*) FROM collections"), 1);
        } else {
            EXPECT_TRUE(second.has_value());
            EXPECT_EQ(number("SELECT COUNT(*) FROM runs"), 2);
        }
    }
}

// Both collections get the key mail:INBOX, which must be unique within a run. The failure is
// reported as the general storage error, not as a refused plan, and neither the run row nor the
// first collection may survive it.
TEST_F(RunsTest, DuplicateCollectionKeyLeavesNothingBehind) {
    EXPECT_EQ(error_of(journal().create_run(plan({mail("INBOX"), mail("INBOX")}))), unavailable());
    EXPECT_EQ(number("SELECT COUNT(*) FROM runs"), 0);
    EXPECT_EQ(number("SELECT COUNT(*) FROM collections"), 0);
}

TEST_F(RunsTest, ListingsOfActiveAndRecentRuns) {
    EXPECT_TRUE(ok(journal().recent_run_ids()).empty());
    // The rows go in through a separate connection and in one transaction, which avoids creating
    // and ending 150 runs one after another. The plan '{}' is enough because these listings return
    // ids alone.
    auto conn = raw();
    ASSERT_TRUE(conn.exec("BEGIN").has_value());
    for (int i = 1; i <= 150; ++i) {
        const char* state = i == 40 ? "waiting" : "completed";
        ASSERT_TRUE(
            conn.execute("INSERT INTO runs(plan,state,phase,created_at) VALUES('{}',?1,'copy',0)",
                         std::string(state))
                .has_value());
    }
    ASSERT_TRUE(conn.exec("COMMIT").has_value());
    auto recent = ok(journal().recent_run_ids());
    // The listing holds the newest 100 runs, newest first: 150 down to 51. Run 40 falls outside
    // it, yet the active listing still finds it, so that one is not cut to the recent runs.
    ASSERT_EQ(recent.size(), 100u);
    EXPECT_EQ(recent.front(), "150");
    EXPECT_EQ(recent.back(), "51");
    EXPECT_EQ(ok(journal().active_run_ids()), std::vector<std::string>{"40"});

    // Waiting and running count as active. Paused and auth_required do not, although both still
    // block a new run.
    for (auto state : {"paused", "auth_required", "running"}) {
        set_state("40", state);
        auto active = ok(journal().active_run_ids());
        // The loop variable is a char pointer, so the string_view makes this a comparison of text
        // and not of addresses.
        EXPECT_EQ(active.size(), std::string_view(state) == "running" ? 1u : 0u) << state;
    }
}

// A run that does not exist gives the storage error, which callers can tell from the "Invalid
// migration record" of a row that exists but cannot be read.
TEST_F(RunsTest, MissingRunFailsItsReads) {
    EXPECT_EQ(error_of(journal().load_plan("9")), unavailable());
    EXPECT_EQ(error_of(journal().run_state("9")), unavailable());
    EXPECT_EQ(error_of(journal().run_view("9")), unavailable());
}

TEST_F(RunsTest, UnreadablePlanIsInvalidRecord) {
    auto run = create(plan({mail("INBOX")}));
    // This text is valid JSON but not a plan, while the next one is not JSON at all. Both must end
    // in the same error.
    exec("UPDATE runs SET plan='{\"source\":\"0\"}' WHERE id=1");
    EXPECT_EQ(error_of(journal().load_plan(run)), "Invalid migration record");
    exec("UPDATE runs SET plan='not json' WHERE id=1");
    EXPECT_EQ(error_of(journal().load_plan(run)), "Invalid migration record");
}

TEST_F(RunsTest, SuspendFollowsTheRunsState) {
    auto run = create(plan({mail("INBOX")}));
    model::RetryInfo info{"source", "inventory", "imap.example.test", 429, "rate_limit", 30, true};

    // The true flag asks for a new sign-in, so the run goes to auth_required and not to waiting.
    ok(journal().suspend_run(run, true, "Sign in again", std::nullopt, info));
    auto state = ok(journal().run_state(run));
    EXPECT_EQ(state.state, journal::RunState::AuthRequired);
    auto view = ok(journal().run_view(run));
    EXPECT_EQ(view.detail, "Sign in again");
    EXPECT_EQ(view.retry_info, info);

    // A suspension that arrives after the user paused must not undo the pause. The detail and
    // retry time are still recorded, and passing no retry info wipes what the first suspension
    // stored.
    set_state(run, "paused");
    ok(journal().suspend_run(run, false, "Server busy", 1234, std::nullopt));
    state = ok(journal().run_state(run));
    EXPECT_EQ(state.state, journal::RunState::Paused);
    EXPECT_EQ(state.retry_at, 1234);
    EXPECT_EQ(quoted("SELECT detail FROM runs"), "'Server busy'");
    EXPECT_EQ(quoted("SELECT retry_info FROM runs"), "NULL");

    set_state(run, "running");
    // From running, a suspension without the sign-in flag leads to waiting. resume_waiting then
    // clears the detail and the retry time along with the state.
    ok(journal().suspend_run(run, false, "Network down", 99, std::nullopt));
    EXPECT_EQ(ok(journal().run_state(run)).state, journal::RunState::Waiting);
    ok(journal().resume_waiting(run));
    state = ok(journal().run_state(run));
    EXPECT_EQ(state.state, journal::RunState::Running);
    EXPECT_EQ(state.retry_at, std::nullopt);
    EXPECT_EQ(quoted("SELECT detail FROM runs"), "NULL");
}

TEST_F(RunsTest, GuardedUpdatesLeaveOtherStatesAlone) {
    auto run = create(plan({mail("INBOX")}));
    const std::string_view untouched[] = {"cancelled", "completed", "completed_with_errors"};
    for (auto s : untouched) {
        SCOPED_TRACE(s);
        set_state(run, s);
        // With the inventory marked complete and no items listed, the run's state is what must
        // hold finish_run back.
        exec("UPDATE runs SET inventory_complete=1");
        ok(journal().suspend_run(run, true, "x", 5, std::nullopt));
        ok(journal().resume_waiting(run));
        ok(journal().finish_run(run));
        EXPECT_EQ(quoted("SELECT state FROM runs"), "'" + std::string(s) + "'");
        // The detail was never set, so a NULL here shows that suspend_run did not write its "x" to
        // an ended run.
        EXPECT_EQ(quoted("SELECT detail FROM runs"), "NULL");
    }
    for (auto s : {"running", "paused"}) {
        set_state(run, s);
        exec("UPDATE runs SET retry_at=77");
        ok(journal().resume_waiting(run));
        // Joining state and retry time checks both at once: running with 77 gives 'running77'. Had
        // resume_waiting cleared the time, the whole expression would be NULL.
        EXPECT_EQ(quoted("SELECT state || retry_at FROM runs"), "'" + std::string(s) + "77'");
    }
}

TEST_F(RunsTest, FinishWaitsForInventoryAndItems) {
    auto run = create(plan({mail("INBOX", ref(2, "dst"))}));
    // Passing no cursor ends this collection's listing, yet the run as a whole still needs
    // complete_inventory.
    ok(journal().store_inventory_page(
        run, "mail:INBOX", "INBOX",
        {entry(model::DataKind::Mail, "a"), entry(model::DataKind::Mail, "b")}, std::nullopt));
    ok(journal().finish_run(run));  // inventory not complete
    EXPECT_EQ(ok(journal().run_state(run)).state, journal::RunState::Running);

    ok(journal().complete_inventory(run));
    ok(journal().finish_run(run));  // two items pending
    EXPECT_EQ(ok(journal().run_state(run)).state, journal::RunState::Running);

    for (const char* id : {"a", "b"}) {
        ItemRecord copied =
            ItemRecord::create(model::DataKind::Mail, ref(1, id), std::nullopt, std::nullopt);
        copied.target = ref(2, std::string("copy-") + id);
        // The receipt goes in first, then finish_item without an error text marks the item
        // verified and no longer pending.
        ok(journal().record_import(run, copied));
        ok(journal().finish_item(run, copied.key, std::nullopt));
    }
    // Inventory and items are both done by now, which leaves the waiting state as the reason
    // finish_run does nothing.
    set_state(run, "waiting");
    ok(journal().finish_run(run));  // not running
    EXPECT_EQ(ok(journal().run_state(run)).state, journal::RunState::Waiting);

    set_state(run, "running");
    // Filled beforehand so that the empty values read below can only come from finish_run.
    exec("UPDATE runs SET detail='d', retry_at=1, retry_info='{}', current_collection='INBOX'");
    ok(journal().finish_run(run));
    auto view = ok(journal().run_view(run));
    EXPECT_EQ(view.state, journal::RunState::Completed);
    EXPECT_EQ(view.phase, "finished");
    EXPECT_TRUE(view.finished_at.has_value());
    EXPECT_EQ(view.detail, std::nullopt);
    EXPECT_EQ(view.retry_at, std::nullopt);
    EXPECT_EQ(view.current_collection, std::nullopt);
}

TEST_F(RunsTest, FinishWithAFailedItemCompletesWithErrors) {
    auto run = create(plan({mail("INBOX", ref(2, "dst"))}));
    ok(journal().store_inventory_page(run, "mail:INBOX", "INBOX",
                                      {entry(model::DataKind::Mail, "a")}, std::nullopt));
    ok(journal().complete_inventory(run));
    // A third argument with text marks the item failed. A failed item is no longer pending, so it
    // does not hold up the end of the run but changes which end state it gets.
    ok(journal().finish_item(run, "mail:a", "Missing import receipt"));
    ok(journal().finish_run(run));
    EXPECT_EQ(ok(journal().run_state(run)).state, journal::RunState::CompletedWithErrors);
}

// An unfinished run whose records no longer read must not lock the user out: the listing
// names it instead of failing, and it can be cancelled by id so a new run may start.
TEST_F(RunsTest, UnreadableRunIsListedApartAndCanBeCancelled) {
    auto good = create(plan({mail("INBOX")}));
    // The first run must be ended, or the second could not be created.
    exec("UPDATE runs SET state='cancelled' WHERE id=" + good);
    auto broken = create(plan({mail("Sent")}));
    exec("UPDATE runs SET plan='{broken', state='paused' WHERE id=" + broken);

    auto listing = ok(journal().recent_runs());
    ASSERT_EQ(listing.runs.size(), 1u);
    EXPECT_EQ(listing.runs[0].id, good);
    ASSERT_EQ(listing.unreadable.size(), 1u);
    EXPECT_EQ(listing.unreadable[0].id, broken);
    EXPECT_EQ(listing.unreadable[0].error.fmt(), "Invalid migration record");

    // The unreadable run still counts as unfinished and blocks a new one. Cancelling goes by id
    // and does not need the plan, which is the way out.
    EXPECT_EQ(error_of(journal().create_run(plan({mail("INBOX")}))), kUnfinished);
    EXPECT_TRUE(ok(journal().cancel_run(broken)));
    EXPECT_EQ(quoted("SELECT state FROM runs WHERE id=" + broken), "'cancelled'");
    EXPECT_EQ(quoted("SELECT finished_at IS NOT NULL FROM runs WHERE id=" + broken), "1");
    // True means this call ended the run, false means it had ended before, and an unknown id is an
    // error.
    EXPECT_FALSE(ok(journal().cancel_run(broken)));  // already ended
    EXPECT_EQ(error_of(journal().cancel_run("99")), unavailable());
    // Ids 1 and 2 went to the two runs above. The refused creation used up none.
    EXPECT_EQ(create(plan({mail("INBOX")})), "3");
}

}  // namespace
}  // namespace quillmere::migration::testing
