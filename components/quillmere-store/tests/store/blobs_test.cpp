/*
 * Exercises the content-addressed blob store on a real temporary directory, checking the files on
 * disk and the reference counts in the database side by side. Writing a blob stores its file under
 * its digest and adds a reference; releasing drops one, and the file goes only when a collection
 * finds the row unowned. The tests cover sharing, concurrent writers, damaged or missing files,
 * collection and cleanup at open. The last ones cover cache reservations, which give up their
 * reference on destruction, and the per-account outbound locks. Several tests edit tables or files
 * directly to set up states the public calls would not produce.
 */
#include "quillmere/store/blobs.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/os/files.hpp"
#include "quillmere/store/content_cache.hpp"
#include "quillmere/store/outbound_lock.hpp"
#include "quillmere/store/store.hpp"
#include "support/temp_dir.hpp"

namespace qs = quillmere::store;
using qs::testing::exec;
using qs::testing::one;
using qs::testing::TempDir;

namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) {
    return {s.begin(), s.end()};
}

class Blobs : public ::testing::Test {
  protected:
    void SetUp() override {
        auto s = qs::Store::open(tmp_.path());
        ASSERT_TRUE(s) << s.error().debug_text();
        store_.emplace(std::move(*s));
    }
    // Gives -1 for a blob without a row, so tests can tell "collected or never recorded" from
    // "recorded but unreferenced", which is 0.
    std::int64_t refcount(const qs::blobs::BlobRef& ref) {
        auto r = store_->reader();
        auto v = r->connection().query_one<std::int64_t>("SELECT refcount FROM blobs WHERE hash=?1",
                                                         qs::sqlite::ByteView(ref.data(), 32));
        return v ? *v : -1;
    }
    // Walks every level below blobs, since temporary files may sit in the nested directories next
    // to their targets. A non-zero result after a write means a leftover.
    std::size_t temp_files() {
        std::size_t n = 0;
        for (auto& e : std::filesystem::recursive_directory_iterator(tmp_ / "blobs"))
            if (e.path().filename().string().starts_with(".tmp"))
                ++n;
        return n;
    }
    // Declared before the store so that it is destroyed after it: members go in reverse order, and
    // the store must be closed before its directory disappears.
    TempDir tmp_;
    std::optional<qs::Store> store_;
};

TEST_F(Blobs, SameBytesTwiceShareOneFile) {
    const auto data = bytes_of("hello blob");
    auto a = qs::blobs::write_blob(*store_, data);
    auto b = qs::blobs::write_blob(*store_, data);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(*a, quillmere::contracts::support::sha256(std::string_view("hello blob")));
    EXPECT_EQ(refcount(*a), 2);
    const auto path = qs::blobs::blob_path(*store_, *a);
    const auto hex = quillmere::contracts::support::hex_encode_digest(*a);
    // Two levels of directories come from the first four hex digits, and the file keeps the full
    // digest as its name: a digest starting e3b0 lands in blobs/e3/b0/.
    EXPECT_EQ(path, store_->dir() / "blobs" / hex.substr(0, 2) / hex.substr(2, 2) / hex);
    EXPECT_EQ(std::filesystem::file_size(path), data.size());
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    // The mask drops the file type bits of st_mode and leaves the permissions. Blob files and
    // their directories must be open to the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(temp_files(), 0u);
    EXPECT_EQ(*qs::blobs::read_blob(*store_, *a), data);
}

