/*
 * Tests the journal that carries a mail transfer from staging to its end: checkpoints, staging,
 * plan checks, job control, failures, cancellation, and the receipt and cleanup steps. An item
 * goes from pending through staged, imported and verified to done, and a move passes
 * source_deleted before done. The journal shares state with the messages and blobs tables, so the
 * tests follow in-flight marks, fingerprints and blob reference counts along with the item's
 * state. Tests reach a starting point through the real calls where their side effects matter and
 * through SQL where the state alone is enough.
 */
#include <gtest/gtest.h>

#include "quillmere/store/messages/remote.hpp"
#include "transfer_fixture.hpp"

namespace quillmere::store::testing {
namespace {

using transfers::JobItemStep;
using S = JobItemStep;

// Adds to the job fixture a check on in-flight marks that runs after each test, and a way to bring
// an item to a chosen step.
class TransferJournal : public TransferFixture {
  protected:
    // A failed item explains its mark until its job is done or cancelled. Tests that force such
    // states by SQL must therefore clear the marks themselves. The query comes before the base's
    // TearDown because it still needs the store.
    void TearDown() override {
        // A message keeps its in-flight mark only while a live item explains it.
        EXPECT_EQ(count("SELECT count(*) FROM messages m WHERE in_flight_job_id IS NOT NULL AND "
                        "NOT EXISTS(SELECT 1 FROM job_items i JOIN jobs j ON j.id=i.job_id WHERE "
                        "i.job_id=m.in_flight_job_id AND i.local_id=m.id AND i.state NOT IN("
                        "'done','skipped') AND (i.state<>'failed' OR j.state NOT IN('done',"
                        "'cancelled')))"),
                  0);
        TransferFixture::TearDown();
    }

