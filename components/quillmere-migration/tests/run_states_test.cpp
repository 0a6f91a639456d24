// The run's table of states: every (state, event) pair as the journal carries it out, the
// stored names, and what the table promises as a whole.
#include <set>

#include "journal_fixture.hpp"

namespace quillmere::migration::testing {
namespace {

using S = journal::RunState;
using E = journal::RunEvent;

// The tests compare this with the whole formatted error from a refused control action, so it must
// match word for word, with no prefix or suffix.
constexpr std::string_view kNotAvailable =
    "This migration action is not available in its current state";

// Every pair that moves a run, with the state after it when the retry time has passed (or the
// run has none) and while it is still ahead; a pair missing here must not apply.
struct Move {
    S from;
    E event;
    // An empty value means the event is refused in that case. A row can therefore apply on one
    // side only: Running with RetryNow has nothing to hurry when the retry time is due, but stays
    // Running when the time is still ahead.
    std::optional<S> due;
    std::optional<S> ahead;
};
// The Paused rows for RetryFailed, Wait and SignInRequired lead back to Paused. That is not the
// same as leaving the pair out: the event counts as applied, so a control action is accepted and
// an engine reason is stored, while the run stays paused until someone resumes it.
const Move kMoves[] = {
    {S::Running, E::Pause, S::Paused, S::Paused},
    {S::Waiting, E::Pause, S::Paused, S::Paused},
    {S::AuthRequired, E::Pause, S::Paused, S::Paused},
    {S::Paused, E::Resume, S::Running, S::Waiting},
    {S::Waiting, E::Resume, S::Running, S::Waiting},
    {S::AuthRequired, E::Resume, S::Running, S::Waiting},
    {S::Running, E::Cancel, S::Cancelled, S::Cancelled},
    {S::Waiting, E::Cancel, S::Cancelled, S::Cancelled},
    {S::Paused, E::Cancel, S::Cancelled, S::Cancelled},
    {S::AuthRequired, E::Cancel, S::Cancelled, S::Cancelled},
    {S::Running, E::RetryFailed, S::Running, S::Waiting},
    {S::Waiting, E::RetryFailed, S::Running, S::Waiting},
    {S::Paused, E::RetryFailed, S::Paused, S::Paused},
    {S::CompletedWithErrors, E::RetryFailed, S::Running, S::Waiting},
    {S::Waiting, E::RetryNow, S::Running, S::Running},
    {S::Running, E::RetryNow, std::nullopt, S::Running},
    {S::Running, E::Wait, S::Waiting, S::Waiting},
    {S::Waiting, E::Wait, S::Waiting, S::Waiting},
    {S::AuthRequired, E::Wait, S::Waiting, S::Waiting},
    {S::Paused, E::Wait, S::Paused, S::Paused},
    {S::Running, E::SignInRequired, S::AuthRequired, S::AuthRequired},
    {S::Waiting, E::SignInRequired, S::AuthRequired, S::AuthRequired},
    {S::AuthRequired, E::SignInRequired, S::AuthRequired, S::AuthRequired},
    {S::Paused, E::SignInRequired, S::Paused, S::Paused},
    {S::Waiting, E::WaitOver, S::Running, S::Running},
    {S::Running, E::Hold, S::Paused, S::Paused},
    {S::Waiting, E::Hold, S::Paused, S::Paused},
    {S::Running, E::Finish, S::Completed, S::Completed},
    {S::Running, E::FinishWithFailures, S::CompletedWithErrors, S::CompletedWithErrors},
};

// Returns the cell of the first matching row, so a pair listed twice would hide its second row. A
// missing row and an empty cell both come back as no state: Completed with Pause has no row,
// Running with RetryNow and a due time has an empty cell, and callers treat the two as the same
// refusal.
std::optional<S> expected(S from, E event, bool ahead) {
    for (const Move& m : kMoves) {
        if (m.from == from && m.event == event)
            return ahead ? m.ahead : m.due;
    }
    return std::nullopt;
}

// Turns both sides of a comparison into text so that a failed check prints state names. The dash
// marks a refused event and must not become the stored name of a state.
std::string name(std::optional<S> state) {
    return state ? std::string(journal::state_name(*state)) : "-";
}

// Checks the pure transition function against the table above without touching a stored run.
// RunStateJournalTest repeats the same pairs through the database, so a failure there alone points
// at the journal's operations and not at the table.
TEST(RunStateTable, EveryPairGivesTheDrawnState) {
    for (S from : journal::kRunStates) {
        for (E event : journal::kRunEvents) {
            for (bool ahead : {false, true}) {
                SCOPED_TRACE(name(from) + " " + std::string(journal::event_name(event)) +
                             (ahead ? " ahead" : " due"));
                // Start is ruled out before the table is read: a run that already has a state
                // can't be started again, whichever state that is.
                const auto want = event == E::Start ? std::nullopt : expected(from, event, ahead);
                EXPECT_EQ(name(journal::next_state(from, event, ahead)), name(want));
            }
        }
    }
    // A new run has no state yet: start is the one event from none.
    EXPECT_EQ(journal::state_after(E::Start), S::Running);
    EXPECT_TRUE(journal::states_before(E::Start).empty());
}

TEST(RunStateTable, FinishedRunsLeaveOnlyByRetryingTheirFailures) {
    std::set<std::string> exits;
    for (S from : journal::kRunStates) {
        EXPECT_EQ(journal::is_finished(from),
                  from == S::Completed || from == S::CompletedWithErrors || from == S::Cancelled)
            << name(from);
        EXPECT_EQ(journal::is_working(from), from == S::Running || from == S::Waiting)
            << name(from);
        // Cancel applies in exactly the unfinished states.
        EXPECT_EQ(journal::states_before(E::Cancel).contains(from), !journal::is_finished(from))
            << name(from);
        // Past this point the run is finished, so whatever next_state returns counts as an exit,
        // even a move back to the same state.
        if (!journal::is_finished(from))
            continue;
        for (E event : journal::kRunEvents) {
            for (bool ahead : {false, true}) {
                // The set folds the due and ahead results into one entry. CompletedWithErrors with
                // RetryFailed gives Running when due and Waiting when ahead, yet leaves a single
                // line in exits.
                if (journal::next_state(from, event, ahead))
                    exits.insert(name(from) + " " + std::string(journal::event_name(event)));
            }
        }
    }
    EXPECT_EQ(exits, (std::set<std::string>{"completed_with_errors retry_failed"}));

    // Every state is reachable from a new run.
    std::set<S> reached{journal::state_after(E::Start)};
    // Repeats full passes over the transitions until one adds no state, so the order of the rows
    // doesn't matter. A state that can be entered only from one found late in a pass is picked up
    // by the next pass.
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& row : journal::kRunTransitions) {
            // Walks a copy because the body inserts into reached; states found through this row
            // wait for a later row or pass.
            for (S from : std::set<S>(reached)) {
                // The insert reports true only for a state not seen before, which is what keeps
                // the outer loop going. The |= operator evaluates its right side even when grew is
                // already true, so no insert is skipped.
                if (row.from.contains(from))
                    grew |= reached.insert(row.to).second;
            }
        }
    }
    // Comparing sizes is enough as long as the transitions lead only to states listed in
    // kRunStates. A state added to that list without a path from Running makes this fail.
    EXPECT_EQ(reached.size(), journal::kRunStates.size());
}

