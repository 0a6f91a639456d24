/*
 * Checks what opening a store does to the disk and to data already there, using real SQLite files
 * in temporary directories. The recovery tests share one path: a first store opens in an inner
 * scope, leaves rows behind and closes, then a second open does the work under test and a reader
 * looks at the outcome. Two lock files steer opening: a held start-up lock makes it wait, while a
 * held staging lock only makes it skip the staging release. flock conflicts between separate
 * open() calls even inside one process, so a test can play the other process itself.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "quillmere/runtime/runtime.hpp"
#include "quillmere/store/blobs.hpp"
#include "quillmere/store/content_cache.hpp"
#include "quillmere/store/schema.hpp"
#include "quillmere/store/store.hpp"
#include "support/temp_dir.hpp"

namespace qs = quillmere::store;
using qs::testing::exec;
using qs::testing::one;
using qs::testing::TempDir;

namespace {

// Returns the permission bits alone; the mask drops the file type that st_mode also carries. The
// struct starts zeroed, so a failed stat yields 0 and the caller's comparison fails as well.
unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
}

qs::Store open_ok(const std::filesystem::path& dir, qs::OpenOptions options = {}) {
    auto s = qs::Store::open(dir, std::move(options));
    EXPECT_TRUE(s) << s.error().debug_text();
    return std::move(*s);
}

TEST(StoreOpen, NewProfileDirectoryGetsTheLatestSchemaPrivately) {
    TempDir tmp;
    // None of the three levels exists yet, so opening has to create the parents too; the mode of
    // "a" is checked below for that reason.
    const auto dir = tmp / "a/b/profile";
    {
        auto store = open_ok(dir);
        // canonical() needs an existing path, so this comparison can only come after the open.
        EXPECT_EQ(store.dir(), std::filesystem::canonical(dir));
        auto r = store.reader();
        ASSERT_TRUE(r);
        EXPECT_EQ(one<std::int64_t>(r->connection(), "SELECT version FROM schema_version"),
                  qs::schema::kLatestVersion);
        EXPECT_EQ(one<std::string>(r->connection(), "PRAGMA journal_mode"), "wal");
        // SQLite keeps foreign_keys and synchronous per connection, not in the file, so they are
        // read through a connection the store handed out. A synchronous value of 2 means FULL.
        EXPECT_EQ(one<std::int64_t>(r->connection(), "PRAGMA foreign_keys"), 1);
        EXPECT_EQ(one<std::int64_t>(r->connection(), "PRAGMA synchronous"), 2);
    }
    EXPECT_EQ(mode_of(tmp / "a"), 0700u);
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir / "quillmere.db"), 0600u);
    EXPECT_EQ(mode_of(dir / "database-startup.lock"), 0600u);
    EXPECT_EQ(mode_of(dir / "content-staging.lock"), 0600u);
    EXPECT_TRUE(std::filesystem::exists(dir / "database-startup.lock"));
}

TEST(StoreOpen, ReopeningRunsNoStepAndKeepsData) {
    TempDir tmp;
    {
        // The inner scope returns the writer and closes the store, so the value read later must
        // have come from disk through a second open.
        auto store = open_ok(tmp.path());
        auto w = store.writer();
        ASSERT_TRUE(w);
        exec(w->connection(), "INSERT INTO settings VALUES ('k','1')");
    }
    auto store = open_ok(tmp.path());
    auto r = store.reader();
    EXPECT_EQ(one<std::string>(r->connection(), "SELECT value_json FROM settings WHERE key='k'"),
              "1");
}

TEST(StoreOpen, NewerSchemaAndCorruptFileFail) {
    TempDir tmp;
    {
        auto store = open_ok(tmp.path());
        auto w = store.writer();
        // Stamps the profile one version above the newest this build knows, which must be refused
        // and not treated as current.
        exec(w->connection(),
             "UPDATE schema_version SET version=" + std::to_string(qs::schema::kLatestVersion + 1));
    }
    auto newer = qs::Store::open(tmp.path());
    ASSERT_FALSE(newer);
    EXPECT_EQ(newer.error().debug_text(), "Invalid(\"Unsupported schema version\")");

    TempDir bad;
    {
        std::ofstream f(bad / "quillmere.db", std::ios::binary);
        // A SQLite file begins with a fixed header string. 8192 bytes of 'x' lack it, so SQLite
        // rejects the content once it reads the file.
        f << std::string(8192, 'x');
    }
    auto corrupt = qs::Store::open(bad.path());
    ASSERT_FALSE(corrupt);
    EXPECT_EQ(corrupt.error().kind(), qs::StoreErrorKind::Sql);
    EXPECT_EQ(corrupt.error().sql_error().code, 26);  // SQLITE_NOTADB
    // Nothing stays held: the start-up lock is free again.
    const int fd = ::open((bad / "database-startup.lock").c_str(), O_RDWR);
    // The file is opened without O_CREAT, so a valid descriptor also proves that the failed open
    // left the lock file in place.
    ASSERT_GE(fd, 0);
    // LOCK_NB turns a lock that is still held into an immediate failure; without it the test would
    // hang instead.
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    ::close(fd);
}

TEST(StoreOpen, UnusableDirectoryIsAnIoError) {
    TempDir tmp;
    { std::ofstream f(tmp / "file"); }
    // A regular file stands where a parent directory is needed, so the system reports ENOTDIR and
    // opening must pass that code on unchanged.
    auto s = qs::Store::open(tmp / "file/profile");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), qs::StoreErrorKind::Io);
    EXPECT_EQ(s.error().io_error().code, ENOTDIR);
}

TEST(StoreOpen, WaitsForTheStartupLockAndShowsTheWait) {
    TempDir tmp;
    const int fd = ::open((tmp / "database-startup.lock").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // Takes the lock before the opener thread starts, so the open below is certain to meet it
    // held.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);

    // Atomic because the opener thread's work changes these while the test thread polls them.
    std::atomic<int> waiting{0}, acquired{0};
    std::atomic<bool> opened{false};
    qs::OpenOptions options;
    // A short notice delay makes the waiting status arrive well within the polling limit below.
    options.startup_wait_notice = std::chrono::milliseconds(50);
    options.on_status = [&](qs::OpenStatus s) {
        (s == qs::OpenStatus::WaitingForStartupLock ? waiting : acquired)++;
    };
    std::thread opener([&] {
        auto s = qs::Store::open(tmp.path(), options);
        EXPECT_TRUE(s);
        opened = true;
    });
    // Polls for at most about one second (200 rounds of 5 ms), so a missing notice fails the next
    // check instead of hanging.
    for (int i = 0; i < 200 && waiting == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(waiting, 1);
    EXPECT_FALSE(opened);  // still blocked while the lock is held elsewhere
    ::close(fd);
    // Closing the only descriptor of that open file dropped its lock, which lets the opener
    // proceed. Joining first makes the final values of both flags settled before they are checked.
    opener.join();
    EXPECT_TRUE(opened);
    EXPECT_EQ(acquired, 1);
}

TEST(StoreOpen, ShortWaitsStaySilent) {
    TempDir tmp;
    int calls = 0;
    qs::OpenOptions options;
    options.on_status = [&](qs::OpenStatus) { ++calls; };
    auto store = open_ok(tmp.path(), options);
    // Nobody holds the lock here, so neither status may be reported: the acquired notice belongs
    // only to a wait that was announced.
    EXPECT_EQ(calls, 0);
}

// Puts a blob and `rows` staging rows naming it, as a process that stopped mid-caching leaves.
qs::blobs::BlobRef leave_staging(const std::filesystem::path& dir, int rows) {
    auto store = open_ok(dir);
    const std::vector<std::uint8_t> bytes = {'b', 'o', 'd', 'y'};
    auto ref = qs::blobs::write_blob(store, bytes);
    EXPECT_TRUE(ref);
    auto w = store.writer();
    // Starts at 1 because write_blob already counts one reference. For rows = 2 it runs once,
    // giving a refcount of 2 to match the two staging rows; for rows = 1 it does not run.
    for (int i = 1; i < rows; ++i)
        EXPECT_TRUE(qs::blobs::retain_blob(w->connection(), *ref, bytes.size()));
    for (int i = 0; i < rows; ++i) {
        // The ids s0, s1 and so on keep the rows distinct while all of them name the same 32-byte
        // hash.
        auto st = w->connection().prepare(
            "INSERT INTO cache_staging(id,hash,created_at) VALUES(?1,?2,1)");
        EXPECT_TRUE(st->bind_all(std::string("s") + std::to_string(i),
                                 qs::sqlite::ByteView(ref->data(), 32)));
        EXPECT_TRUE(st->execute());
    }
    return *ref;
}

TEST(StoreOpen, ReleasesStagingLeftoversAndCollectsTheirBlobs) {
    TempDir tmp;
    const auto ref = leave_staging(tmp.path(), 2);
    // Proves the file was there before the reopen, so its absence afterwards is the work of that
    // open.
    ASSERT_TRUE(std::filesystem::exists(qs::blobs::blob_path(tmp.path(), ref)));
    auto store = open_ok(tmp.path());
    auto r = store.reader();
    EXPECT_EQ(one<std::int64_t>(r->connection(), "SELECT count(*) FROM cache_staging"), 0);
    // Two staging rows held the two references. Releasing both brings the count to 0, which is
    // what allows the blob's row and file to go.
    EXPECT_EQ(one<std::int64_t>(r->connection(), "SELECT count(*) FROM blobs"), 0);
    EXPECT_FALSE(std::filesystem::exists(qs::blobs::blob_path(tmp.path(), ref)));
    EXPECT_FALSE(store.startup_cleanup_error());
}

TEST(StoreOpen, HeldStagingLockSkipsTheRelease) {
    TempDir tmp;
    const auto ref = leave_staging(tmp.path(), 1);
    auto lock = qs::content_cache::open_staging_lock(tmp.path());
    ASSERT_TRUE(lock);
    // The lock stays held by this thread during the open below. That open returns all the same, so
    // it must try the lock without waiting for it.
    ASSERT_EQ(::flock(lock->fd(), LOCK_EX), 0);
    auto store = open_ok(tmp.path());
    auto r = store.reader();
    EXPECT_EQ(one<std::int64_t>(r->connection(), "SELECT count(*) FROM cache_staging"), 1);
    // The single reference is intact: a staging row that is still present must keep its blob,
    // since its owner may yet use it.
    EXPECT_EQ(one<std::int64_t>(r->connection(), "SELECT refcount FROM blobs"), 1);
    EXPECT_TRUE(std::filesystem::exists(qs::blobs::blob_path(tmp.path(), ref)));
}

TEST(StoreOpen, FailedBlobCleanupKeepsTheStoreOpenAndReports) {
    TempDir tmp;
    const auto ref = leave_staging(tmp.path(), 1);
    // A blob "file" that cannot be removed: a directory stands at its name.
    const auto file = qs::blobs::blob_path(tmp.path(), ref);
    std::filesystem::remove(file);
    std::filesystem::create_directory(file);
    std::optional<qs::StoreError> reported;
    qs::OpenOptions options;
    options.on_cleanup_failure = [&](const qs::StoreError& e) { reported = e; };
    auto s = qs::Store::open(tmp.path(), options);
    // Cleanup trouble is not an open failure; the store is usable and the error travels
    // separately.
    ASSERT_TRUE(s) << s.error().debug_text();
    ASSERT_TRUE(reported);
    EXPECT_EQ(reported->kind(), qs::StoreErrorKind::Io);
    // The same failure reaches the caller twice, through the callback during opening and through
    // the store afterwards.
    EXPECT_EQ(s->startup_cleanup_error()->kind(), qs::StoreErrorKind::Io);
    EXPECT_TRUE(s->writer());
    // The blob's row stays for a later collection; the file too.
    auto r = s->reader();
    // A count of 0 with the row still present shows that the staging release was kept although
    // removing the file failed.
    EXPECT_EQ(one<std::int64_t>(r->connection(), "SELECT refcount FROM blobs"), 0);
    EXPECT_TRUE(std::filesystem::exists(file));
}

TEST(StoreOpen, RepairsInterruptedSynchronizationOnly) {
    TempDir tmp;
    {
        auto store = open_ok(tmp.path());
        auto w = store.writer();
        // Both folders start with deliberately wrong totals of 9/9, but only the id 1 has an
        // interruption marker in settings. Folder 1 holds one unseen message and folder 2 one seen
        // message.
        exec(w->connection(),
             "INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,created_at) "
             "VALUES"
             " (1,'imap','','','','{}',1),(2,'imap','','','','{}',1);"
             "INSERT INTO folders(id,account_id,name,full_path,total_count,unread_count) VALUES"
             " (1,1,'a','a',9,9),(2,2,'b','b',9,9);"
             "INSERT INTO messages(account_id,folder_id,received_at,from_json,seen) VALUES "
             "(1,1,0,'[]',0),(2,2,0,'[]',1);"
             "INSERT INTO settings VALUES ('internal.sync_staging.1','true');");
    }
    auto store = open_ok(tmp.path());
    auto r = store.reader();
    // Recounted from its messages: one in total, one unread.
    EXPECT_EQ(one<std::string>(r->connection(),
                               "SELECT total_count||'/'||unread_count FROM folders WHERE id=1"),
              "1/1");
    // A recount would give 1/0, so 9/9 proves that the unmarked folder was left alone.
    EXPECT_EQ(one<std::string>(r->connection(),
                               "SELECT total_count||'/'||unread_count FROM folders WHERE id=2"),
              "9/9");
    // The marker must go with the repair, or the next open would repeat it.
    EXPECT_EQ(one<std::int64_t>(r->connection(),
                                "SELECT count(*) FROM settings WHERE key LIKE 'internal.sync%'"),
              0);
}

TEST(StoreOpen, ConcurrentOpensOfOneProfileTakeTurns) {
    TempDir tmp;
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    // The directory is fresh, so the four threads also compete to create the schema; a lost race
    // would show as a failed open.
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&] {
            auto s = qs::Store::open(tmp.path());
            if (s)
                ++ok;
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(ok, 4);
}

TEST(StoreOpen, OpensOnTheBlockingPool) {
    TempDir tmp;
    quillmere::runtime::Runtime rt;
    auto result = rt.block_on(qs::open_on(rt.blocking(), tmp.path()));
    // Two results are nested: the outer one tells whether the pool ran the job, the inner one
    // whether the store opened.
    ASSERT_TRUE(result);
    ASSERT_TRUE(*result);
    EXPECT_TRUE((*result)->reader());
}

}  // namespace