    // Puts item 0 at `state` as the earlier steps would have left it.
    void put_at(std::int64_t job, const Source& s, std::string_view state) {
        if (state == "pending")
            return;
        // Staging uses the real call, so the item has its fingerprint and blob reference; the
        // steps after it are plain SQL updates.
        ASSERT_TRUE(transfers::stage_item(store(), job, 0, bytes(s.mime)).has_value());
        const std::vector<std::string_view> chain = {"imported", "verified", "source_deleted"};
        // The state is compared before each step. For "verified" the item goes from staged to
        // imported, then to verified, and the third round returns. For "source_deleted" the loop
        // simply runs out.
        for (auto next : chain) {
            if (item_state(job) == state)
                return;
            // The first update fills in the receipt copy-1, and COALESCE keeps whatever receipt is
            // there on later ones, so each state past staged has one.
            sql(
                fmt::format("UPDATE job_items SET state='{}',target_remote_id=COALESCE("
                            "target_remote_id,'copy-1') WHERE job_id={}",
                            next, job));
        }
    }
};

TEST_F(TransferJournal, CheckpointTransitions) {
    struct Case {
        const char* kind;
        const char* at;
        S from;
        S to;
        std::optional<std::string> receipt;
        const char* outcome;  // the new state, or the refusal's text
    };
    const std::string long_id(4096, 'r');
    // A copy ends verified to done, while a move must pass source_deleted first; each refuses the
    // other's path. A receipt is required on the step to imported and refused later, even when it
    // repeats the stored copy-1. Its id may have 4096 bytes but not 4097. The from state must
    // match the stored one: an item at verified refuses a step from imported. Pending to staged
    // isn't open here, since stage_item does that.
    const std::vector<Case> cases = {
        {"CopyMessages", "staged", S::Staged, S::Imported, "copy-9", "imported"},
        {"CopyMessages", "staged", S::Staged, S::Imported, long_id, "imported"},
        {"CopyMessages", "staged", S::Staged, S::Imported, long_id + "r",
         "Invalid destination receipt"},
        {"CopyMessages", "staged", S::Staged, S::Imported, "", "Invalid destination receipt"},
        {"CopyMessages", "staged", S::Staged, S::Imported, "a\tb", "Invalid destination receipt"},
        {"CopyMessages", "staged", S::Staged, S::Imported, std::nullopt,
         "Invalid destination receipt"},
        {"CopyMessages", "imported", S::Imported, S::Verified, std::nullopt, "verified"},
        {"CopyMessages", "imported", S::Imported, S::Verified, "copy-1",
         "Destination receipt is immutable"},
        {"CopyMessages", "verified", S::Imported, S::Verified, std::nullopt,
         "Transfer checkpoint changed"},
        {"CopyMessages", "verified", S::Verified, S::Done, std::nullopt, "done"},
        {"CopyMessages", "verified", S::Verified, S::SourceDeleted, std::nullopt,
         "Invalid transfer checkpoint transition"},
        {"MoveMessages", "verified", S::Verified, S::Done, std::nullopt,
         "Invalid transfer checkpoint transition"},
        {"MoveMessages", "verified", S::Verified, S::SourceDeleted, std::nullopt, "source_deleted"},
        {"MoveMessages", "source_deleted", S::SourceDeleted, S::Done, std::nullopt, "done"},
        {"MoveMessages", "source_deleted", S::SourceDeleted, S::Done, "copy-1",
         "Destination receipt is immutable"},
        {"MoveMessages", "pending", S::Pending, S::Staged, std::nullopt,
         "Invalid transfer checkpoint transition"},
        {"MoveMessages", "imported", S::Imported, S::Staged, std::nullopt,
         "Invalid transfer checkpoint transition"},
        {"MoveMessages", "staged", S::Staged, S::Verified, std::nullopt,
         "Invalid transfer checkpoint transition"},
        {"MoveMessages", "done", S::Done, S::Done, std::nullopt,
         "Invalid transfer checkpoint transition"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {} -> {}", c.kind, c.at, static_cast<int>(c.to)));
        const auto s = source(fmt::format("Item{}", ++n));
        const auto job_id = job(c.kind, {plan_source(s)});
        // put_at can't produce done, so the last step uses the real checkpoint, which also
        // releases the fingerprint and the mark. Setting the state by SQL would leave the mark
        // behind and fail TearDown.
        if (std::string_view(c.at) == "done") {
            put_at(job_id, s, "source_deleted");
            ASSERT_TRUE(transfers::record_item_checkpoint(store(), job_id, 0, S::SourceDeleted,
                                                          S::Done, std::nullopt));
        } else {
            put_at(job_id, s, c.at);
        }
        // An empty string still makes a receipt, one with an empty id, whereas nullopt passes none
        // at all. Both are refused on the step to imported, by separate cases.
        std::optional<RemoteRef> r;
        if (c.receipt)
            r = receipt(*c.receipt);
        auto done = transfers::record_item_checkpoint(store(), job_id, 0, c.from, c.to, r);
        // Folds both results into one string, so a case can name either the state reached or the
        // refusal's text.
        const std::string outcome = done ? item_state(job_id) : std::string(done.error().text());
        EXPECT_EQ(outcome, c.outcome);
        // A refused step must leave the item where it was.
        if (!done) {
            EXPECT_EQ(item_state(job_id), c.at);
        }
        // Reaching done does three more things: it counts the item on the job, drops the staged
        // fingerprint and frees the message from the job.
        if (done && c.to == S::Done) {
            EXPECT_EQ(count(fmt::format("SELECT done FROM jobs WHERE id={}", job_id)), 1);
            EXPECT_EQ(count(fmt::format("SELECT fingerprint IS NULL FROM job_items WHERE "
                                        "job_id={}",
                                        job_id)),
                      1);
            EXPECT_EQ(count(fmt::format("SELECT in_flight_job_id IS NULL FROM messages WHERE "
                                        "id={}",
                                        s.message)),
                      1);
        }
    }
    // A receipt of another account.
    const auto s = source("Other");
    const auto job_id = job("CopyMessages", {plan_source(s)});
    put_at(job_id, s, "staged");
    // The id "x" is well formed and the step is right, so the account alone, the source's and not
    // the destination's, causes the refusal.
    auto other = transfers::record_item_checkpoint(store(), job_id, 0, S::Staged, S::Imported,
                                                   RemoteRef{id_of(server_), "x", std::nullopt});
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error().text(), "Invalid destination receipt");
}

TEST_F(TransferJournal, StagingChecksTheSourceAndKeepsCounts) {
    const auto gmail = create(settings_of(AccountKind::Gmail, "g@example.test"));
    const auto ews = create(settings_of(AccountKind::ExchangeEws, "e@example.test"));
    struct Case {
        const char* name;
        std::int64_t account;
        bool cached;
        std::string extra;  // appended to the bytes staged
        const char* error;  // nullptr: staged
    };
    // The planned size binds for IMAP, so five extra bytes are refused there. For Gmail and EWS
    // the size may differ as long as the plan has no digest. Once it has one, the bytes must match
    // it, for Gmail as well as for IMAP.
    const std::vector<Case> cases = {
        {"IMAP, exact bytes", 0, false, "", nullptr},
        {"IMAP, bytes outgrew the size", 0, false, "grown",
         "Source MIME changed before "
         "transfer staging"},
        {"Gmail without cached digest", gmail, false, "grown", nullptr},
        {"EWS without cached digest", ews, false, "grown", nullptr},
        {"Gmail with cached digest", gmail, true, "grown",
         "Source MIME changed before "
         "transfer staging"},
        {"cached digest of other bytes", 0, true, "",
         "Source MIME changed before transfer "
         "staging"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Account 0 means the fixture's IMAP account and its inbox, so no folder is made for it.
        // Cases with an account raise n twice, which is harmless because the number just keeps
        // names apart.
        const auto folder_id = c.account ? folder(c.account, fmt::format("F{}", ++n)) : 0;
        const auto s = source(fmt::format("Stage{}", ++n), c.account, folder_id);
        auto planned = plan_source(s, c.cached);
        std::string staged = s.mime + c.extra;
        // Flipping the lowest bit of one byte keeps the length, so the size check can't notice and
        // the digest has to.
        if (c.cached && c.extra.empty()) {
            // Same length, one octet changed.
            staged[staged.size() - 3] ^= 1;
        }
        const auto job_id = job("CopyMessages", {planned});
        // Taken after the source is stored and before staging, so a refused staging must bring the
        // sum back to this value. The coalesce turns the NULL that SQL gives for a sum over no
        // rows into 0.
        const auto refs_before = count("SELECT coalesce(sum(refcount),0) FROM blobs");
        auto r = transfers::stage_item(store(), job_id, 0, bytes(staged));
        if (c.error == nullptr) {
            ASSERT_TRUE(r.has_value()) << r.error().debug_text();
            EXPECT_EQ(item_state(job_id), "staged");
            // Staging again leaves every count as it was.
            const auto refs = count("SELECT sum(refcount) FROM blobs");
            // The item is no longer pending, so the second call is refused for its state, not for
            // its bytes.
            auto again = transfers::stage_item(store(), job_id, 0, bytes(staged));
            ASSERT_FALSE(again.has_value());
            EXPECT_EQ(again.error().text(), "Transfer checkpoint changed");
            EXPECT_EQ(count("SELECT sum(refcount) FROM blobs"), refs);
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().text(), c.error);
            EXPECT_EQ(item_state(job_id), "pending");
            // The refused staging gave its blob reference back.
            EXPECT_EQ(count("SELECT coalesce(sum(refcount),0) FROM blobs"), refs_before);
        }
    }
    const auto s = source("Beyond");
    const auto job_id = job("CopyMessages", {plan_source(s)});
    // The plan has one source, so 0 is the one valid position and 1 lies just past it.
    auto beyond = transfers::stage_item(store(), job_id, 1, bytes(s.mime));
    ASSERT_FALSE(beyond.has_value());
    EXPECT_EQ(beyond.error().text(), "Invalid transfer item");
}

TEST_F(TransferJournal, PlansAndJournalsThatAreRefused) {
    const auto s = source("Plan");
    // A single plan entry is repeated to fill plans of any size, so even the 256 items all point
    // at the same message.
    const auto one = plan_source(s);
    struct Case {
        const char* name;
        const char* kind;
        std::size_t sources;
        std::uint8_t version;
        const char* error;
    };
    // A plan is accepted with 1 to 256 sources, version 1 and a kind that copies or moves
    // messages. The wrong kinds below have an otherwise valid plan, so their different text comes
    // from the kind.
    const std::vector<Case> cases = {
        {"256 sources", "CopyMessages", 256, 1, nullptr},
        {"257 sources", "CopyMessages", 257, 1, "Unsupported transfer plan"},
        {"no sources", "MoveMessages", 0, 1, "Unsupported transfer plan"},
        {"version 2", "CopyMessages", 1, 2, "Unsupported transfer plan"},
        {"folder move", "MoveFolder", 1, 1, "This is not a message transfer"},
        {"export", "ExportFile", 1, 1, "This is not a message transfer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto job_id =
            job(c.kind, std::vector<records::TransferSource>(c.sources, one), "running", c.version);
        auto items = transfers::read_job_items(store(), job_id);
        // Counting an attempt returns the new total, 1 on this first call. It refuses a bad plan
        // with the same text as reading the items does.
        auto attempt = transfers::count_item_attempt(store(), job_id, 0);
        if (c.error == nullptr) {
            ASSERT_TRUE(items.has_value()) << items.error().debug_text();
            EXPECT_EQ(items->size(), c.sources);
            EXPECT_EQ(attempt.value_or(0), 1u);
        } else {
            ASSERT_FALSE(items.has_value());
            EXPECT_EQ(items.error().text(), c.error);
            ASSERT_FALSE(attempt.has_value());
            EXPECT_EQ(attempt.error().text(), c.error);
        }
        // Frees the shared message before the next case builds another job over it.
        sql(fmt::format("UPDATE messages SET in_flight_job_id=NULL WHERE in_flight_job_id={}",
                        job_id));
    }
    // A gap, a missing row and a row beyond the plan.
    const auto a = source("Gap A");
    const auto b = source("Gap B");
    const auto gap = job("CopyMessages", {plan_source(a), plan_source(b)});
    // Moves the second row from 1 to 2. The number of rows still equals the number of sources, but
    // position 1 is empty, and that is enough to call the journal incomplete.
    sql(fmt::format("UPDATE job_items SET seq=2 WHERE job_id={} AND seq=1", gap));
    auto incomplete = transfers::read_job_items(store(), gap);
    ASSERT_FALSE(incomplete.has_value());
    EXPECT_EQ(incomplete.error().text(), "Incomplete transfer journal");
    // Fills position 1 and leaves the row at 2, so there are now three rows for a plan of two
    // sources.
    sql(fmt::format("INSERT INTO job_items(job_id,seq,kind,local_id) VALUES({},1,'message',{})",
                    gap, b.message));
    auto beyond = transfers::read_job_items(store(), gap);
    ASSERT_TRUE(beyond.has_value()) << beyond.error().debug_text();
    // The row beyond the plan is left out of the result and isn't an error.
    EXPECT_EQ(beyond->size(), 2u);
    auto missing = transfers::read_job_items(store(), 999);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind(), StoreErrorKind::NotFound);
}

TEST_F(TransferJournal, JobControlOverStatesAndControls) {
    using JS = transfers::JobState;
    // The order matters: the position here is the index into each control's outcome list.
    const std::vector<std::string> states = {"queued", "running", "paused",
                                             "failed", "done",    "cancelled"};
    struct Control {
        JS control;
        // The state reached from each of the six states; empty: "Transfer already finished".
        std::array<const char*, 6> outcome;
    };
    // Queueing and pausing work from the first four states and are refused once a job is done or
    // cancelled. Cancelling also works on a done job, at index 4, and is refused just for one
    // already cancelled.
    const std::vector<Control> controls = {
        {JS::Queued, {"queued", "queued", "queued", "queued", "", ""}},
        {JS::Paused, {"paused", "paused", "paused", "paused", "", ""}},
        {JS::Cancelled, {"cancelled", "cancelled", "cancelled", "cancelled", "cancelled", ""}},
    };
    int n = 0;
    for (const auto& control : controls) {
        for (std::size_t i = 0; i < states.size(); ++i) {
            SCOPED_TRACE(fmt::format("{} by {}", states[i], static_cast<int>(control.control)));
            const auto a = source(fmt::format("Ctl{}", ++n));
            const auto b = source(fmt::format("Ctl{}", ++n));
            const auto job_id = job("CopyMessages", {plan_source(a), plan_source(b)}, states[i]);
            // An old error is planted so that the check below can see an accepted control clear
            // it.
            sql(fmt::format("UPDATE jobs SET error='old' WHERE id={}", job_id));
            // Both items have three attempts, but item 1 has failed while item 0 is still pending,
            // which separates what a resume resets from what it keeps. The reason column of a
            // failed item holds the step it stopped at.
            sql(
                fmt::format("UPDATE job_items SET attempts=3, state=CASE seq WHEN 1 THEN 'failed' "
                            "ELSE state END, reason=CASE seq WHEN 1 THEN 'pending' END WHERE "
                            "job_id={}",
                            job_id));
            auto r = transfers::control_job(store(), job_id, control.control);
            const std::string expected = control.outcome[i];
            if (expected.empty()) {
                ASSERT_FALSE(r.has_value());
                EXPECT_EQ(r.error().text(), "Transfer already finished");
                // A refused control must leave the job's state as it was.
                EXPECT_EQ(job_state(job_id), states[i]);
            } else {
                ASSERT_TRUE(r.has_value()) << r.error().debug_text();
                EXPECT_EQ(job_state(job_id), expected);
                EXPECT_EQ(count(fmt::format("SELECT error IS NULL FROM jobs WHERE id={}", job_id)),
                          1);
                // Resume resets the attempts of unfinished items only.
                EXPECT_EQ(value<std::string>(fmt::format(
                              "SELECT group_concat(attempts) FROM (SELECT attempts FROM job_items "
                              "WHERE job_id={} ORDER BY seq)",
                              job_id)),
                          control.control == JS::Queued ? "0,3" : "3,3");
            }
            // A failed item in a done or cancelled job no longer explains its message's mark, so
            // TearDown would count it unless the marks are cleared here.
            sql(fmt::format("UPDATE messages SET in_flight_job_id=NULL WHERE in_flight_job_id={}",
                            job_id));
        }
    }
    // Job 1 exists and was left queued by the first round above, so the refusal comes from the
    // control value and not from the job.
    for (auto bad : {JS::Running, JS::Failed, JS::Done}) {
        auto r = transfers::control_job(store(), 1, bad);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().text(), "Invalid transfer control");
    }
    // Pausing and marking running change only queued or running jobs.
    const auto s = source("Pause");
    const auto paused = job("CopyMessages", {plan_source(s)}, "done");
    // Both calls report success on a done job and change nothing, so the state has to be read to
    // see it.
    ASSERT_TRUE(transfers::pause_job(store(), paused, "why").has_value());
    ASSERT_TRUE(transfers::mark_running(store(), paused).has_value());
    EXPECT_EQ(job_state(paused), "done");
    // Gets the jobs of the loop out of the way, so the answers below depend on this one job.
    sql(fmt::format("UPDATE jobs SET state='cancelled' WHERE id<>{}", paused));
    EXPECT_FALSE(*transfers::has_active_message_jobs(store(), server_));
    sql(fmt::format("UPDATE jobs SET state='queued' WHERE id={}", paused));
    // One queued job makes both its source account and its destination account active.
    EXPECT_TRUE(*transfers::has_active_message_jobs(store(), server_));
    EXPECT_TRUE(*transfers::has_active_message_jobs(store(), dest_account_));
    // Pausing stores its text in the job's error column; state and error joined read "pausedwhy".
    // A paused job no longer counts as active.
    ASSERT_TRUE(transfers::pause_job(store(), paused, "why").has_value());
    EXPECT_EQ(value<std::string>(fmt::format("SELECT state||error FROM jobs WHERE id={}", paused)),
              "pausedwhy");
    EXPECT_FALSE(*transfers::has_active_message_jobs(store(), server_));
    sql(fmt::format("UPDATE messages SET in_flight_job_id=NULL WHERE in_flight_job_id={}", paused));
}

TEST_F(TransferJournal, SettlingItemsAndJobs) {
    const auto a = source("Settle A");
    const auto b = source("Settle B");
    const auto c = source("Settle C");
    const auto job_id = job("CopyMessages", {plan_source(a), plan_source(b), plan_source(c)});
    ASSERT_TRUE(transfers::stage_item(store(), job_id, 0, bytes(a.mime)).has_value());
    ASSERT_TRUE(transfers::stage_item(store(), job_id, 1, bytes(b.mime)).has_value());

    // The caller must name the step it believes the item is at. Item 0 is staged, so a failure
    // reported from pending is out of date and refused.
    auto changed = transfers::settle_item_failure(store(), job_id, 0, S::Pending, "x", false);
    ASSERT_FALSE(changed.has_value());
    EXPECT_EQ(changed.error().text(), "Transfer checkpoint changed");
    // Done is refused as a starting step with its own text, before the item's real state would
    // give the message above.
    auto completed = transfers::settle_item_failure(store(), job_id, 0, S::Done, "x", false);
    ASSERT_FALSE(completed.has_value());
    EXPECT_EQ(completed.error().text(), "Completed transfer cannot fail");

    // Item 0 fails and keeps its staging until the job is finished; item 1 is skipped and
    // gives it back at once.
    ASSERT_TRUE(transfers::settle_item_failure(store(), job_id, 0, S::Staged, "bad", false));
    ASSERT_TRUE(transfers::settle_item_failure(store(), job_id, 1, S::Staged, "big", true));
    // Of the two staged items just the failed one still holds a fingerprint; the skipped one has
    // released it.
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM job_items WHERE job_id={} AND "
                                "fingerprint IS NOT NULL",
                                job_id)),
              1);
    // The failed item keeps its message marked too, because its job is still running.
    EXPECT_EQ(count(fmt::format("SELECT in_flight_job_id IS NOT NULL FROM messages WHERE id={}",
                                a.message)),
              1);
    // A skipped item is settled and can't count another attempt.
    auto settled = transfers::count_item_attempt(store(), job_id, 1);
    ASSERT_FALSE(settled.has_value());
    EXPECT_EQ(settled.error().text(), "Transfer item already settled");

    // Item 2 is still pending, so the job can't be finished yet.
    auto open = transfers::finish_job(store(), job_id);
    ASSERT_FALSE(open.has_value());
    EXPECT_EQ(open.error().text(), "Transfer still has unfinished items");
    ASSERT_TRUE(transfers::settle_item_failure(store(), job_id, 2, S::Pending, "gone", false));
    ASSERT_TRUE(transfers::finish_job(store(), job_id).has_value());
    // The tail "21" is two counters side by side: 2 failed, items 0 and 2, and 1 skipped, item 1.
    // The job ends as done despite the failures, with the summary as its error text.
    EXPECT_EQ(value<std::string>(fmt::format(
                  "SELECT state||'|'||error||'|'||failed||skipped FROM jobs WHERE id={}", job_id)),
              std::string("done|") + std::string(transfers::kUnfinishedSummary) + "|21");
    // The entries read state, step it stopped at, and last error, in seq order;
    // "failed:staged:bad" is item 0.
    EXPECT_EQ(value<std::string>(fmt::format(
                  "SELECT group_concat(state||':'||reason||':'||last_error) FROM (SELECT * FROM "
                  "job_items WHERE job_id={} ORDER BY seq)",
                  job_id)),
              "failed:staged:bad,skipped:staged:big,failed:pending:gone");
    // The finished job pins nothing: the server may delete the failed item's message.
    EXPECT_EQ(count("SELECT count(*) FROM job_items WHERE fingerprint IS NOT NULL"), 0);
    auto removed = write_transaction(store(), [&](sqlite::Connection& conn) {
        return remote::remove_server_membership(conn, inbox_, a.message);
    });
    ASSERT_TRUE(removed.has_value()) << removed.error().debug_text();
    EXPECT_TRUE(*removed);
    // Inside this test the name removed is the local result, which hides the fixture's function,
    // so the id and its search word go straight into removed_.
    removed_.emplace_back(a.message, "Settle");

    // A clean job finishes without the summary.
    const auto d = source("Clean");
    const auto clean = job("CopyMessages", {plan_source(d)});
    // Setting done by SQL doesn't free the message as a real checkpoint would, so the next line
    // does it; TearDown accepts no mark for a done item.
    sql(fmt::format("UPDATE job_items SET state='done' WHERE job_id={}", clean));
    sql(fmt::format("UPDATE messages SET in_flight_job_id=NULL WHERE id={}", d.message));
    ASSERT_TRUE(transfers::finish_job(store(), clean).has_value());
    EXPECT_EQ(count(fmt::format("SELECT error IS NULL FROM jobs WHERE id={}", clean)), 1);
}

