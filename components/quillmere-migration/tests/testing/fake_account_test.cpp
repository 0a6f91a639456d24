// The fake account is the fixture of every engine test: its paging, recognition of copies it
// already holds, lost answers and scripted failures must behave as the tests rely on.
#include "quillmere/migration/testing/fake_account.hpp"

#include <gtest/gtest.h>

#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/runtime/runtime.hpp"

namespace quillmere::migration::testing {
namespace {

namespace cp = contracts::provider;

// Blocks until the task is done, on a runtime made for this one call. Whatever must last between
// calls, such as stored copies, scripted failures and call counts, therefore has to live in the
// account and not in the runtime.
template <class T>
T run_task(runtime::Task<T> task) {
    runtime::Runtime rt(runtime::Runtime::Options{1, 1});
    return rt.block_on(std::move(task));
}

// The fingerprint is computed from the same bytes, so an untouched request is consistent; a test
// that wants a refusal has to alter one of the two.
cp::ImportRequest request(const std::string& raw) {
    cp::ImportRequest out;
    out.raw.assign(raw.begin(), raw.end());
    out.fingerprint = contracts::support::sha256(raw);
    return out;
}

TEST(FakeAccountTest, InventoryPagesFollowTheCursorToTheEnd) {
    FakeAccount account(local_id(1));
    auto inbox = account.add_folder("inbox", "Inbox");
    for (int i = 0; i < 5; ++i)
        account.add_message({"inbox"}, "m" + std::to_string(i));
    // Five messages in pages of two come as 2, 2 and 1, hence the three pages expected below.
    account.set_page_size(2);
    std::vector<std::string> seen;
    std::optional<std::string> cursor;
    int pages = 0;
    // The limit of ten pages ends the loop even if the account kept handing out cursors, so a
    // paging error fails the count and doesn't hang the test.
    do {
        auto page = run_task(account.migration_inventory(inbox, cursor));
        ASSERT_TRUE(page.has_value());
        for (const auto& item : page->items)
            seen.push_back(item.remote_id);
        cursor = page->next;
        ++pages;
    } while (cursor && pages < 10);
    EXPECT_EQ(pages, 3);
    EXPECT_EQ(seen.size(), 5u);
    // A cursor the account didn't issue must be an error, not a silent restart from the first
    // page.
    auto unknown = run_task(account.migration_inventory(inbox, std::string("elsewhere")));
    ASSERT_FALSE(unknown.has_value());
    EXPECT_EQ(unknown.error().kind(), cp::ProviderError::Kind::Protocol);
}

TEST(FakeAccountTest, ImportRecognisesAHeldCopyAndRefusesAWrongFingerprint) {
    FakeAccount account(local_id(2));
    auto inbox = account.add_folder("inbox", "Inbox");
    auto first = run_task(account.import_message(inbox, request("Subject: a\r\n\r\nx")));
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->kind(), cp::ImportReceipt::Kind::Created);
    // The same bytes a second time yield the first copy's reference and add nothing, which lets an
    // interrupted import be repeated without duplicates.
    auto again = run_task(account.import_message(inbox, request("Subject: a\r\n\r\nx")));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->kind(), cp::ImportReceipt::Kind::Existing);
    EXPECT_EQ(again->remote(), first->remote());

    auto forged = request("Subject: b\r\n\r\ny");
    // Flips one bit of the digest and leaves the message intact, so the mismatch is the sole
    // reason for refusal. The counts below stay at one, the copy made earlier.
    forged.fingerprint[0] ^= 1;
    auto refused = run_task(account.import_message(inbox, forged));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(account.copies(), 1u);
    EXPECT_EQ(account.messages_in("inbox").size(), 1u);
}

TEST(FakeAccountTest, LostAnswerWritesAndScriptedFailuresComeInOrder) {
    FakeAccount account(local_id(2));
    auto calendar = account.add_calendar("cal", "Calendar");
    // Affects one call: the event is stored, but the caller sees a network error. The retry then
    // finds that copy and answers Existing, as an engine resuming after a dropped connection would
    // see.
    account.lose_answer("import_event");
    auto lost = run_task(account.import_event(calendar, "BEGIN:VCALENDAR\r\nUID:u1\r\n", "u1"));
    ASSERT_FALSE(lost.has_value());
    EXPECT_EQ(lost.error().kind(), cp::ProviderError::Kind::Network);
    EXPECT_EQ(account.items_in("cal").size(), 1u);  // the write happened
    auto retried = run_task(account.import_event(calendar, "BEGIN:VCALENDAR\r\nUID:u1\r\n", "u1"));
    ASSERT_TRUE(retried.has_value());
    EXPECT_EQ(retried->kind(), cp::ImportReceipt::Kind::Existing);
    EXPECT_EQ(account.copies(), 1u);

    // The failures are used up in the order given, one per call, after which the method works
    // again. Failed calls count too, so call_count ends at three.
    account.fail_next("list_calendars",
                      {cp::ProviderError::network("a"), cp::ProviderError::not_found()});
    EXPECT_EQ(run_task(account.list_calendars()).error().kind(), cp::ProviderError::Kind::Network);
    EXPECT_EQ(run_task(account.list_calendars()).error().kind(), cp::ProviderError::Kind::NotFound);
    EXPECT_TRUE(run_task(account.list_calendars()).has_value());
    EXPECT_EQ(account.call_count("list_calendars"), 3u);
}

}  // namespace
}  // namespace quillmere::migration::testing
