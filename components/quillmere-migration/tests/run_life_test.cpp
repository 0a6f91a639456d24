// A run's whole life on a journal file, reopened with a fresh connection after every step:
// everything the run achieved must come back from the file alone.
#include "journal_fixture.hpp"

namespace quillmere::migration::testing {
namespace {

using model::DataKind;

// Runs one long scenario in named steps. After each step the same facts are read through the old
// connection and through a fresh one, and the two readings must agree.
class RunLifeTest : public JournalTest {
  protected:
    // What the engine and the front-end can learn about the run at one moment.
    struct Snapshot {
        model::RunView view;
        std::vector<model::Failure> failures;
        journal::RunStateInfo state;
        std::optional<std::string> next_collection;
        std::optional<std::string> next_cursor;
        std::optional<ItemRecord> next_item;
        std::vector<std::string> active;
    };

    // Reads through the journal's public calls, so run_ must already name an existing run. The
    // values are given in the order the members are declared; the two empty braces stand for the
    // next collection and its cursor, filled in below.
    Snapshot snapshot() {
        Snapshot s{ok(journal().run_view(run_)),
                   ok(journal().failures(run_)),
                   ok(journal().run_state(run_)),
                   {},
                   {},
                   ok(journal().next_pending_item(run_)),
                   ok(journal().active_run_ids())};
        // There is no next collection once all are listed. An empty next_cursor can therefore mean
        // either that, or a collection not begun yet, and next_collection tells the two apart.
        if (auto next = ok(journal().next_collection(run_))) {
            s.next_collection = next->collection.key;
            s.next_cursor = next->cursor;
        }
        return s;
    }

    static void expect_same(const Snapshot& a, const Snapshot& b) {
        EXPECT_EQ(a.view, b.view);
        EXPECT_EQ(a.failures, b.failures);
        EXPECT_EQ(a.state.state, b.state.state);
        EXPECT_EQ(a.state.retry_at, b.state.retry_at);
        EXPECT_EQ(a.state.inventory_complete, b.state.inventory_complete);
        EXPECT_EQ(a.next_collection, b.next_collection);
        EXPECT_EQ(a.next_cursor, b.next_cursor);
        // The ASSERT leaves this function when just one side has an item, so the reads below never
        // touch an empty optional.
        ASSERT_EQ(a.next_item.has_value(), b.next_item.has_value());
        if (a.next_item) {
            EXPECT_EQ(a.next_item->key, b.next_item->key);
            EXPECT_EQ(a.next_item->payload, b.next_item->payload);
            EXPECT_EQ(a.next_item->meta, b.next_item->meta);
            EXPECT_EQ(a.next_item->target, b.next_item->target);
            EXPECT_EQ(a.next_item->present, b.next_item->present);
        }
        EXPECT_EQ(a.active, b.active);
    }

    // Runs one step, then checks that a fresh connection sees exactly what the old one saw.
    template <class Step>
    Snapshot step(std::string_view name, Step&& body) {
        // Names the step in every failure message below, since all steps share the same comparison
        // code.
        SCOPED_TRACE(name);
        body();
        // The first reading has to be taken before reopen replaces the connection. The second one
        // is returned, so the test's later checks are about what the file kept.
        auto before = snapshot();
        reopen();
        auto after = snapshot();
        expect_same(before, after);
        return after;
    }