// Uses one item in each situation that matters: 0 is staged, 1 has failed before the cancellation,
// and 2 is switched between source_deleted and pending.
TEST_F(TransferJournal, SettlingACancellation) {
    const auto a = source("Cancel A");
    const auto b = source("Cancel B");
    const auto c = source("Cancel C");
    const auto job_id =
        job("MoveMessages", {plan_source(a), plan_source(b), plan_source(c)}, "running");
    ASSERT_TRUE(transfers::stage_item(store(), job_id, 0, bytes(a.mime)).has_value());
    ASSERT_TRUE(transfers::stage_item(store(), job_id, 1, bytes(b.mime)).has_value());
    ASSERT_TRUE(transfers::settle_item_failure(store(), job_id, 1, S::Staged, "bad", false));
    // Settling is refused while the job runs; the job has to be cancelled first.
    auto running = transfers::settle_cancellation(store(), job_id);
    ASSERT_FALSE(running.has_value());
    EXPECT_EQ(running.error().text(), "Transfer is not cancelled");
    ASSERT_TRUE(
        transfers::control_job(store(), job_id, transfers::JobState::Cancelled).has_value());
    // Puts item 2 where its source is already confirmed deleted. Skipping it then would lose track
    // of a move that has taken effect, so settling must wait for that item.
    sql(
        fmt::format("UPDATE job_items SET state='source_deleted',target_remote_id='x' WHERE "
                    "job_id={} AND seq=2",
                    job_id));
    auto confirmed = transfers::settle_cancellation(store(), job_id);
    ASSERT_FALSE(confirmed.has_value());
    EXPECT_EQ(confirmed.error().text(),
              "Finish confirmed source cleanup before settling cancellation");
    // One blocked item stops the whole call: item 0, which comes earlier, wasn't skipped on the
    // way.
    EXPECT_EQ(item_state(job_id, 0), "staged");
    // Takes item 2 back to pending and drops its receipt, so nothing stands in the way any more.
    sql(
        fmt::format("UPDATE job_items SET state='pending',target_remote_id=NULL WHERE job_id={} "
                    "AND seq=2",
                    job_id));
    ASSERT_TRUE(transfers::settle_cancellation(store(), job_id).has_value());
    // Open items become skipped with the text "Transfer cancelled" and keep the step they had
    // reached as the reason. Item 1 stays failed with its own error, so the skipped count is 2 and
    // not 3.
    EXPECT_EQ(value<std::string>(fmt::format(
                  "SELECT group_concat(state||':'||reason||':'||last_error) FROM (SELECT * FROM "
                  "job_items WHERE job_id={} ORDER BY seq)",
                  job_id)),
              "skipped:staged:Transfer cancelled,failed:staged:bad,skipped:pending:Transfer "
              "cancelled");
    EXPECT_EQ(count(fmt::format("SELECT skipped FROM jobs WHERE id={}", job_id)), 2);
    // This covers the failed item's message as well, which no longer has a running job to explain
    // its mark.
    EXPECT_EQ(count("SELECT count(*) FROM messages WHERE in_flight_job_id IS NOT NULL"), 0);
}

}  // namespace
}  // namespace quillmere::store::testing

