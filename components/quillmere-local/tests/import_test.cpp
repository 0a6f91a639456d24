/*
 * Covers how messages enter the store, by a plain import or as a saved draft. An import names its
 * folder and carries the raw bytes with their SHA-256, which identifies the message within that
 * folder. The bytes are held once as a reference-counted blob, so the tests compare message rows,
 * blob counts and folder counters after each call. Drafts add a predecessor, which the new draft
 * replaces.
 */
#include <gtest/gtest.h>

#include "local_fixture.hpp"
#include "quillmere/store/messages/messages.hpp"

namespace quillmere::local::testing {
namespace {

using contracts::provider::ImportReceipt;
using contracts::provider::ImportRequest;

class ImportTest : public LocalFixture {
  protected:
    // Unlike the fixture's import, this returns the whole result, so a test can look at the kind
    // of receipt or at the error.
    contracts::provider::ProviderResult<ImportReceipt> try_import(std::string folder,
                                                                  contracts::support::Bytes raw) {
        ImportRequest request{.raw = raw, .fingerprint = contracts::support::sha256(raw)};
        return run(local().import_message(ref(std::move(folder)), std::move(request)));
    }
    // Blobs are keyed by the same digest that serves as fingerprint, bound here as raw bytes.
    // There must be a row for it, since query records a failure when none is found.
    std::int64_t refcount(const contracts::support::Bytes& raw) {
        const auto digest = contracts::support::sha256(raw);
        return query<std::int64_t>("SELECT refcount FROM blobs WHERE hash=?1",
                                   store::sqlite::ByteView(digest.data(), digest.size()));
    }
};

TEST_F(ImportTest, OneMessagePerFolderAndFingerprint) {
    const auto raw = mime("once");
    auto first = try_import("inbox", raw);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind(), ImportReceipt::Kind::Created);
    EXPECT_FALSE(first->remote().remote_rev);
    EXPECT_EQ(first->remote().remote_id,
              std::to_string(query<std::int64_t>("SELECT id FROM messages")));
    auto second = try_import("inbox", raw);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->kind(), ImportReceipt::Kind::Existing);
    EXPECT_EQ(second->remote(), first->remote());
    EXPECT_EQ(query<std::int64_t>("SELECT count(*) FROM messages"), 1);
    // Finding the existing message must not take another reference. With a count of 2 for one
    // message, deleting that message would leave the blob behind.
    EXPECT_EQ(refcount(raw), 1);

    auto other = try_import("archive", raw);
    ASSERT_TRUE(other);
    EXPECT_EQ(other->kind(), ImportReceipt::Kind::Created);
    // The same bytes in a second folder make a second message but no second blob; each message
    // holds one reference.
    EXPECT_EQ(refcount(raw), 2);
    EXPECT_EQ(query<std::int64_t>("SELECT total_count FROM folders WHERE remote_id='archive'"), 1);
    EXPECT_EQ(query<std::int64_t>("SELECT unread_count FROM folders WHERE remote_id='archive'"), 1);
}

TEST_F(ImportTest, RefusalsStoreNothing) {
    const auto raw = mime("refused");
    ImportRequest off{.raw = raw, .fingerprint = contracts::support::sha256(raw)};
    // Flips the lowest bit in the last of the 32 digest bytes, so a comparison that stopped early
    // would miss it.
    off.fingerprint[31] ^= 1;
    EXPECT_EQ(run(local().import_message(ref("inbox"), std::move(off))).error(),
              ProviderError::protocol("MIME fingerprint mismatch"));
    EXPECT_EQ(try_import("nope", raw).error(), ProviderError::not_found());
    EXPECT_EQ(try_import("inbox", {0, 1, 2}).error(),
              ProviderError::protocol("Not a valid MIME message"));
    ImportRequest foreign_folder{.raw = raw, .fingerprint = contracts::support::sha256(raw)};
    EXPECT_EQ(run(local().import_message(foreign("inbox"), std::move(foreign_folder))).error(),
              ProviderError::auth(contracts::provider::AuthKind::PermissionDenied));
    EXPECT_EQ(query<std::int64_t>("SELECT count(*) FROM messages"), 0);
    // A sum over no rows is null in SQL, so coalesce turns it into 0. Summing the counts also
    // accepts a blob row that nothing refers to.
    EXPECT_EQ(query<std::int64_t>("SELECT coalesce(sum(refcount),0) FROM blobs"), 0);
}

TEST_F(ImportTest, DraftsReplaceTheirPredecessor) {
    auto first = run(local().save_draft(ref("drafts"), mime("draft one"), std::nullopt));
    ASSERT_TRUE(first);
    auto meta = run(local().fetch_flags(*first));
    ASSERT_TRUE(meta);
    // The draft flag is set by the save itself, as the caller passes no flags. The message is not
    // marked seen, which is why the folder counts it as unread below.
    EXPECT_EQ(meta->flags, (contracts::model::Flags{.draft = true}));
    EXPECT_TRUE(meta->keywords.empty());
    EXPECT_EQ(query<std::int64_t>("SELECT unread_count FROM folders WHERE remote_id='drafts'"), 1);

    auto second = run(local().save_draft(ref("drafts"), mime("draft two"), *first));
    ASSERT_TRUE(second);
    // Replacing a draft stores a new message under a new id and removes the old one; it does not
    // rewrite the row. A caller must carry on with the returned reference, as the old one answers
    // not found.
    EXPECT_NE(second->remote_id, first->remote_id);
    EXPECT_EQ(query<std::int64_t>("SELECT count(*) FROM messages"), 1);
    EXPECT_EQ(run(local().fetch_raw(*first)).error(), ProviderError::not_found());

    // Saving the same bytes again finds the draft itself and deletes nothing.
    auto same = run(local().save_draft(ref("drafts"), mime("draft two"), *second));
    ASSERT_TRUE(same);
    // Predecessor and result are the same message here, so removing the predecessor would destroy
    // the draft just saved.
    EXPECT_EQ(*same, *second);
    EXPECT_EQ(query<std::int64_t>("SELECT count(*) FROM messages"), 1);

    // A predecessor already gone is no failure: the new draft is stored and answered.
    auto third = run(local().save_draft(ref("drafts"), mime("draft three"), *first));
    ASSERT_TRUE(third) << third.error().message();
    // The two are "draft two" and "draft three". The missing predecessor named in the call is not
    // replaced by the newest draft in the folder.
    EXPECT_EQ(query<std::int64_t>("SELECT count(*) FROM messages"), 2);
    EXPECT_EQ(run(local().save_draft(ref("drafts"), mime("x"), foreign("1"))).error(),
              ProviderError::auth(contracts::provider::AuthKind::PermissionDenied));
}

}  // namespace
}  // namespace quillmere::local::testing
