/*
 * Exercises purge_attachment_cache against an opened store and files on disk. The tests fill an
 * AttachmentIndex through cache(), set total_bytes by hand because cache() does not count, then
 * purge for the removed account and compare the remaining keys and the total. They cover which
 * entries go, how the total falls, and what is left when a purge stops halfway and is run again.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "quillmere/core/account_removal/attachment_cache.hpp"
#include "quillmere/core/lib/store_errors.hpp"
#include "quillmere/store/messages/messages.hpp"
#include "support/core_fixture.hpp"
#include "support/stored_messages.hpp"

namespace quillmere::core::testing {
namespace {

using account_removal::AttachmentEntry;
using account_removal::AttachmentIndex;
using account_removal::AttachmentKey;
using account_removal::purge_attachment_cache;

class AttachmentPurgeTest : public CoreFixture {
  protected:
    void SetUp() override {
        CoreFixture::SetUp();
        // The store has to be open before accounts can be created in it.
        open_store();
        removed_ = account("removed@example.org");
        kept_ = account("kept@example.org");
        cache_dir_ = root_ / "attachments";
        std::filesystem::create_directories(cache_dir_);
    }

    LocalId account(std::string email) {
        AccountSettings settings;
        settings.kind = AccountKind::Imap;
        settings.email = std::move(email);
        auto created = store::accounts::create_account(*store_, settings, std::nullopt);
        // ASSERT_TRUE cannot be used in a function that returns a value, hence EXPECT_TRUE.
        EXPECT_TRUE(created) << created.error().debug_text();
        return created->id;
    }
    LocalId message(LocalId owner, std::string_view subject) {
        return store_message(*store_, owner, subject);
    }
    // Deletes the row directly, so the index still holds entries for a message the store no longer
    // knows. A failed ASSERT here leaves only this helper, not the calling test.
    void delete_message(LocalId id) {
        auto writer = store_->writer();
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->connection().execute("DELETE FROM messages WHERE id=?1", id.value()));
    }

    // An entry whose file holds `bytes` bytes (none: no file at all).
    AttachmentKey cache(AttachmentIndex& index, LocalId message, std::string name,
                        std::optional<std::size_t> bytes) {
        // The id prefix keeps equal names of two messages apart: message 3 with "a.pdf" gives
        // "3-a.pdf". Tests rebuild this path by hand, so the pattern must stay in step with them.
        const auto path = cache_dir_ / (std::to_string(message.value()) + "-" + name);
        // The temporary stream closes at the end of this statement, so the file has its full size
        // before a purge looks at it.
        if (bytes)
            std::ofstream(path, std::ios::binary) << std::string(*bytes, 'x');
        AttachmentKey key{message, {}, std::move(name)};
        // The entry count at insertion serves as a digest: the first entry gets 0, the second 1,
        // so keys added to a growing index differ even for one message and name.
        key.digest[0] = static_cast<std::uint8_t>(index.entries.size());
        index.entries.emplace(key, AttachmentEntry{path});
        return key;
    }
    // Lists keys in the container's own order, which the failure test compares against.
    std::vector<AttachmentKey> keys(const AttachmentIndex& index) {
        std::vector<AttachmentKey> out;
        for (const auto& [key, entry] : index.entries)
            out.push_back(key);
        return out;
    }

    // Starting values only; SetUp replaces both with the ids of created accounts.
    LocalId removed_ = LocalId::from_row_id(1).value();
    LocalId kept_ = LocalId::from_row_id(1).value();
    std::filesystem::path cache_dir_;
};

// Two reasons for removal meet here: the message belongs to the removed account, or its row is
// gone, even though it belonged to the kept one.
TEST_F(AttachmentPurgeTest, PurgesTheAccountsFilesAndThoseOfGoneMessages) {
    const LocalId mine = message(removed_, "mine");
    const LocalId theirs = message(kept_, "theirs");
    const LocalId gone = message(kept_, "gone");
    delete_message(gone);

    AttachmentIndex index;
    cache(index, mine, "a.pdf", 100);
    cache(index, mine, "b.png", std::nullopt);  // deleted by hand
    const AttachmentKey other = cache(index, theirs, "c.txt", 50);
    cache(index, gone, "d.txt", 30);
    // The extra 7 belongs to no file. 187 less 100, 0 and 30 is 57, whereas a recount of the
    // remaining file would give 50, so the test proves that the total is lowered and not rebuilt.
    index.total_bytes = 100 + 50 + 30 + 7;

    ASSERT_TRUE(purge_attachment_cache(index, *store_, removed_));
    EXPECT_EQ(keys(index), std::vector<AttachmentKey>{other});
    EXPECT_EQ(index.total_bytes, 57U) << "lowered by 100, 0 and 30";
    EXPECT_FALSE(std::filesystem::exists(cache_dir_ / (std::to_string(mine.value()) + "-a.pdf")));
    EXPECT_FALSE(std::filesystem::exists(cache_dir_ / (std::to_string(gone.value()) + "-d.txt")));
    // The kept message's entry must keep its file as well as its place in the index.
    EXPECT_TRUE(std::filesystem::exists(index.entries.at(other).path));

    // Nothing left of that account: a second purge changes nothing.
    ASSERT_TRUE(purge_attachment_cache(index, *store_, removed_));
    EXPECT_EQ(keys(index), std::vector<AttachmentKey>{other});
    EXPECT_EQ(index.total_bytes, 57U);
}

TEST_F(AttachmentPurgeTest, EmptyCacheAndATotalThatWouldWrap) {
    AttachmentIndex empty;
    empty.total_bytes = 12;
    ASSERT_TRUE(purge_attachment_cache(empty, *store_, removed_));
    // With no entries to purge, the total is left alone and not reset to 0.
    EXPECT_EQ(empty.total_bytes, 12U);

    // The total says less than the files now hold: it stops at 0.
    AttachmentIndex index;
    cache(index, message(removed_, "big"), "big.bin", 100);
    // Taking 100 from 10 would wrap an unsigned total to a huge number.
    index.total_bytes = 10;
    ASSERT_TRUE(purge_attachment_cache(index, *store_, removed_));
    EXPECT_TRUE(index.entries.empty());
    EXPECT_EQ(index.total_bytes, 0U);
}

TEST_F(AttachmentPurgeTest, FailureStopsThePurgeAndTheNextOneGoesOn) {
    const LocalId first = message(removed_, "first");
    const LocalId second = message(removed_, "second");
    const LocalId third = message(removed_, "third");
    AttachmentIndex index;
    cache(index, first, "one", 10);
    // No file is written, which leaves the path free for the directory made below.
    const AttachmentKey stuck = cache(index, second, "two", std::nullopt);
    const AttachmentKey after = cache(index, third, "three", 20);
    index.total_bytes = 30;
    // A directory with something in it cannot be deleted as a file.
    const auto blocker = index.entries.at(stuck).path;
    // The inner directory matters: std::filesystem::remove deletes an empty directory without
    // complaint.
    std::filesystem::create_directories(blocker / "inside");

    auto stopped = purge_attachment_cache(index, *store_, removed_);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(),
              error_of(ErrorCode::Protocol,
                       "Could not write the attachment. Check folder access and free disk space.",
                       false));
    // The entry that failed stays in the index, so a later purge can try it again; the one after
    // it was not reached. The total fell only by the first file, 30 - 10.
    EXPECT_EQ(keys(index), (std::vector<AttachmentKey>{stuck, after})) << "the first stays purged";
    EXPECT_EQ(index.total_bytes, 20U);

    // With the directory gone the path holds nothing, so this entry counts 0 and the last one 20,
    // which brings the total to 0.
    std::filesystem::remove_all(blocker);
    ASSERT_TRUE(purge_attachment_cache(index, *store_, removed_));
    EXPECT_TRUE(index.entries.empty());
    EXPECT_EQ(index.total_bytes, 0U);

    // A store failure other than a missing message stops it too, mapped as every store failure
    // is; what came before stays purged.
    const LocalId fine = message(removed_, "fine");
    const LocalId unreadable = message(removed_, "unreadable");
    {
        // The inner block releases the writer before the store is used again.
        auto writer = store_->writer();
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->connection().execute(
            "UPDATE messages SET from_json='not json' WHERE id=?1", unreadable.value()));
    }
    // Reading the broken row directly shows that its error is not NotFound, which the purge would
    // take as a gone message, and supplies the error to compare with.
    auto read = store::messages::get_message(*store_, unreadable.value());
    ASSERT_FALSE(read);
    ASSERT_FALSE(read.error().is(store::StoreErrorKind::NotFound));
    cache(index, fine, "fine", 5);
    const AttachmentKey unread = cache(index, unreadable, "unread", 5);
    index.total_bytes = 10;
    auto failed = purge_attachment_cache(index, *store_, removed_);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), lib::store_error_to_core_error(std::move(read.error())));
    EXPECT_EQ(keys(index), std::vector<AttachmentKey>{unread});
    // Only the readable message's 5 bytes were taken off.
    EXPECT_EQ(index.total_bytes, 5U);
}

}  // namespace
}  // namespace quillmere::core::testing