namespace quillmere::store::testing {
namespace {

// The destination copy as a read-back gives it to the store.
class TransferReceipts : public TransferJournal {
  protected:
    // The header is kept apart from the parsed summary, so a test can change what the destination
    // reports while the parsed content stays the same.
    struct Copy {
        mime::MessageSummary summary;
        contracts::provider::MessageHeader header;
    };
    // Parses the source's own bytes, so the fingerprint matches what was staged, then sets the
    // receipt, folder and size a destination would report. Unchanged, the result is a copy that
    // verification accepts for a job imported with the same remote id.
    Copy copy_of(const Source& s, std::string remote_id, std::string folder = "Dest") {
        auto p = parse(s.mime);
        Copy c{p.summary, p.summary.header};
        c.header.remote = receipt(std::move(remote_id));
        c.header.folder = RemoteRef{id_of(dest_account_), std::move(folder), std::nullopt};
        c.header.size = s.mime.size();
        return c;
    }
    // A job whose item 0 is imported with this receipt.
    std::int64_t imported(std::string_view kind, const Source& s, std::string remote_id) {
        // Uses the real staging and checkpoint calls, so the item holds a fingerprint and its own
        // receipt, unlike put_at's fixed copy-1.
        const auto job_id = job(kind, {plan_source(s)});
        EXPECT_TRUE(transfers::stage_item(store(), job_id, 0, bytes(s.mime)).has_value());
        EXPECT_TRUE(transfers::record_item_checkpoint(
                        store(), job_id, 0, S::Staged, S::Imported,
                        RemoteRef{id_of(dest_account_), std::move(remote_id), {}})
                        .has_value());
        return job_id;
    }
    // Passes the source's bytes as the ones read back, so a case provokes a refusal through the
    // header alone.
    StoreResult<LocalId> verify(std::int64_t job_id, const Source& s, const Copy& c) {
        // The record takes the body text over; the fixture's copy is read again by later cases.
        auto summary = c.summary;
        // The copy holds a pointer to the local summary, which must stay alive until the call
        // returns.
        const transfers::DestinationCopy copy{bytes(s.mime), c.summary.fingerprint, &summary,
                                              nullptr};
        return transfers::verify_destination_receipt(store(), job_id, 0, copy, c.header);
    }
};

TEST_F(TransferReceipts, VerifiedCopyBecomesADestinationMessage) {
    const auto s = source("Receipt");
    const auto job_id = imported("CopyMessages", s, "dst-1");
    // A header one byte off is refused before any blob is written.
    auto off = copy_of(s, "dst-1");
    off.header.size += 1;
    // Staging has already added its reference by now, so any change after the refused call would
    // come from the verification.
    const auto refs = count("SELECT sum(refcount) FROM blobs");
    auto refused = verify(job_id, s, off);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "Destination MIME does not match the staged source");
    EXPECT_EQ(count("SELECT sum(refcount) FROM blobs"), refs);
    // The bytes and size match here, but the header names the folder "Other" while the plan's
    // target is "Dest".
    auto elsewhere = verify(job_id, s, copy_of(s, "dst-1", "Other"));
    ASSERT_FALSE(elsewhere.has_value());
    EXPECT_EQ(elsewhere.error().text(), "Destination receipt belongs to another folder");

