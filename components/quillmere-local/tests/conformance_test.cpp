/*
 * Calls the local provider through the abstract account and mail interfaces instead of its
 * concrete type, so virtual dispatch picks the body that answers. The tests go from the capability
 * views, through the slots that yield a constant or a refusal, to the composed calls that end in
 * real message rows. The last test needs imported messages and checks the outcome both in the
 * returned values and by counting rows in the store.
 */
#include <gtest/gtest.h>

#include "local_fixture.hpp"

namespace quillmere::local::testing {
namespace {

using contracts::provider::MailProvider;

class ConformanceTest : public LocalFixture {};

TEST_F(ConformanceTest, ViewsAreTheObjectItself) {
    // Binding to the base reference makes the later calls go through the interface. A view is the
    // same object seen as another base, so it needs no ownership of its own, and a null view means
    // the capability is absent.
    contracts::provider::AccountProvider& account_view = local();
    EXPECT_EQ(account_view.as_mail(), static_cast<MailProvider*>(&local()));
    EXPECT_EQ(account_view.as_mail(), account_view.as_mail());
    EXPECT_EQ(account_view.as_calendar(),
              static_cast<contracts::provider::CalendarProvider*>(&local()));
    EXPECT_EQ(account_view.as_contacts(),
              static_cast<contracts::provider::ContactsProvider*>(&local()));
    EXPECT_EQ(account_view.as_tasks(), nullptr);
    EXPECT_EQ(account_view.as_extras(), nullptr);
    EXPECT_TRUE(account_view.as_mail()->supports_snapshot_reconciliation());
}

// The slots the provider leaves to the interface answer the interface's constant or refusal.
TEST_F(ConformanceTest, DefaultSlotsAnswerTheInterfaceDefaults) {
    MailProvider& mail = local();
    const RemoteRef folder{account(), "inbox", "rev-1"};
    auto identity = run(mail.mailbox_identity());
    // Two layers are checked: the call must succeed, and the value inside it must be empty or
    // false. A refusal would already stop the test here.
    ASSERT_TRUE(identity);
    EXPECT_FALSE(*identity);
    EXPECT_EQ(run(mail.prepare_folder_deletion(folder)), folder);
    auto receipt = run(mail.folder_relocation_receipt(folder, {}));
    ASSERT_TRUE(receipt);
    EXPECT_FALSE(*receipt);
    auto reconciled = run(mail.reconcile_messages({}));
    ASSERT_TRUE(reconciled);
    EXPECT_FALSE(*reconciled);

    namespace refused = contracts::provider::unsupported;
    // The calls run while the array is being built, so all nine have finished before the first
    // comparison. Each error is paired with the exact text it must carry.
    const std::pair<std::optional<ProviderError>, std::string_view> refusals[] = {
        {run(mail.prepare_folder_rename(folder, "x")).error(), refused::kPreparedFolderRename},
        {run(mail.delete_folder_permanently(folder)).error(), refused::kPermanentFolderDeletion},
        {run(mail.empty_trash_recursively(folder)).error(), refused::kRecursiveTrashEmptying},
        {run(mail.migration_inventory(folder, std::nullopt)).error(),
         refused::kMailMigrationInventory},
        {run(mail.recent_inbox_preview({.limit = 5})).error(), refused::kRecentInboxPreview},
        {run(mail.bounded_sync(folder, std::nullopt, {})).error(), refused::kBoundedMailSync},
        // The provider's own refusals.
        {run(mail.watch({})).error(), kWatchRefused},
        {run(mail.send({}, {}, true)).error(), kSendRefused},
        {run(mail.search({.folder = folder, .text = "x"})).error(), kSearchRefused},
    };
    for (const auto& [error, text] : refusals)
        EXPECT_EQ(error, ProviderError::unsupported(text)) << text;
}

// The composing defaults reach the provider's own bodies.
TEST_F(ConformanceTest, ComposingDefaultsReachTheOwnBodies) {
    MailProvider& mail = local();
    const RemoteRef a = import("inbox", mime("a"));
    const RemoteRef b = import("drafts", mime("b"));

    // Two candidate folders go in and only the one holding the message comes back, so archive must
    // drop out of the answer.
    auto fetched = run(mail.fetch_flags_and_headers(a, {ref("archive"), ref("inbox")}));
    ASSERT_TRUE(fetched);
    EXPECT_EQ(fetched->folders, std::vector<RemoteRef>{ref("inbox")});
    EXPECT_EQ(fetched->message.raw, mime("a"));
    auto digest = run(mail.fetch_digest_and_headers(a, {ref("inbox")}));
    ASSERT_TRUE(digest);
    EXPECT_EQ(digest->digest, contracts::support::sha256(mime("a")));

    // Discarding a draft removes it for good: it does not land in the trash.
    ASSERT_TRUE(run(mail.discard_drafts({b})));
    // Two messages were imported, so one row is left. A draft moved to the trash would still be
    // counted and give 2.
    EXPECT_EQ(query<std::int64_t>("SELECT count(*) FROM messages"), 1);
    ASSERT_TRUE(run(mail.delete_messages({a})));
    EXPECT_EQ(query<std::int64_t>("SELECT count(*) FROM messages"), 0);
}

}  // namespace
}  // namespace quillmere::local::testing