    std::string run_;
};

TEST_F(RunLifeTest, EveryStepSurvivesAReopen) {
    const std::string vevent =
        "BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nUID:u1\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
    auto p = plan({mail("INBOX", ref(2, "dst-inbox")), mail("Sent"),
                   collection(DataKind::Calendar, "cal-1", "Work", ref(2, "dst-cal"))});

    // The body assigns run_ before step takes its first snapshot, which needs the id.
    auto s = step("create", [&] { run_ = create(p); });
    EXPECT_EQ(s.view.state, journal::RunState::Running);
    EXPECT_EQ(s.view.collections_total, 3u);
    // The plan names INBOX first, but the calendar collection comes first here: calendar:cal-1
    // sorts before mail:INBOX and mail:Sent.
    EXPECT_EQ(s.next_collection, "calendar:cal-1");
    EXPECT_EQ(s.active, std::vector<std::string>{run_});
    EXPECT_EQ(error_of(journal().create_run(plan({mail("Other")}))),
              "Finish or cancel the current migration first");

    s = step("calendar page", [&] {
        ok(journal().store_inventory_page(run_, "calendar:cal-1", "Work",
                                          {entry(DataKind::Calendar, "e1", vevent, "u1")},
                                          std::nullopt));
    });
    EXPECT_EQ(s.view.current_collection, "Work");
    EXPECT_EQ(s.view.kinds[1].counts.total, 1u);
    EXPECT_EQ(s.next_collection, "mail:INBOX");

    // Passing a cursor keeps INBOX open. It stays the next collection, and the cursor is where its
    // listing goes on after a restart.
    s = step("first mail page", [&] {
        ok(journal().store_inventory_page(
            run_, "mail:INBOX", "INBOX", {entry(DataKind::Mail, "m1"), entry(DataKind::Mail, "m2")},
            std::string("cursor-2")));
    });
    EXPECT_EQ(s.next_cursor, "cursor-2");

    s = step("suspend during inventory", [&] {
        model::RetryInfo info{"source", "inventory", "imap.example.test", 503, "unavailable",
                              60,       false};
        // Ten minutes ahead is long enough for the wait to be still on when the run is paused and
        // resumed below.
        ok(journal().suspend_run(run_, false, "Server unavailable",
                                 journal::ops::now_seconds() + 600, info));
    });
    EXPECT_EQ(s.view.state, journal::RunState::Waiting);
    EXPECT_EQ(s.view.detail, "Server unavailable");
    ASSERT_TRUE(s.view.retry_info.has_value());
    EXPECT_EQ(s.view.retry_info->http_status, 503);

    s = step("pause", [&] { ok(journal().control(run_, "pause")); });
    EXPECT_EQ(s.view.state, journal::RunState::Paused);
    EXPECT_TRUE(s.active.empty());
    // A run that is already paused cannot be paused again, and the refusal leaves it as it was.
    EXPECT_EQ(error_of(journal().control(run_, "pause")),
              "This migration action is not available in its current state");

    // Pausing keeps the retry time, so resuming early goes back to waiting. To skip the wait takes
    // retry_now, which also clears the detail and the retry info.
    s = step("resume before the retry time", [&] { ok(journal().control(run_, "resume")); });
    EXPECT_EQ(s.view.state, journal::RunState::Waiting);
    s = step("retry now", [&] { ok(journal().control(run_, "retry_now")); });
    EXPECT_EQ(s.view.state, journal::RunState::Running);
    EXPECT_EQ(s.view.detail, std::nullopt);
    EXPECT_EQ(s.view.retry_info, std::nullopt);

    s = step("last mail pages", [&] {
        // The second INBOX page has no cursor and so closes the collection that the first page
        // left open.
        ok(journal().store_inventory_page(run_, "mail:INBOX", "INBOX",
                                          {entry(DataKind::Mail, "m3")}, std::nullopt));
        ok(journal().store_inventory_page(
            run_, "mail:Sent", "Sent", {entry(DataKind::Mail, "m1"), entry(DataKind::Mail, "m4")},
            std::nullopt));
    });
    EXPECT_EQ(s.view.kinds[0].counts.total, 4u);  // m1 is one item in two folders
    EXPECT_EQ(s.view.collections_done, 3u);
    EXPECT_EQ(s.next_collection, std::nullopt);

    s = step("complete inventory", [&] { ok(journal().complete_inventory(run_)); });
    // Completing the inventory moves the run from listing to copying, and from here on there is no
    // current collection.
    EXPECT_EQ(s.view.phase, "copy");
    EXPECT_TRUE(s.view.inventory_complete);
    EXPECT_EQ(s.view.current_collection, std::nullopt);
    ASSERT_TRUE(s.next_item.has_value());
    // A calendar item's key includes its collection, while a mail key such as mail:m1 does not.
    // That is why one message in two folders is a single item.
    EXPECT_EQ(s.next_item->key, "calendar:cal-1::calendar:e1");

    // The order is stage, receipt, then finish: the payload is kept first, the destination's
    // reference next, and the item leaves the pending ones last.
    s = step("calendar item verified", [&] {
        auto item = *ok(journal().next_pending_item(run_));
        ok(journal().stage_item(run_, item));
        item.target = ref(2, "evt-copy", "etag");
        ok(journal().record_receipt(run_, item));
        ok(journal().finish_item(run_, item.key, std::nullopt));
    });
    EXPECT_EQ(s.view.kinds[1].counts.verified, 1u);
    EXPECT_EQ(s.next_item->key, "mail:m1");

    // The item is staged and has its receipt but is not finished, as if the program stopped
    // between sending the copy and checking it. It must come back as the next pending item with
    // both still there.
    s = step("mail staged and received", [&] {
        auto item = *ok(journal().next_pending_item(run_));
        item.payload = bytes("Subject: one\r\n\r\nbody\r\n");
        item.meta =
            model::MessageMeta{contracts::model::Timestamp{std::chrono::seconds{1672628645}},
                               model::Flags{.seen = true, .flagged = true},
                               {"work"}};
        item.attachments = 1;
        ok(journal().stage_item(run_, item));
        item.target = ref(2, "msg-1");
        item.present = true;
        ok(journal().record_receipt(run_, item));
    });
    // The staged copy and its receipt wait in the row for the read-back.
    ASSERT_TRUE(s.next_item->payload.has_value());
    EXPECT_EQ(s.next_item->target, ref(2, "msg-1"));
    EXPECT_TRUE(s.next_item->present);

    // A copy of m3 that was not at the destination before, and one of m4.
    const auto received = [&](const char* id) {
        ItemRecord copied =
            ItemRecord::create(DataKind::Mail, ref(1, id), std::nullopt, std::nullopt);
        copied.target = ref(2, std::string("msg-") + id);
        ok(journal().record_import(run_, copied));
    };
    // m1 needs no new receipt because the step before recorded one, and m2 fails without ever
    // having one.
    s = step("mail verified, one failed", [&] {
        received("m3");
        ok(journal().finish_item(run_, "mail:m1", std::nullopt));
        ok(journal().finish_item(run_, "mail:m2",
                                 std::string("Message is larger than the destination accepts")));
        ok(journal().finish_item(run_, "mail:m3", std::nullopt));
    });
    // The three verified items are the calendar event, m1 and m3. Only m1 was marked as already
    // present.
    EXPECT_EQ(s.view.counts.verified, 3u);
    EXPECT_EQ(s.view.counts.already_present, 1u);
    // The 22 bytes are the staged text of m1: 14 for the subject line, 2 for the blank line and 6
    // for the body, line ends included. m3 had no payload and adds nothing.
    EXPECT_EQ(s.view.kinds[0].counts.bytes, 22u);
    EXPECT_EQ(s.view.counts.attachments, 1u);
    ASSERT_EQ(s.failures.size(), 1u);
    EXPECT_EQ(s.failures[0].source_id, "m2");

    s = step("last item and finish", [&] {
        // With m4 verified nothing is pending any more, so finish_run can end the run. The failed
        // m2 makes it end with errors.
        received("m4");
        ok(journal().finish_item(run_, "mail:m4", std::nullopt));
        ok(journal().finish_run(run_));
    });
    EXPECT_EQ(s.view.state, journal::RunState::CompletedWithErrors);
    EXPECT_EQ(s.view.phase, "finished");
    EXPECT_TRUE(s.view.finished_at.has_value());

    // Retrying reopens the ended run: m2 is pending again, its failure leaves the list, and the
    // finish time is cleared.
    s = step("retry failed", [&] { ok(journal().control(run_, "retry_failed")); });
    EXPECT_EQ(s.view.state, journal::RunState::Running);
    EXPECT_EQ(s.view.finished_at, std::nullopt);
    EXPECT_EQ(s.next_item->key, "mail:m2");
    EXPECT_TRUE(s.failures.empty());

    // Unlike an end with errors, a cancelled run stays ended, and a second cancel through control
    // is refused like the other actions.
    s = step("cancel", [&] { ok(journal().control(run_, "cancel")); });
    EXPECT_EQ(s.view.state, journal::RunState::Cancelled);
    for (auto action : {"pause", "resume", "cancel", "retry_now"})
        EXPECT_EQ(error_of(journal().control(run_, action)),
                  "This migration action is not available in its current state");

    auto report = ok(journal().report(run_));
    EXPECT_EQ(report.run, s.view);
    EXPECT_EQ(report.scope, journal::kReportScope);

    // A new run between the same accounts finds the receipts this one recorded.
    std::string second;
    // run_ still names the cancelled run, so the snapshots here compare that one across the
    // reopen. The new run shows up in them only among the active ids.
    step("second run", [&] {
        second = create(p);
        ok(journal().store_inventory_page(second, "mail:INBOX", "INBOX",
                                          {entry(DataKind::Mail, "m1")}, std::nullopt));
    });
    // The query names the new run and its item, then the source reference, both accounts and the
    // destination collection. The receipt is found although the run that recorded it was
    // cancelled.
    journal::ReceiptQuery query{second, "mail:m1", DataKind::Mail,     ref(1, "m1"),
                                id(1),  id(2),     ref(2, "dst-inbox")};
    EXPECT_EQ(ok(journal().earlier_receipt(query)), ref(2, "msg-1"));
    // The new run has not listed this event, yet its receipt is found, complete with the etag.
    journal::ReceiptQuery calendar{second,
                                   "calendar:cal-1::calendar:e1",
                                   DataKind::Calendar,
                                   ref(1, "e1"),
                                   id(1),
                                   id(2),
                                   ref(2, "dst-cal")};
    EXPECT_EQ(ok(journal().earlier_receipt(calendar)), ref(2, "evt-copy", "etag"));
}

}  // namespace
}  // namespace quillmere::migration::testing
