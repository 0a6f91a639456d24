// Finding the copy an earlier run made of the same item.
#include "journal_fixture.hpp"

namespace quillmere::migration::testing {
namespace {

using model::DataKind;

// Runs in a fresh profile are numbered from 1 in the order they are created, and the tests rely on
// this when they pass ids such as "1" or "2" as text.
class ReceiptsTest : public JournalTest {
  protected:
    // A finished run between `source` and `target` that recorded `receipt` for the mail item
    // "m1" (or, for a calendar, the event "e1" of calendar "cal-1" going to `calendar`).
    std::string earlier_run(DataKind kind, model::RemoteRef receipt, std::int64_t source = 1,
                            std::int64_t target = 2, model::RemoteRef calendar = ref(2, "dst-cal"),
                            bool present = false, std::string content = "BEGIN:VCALENDAR") {
        auto c = kind == DataKind::Mail ? mail("INBOX", ref(target, "dst-inbox"))
                                        : collection(kind, "cal-1", "Work", calendar, source);
        auto run = create(plan({c}, source, target));
        auto e = kind == DataKind::Mail ? entry(DataKind::Mail, "m1")
                                        : entry(kind, "e1", content, "uid-1");
        // The source account must be that of the plan, so a run from account 2 also lists its item
        // under account 2.
        e.source.account_id = id(source);
        ok(journal().store_inventory_page(run, c.key, c.name, {e}, std::nullopt));
        auto item = *ok(journal().next_pending_item(run));
        item.target = std::move(receipt);
        item.present = present;
        // The receipt is recorded but the item is not finished, so its staged content stays. The
        // calendar test needs that content for its comparison. The run is then set to completed by
        // SQL alone.
        ok(journal().record_receipt(run, item));
        exec("UPDATE runs SET state='completed' WHERE id=" + run);
        return run;
    }
    // The revision "other-rev" differs from that of the listed entry, so a match shows that the
    // search goes by account and remote id and ignores the revision.
    journal::ReceiptQuery mail_query(std::string run) {
        return {std::move(run), "mail:m1", DataKind::Mail,     ref(1, "m1", "other-rev"),
                id(1),          id(2),     ref(2, "dst-inbox")};
    }
    // A calendar item's key carries the key of its calendar in front, unlike the mail key
    // "mail:m1". The calendar argument is the destination the copy must have gone to.
    journal::ReceiptQuery calendar_query(std::string run,
                                         model::RemoteRef calendar = ref(2, "dst-cal")) {
        return {std::move(run),
                "calendar:cal-1::calendar:e1",
                DataKind::Calendar,
                ref(1, "e1"),
                id(1),
                id(2),
                std::move(calendar)};
    }
    // This run lists no items. It only supplies the id of the run that is asking.
    std::string current_run() { return create(plan({mail("INBOX", ref(2, "dst-inbox"))})); }
};

// The runs get ids 1, 2 and 3. Asking as 3 gives the copy of run 2, the newest; asking as 2 skips
// its own row and gives that of run 1; asking as 1 gives that of run 2.
TEST_F(ReceiptsTest, NewestQualifyingRunWins) {
    earlier_run(DataKind::Mail, ref(2, "copy-old"));
    earlier_run(DataKind::Mail, ref(2, "copy-new", "r2"));
    auto now = current_run();
    EXPECT_EQ(ok(journal().earlier_receipt(mail_query(now))), ref(2, "copy-new", "r2"));
    // The current run's own row is never an earlier receipt.
    EXPECT_EQ(ok(journal().earlier_receipt(mail_query("2"))), ref(2, "copy-old"));
    // A later run's receipt counts when an earlier run is retried.
    EXPECT_EQ(ok(journal().earlier_receipt(mail_query("1"))), ref(2, "copy-new", "r2"));
}

TEST_F(ReceiptsTest, OtherAccountsDoNotQualify) {
    // Each run fails in one point: the first goes from account 2 to 1, the second goes to account
    // 3, and the third has the right accounts but a receipt that lies in account 3.
    earlier_run(DataKind::Mail, ref(2, "swapped"), 2, 1);
    earlier_run(DataKind::Mail, ref(3, "elsewhere"), 1, 3);
    earlier_run(DataKind::Mail, ref(3, "receipt-of-other-account"));
    auto now = current_run();
    EXPECT_EQ(ok(journal().earlier_receipt(mail_query(now))), std::nullopt);
    // A key that no run recorded gives an empty result, not an error.
    EXPECT_EQ(ok(journal().earlier_receipt({now, "mail:none", DataKind::Mail, ref(1, "none"), id(1),
                                            id(2), ref(2, "dst-inbox")})),
              std::nullopt);
}

TEST_F(ReceiptsTest, NonMailItemsNeedTheSameDestinationCollection) {
    earlier_run(DataKind::Calendar, ref(2, "evt-copy"));
    auto now = current_run();
    EXPECT_EQ(ok(journal().earlier_receipt(calendar_query(now))), ref(2, "evt-copy"));
    // The event was copied to "dst-cal". If the run now sends the calendar elsewhere, that copy is
    // in the wrong place and must not be reused.
    EXPECT_EQ(ok(journal().earlier_receipt(calendar_query(now, ref(2, "another-cal")))),
              std::nullopt);
}

TEST_F(ReceiptsTest, UnreadableNewerCandidateEndsTheSearch) {
    earlier_run(DataKind::Mail, ref(2, "copy-1"));
    auto newer = earlier_run(DataKind::Mail, ref(2, "copy-2"));
    // The plan is cut down to invalid JSON. The newest run is examined first, so the search ends
    // with an error there and does not fall back to the good receipt of run 1, which might be out
    // of date.
    exec("UPDATE runs SET plan='{' WHERE id=" + newer);
    auto now = current_run();
    EXPECT_EQ(error_of(journal().earlier_receipt(mail_query(now))), "Invalid migration record");

    journal::CalendarReceiptQuery cq{now,   "mail:m1", ref(1, "m1"),     id(1),
                                     id(2), {},        ref(2, "copy-1"), ref(2, "dst-cal")};
    EXPECT_EQ(ok(journal().earlier_calendar_receipt(cq)), std::nullopt);  // not a calendar item
}

// The same for content held in its row and for content large enough for a file of its own,
// which is compared by its size and digest: other bytes of the same length are not the same.
TEST_F(ReceiptsTest, CalendarReceiptProvesThisApplicationsOwnImport) {
    const std::string small = "BEGIN:VCALENDAR\r\nUID:uid-1\r\nEND:VCALENDAR\r\n";
    // The 3 << 19 filler bytes make 1.5 MiB, enough for a file of its own, while the 43 bytes of
    // small stay in the row.
    const std::string large =
        "BEGIN:VCALENDAR\r\nUID:uid-1\r\nDESCRIPTION:" + std::string(std::size_t{3} << 19, 'd') +
        "\r\nEND:VCALENDAR\r\n";
    for (const std::string* held : {&small, &large}) {
        SCOPED_TRACE(held->size());
        // Each round starts with a new profile, so the run has id 1 again and no staged file is
        // left over from the round before.
        new_profile();
        open();
        const std::string& content = *held;
        std::string altered = content;
        // Changing one byte in the middle keeps the length. In small it is index 21, which turns
        // uid-1 into xid-1, so comparing sizes alone would not notice it.
        altered[altered.size() / 2] = 'x';
        auto run = earlier_run(DataKind::Calendar, ref(2, "evt-copy", "etag-1"), 1, 2,
                               ref(2, "dst-cal"), false, content);
        EXPECT_EQ(staged_files().size(), held == &large ? 1u : 0u);
        auto query = [&](std::string run_id, std::string staged, model::RemoteRef event,
                         model::RemoteRef calendar = ref(2, "dst-cal")) {
            return journal::CalendarReceiptQuery{std::move(run_id),
                                                 "calendar:cal-1::calendar:e1",
                                                 ref(1, "e1"),
                                                 id(1),
                                                 id(2),
                                                 bytes(staged),
                                                 std::move(event),
                                                 std::move(calendar)};
        };
        // The run itself and later runs may prove it; an earlier run id may not.
        EXPECT_EQ(ok(journal().earlier_calendar_receipt(query(run, content, ref(2, "evt-copy")))),
                  ref(2, "evt-copy", "etag-1"));
        // No run 5 exists. The id only sets how far the search may look: run 1 lies within 5 but
        // not within 0. The answer carries the recorded revision "etag-1", although the query
        // names the event without one.
        EXPECT_EQ(ok(journal().earlier_calendar_receipt(query("5", content, ref(2, "evt-copy")))),
                  ref(2, "evt-copy", "etag-1"));
        EXPECT_EQ(ok(journal().earlier_calendar_receipt(query("0", content, ref(2, "evt-copy")))),
                  std::nullopt);
        // The content must match exactly: one byte longer, same length with one byte changed, and
        // empty are all refused.
        for (const auto& other : {content + " ", altered, std::string()})
            EXPECT_EQ(ok(journal().earlier_calendar_receipt(query(run, other, ref(2, "evt-copy")))),
                      std::nullopt);
        EXPECT_EQ(ok(journal().earlier_calendar_receipt(query(run, content, ref(2, "other-evt")))),
                  std::nullopt);
        EXPECT_EQ(ok(journal().earlier_calendar_receipt(
                      query(run, content, ref(2, "evt-copy"), ref(2, "other-cal")))),
                  std::nullopt);

        exec("UPDATE items SET present=1");  // a copy that was already there is not ours
        EXPECT_EQ(ok(journal().earlier_calendar_receipt(query(run, content, ref(2, "evt-copy")))),
                  std::nullopt);
        // The flag is put back so that the next empty result can only come from the dropped
        // content.
        exec("UPDATE items SET present=0");
        // content dropped
        ok(journal().finish_item(run, "calendar:cal-1::calendar:e1", std::nullopt));
        // Finishing the item removes its staged content. Without bytes to compare, the recorded
        // receipt no longer proves anything, and for large the file is gone as well.
        EXPECT_EQ(ok(journal().earlier_calendar_receipt(query(run, content, ref(2, "evt-copy")))),
                  std::nullopt);
        EXPECT_TRUE(staged_files().empty());
    }
}

}  // namespace
}  // namespace quillmere::migration::testing
