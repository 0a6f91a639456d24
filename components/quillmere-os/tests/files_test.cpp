/*
 * Tries the file helpers on real directories: renames that never replace, exclusive creation,
 * temporary names, opens that refuse links, bounded reads and exact times. Tests plant entries by
 * path, mostly with the standard library, call the helpers, often with a directory descriptor and
 * a plain name, and then look at what is on disk. Results are checked for success before their
 * value is used, and failures are compared with std::errc conditions.
 */
#include "quillmere/os/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "temp_dir.hpp"

namespace files = quillmere::os::files;
using quillmere::os::testing::TempDir;

namespace {

void write_text(const std::filesystem::path& p, const std::string& text) {
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes it, so
    // a later read sees the whole text.
    std::ofstream(p, std::ios::binary) << text;
}

std::string read_text(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// The caller owns the returned descriptor and must keep it alive while using get(). EXPECT_TRUE
// stands here because the ASSERT_ macros return without a value and do not compile in a function
// that returns one.
files::UniqueFd open_dir(const TempDir& tmp) {
    auto dir = files::open_directory(tmp.path());
    EXPECT_TRUE(dir) << dir.error().message();
    return std::move(*dir);
}

TEST(NoReplaceRename, NeverReplacesWhateverStandsAtTheTarget) {
    struct Case {
        const char* name;
        // What stands at "target" before the rename.
        void (*plant)(const std::filesystem::path& target);
        // The bool expected inside the result: false means the target name was taken, which is an
        // ordinary answer and not an error.
        bool renamed;
    };
    // Plain rename() would silently replace the regular file and the link. The dangling link also
    // shows that the entry itself counts: a check that followed it would find nothing and call the
    // name free.
    const std::vector<Case> cases = {
        {"nothing", [](const std::filesystem::path&) {}, true},
        {"a regular file", [](const std::filesystem::path& t) { write_text(t, "old"); }, false},
        {"an empty directory",
         [](const std::filesystem::path& t) { std::filesystem::create_directory(t); }, false},
        {"a dangling link",
         [](const std::filesystem::path& t) { std::filesystem::create_symlink("gone", t); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        write_text(tmp.path() / "source", "new");
        c.plant(tmp.path() / "target");
        auto dir = open_dir(tmp);
        auto renamed = files::rename_no_replace(dir.get(), "source", dir.get(), "target");
        // Two layers: the outer result fails only on a real error, the inner bool tells if the
        // rename took place. For "an empty directory" the outer one succeeds and *renamed is
        // false.
        ASSERT_TRUE(renamed) << renamed.error().message();
        EXPECT_EQ(*renamed, c.renamed);
        if (c.renamed) {
            EXPECT_EQ(read_text(tmp.path() / "target"), "new");
            EXPECT_FALSE(std::filesystem::exists(tmp.path() / "source"));
        } else {
            EXPECT_EQ(read_text(tmp.path() / "source"), "new");  // the source stays in place
            // is_regular_file follows links, so the directory and the dangling link skip this;
            // only the planted file has text to compare.
            if (std::filesystem::is_regular_file(tmp.path() / "target")) {
                EXPECT_EQ(read_text(tmp.path() / "target"), "old");
            }
        }
    }
}

TEST(ExclusiveCreate, RefusesAnyExistingEntryAndWritesNothingThrough) {
    TempDir tmp;
    auto dir = open_dir(tmp);
    write_text(tmp.path() / "victim", "keep");
    std::filesystem::create_symlink(tmp.path() / "victim", tmp.path() / "link");
    // An open with O_CREAT but without O_EXCL would follow this link and create "nowhere", which
    // the check after the loop rules out.
    std::filesystem::create_symlink(tmp.path() / "nowhere", tmp.path() / "dangling");

    for (const char* name : {"victim", "link", "dangling"}) {
        auto created = files::create_exclusive(dir.get(), name);
        ASSERT_FALSE(created) << name;
        EXPECT_EQ(created.error(), std::errc::file_exists) << name;
    }
    EXPECT_EQ(read_text(tmp.path() / "victim"), "keep");
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "nowhere"));

    auto fresh = files::create_exclusive(dir.get(), "fresh");
    ASSERT_TRUE(fresh);
    // The zero byte in the middle shows that writing goes by length and not up to a terminator.
    // The expected string below needs its explicit length 3 for the same reason.
    const std::vector<std::uint8_t> bytes = {'a', 0, 'b'};
    ASSERT_TRUE(files::write_all(fresh->get(), bytes));
    ASSERT_TRUE(files::sync_file(fresh->get()));
    ASSERT_TRUE(files::sync_directory(dir.get()));
    EXPECT_EQ(read_text(tmp.path() / "fresh"), std::string("a\0b", 3));
    auto st = files::stat_fd(fresh->get());
    ASSERT_TRUE(st);
    // st_mode also carries the file type, so the mask leaves just the nine permission bits.
    EXPECT_EQ(st->st_mode & 0777, files::kFileMode);
}

TEST(TempFiles, NamesHaveTheirFormAndLeaveOtherTemporaryFilesAlone) {
    TempDir tmp;
    auto dir = open_dir(tmp);
    // A temporary file of a killed run stays as it is.
    write_text(tmp.path() / ".tmpAAAAAA", "left behind");
    std::set<std::string> names;
    for (int i = 0; i < 50; ++i) {
        auto temp = files::create_temp_file(dir.get());
        ASSERT_TRUE(temp) << temp.error().message();
        EXPECT_TRUE(files::is_temp_name(temp->name)) << temp->name;
        // insert().second is false for a name already in the set, so fifty passes must yield fifty
        // different names.
        EXPECT_TRUE(names.insert(temp->name).second) << temp->name;
    }
    EXPECT_EQ(read_text(tmp.path() / ".tmpAAAAAA"), "left behind");

    // In order: no characters after the prefix, one too few, one too many, a character that is not
    // allowed, and a wrong first character. A valid name is ".tmp" and exactly six more.
    for (std::string_view bad : {".tmp", ".tmpABCDE", ".tmpABCDEFG", ".tmpABC-EF", "xtmpABCDEF"})
        EXPECT_FALSE(files::is_temp_name(bad)) << bad;
}

TEST(TempFiles, TwoProcessesDrawDifferentNames) {
    // Seeded from getrandom before the first name: a child forked from the same state draws
    // another sequence than its parent.
    TempDir tmp;
    // After fork the child works on a copy of the memory, so its name has to come back through a
    // pipe.
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child makes no test assertions and leaves by _exit, which skips destructors; otherwise
    // its copy of TempDir would remove the directory the parent still uses. If a step fails, it
    // sends an empty name.
    if (child == 0) {
        std::string name;
        if (auto dir = files::open_directory(tmp.path()); dir) {
            if (auto temp = files::create_temp_file(dir->get()); temp)
                name = temp->name;
        }
        (void)::write(pipe_fds[1], name.data(), name.size());
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    char buffer[32] = {};
    // The parent has closed its own write end, so a child that sends nothing gives end of file and
    // n = 0 instead of a read that blocks forever.
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    // Four characters of ".tmp" and six drawn ones make 10.
    ASSERT_EQ(n, 10);
    auto dir = open_dir(tmp);
    auto mine = files::create_temp_file(dir.get());
    ASSERT_TRUE(mine);
    EXPECT_NE(mine->name, std::string(buffer, 10));
}

TEST(NoFollow, LinksAndWrongKindsAreRefusedOrReportedAsThemselves) {
    TempDir tmp;
    write_text(tmp.path() / "file.eml", "x");
    std::filesystem::create_directory(tmp.path() / "dir");
    std::filesystem::create_symlink(tmp.path() / "file.eml", tmp.path() / "link.eml");
    std::filesystem::create_symlink(tmp.path() / "dir", tmp.path() / "dirlink");

    auto through_link = files::open_read_nofollow(tmp.path() / "link.eml");
    ASSERT_FALSE(through_link);
    // This is ELOOP, which open() reports when O_NOFOLLOW meets a link as the last path component,
    // even if its target is a good file.
    EXPECT_EQ(through_link.error(), std::errc::too_many_symbolic_link_levels);
    EXPECT_TRUE(files::open_read_nofollow(tmp.path() / "file.eml"));

    EXPECT_FALSE(files::open_directory(tmp.path() / "dirlink"));
    auto not_dir = files::open_directory(tmp.path() / "file.eml");
    ASSERT_FALSE(not_dir);
    EXPECT_EQ(not_dir.error(), std::errc::not_a_directory);

    auto dir = open_dir(tmp);
    // Unlike the opens, the stat helpers succeed on a link and describe the link itself, so
    // callers can recognise it by S_ISLNK.
    auto link = files::stat_at_nofollow(dir.get(), "link.eml");
    ASSERT_TRUE(link);
    EXPECT_TRUE(S_ISLNK(link->st_mode));
    auto lpath = files::lstat_path(tmp.path() / "dirlink");
    ASSERT_TRUE(lpath);
    EXPECT_TRUE(S_ISLNK(lpath->st_mode));
    auto missing = files::stat_at_nofollow(dir.get(), "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
}

TEST(ReadAll, StopsOneByteAfterTheLimit) {
    TempDir tmp;
    write_text(tmp.path() / "five", "12345");
    // The file holds five bytes. Limit 5 is met exactly and succeeds; with limit 4 the fifth byte
    // shows the file is too large, and the caller gets an error, not the first four bytes.
    for (auto [limit, ok] : std::vector<std::pair<std::uint64_t, bool>>{{5, true}, {4, false}}) {
        auto fd = files::open_read_nofollow(tmp.path() / "five");
        ASSERT_TRUE(fd);
        auto bytes = files::read_all(fd->get(), limit);
        EXPECT_EQ(bool(bytes), ok) << limit;
        if (bytes) {
            EXPECT_EQ(bytes->size(), 5u);
        } else {
            EXPECT_EQ(bytes.error(), std::errc::file_too_large);
        }
    }
}

TEST(ModificationTime, KeepsNanoseconds) {
    TempDir tmp;
    write_text(tmp.path() / "f", "x");
    // The first entry is the access time, left alone by UTIME_OMIT; the second is the modification
    // time. Cutting it to microseconds would turn 123456700 ns into 123456000 and fail the
    // comparison.
    const struct timespec times[2] = {{0, UTIME_OMIT}, {1714558830, 123456700}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (tmp.path() / "f").c_str(), times, 0), 0);
    auto st = files::lstat_path(tmp.path() / "f");
    ASSERT_TRUE(st);
    using namespace std::chrono;
    EXPECT_EQ(files::modification_time(*st).time_since_epoch(),
              seconds(1714558830) + nanoseconds(123456700));
}

}  // namespace
