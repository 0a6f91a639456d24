// The user's control actions: availability, refusals and effects.
#include "journal_fixture.hpp"

namespace quillmere::migration::testing {
namespace {

// The tests compare the complete message, so a change of wording in the journal must be repeated
// here.
constexpr std::string_view kActionNotAvailable =
    "This migration action is not available in its current state";
constexpr std::string_view kOtherUnfinished =
    "Finish or cancel the current migration before retrying an earlier one";

class ControlTest : public JournalTest {
  protected:
    void SetUp() override {
        JournalTest::SetUp();
        // The id is kept as text because the tests both pass it to control and paste it into SQL.
        run_ = create(plan({mail("INBOX", ref(2, "dst"))}));
    }
    // Sets the run row's state and retry fields directly.
    void set(std::string_view state, std::optional<std::int64_t> retry_at = std::nullopt,
             std::string_view detail = "why") {
        // Writing the row by SQL reaches any state without going through the journal's own
        // transitions. The retry_info value is filled even when retry_at is NULL, so a test can
        // see whether an action clears it. Phase and finished_at are left alone.
        exec("UPDATE runs SET state='" + std::string(state) +
             "',retry_at=" + (retry_at ? std::to_string(*retry_at) : std::string("NULL")) +
             ",detail='" + std::string(detail) +
             "',retry_info='{\"side\":\"source\",\"operation\":\"read\","
             "\"server\":null,\"http_status\":null,\"reason\":\"connection\",\"delay_seconds\":15,"
             "\"server_delay\":false}' WHERE id=" +
             run_);
    }
    std::string row() {
        // Gives state, phase, retry_at, detail, whether retry_info is set, and whether finished_at
        // is set, as in 'paused|inventory|-|why|1|-'. A dash stands for NULL; without COALESCE a
        // single NULL would turn the whole joined text into NULL.
        return quoted(
            "SELECT state||'|'||phase||'|'||COALESCE(retry_at,'-')||'|'||COALESCE(detail,'-')"
            "||'|'||(retry_info IS NOT NULL)||'|'||COALESCE(finished_at>0,'-') FROM runs "
            "WHERE id=" +
            run_);
    }
    // An hour's distance keeps the time on its side of the clock for as long as a test runs.
    std::int64_t future() const { return journal::ops::now_seconds() + 3600; }
    std::int64_t past() const { return journal::ops::now_seconds() - 3600; }

