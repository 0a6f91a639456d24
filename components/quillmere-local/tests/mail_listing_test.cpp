/*
 * Tests message listing as a delta against a checkpoint. A sync without a cursor reports the
 * folder's messages as envelopes, and its checkpoint is passed to the next sync, which reports new
 * messages, changed flags and removed ids. The comparison rests on one fingerprint per message
 * header, so the last test checks that edits to the header change it. Messages come in through the
 * provider, except for the large folder, which is filled in one transaction to avoid 1,200
 * separate imports.
 */
#include <gtest/gtest.h>

#include "local_fixture.hpp"
#include "quillmere/local/mail.hpp"
#include "quillmere/mime/message.hpp"
#include "quillmere/store/messages/messages.hpp"

namespace quillmere::local::testing {
namespace {

using contracts::model::SyncWindow;

class MailListingTest : public LocalFixture {
  protected:
    // The window defaults to all messages; just one call in these tests narrows it.
    contracts::provider::ProviderResult<contracts::provider::MailDelta> sync(
        RemoteRef folder, std::optional<std::string> cursor,
        SyncWindow window = SyncWindow::all()) {
        return run(local().sync_messages(std::move(folder), std::move(cursor), window));
    }
};

TEST_F(MailListingTest, EmptyFolderAndUnknownFolder) {
    auto listed = sync(ref("inbox"), std::nullopt);
    ASSERT_TRUE(listed);
    EXPECT_TRUE(listed->envelopes.empty() && listed->updates.empty() && listed->removals.empty());
    // An empty folder still has a checkpoint, the token of the empty snapshot "{}", so a client
    // can continue from it like from any other.
    EXPECT_EQ(listed->checkpoint,
              "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
    EXPECT_EQ(sync(ref("nope"), std::nullopt).error(), ProviderError::not_found());
    EXPECT_EQ(sync(foreign("inbox"), std::nullopt).error(),
              ProviderError::auth(contracts::provider::AuthKind::PermissionDenied));
}

TEST_F(MailListingTest, ALargeFolderIsListedWholeInTheStoresOrder) {
    {
        // 1,200 rows in one transaction: three pages of 500, 500 and 200.
        std::vector<std::int64_t> folder;
        auto reader = store().reader();
        ASSERT_TRUE(reader);
        folder.push_back(*store::sql::query_row<std::int64_t>(
            reader->connection(), "SELECT id FROM folders WHERE remote_id='inbox'"));
        // The return value decides the outcome: an unexpected result from the closure hands the
        // first store error back, and the assertion below prints it.
        auto written = store::write_transaction(store(), [&](store::sqlite::Connection& c) {
            for (int i = 0; i < 1200; ++i) {
                const auto raw = mime(fmt::format("m{:04}", i));
                // Each message is received one second after the one before it. The distinct times
                // give the newest-first order checked below a single right answer.
                const store::MessageImport message{
                    .meta = {.received_at = contracts::model::Timestamp{std::chrono::seconds{
                                 1'700'000'000 + i}}},
                    .mime = raw,
                    .fingerprint = contracts::support::sha256(raw)};
                // The row needs the parsed header and the search document, which the provider's
                // import would otherwise derive from the raw bytes.
                auto parsed = mime::parse_message(raw, ref("inbox"), message.meta);
                EXPECT_TRUE(parsed);
                const auto document =
                    store::records::SearchDocument::build(parsed->header, parsed->body_text);
                // The row only: this listing never reads the bodies.
                if (auto held = store::blobs::retain_blob(c, message.fingerprint, raw.size());
                    !held)
                    return store::StoreResult<void>(std::unexpect, held.error());
                auto id = store::messages::insert_message(c, folder[0], account().value(), message,
                                                          *parsed, document, std::nullopt);
                if (!id)
                    return store::StoreResult<void>(std::unexpect, id.error());
            }
            return store::StoreResult<void>{};
        });
        ASSERT_TRUE(written) << written.error().debug_text();
    }
    auto listed = sync(ref("inbox"), std::nullopt);
    ASSERT_TRUE(listed) << listed.error().message();
    // Fatal on a mismatch, since front and back below need a filled list. A listing that stopped
    // after its first page would show 500 here.
    ASSERT_EQ(listed->envelopes.size(), 1200U);
    // Newest first, as the store lists them.
    EXPECT_EQ(listed->envelopes.front().subject, "m1199");
    EXPECT_EQ(listed->envelopes.back().subject, "m0000");
    std::set<std::string> ids;
    for (const auto& header : listed->envelopes)
        ids.insert(header.remote.remote_id);
    // A row repeated across a page boundary would keep the total at 1,200 if another were lost;
    // the distinct ids expose that.
    EXPECT_EQ(ids.size(), 1200U);

    auto again = sync(ref("inbox"), listed->checkpoint);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->envelopes.empty() && again->updates.empty() && again->removals.empty());
    // An unchanged folder gives the same checkpoint again, because the token follows from the
    // content and not from the time of the sync.
    EXPECT_EQ(again->checkpoint, listed->checkpoint);
}

TEST_F(MailListingTest, ChangesSinceTheCursor) {
    const RemoteRef a = import("inbox", mime("a"));
    const RemoteRef b = import("inbox", mime("b"));
    auto first = sync(ref("inbox"), std::nullopt);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->envelopes.size(), 2U);
    const auto& header = first->envelopes.front();
    EXPECT_EQ(header.folder, ref("inbox"));
    // The thread id is the row's integer key as text. The remote id is turned back into a number
    // first, as it is the id of the message row.
    EXPECT_EQ(header.thread_id,
              std::to_string(query<std::int64_t>(
                  "SELECT thread_id FROM messages WHERE id=?1",
                  static_cast<std::int64_t>(std::stoll(header.remote.remote_id)))));

    // One flag change is one update with the new flags, nothing else.
    ASSERT_TRUE(run(local().set_flags({a}, {.seen = true})));
    auto flagged = sync(ref("inbox"), first->checkpoint);
    ASSERT_TRUE(flagged);
    EXPECT_TRUE(flagged->envelopes.empty());
    EXPECT_TRUE(flagged->removals.empty());
    ASSERT_EQ(flagged->updates.size(), 1U);
    EXPECT_EQ(flagged->updates[0].remote.remote_id, a.remote_id);
    EXPECT_TRUE(flagged->updates[0].flags.seen);

    // A message moved out is a removal; the window changes nothing.
    ASSERT_TRUE(run(local().move_messages({b}, ref("archive"))));
    // Starts from the second checkpoint, which already holds the flag change, so the update of a
    // is not reported again. The narrow window must not turn a into a removal either.
    auto moved = sync(ref("inbox"), flagged->checkpoint, SyncWindow::last_days(1));
    ASSERT_TRUE(moved);
    EXPECT_TRUE(moved->envelopes.empty() && moved->updates.empty());
    EXPECT_EQ(moved->removals, std::vector<std::string>{b.remote_id});

    // Snapshots are kept per folder.
    EXPECT_EQ(sync(ref("archive"), moved->checkpoint).error(), ProviderError::conflict());
}

TEST_F(MailListingTest, TheFolderReferenceIsPartOfEveryItem) {
    import("inbox", mime("a"));
    import("inbox", mime("b"));
    auto plain = sync(ref("inbox"), std::nullopt);
    ASSERT_TRUE(plain);
    // The id still finds the inbox, and the messages are the same. The revision given by the
    // caller goes into the folder reference of each header, so both fingerprints differ from those
    // behind the first checkpoint.
    auto revised = sync(RemoteRef{account(), "inbox", "rev-2"}, plain->checkpoint);
    ASSERT_TRUE(revised);
    EXPECT_TRUE(revised->envelopes.empty());
    // Both messages were known before, so they are updates and not new envelopes.
    EXPECT_EQ(revised->updates.size(), 2U);
}

TEST(MailItem, FingerprintFollowsEveryMember) {
    const auto account = contracts::identity::LocalId::parse("7").value();
    contracts::provider::MessageHeader header{.remote = {account, "1", std::nullopt},
                                              .folder = {account, "inbox", std::nullopt}};
    const std::string base = mail::item_to_json(header);
    // 64 characters are the hex form of a 32-byte digest. As with events and contacts, the
    // function answers a fingerprint and not JSON.
    EXPECT_EQ(base.size(), 64U);
    EXPECT_EQ(mail::item_to_json(header), base);
    // Edits a fresh copy on each call, so the changes do not add up and each one is compared with
    // the same base.
    auto changed = [&](auto edit) {
        auto copy = header;
        edit(copy);
        return mail::item_to_json(copy) != base;
    };
    EXPECT_TRUE(changed([](auto& h) { h.flags.junk = true; }));
    EXPECT_TRUE(changed([](auto& h) { h.keywords.insert("k"); }));
    EXPECT_TRUE(changed([](auto& h) { h.importance = 2; }));
    EXPECT_TRUE(changed([](auto& h) { h.folder.remote_rev = "r"; }));
    // A default timestamp is still a value: it must give another fingerprint than a header whose
    // sent time was left unset.
    EXPECT_TRUE(changed([](auto& h) { h.sent_at = contracts::model::Timestamp{}; }));
    // The added attachment has nothing but a part id, and that must be enough to change the
    // fingerprint.
    EXPECT_TRUE(changed([](auto& h) { h.attachments.push_back({.part_id = "2"}); }));
}

}  // namespace
}  // namespace quillmere::local::testing