    auto revised = copy_of(s, "dst-1");
    // The revision comes from the read-back header, not from the receipt recorded at import, and
    // must end up on the new row.
    revised.header.remote.remote_rev = "rev-9";
    auto id = verify(job_id, s, revised);
    ASSERT_TRUE(id.has_value()) << id.error().debug_text();
    // Reads account, folder, remote id and revision as one string, which shows that the new row
    // belongs to the destination and not to the source.
    EXPECT_EQ(value<std::string>(fmt::format(
                  "SELECT account_id||':'||folder_id||':'||remote_id||':'||remote_rev FROM "
                  "messages WHERE id={}",
                  id->value())),
              fmt::format("{}:{}:dst-1:rev-9", dest_account_, dest_));
    // The body text the record took from the parse is in the index and in the kept document.
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM messages_fts WHERE messages_fts MATCH "
                                "'body:world' AND rowid={}",
                                id->value())),
              1);
    EXPECT_EQ(value<std::string>(fmt::format(
                  "SELECT CAST(body AS TEXT) FROM message_search_documents WHERE message_id={}",
                  id->value())),
              "hello world\n");
    // Verified again (a later try): the same row, no second reference.
    auto again = verify(job_id, s, copy_of(s, "dst-1"));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *id);
}

TEST_F(TransferReceipts, ExistingRowWithTheSameBodyGainsAMembership) {
    const auto s = source("Known");
    const auto other = folder(dest_account_, "Archive");
    // The destination account already holds these bytes under the receipt, in Archive.
    const auto existing = insert(other, dest_account_, s.mime, "dst-7");
    const auto job_id = imported("CopyMessages", s, "dst-7");
    // Taken after staging, so the sum already includes the job's own reference and the
    // verification must leave it as it is.
    const auto refs = count("SELECT sum(refcount) FROM blobs");
    auto id = verify(job_id, s, copy_of(s, "dst-7"));
    ASSERT_TRUE(id.has_value()) << id.error().debug_text();
    EXPECT_EQ(id->value(), existing);
    // The row gains a message_folders entry for the destination folder, because it was stored in
    // Archive.
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM message_folders WHERE message_id={} AND "
                                "folder_id={}",
                                existing, dest_)),
              1);
    // The reference written for the copy went back.
    EXPECT_EQ(count("SELECT sum(refcount) FROM blobs"), refs);
}

