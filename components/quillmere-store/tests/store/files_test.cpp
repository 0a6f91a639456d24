/*
 * Creates a nested private path and checks that a sync callback gets the parent of each new
 * directory, outermost first. The recording callback appends to a shared vector, so the test
 * empties it before each run it compares.
 */
#include "lib/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <vector>

#include "support/temp_dir.hpp"

namespace qs = quillmere::store;
using qs::testing::TempDir;

namespace {

std::vector<std::filesystem::path> synced;

qs::StoreResult<void> record_sync(const std::filesystem::path& dir) {
    synced.push_back(dir);
    return {};
}

qs::StoreResult<void> failing_sync(const std::filesystem::path&) {
    return std::unexpected(qs::StoreError::io_errno(EIO));
}

TEST(PrivateDirectories, EachNewDirectoryIsSyncedIntoItsParent) {
    TempDir tmp;
    synced.clear();
    ASSERT_TRUE(qs::lib::create_private_directories(tmp / "a/b/c", &record_sync));
    EXPECT_EQ(synced,
              (std::vector<std::filesystem::path>{tmp.path(), tmp / "a", tmp.path() / "a" / "b"}));
    struct stat st {};
    ASSERT_EQ(::stat((tmp / "a/b/c").c_str(), &st), 0);
    // Masking with 0777 drops the file type bits that stat also reports in st_mode.
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    synced.clear();
    ASSERT_TRUE(qs::lib::create_private_directories(tmp / "a/b/c", &record_sync));
    EXPECT_TRUE(synced.empty());  // nothing new, nothing to sync

    // Both x and y are new, so the callback runs and its EIO must come back as an Io error.
    auto failed = qs::lib::create_private_directories(tmp / "x/y", &failing_sync);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), qs::StoreErrorKind::Io);
}

}  // namespace