TEST_F(Blobs, EmptyBlob) {
    auto ref = qs::blobs::write_blob(*store_, {});
    ASSERT_TRUE(ref);
    // This is the well-known SHA-256 of zero bytes: empty content is a valid blob with a file of
    // its own, not a special case.
    EXPECT_EQ(quillmere::contracts::support::hex_encode_digest(*ref),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(std::filesystem::file_size(qs::blobs::blob_path(*store_, *ref)), 0u);
}

TEST_F(Blobs, ExistingFileWithOtherContentIsNeverOverwritten) {
    const auto data = bytes_of("real");
    const auto ref = qs::blobs::digest_of(data);
    const auto path = qs::blobs::blob_path(*store_, ref);
    std::filesystem::create_directories(path.parent_path());
    { std::ofstream(path) << "fake"; }
    // "fake" and "real" are both four bytes long, so comparing sizes would not reveal the
    // mismatch; the write has to check the content of the file already at the address.
    auto r = qs::blobs::write_blob(*store_, data);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().debug_text(), "Conflict(\"Blob content does not match address\")");
    // The refused write must not leave a row either, or the wrong file would count as a retained
    // blob.
    EXPECT_EQ(refcount(ref), -1);
    std::ifstream in(path);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "fake");
    auto read = qs::blobs::read_blob(*store_, ref);
    EXPECT_EQ(read.error().debug_text(), "Conflict(\"Blob integrity check failed\")");
}

TEST_F(Blobs, ReleaseAndRetainedLookups) {
    auto ref = qs::blobs::write_blob(*store_, bytes_of("x"));
    ASSERT_TRUE(ref);
    {
        auto r = store_->reader();
        EXPECT_TRUE(*qs::blobs::is_retained(r->connection(), *ref));
        EXPECT_FALSE(*qs::blobs::is_retained(r->connection(), qs::blobs::BlobRef{}));
    }
    ASSERT_TRUE(qs::blobs::release_blob(*store_, *ref));
    // Release only lowers the count from 1 to 0. The row stays until a collection, and is_retained
    // already answers false for it.
    EXPECT_EQ(refcount(*ref), 0);
    auto again = qs::blobs::release_blob(*store_, *ref);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().debug_text(), "Conflict(\"Blob is not retained\")");
    auto w = store_->writer();
    // At zero references the connection-level call succeeds with 0, where release_blob reports a
    // conflict. Neither takes the count below zero.
    EXPECT_EQ(*qs::blobs::release_blob_ref(w->connection(), *ref), 0);
    EXPECT_FALSE(*qs::blobs::is_retained(w->connection(), *ref));
}

TEST_F(Blobs, ConcurrentWritersOfTheSameContent) {
    const auto data = bytes_of(std::string(100000, 'z'));
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] { EXPECT_TRUE(qs::blobs::write_blob(*store_, data)); });
    for (auto& t : threads)
        t.join();
    // Each of the eight writers adds its own reference even though they share one file, so each
    // owner can release independently.
    EXPECT_EQ(refcount(qs::blobs::digest_of(data)), 8);
    EXPECT_EQ(temp_files(), 0u);
}

TEST_F(Blobs, WriteFileWithoutLockRaceKeepsOneFile) {
    // write_blob_file alone, from several threads: the rename never replaces, losers drop their
    // temporary files and verify the winner's file.
    const auto data = bytes_of(std::string(300000, 'q'));
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&] { EXPECT_TRUE(qs::blobs::write_blob_file(*store_, data)); });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(temp_files(), 0u);
    // The file-only call records no row, hence -1 rather than 0. read_blob still succeeds below
    // because it finds the content by its digest.
    EXPECT_EQ(refcount(qs::blobs::digest_of(data)), -1);
    EXPECT_TRUE(qs::blobs::read_blob(*store_, qs::blobs::digest_of(data)));
}

TEST_F(Blobs, PoisonedLock) {
    store_->blob_lock().poison();
    EXPECT_EQ(qs::blobs::write_blob(*store_, bytes_of("x")).error().debug_text(),
              "Conflict(\"Blob lock poisoned\")");
    EXPECT_EQ(qs::blobs::collect_garbage(*store_).error().debug_text(),
              "Conflict(\"Blob lock poisoned\")");
}