TEST(RunStateTable, OnlyTheFiveControlActionsAreAccepted) {
    std::vector<std::string> accepted;
    for (E event : journal::kRunEvents) {
        // The name goes out through event_name and back through control_action, so an accepted
        // action must map to the very event it came from. Events that belong to the engine, such
        // as Hold, must come back empty.
        const auto named = journal::control_action(journal::event_name(event));
        if (named) {
            EXPECT_EQ(*named, event);
            accepted.emplace_back(journal::event_name(event));
        }
    }
    // The comparison is ordered, so it also pins the order of these events in kRunEvents.
    EXPECT_EQ(accepted,
              (std::vector<std::string>{"pause", "resume", "cancel", "retry_failed", "retry_now"}));
    // Matching is exact and by event name: a capital letter is refused, and so is the name of a
    // state.
    for (auto other : {"Pause", "stop", "", "running"})
        EXPECT_EQ(journal::control_action(other), std::nullopt) << other;
}

// One run with one item, put in each state in turn, meets each event through the journal
// operation that carries it out.
class RunStateJournalTest : public JournalTest {
  protected:
    void SetUp() override {
        JournalTest::SetUp();
        run_ = create(plan({mail("INBOX", ref(2, "dst"))}));
        // The single item stored here is what put() later marks as failed or verified; finish_run
        // needs it to tell the two ways of finishing apart.
        ok(journal().store_inventory_page(run_, "mail:INBOX", "INBOX",
                                          {entry(model::DataKind::Mail, "a")}, std::nullopt));
        ok(journal().complete_inventory(run_));
    }