    std::string run_;
};

TEST_F(ControlTest, ActionsRefusedInTheirState) {
    struct Case {
        std::string_view state;
        bool retry_in_future;
        std::string_view action;
    };
    // A known action in the wrong state and an unknown name get the same refusal. Names are
    // matched exactly, so "Pause" is not taken for "pause". No row sets a retry time, which
    // matters for "running" with "retry_now": with a time still ahead that pair is accepted, as
    // RetryNowEndsTheWait shows.
    const Case cases[] = {
        {"paused", false, "pause"},
        {"running", false, "resume"},
        {"paused", false, "retry_now"},
        {"auth_required", false, "retry_now"},
        {"running", false, "retry_now"},
        {"completed", false, "cancel"},
        {"cancelled", false, "cancel"},
        {"completed", false, "retry_failed"},
        {"auth_required", false, "retry_failed"},
        {"running", false, "Pause"},
        {"running", false, "stop"},
        {"running", false, ""},
        {"completed", false, "resume"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.state) + " " + std::string(c.action));
        set(c.state, c.retry_in_future ? std::optional(future()) : std::nullopt);
        // A refusal must leave the row as it was, so it is read before the call and compared after
        // it.
        auto before = row();
        EXPECT_EQ(error_of(journal().control(run_, std::string(c.action))), kActionNotAvailable);
        EXPECT_EQ(row(), before);
    }
}

TEST_F(ControlTest, MissingRunIsUnavailableWhateverTheAction) {
    for (auto action : {"pause", "bogus", ""})
        EXPECT_EQ(error_of(journal().control("42", action)), unavailable()) << action;
}

TEST_F(ControlTest, PauseKeepsRetryFieldsAndResumeHonoursThem) {
    // Stored once, because a second call of future() would read the clock again and could give
    // another second.
    auto later = future();
    set("waiting", later);
    ok(journal().control(run_, "pause"));
    EXPECT_EQ(row(), "'paused|inventory|" + std::to_string(later) + "|why|1|-'");
    ok(journal().control(run_, "resume"));  // retry time still ahead
    EXPECT_EQ(row(), "'waiting|inventory|" + std::to_string(later) + "|why|1|-'");

    auto earlier = past();
    set("paused", earlier);
    ok(journal().control(run_, "resume"));  // retry time passed: running, its reason cleared
    // The passed time itself stays in retry_at; resume clears the detail and retry_info.
    EXPECT_EQ(row(), "'running|inventory|" + std::to_string(earlier) + "|-|0|-'");

    set("auth_required");
    // With no retry time to honour, resume goes straight to running. The refusal table shows that
    // retry_now and retry_failed do not work from this state.
    ok(journal().control(run_, "resume"));
    EXPECT_EQ(row(), "'running|inventory|-|-|0|-'");
}

TEST_F(ControlTest, CancelEndsTheRunAndKeepsTheRest) {
    set("paused", future(), "kept");
    ok(journal().control(run_, "cancel"));
    auto r = row();
    // The retry time was not stored, so the row is checked from both ends around it. The tail
    // shows that detail and retry_info survive and that finished_at is now set.
    EXPECT_TRUE(r.starts_with("'cancelled|inventory|")) << r;
    EXPECT_TRUE(r.ends_with("|kept|1|1'")) << r;
}

TEST_F(ControlTest, RetryNowEndsTheWait) {
    set("waiting", future());
    ok(journal().control(run_, "retry_now"));
    // Unlike resume, which leaves a passed time in the row, retry_now sets retry_at to NULL.
    EXPECT_EQ(row(), "'running|inventory|-|-|0|-'");

    set("running", future());  // shown as waiting while its retry time is ahead
    ok(journal().control(run_, "retry_now"));
    EXPECT_EQ(row(), "'running|inventory|-|-|0|-'");
}

class RetryFailedTest : public ControlTest {
  protected:
    void SetUp() override {
        ControlTest::SetUp();
        // Leaves a finished run with three failed items and one copied item. No next cursor is
        // given, so the single page is the whole collection, and the inventory is completed before
        // any item is finished.
        ok(journal().store_inventory_page(
            run_, "mail:INBOX", "INBOX",
            {entry(model::DataKind::Mail, "a"), entry(model::DataKind::Mail, "b"),
             entry(model::DataKind::Mail, "c"), entry(model::DataKind::Mail, "d")},
            std::nullopt));
        ok(journal().complete_inventory(run_));
        for (auto key : {"mail:a", "mail:b", "mail:c"})
            ok(journal().finish_item(run_, key, std::string("Import refused")));
        ItemRecord copied =
            ItemRecord::create(model::DataKind::Mail, ref(1, "d"), std::nullopt, std::nullopt);
        // The copy's destination is recorded before the item is finished without an error.
        copied.target = ref(2, "copy-d");
        ok(journal().record_import(run_, copied));
        ok(journal().finish_item(run_, "mail:d", std::nullopt));
        ok(journal().finish_run(run_));
    }
    std::int64_t pending() {
        // Counts an item only if its old error is gone too, so a retry that reset the state alone
        // would not satisfy the checks.
        return number("SELECT COUNT(*) FROM items WHERE state='pending' AND error IS NULL");
    }
};

TEST_F(RetryFailedTest, CompletedWithErrorsComesBackIntoCopy) {
    ASSERT_EQ(quoted("SELECT state FROM runs"), "'completed_with_errors'");
    ok(journal().control(run_, "retry_failed"));
    // Items a, b and c come back; d was copied and must not be queued for a second import.
    EXPECT_EQ(pending(), 3);
    EXPECT_EQ(quoted("SELECT state||'|'||phase||'|'||COALESCE(finished_at,'-') FROM runs"),
              "'running|copy|-'");
}

TEST_F(RetryFailedTest, RefusedWhileAnotherRunIsUnfinished) {
    auto other = create(plan({mail("Other")}));
    // The earlier run has already ended in SetUp, so this paused run is the unfinished one that
    // blocks it.
    exec("UPDATE runs SET state='paused' WHERE id=" + other);
    for (auto action : {"retry_failed", "resume", "retry_now"})
        EXPECT_EQ(error_of(journal().control(run_, action)), kOtherUnfinished) << action;
    // The refused retry_failed must not have reset any item before it was turned down.
    EXPECT_EQ(number("SELECT COUNT(*) FROM items WHERE state='failed'"), 3);
    // The check of the other run comes before the state's own check.
    exec("UPDATE runs SET state='completed' WHERE id=" + run_);
    // Without the other run, retry_failed on a completed run gives the message that the action is
    // not available, so the text received here reveals the order of the checks.
    EXPECT_EQ(error_of(journal().control(run_, "retry_failed")), kOtherUnfinished);
}

TEST_F(RetryFailedTest, PausedRunStaysPaused) {
    set("paused");
    ok(journal().control(run_, "retry_failed"));
    EXPECT_EQ(pending(), 3);
    // The items are queued again and the old reason is cleared, but the run does not start by
    // itself.
    EXPECT_EQ(row(), "'paused|copy|-|-|0|-'");
}

TEST_F(RetryFailedTest, WaitingRunKeepsItsReasonUntilTheRetryTime) {
    auto later = future();
    set("waiting", later);
    ok(journal().control(run_, "retry_failed"));
    EXPECT_EQ(row(), "'waiting|copy|" + std::to_string(later) + "|why|1|-'");
}

// A run still in its inventory must not jump to copying: it would copy from a partial item
// list and could finish before the rest of its collections were found.
TEST_F(ControlTest, RetryFailedKeepsTheInventoryPhaseUntilInventoryIsComplete) {
    // The cursor "next-page" says that more of this collection is still to be listed.
    ok(journal().store_inventory_page(run_, "mail:INBOX", "INBOX",
                                      {entry(model::DataKind::Mail, "a")},
                                      std::string("next-page")));
    ok(journal().finish_item(run_, "mail:a", std::string("Import refused")));
    set("running");
    ok(journal().control(run_, "retry_failed"));
    EXPECT_EQ(row(), "'running|inventory|-|-|0|-'");
    // The failed item is reset at once, although the run stays in its inventory phase.
    EXPECT_EQ(number("SELECT COUNT(*) FROM items WHERE state='pending'"), 1);

    // Sets the flag directly, so that it is the one thing that differs from the previous call.
    exec("UPDATE runs SET inventory_complete=1");
    ok(journal().control(run_, "retry_failed"));  // no failed item left: only the phase moves
    EXPECT_EQ(row(), "'running|copy|-|-|0|-'");
}

}  // namespace
}  // namespace quillmere::migration::testing