TEST_F(Blobs, LimitedReads) {
    const auto data = bytes_of("0123456789");
    auto ref = qs::blobs::write_blob(*store_, data);
    ASSERT_TRUE(ref);
    EXPECT_EQ(*qs::blobs::read_blob_limited(*store_, *ref, 10), data);
    // The limit is inclusive: ten bytes pass with a limit of 10 and fail with 9. The largest
    // 64-bit limit must work as well, so limit arithmetic must not wrap round.
    EXPECT_EQ(qs::blobs::read_blob_limited(*store_, *ref, 9).error().debug_text(),
              "Invalid(\"Resource exceeds size limit\")");
    EXPECT_TRUE(
        qs::blobs::read_blob_limited(*store_, *ref, std::numeric_limits<std::uint64_t>::max()));
    // Only the file is removed; the row still holds a reference. The read must report the system
    // error ENOENT, not an integrity conflict.
    std::filesystem::remove(qs::blobs::blob_path(*store_, *ref));
    auto missing = qs::blobs::read_blob(*store_, *ref);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), qs::StoreErrorKind::Io);
    EXPECT_EQ(missing.error().io_error().code, ENOENT);
}

TEST_F(Blobs, GarbageCollectionInBatches) {
    std::vector<qs::blobs::BlobRef> refs;
    for (int i = 0; i < 150; ++i) {
        auto ref = qs::blobs::write_blob(*store_, bytes_of("blob " + std::to_string(i)));
        ASSERT_TRUE(ref);
        refs.push_back(*ref);
    }
    auto kept = qs::blobs::write_blob(*store_, bytes_of("kept by a job item"));
    auto held = qs::blobs::write_blob(*store_, bytes_of("held"));
    {
        auto w = store_->writer();
        auto& c = w->connection();
        // There are 152 rows at count 1: 150 numbered blobs, kept and held. This zeroes 151 of
        // them and spares held by its hash.
        exec(c, "UPDATE blobs SET refcount=0 WHERE refcount=1 AND hash<>x'" +
                    quillmere::contracts::support::hex_encode_digest(*held) + "'");
        exec(c,
             "INSERT INTO jobs(id,kind,source_json,target_json,created_at,updated_at) VALUES "
             "(1,'k','{}','{}',1,1)");
        // The fingerprint column names the kept blob, and that alone must protect it from
        // collection although its count is 0.
        auto st = c.prepare(
            "INSERT INTO job_items(job_id,seq,kind,local_id,fingerprint) VALUES (1,1,'m',1,?1)");
        ASSERT_TRUE(st->bind_all(qs::sqlite::ByteView(kept->data(), 32)));
        ASSERT_TRUE(st->execute());
    }
    std::filesystem::remove(qs::blobs::blob_path(*store_, refs[0]));  // a missing file is no error
    auto n = qs::blobs::collect_garbage(*store_);
    ASSERT_TRUE(n) << n.error().debug_text();
    // The blob whose file was already gone is counted too. From 152 rows, 150 are collected, which
    // leaves held by its count and kept by its job item.
    EXPECT_EQ(*n, 150u);
    auto r = store_->reader();
    EXPECT_EQ(one<std::int64_t>(r->connection(), "SELECT count(*) FROM blobs"), 2);
    for (const auto& ref : refs)
        EXPECT_FALSE(std::filesystem::exists(qs::blobs::blob_path(*store_, ref)));
    EXPECT_TRUE(std::filesystem::exists(qs::blobs::blob_path(*store_, *kept)));
    EXPECT_EQ(*qs::blobs::collect_garbage(*store_), 0u);
}