    // Writes the row directly and bypasses the transitions, so a run can be placed in a finished
    // state and taken out again. Resetting detail and finished_at keeps the traces of one round
    // out of the next.
    void put(S state, bool ahead, bool failed_item) {
        // An hour ahead leaves ample room for the test to run before the time passes. The due case
        // is stored as no retry time at all, not as a time in the past.
        exec("UPDATE runs SET state='" + name(state) + "',inventory_complete=1,retry_at=" +
             (ahead ? std::to_string(journal::ops::now_seconds() + 3600) : "NULL") +
             ",detail='before',finished_at=NULL WHERE id=" + run_);
        // Has no WHERE clause because the fixture holds one item; with a second run in the
        // database this would change its items too.
        exec(std::string("UPDATE items SET state='") + (failed_item ? "failed" : "verified") +
             "',error=" + (failed_item ? "'refused'" : "NULL"));
    }
    // The result keeps its SQL quotes, which is why the expected values in the tests are written
    // with quotes around them.
    std::string stored() const { return quoted("SELECT state FROM runs WHERE id=" + run_); }
    std::string detail() const { return quoted("SELECT detail FROM runs WHERE id=" + run_); }

    // Carries the event out; a refusal comes back as its text, else empty.
    std::string carry_out(E event) {
        // An event with a control action goes through control() by its name, the way a user's
        // request does, and may come back refused. The rest have an operation of their own, whose
        // call is expected to succeed even where the event doesn't apply; the caller then judges
        // by the stored state and detail.
        const auto action = journal::control_action(journal::event_name(event));
        if (action) {
            auto done = await(journal().control(run_, std::string(journal::event_name(event))));
            return done ? "" : done.error().fmt();
        }
        switch (event) {
            case E::Wait:
            case E::SignInRequired:
                // One operation serves both events, and the flag chooses between AuthRequired and
                // Waiting.
                ok(journal().suspend_run(run_, event == E::SignInRequired, "after",
                                         journal::ops::now_seconds() + 60, std::nullopt));
                break;
            case E::WaitOver:
                ok(journal().resume_waiting(run_));
                break;
            case E::Hold:
                ok(journal().hold_run(run_, "after"));
                break;
            case E::Finish:
            case E::FinishWithFailures:
                // Both finishing events share this call, which takes no outcome. The journal
                // decides from the items, so the state put() gave the item selects Completed or
                // CompletedWithErrors.
                ok(journal().finish_run(run_));
                break;
            default:
                // Reports an event added to kRunEvents without an operation here, which would
                // otherwise look like one that was carried out and changed nothing.
                ADD_FAILURE() << "no operation for " << journal::event_name(event);
        }
        return "";
    }

    std::string run_;
};

TEST_F(RunStateJournalTest, EveryPairAsTheJournalCarriesItOut) {
    for (S from : journal::kRunStates) {
        for (E event : journal::kRunEvents) {
            if (event == E::Start)
                continue;
            for (bool ahead : {false, true}) {
                SCOPED_TRACE(name(from) + " " + std::string(journal::event_name(event)) +
                             (ahead ? " ahead" : " due"));
                // Finish gets a verified item and the other events a failed one. Without the
                // failed item, finish_run could not reach CompletedWithErrors for
                // FinishWithFailures.
                put(from, ahead, event != E::Finish);
                const auto want = expected(from, event, ahead);
                const auto refused = carry_out(event);
                // A refused event must leave the state as put() wrote it, so from is the expected
                // value when the table has no answer.
                EXPECT_EQ(stored(), "'" + name(want ? want : from) + "'");
                if (journal::control_action(journal::event_name(event))) {
                    EXPECT_EQ(refused, want ? "" : kNotAvailable);
                }
                // The engine's reasons are written exactly where its event applies.
                if (event == E::Wait || event == E::SignInRequired || event == E::Hold) {
                    // Paused with Wait expects 'after' although the state stays Paused, because
                    // the event applies. Paused with Hold has no row, so its detail must remain
                    // 'before'.
                    EXPECT_EQ(detail(), want ? "'after'" : "'before'");
                }
            }
        }
    }
}