// Runs cleanup over four situations: the copy is a separate message, the source is already gone,
// the receipt names the source itself, and the source has changed its identity.
TEST_F(TransferReceipts, SourceCleanup) {
    // The copy is another message: the local source goes with its index entry.
    const auto a = source("Cleanup moved");
    const auto job_a = imported("MoveMessages", a, "dst-a");
    // Skips the verified step by SQL; the cleanup is tested from source_deleted alone, so no
    // destination row has been made for this copy.
    sql(fmt::format("UPDATE job_items SET state='source_deleted' WHERE job_id={}", job_a));
    ASSERT_TRUE(transfers::apply_source_cleanup(store(), job_a, 0).has_value());
    EXPECT_EQ(count(fmt::format("SELECT count(*) FROM messages WHERE id={}", a.message)), 0);
    removed_.emplace_back(a.message, "Cleanup");
    ASSERT_TRUE(transfers::record_item_checkpoint(store(), job_a, 0, S::SourceDeleted, S::Done,
                                                  std::nullopt));

    // The source already gone locally: nothing to apply, nothing published.
    const auto b = source("Cleanup gone");
    const auto job_b = imported("MoveMessages", b, "dst-b");
    sql(fmt::format("UPDATE job_items SET state='source_deleted' WHERE job_id={}", job_b));
    // Removes the message behind the store's back. The reference count is lowered first, since the
    // blob's hash is read from the row that the second statement deletes.
    sql(
        fmt::format("UPDATE blobs SET refcount=refcount-1 WHERE hash=(SELECT blob_hash FROM "
                    "messages WHERE id={0}); DELETE FROM messages WHERE id={0}",
                    b.message));
    // Subscribes after the setup and just before the call, so any change received would come from
    // the cleanup.
    auto changes = store().changes().subscribe();
    ASSERT_TRUE(transfers::apply_source_cleanup(store(), job_b, 0).has_value());
    EXPECT_FALSE(changes.try_recv().has_value());
    // The item can still be finished although its source row no longer exists.
    ASSERT_TRUE(transfers::record_item_checkpoint(store(), job_b, 0, S::SourceDeleted, S::Done,
                                                  std::nullopt));

    // The receipt is the source itself (a move within the account): the row moves.
    const auto c = source("Cleanup same");
    const auto job_c = job("MoveMessages", {plan_source(c)});
    ASSERT_TRUE(transfers::stage_item(store(), job_c, 0, bytes(c.mime)).has_value());
    // The receipt is set to the source's own remote id, which is what makes the copy and the
    // source one message.
    sql(
        fmt::format("UPDATE job_items SET state='source_deleted',target_remote_id='{}' WHERE "
                    "job_id={}",
                    c.remote_id, job_c));
    // Within the source account: the plan and the job's scope name its folder "Moved".
    const auto moved = folder(server_, "Moved");
    // Rewrites the stored JSON as text. In the options the account is replaced just where it
    // stands next to the remote id Dest, so the target changes and the sources don't. In the
    // target scope the account and the folder list are each replaced.
    sql(
        fmt::format("UPDATE jobs SET options_json=replace(options_json,"
                    "'{{\"account_id\":\"{0}\",\"remote_id\":\"Dest\"','{{\"account_id\":\"{1}\","
                    "\"remote_id\":\"Moved\"'),target_json=replace(replace(target_json,"
                    "'\"account_id\":\"{0}\"','\"account_id\":\"{1}\"'),'[\"{2}\"]','[\"{3}\"]') "
                    "WHERE id={4}",
                    dest_account_, server_, dest_, moved, job_c));
    // SQL's replace leaves the text alone when the pattern isn't found, so this makes sure the
    // rewrite took effect before the cleanup relies on it.
    ASSERT_EQ(count(fmt::format("SELECT instr(options_json,'Moved')>0 AND instr(target_json,"
                                "'\"{}\"')>0 FROM jobs WHERE id={}",
                                moved, job_c)),
              1);
    ASSERT_TRUE(transfers::apply_source_cleanup(store(), job_c, 0).has_value());
    // The message keeps its row id and remote id and changes just its folder; deleting it as in
    // the first case would lose the one copy there is.
    EXPECT_EQ(count(fmt::format("SELECT folder_id FROM messages WHERE id={}", c.message)), moved);
    EXPECT_EQ(
        value<std::string>(fmt::format("SELECT remote_id FROM messages WHERE id={}", c.message)),
        c.remote_id);
    ASSERT_TRUE(transfers::record_item_checkpoint(store(), job_c, 0, S::SourceDeleted, S::Done,
                                                  std::nullopt));

    // A source whose identity changed is refused.
    const auto d = source("Cleanup changed");
    const auto job_d = imported("MoveMessages", d, "dst-d");
    sql(fmt::format("UPDATE job_items SET state='source_deleted' WHERE job_id={}", job_d));
    // The plan still names the old remote id, so the row no longer matches what was transferred
    // and mustn't be deleted.
    sql(fmt::format("UPDATE messages SET remote_id='elsewhere' WHERE id={}", d.message));
    auto changed = transfers::apply_source_cleanup(store(), job_d, 0);
    ASSERT_FALSE(changed.has_value());
    EXPECT_EQ(changed.error().text(), "Source identity changed before cleanup");
    // Brings the refused job to an end. With the item failed instead of source_deleted, settling
    // the cancellation is allowed and frees d's mark, which TearDown would otherwise count because
    // the job is cancelled.
    sql(fmt::format("UPDATE jobs SET state='cancelled' WHERE id={}", job_d));
    sql(fmt::format("UPDATE job_items SET state='failed',reason='source_deleted' WHERE job_id={}",
                    job_d));
    ASSERT_TRUE(transfers::settle_cancellation(store(), job_d).has_value());
}

}  // namespace
}  // namespace quillmere::store::testing