// What an earlier release or a write stopped midway can leave: a file no row names (written
// before its row), a temporary file, and a row at no reference whose file is there. The next
// open removes them; blobs with rows and references, and files of other names, stay.
TEST_F(Blobs, StrandedFilesGoAtTheNextOpen) {
    auto live = qs::blobs::write_blob(*store_, bytes_of("held by its owner"));
    ASSERT_TRUE(live);
    std::optional<qs::blobs::BlobRef> unowned;
    {
        auto staged = qs::blobs::stage_blob(*store_, bytes_of("staged, owner never committed"));
        ASSERT_TRUE(staged);
        // The digest is copied out so that it can still be checked after the staging handle has
        // gone out of scope without any owner retaining it.
        unowned = staged->ref();
    }
    const auto rowless = qs::blobs::digest_of(bytes_of("file without a row"));
    // blob_path only computes the location; the directories must be made by hand because no write
    // has gone to this address.
    const auto rowless_path = qs::blobs::blob_path(*store_, rowless);
    std::filesystem::create_directories(rowless_path.parent_path());
    { std::ofstream(rowless_path) << "file without a row"; }
    const auto live_path = qs::blobs::blob_path(*store_, *live);
    const auto temp_path = live_path.parent_path() / ".tmpabcdef";
    const auto other_path = live_path.parent_path() / "notes.txt";
    { std::ofstream(temp_path) << "partial"; }
    { std::ofstream(other_path) << "not a blob name"; }
    // Guards the setup: if the planted name were not recognised as temporary, its removal below
    // would prove nothing about temporary files.
    ASSERT_TRUE(quillmere::os::files::is_temp_name(temp_path.filename().string()));

    // Closes the store first, so the open below starts from what is on disk, as a restart would.
    store_.reset();
    auto reopened = qs::Store::open(tmp_.path());
    ASSERT_TRUE(reopened) << reopened.error().debug_text();
    store_.emplace(std::move(*reopened));
    ASSERT_TRUE(qs::blobs::collect_garbage(*store_));

    EXPECT_FALSE(std::filesystem::exists(rowless_path));
    EXPECT_FALSE(std::filesystem::exists(qs::blobs::blob_path(*store_, *unowned)));
    EXPECT_EQ(refcount(*unowned), -1);
    EXPECT_FALSE(std::filesystem::exists(temp_path));
    EXPECT_TRUE(std::filesystem::exists(other_path));
    EXPECT_EQ(refcount(*live), 1);
    auto read = qs::blobs::read_blob(*store_, *live);
    ASSERT_TRUE(read);
    EXPECT_EQ(*read, bytes_of("held by its owner"));
}

// The stored hash is two bytes long instead of 32, so no blob address can be built from it.
// Collection must fail with an error and leave the row in place rather than skip or delete it.
TEST_F(Blobs, BadStoredHashStopsTheBatch) {
    {
        auto w = store_->writer();
        exec(w->connection(),
             "INSERT INTO blobs(hash,size,stored_size,refcount,created_at) VALUES "
             "(x'0102',2,2,0,1)");
    }
    auto n = qs::blobs::collect_garbage(*store_);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().debug_text(), "Invalid(\"Blob hash length\")");
    auto r = store_->reader();
    EXPECT_EQ(one<std::int64_t>(r->connection(), "SELECT count(*) FROM blobs"), 1);
}

// The address is the hex SHA-256 of the canonical directory path, so it depends on where the
// profile lies, not on the handle. Canonicalising resolves symbolic links, which lets different
// spellings of one directory agree.
TEST_F(Blobs, AddressOfTheProfile) {
    auto again = qs::Store::open(tmp_.path());
    ASSERT_TRUE(again);
    EXPECT_EQ(qs::blobs::address_of(*store_), qs::blobs::address_of(*again));
    EXPECT_EQ(
        qs::blobs::address_of(*store_),
        quillmere::contracts::support::hex_encode_digest(quillmere::contracts::support::sha256(
            std::filesystem::canonical(tmp_.path()).string())));
}

TEST_F(Blobs, DroppedReservationReleasesItsStaging) {
    auto ref = qs::blobs::write_blob(*store_, bytes_of("staged body"));
    ASSERT_TRUE(ref);
    {
        auto w = store_->writer();
        auto st = w->connection().prepare(
            "INSERT INTO cache_staging(id,hash,created_at) VALUES ('s1',?1,1)");
        ASSERT_TRUE(st->bind_all(qs::sqlite::ByteView(ref->data(), 32)));
        ASSERT_TRUE(st->execute());
    }
    {
        auto lock = qs::content_cache::open_staging_lock(store_->dir());
        ASSERT_TRUE(lock);
        // This reservation names the same blob but has its staging id taken, so its destructor
        // must release nothing. Otherwise it would compete for the single reference that belongs
        // to s1.
        qs::content_cache::CacheReservation consumed(*store_, "s-other", *ref,
                                                     qs::content_cache::StagingLockFile{});
        consumed.take_staging_id();
        // Destroyed at the closing brace, ahead of consumed. That deletes the s1 row, drops the
        // count from 1 to 0 and collects the blob with its file.
        qs::content_cache::CacheReservation reservation(*store_, "s1", *ref, std::move(*lock));
    }
    auto r = store_->reader();
    EXPECT_EQ(one<std::int64_t>(r->connection(), "SELECT count(*) FROM cache_staging"), 0);
    EXPECT_EQ(one<std::int64_t>(r->connection(), "SELECT count(*) FROM blobs"), 0);  // collected
    EXPECT_FALSE(std::filesystem::exists(qs::blobs::blob_path(*store_, *ref)));
}