// The command's cancel goes by id alone and reaches the same states as the control action.
TEST_F(RunStateJournalTest, CancelByIdEndsExactlyTheUnfinishedRuns) {
    for (S from : journal::kRunStates) {
        SCOPED_TRACE(name(from));
        put(from, false, false);
        const bool ends = expected(from, E::Cancel, false).has_value();
        // For a finished run the call still succeeds and returns false; it is not an error as a
        // refused control action would be.
        EXPECT_EQ(ok(journal().cancel_run(run_)), ends);
        EXPECT_EQ(stored(), "'" + name(ends ? S::Cancelled : from) + "'");
    }
}

// The stored text is the journal's file format: each state under the name earlier versions
// wrote, read back as that state.
TEST_F(RunStateJournalTest, EveryStoredNameReadsBack) {
    // The names are spelled out here and not taken from state_name, so renaming a state in the
    // code fails the test before it can make existing journals unreadable.
    const std::pair<std::string_view, S> names[] = {
        {"running", S::Running},     {"waiting", S::Waiting},
        {"paused", S::Paused},       {"auth_required", S::AuthRequired},
        {"completed", S::Completed}, {"completed_with_errors", S::CompletedWithErrors},
        {"cancelled", S::Cancelled},
    };
    // Makes a newly added state fail here until its stored name is listed too.
    ASSERT_EQ(std::size(names), journal::kRunStates.size());
    for (const auto& [text, state] : names) {
        SCOPED_TRACE(text);
        EXPECT_EQ(journal::state_name(state), text);
        exec("UPDATE runs SET state='" + std::string(text) + "',retry_at=NULL WHERE id=" + run_);
        EXPECT_EQ(ok(journal().run_state(run_)).state, state);
        EXPECT_EQ(ok(journal().run_view(run_)).state, state);
        auto listing = ok(journal().recent_runs());
        ASSERT_EQ(listing.runs.size(), 1u);
        EXPECT_EQ(listing.runs[0].state, state);
        EXPECT_TRUE(listing.unreadable.empty());
    }
}

// A stored text that is no state's name is a damaged record: it does not read, it still
// holds back new runs, and cancelling ends it.
TEST_F(RunStateJournalTest, AnUnknownStoredNameIsAnUnreadableRecordThatCancelEnds) {
    // Differs from the valid name only in its capital letter, so the lookup must respect case.
    exec("UPDATE runs SET state='Running' WHERE id=" + run_);
    EXPECT_EQ(error_of(journal().run_state(run_)), journal::kInvalidRecord);
    EXPECT_EQ(error_of(journal().run_view(run_)), journal::kInvalidRecord);
    EXPECT_EQ(error_of(journal().control(run_, "pause")), journal::kInvalidRecord);
    auto listing = ok(journal().recent_runs());
    EXPECT_TRUE(listing.runs.empty());
    ASSERT_EQ(listing.unreadable.size(), 1u);
    EXPECT_EQ(listing.unreadable[0].id, run_);
    // The damaged run is not listed as active, yet create_run still refuses because of it. An
    // empty list here therefore doesn't mean that a new run can begin.
    EXPECT_TRUE(ok(journal().active_run_ids()).empty());
    EXPECT_EQ(error_of(journal().create_run(plan({mail("Other")}))),
              "Finish or cancel the current migration first");

    // Ends the run without first reading its state, which is why it works where control() reports
    // an invalid record. The create() below then proves that the block on new runs is gone.
    EXPECT_TRUE(ok(journal().cancel_run(run_)));
    EXPECT_EQ(stored(), "'cancelled'");
    create(plan({mail("Other")}));
}

}  // namespace
}  // namespace quillmere::migration::testing
