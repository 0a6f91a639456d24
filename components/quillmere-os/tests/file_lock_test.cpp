/*
 * Drives FileLock through a holder and a rival on the same path: a non-blocking attempt must fail
 * at once, a blocking one must wait for the release, and a failure must carry a kind, an errno
 * code and a message. Each test locks inside its own TempDir, so no test can meet a lock file of
 * another.
 */
#include "quillmere/os/file_lock.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <thread>

#include "temp_dir.hpp"

namespace quillmere::os {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

TEST(FileLock, TwoHoldersInOneProcessExcludeEachOther) {
    TempDir temp;
    const auto path = temp.path() / "migration.lock";
    auto first = FileLock::try_lock(path);
    ASSERT_TRUE(first.has_value()) << first.error().message;

    const auto start = std::chrono::steady_clock::now();
    // Both attempts come from one process, so the lock must belong to the FileLock object. POSIX
    // fcntl record locks belong to the process and would let this one through.
    auto second = FileLock::try_lock(path);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind, LockError::Kind::HeldElsewhere);
    EXPECT_LT(took, 100ms) << "a non-blocking attempt must answer at once";

    first->unlock();
    EXPECT_FALSE(first->held());
    auto third = FileLock::try_lock(path);
    EXPECT_TRUE(third.has_value());
}

TEST(FileLock, BlockingLockWaitsForTheHolder) {
    TempDir temp;
    const auto path = temp.path() / "database-startup.lock";
    auto holder = FileLock::try_lock(path);
    ASSERT_TRUE(holder.has_value());
    std::atomic<bool> acquired{false};
    std::thread waiter([&] {
        auto waited = FileLock::lock(path);
        EXPECT_TRUE(waited.has_value());
        acquired = true;
    });
    // A waiter that starts late also leaves acquired false, so slow scheduling alone cannot fail
    // the check below.
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(acquired.load());
    { auto released = std::move(*holder); }
    // The lock was moved into a block that has ended, which frees it; were it still held, this
    // join would hang.
    waiter.join();
    EXPECT_TRUE(acquired.load());
}

TEST(FileLock, CreatesAPrivateLockFileAndReportsErrno) {
    TempDir temp;
    // With the umask cleared, the 0600 checked below can only come from the mode the lock code
    // itself sets.
    const mode_t old_mask = ::umask(0);
    auto lock = FileLock::try_lock(temp.path() / "content-staging.lock");
    ::umask(old_mask);
    ASSERT_TRUE(lock.has_value());
    struct stat info {};
    ASSERT_EQ(::stat(lock->path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    auto missing = FileLock::try_lock(temp.path() / "no-such-dir" / "x.lock");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, LockError::Kind::Io);
    EXPECT_EQ(missing.error().code, ENOENT);
    EXPECT_NE(missing.error().message.find("no-such-dir"), std::string::npos);
}

}  // namespace
}  // namespace quillmere::os