TEST_F(Blobs, MovedReservationIsReleasedOnlyByItsNewOwner) {
    auto ref = qs::blobs::write_blob(*store_, bytes_of("moved body"));
    ASSERT_TRUE(ref);
    {
        auto w = store_->writer();
        auto st = w->connection().prepare(
            "INSERT INTO cache_staging(id,hash,created_at) VALUES ('s1',?1,1)");
        ASSERT_TRUE(st->bind_all(qs::sqlite::ByteView(ref->data(), 32)));
        ASSERT_TRUE(st->execute());
    }
    // Takes a fresh reader for each call and gives it back on return, so every count reflects the
    // current database and no reader stays open in between.
    auto staged = [&] {
        auto r = store_->reader();
        return one<std::int64_t>(r->connection(), "SELECT count(*) FROM cache_staging");
    };
    {
        auto lock = qs::content_cache::open_staging_lock(store_->dir());
        ASSERT_TRUE(lock);
        std::optional<qs::content_cache::CacheReservation> first;
        first.emplace(*store_, "s1", *ref, std::move(*lock));
        // The staging id moves along with the reservation. If the source kept its copy, the reset
        // below would release the blob while second still relies on it.
        qs::content_cache::CacheReservation second(std::move(*first));
        EXPECT_FALSE(first->staging_id().has_value());
        first.reset();  // the moved-from reservation has nothing left to release
        EXPECT_EQ(staged(), 1);
        EXPECT_EQ(refcount(*ref), 1);
        EXPECT_EQ(second.staging_id(), std::optional<std::string>("s1"));
        EXPECT_EQ(second.hash(), *ref);
    }
    EXPECT_EQ(staged(), 0);
    EXPECT_FALSE(std::filesystem::exists(qs::blobs::blob_path(*store_, *ref)));
}

TEST_F(Blobs, OutboundLocks) {
    auto first = qs::outbox::lock_outbound(*store_, 7);
    ASSERT_TRUE(first);
    // The lock is held for as long as the first handle lives, and even a second request from the
    // same process gets Busy at once instead of waiting.
    auto second = qs::outbox::lock_outbound(*store_, 7);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().debug_text(), "Busy");
    EXPECT_TRUE(
        qs::outbox::lock_outbound(*store_, 8));  // accounts are independent, rows not needed
    {
        // Ownership travels with the handle: the account stays locked while moved exists and is
        // free after the block, although first is still in scope.
        auto moved = std::move(*first);
        EXPECT_FALSE(qs::outbox::lock_outbound(*store_, 7));
    }
    EXPECT_TRUE(qs::outbox::lock_outbound(*store_, 7));
    // An existing lock file keeps its content.
    { std::ofstream(store_->dir() / "outbound-9.lock") << "keep"; }
    ASSERT_TRUE(qs::outbox::lock_outbound(*store_, 9));
    // Four bytes are the length of "keep", which shows that taking the lock opens the file without
    // truncating it.
    EXPECT_EQ(std::filesystem::file_size(store_->dir() / "outbound-9.lock"), 4u);
    auto gone = qs::Store::open(tmp_ / "sub");
    ASSERT_TRUE(gone);
    // With the directory gone the lock file cannot be created, and this must surface as an Io
    // error rather than as Busy, which would suggest another holder.
    std::filesystem::remove_all(tmp_ / "sub");
    EXPECT_EQ(qs::outbox::lock_outbound(*gone, 1).error().kind(), qs::StoreErrorKind::Io);
}

}  // namespace
