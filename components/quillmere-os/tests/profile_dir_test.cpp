/*
 * Checks how the data directory is chosen and how the profile directory is made beneath it:
 * data_home() reads the environment, while profile_dir() creates the levels with mode 0700 or
 * returns an errno code and a message. Some tests change the umask or the environment, which
 * belong to the whole process, and restore them afterwards, so nothing else may depend on them
 * meanwhile.
 */
#include "quillmere/os/profile_dir.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "temp_dir.hpp"

namespace quillmere::os {
namespace {

using testing::TempDir;

// The mask keeps setuid, setgid and sticky as well, so a stray special bit also fails a comparison
// with 0700.
mode_t mode_of(const std::filesystem::path& p) {
    struct stat info {};
    EXPECT_EQ(::stat(p.c_str(), &info), 0) << p;
    return info.st_mode & 07777;
}

// Sets or clears an environment variable for one test and puts the old value back.
class EnvOverride {
  public:
    // The old value is copied because setenv may invalidate the pointer from getenv. An empty old_
    // means the variable was unset, which differs from one set to "".
    EnvOverride(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~EnvOverride() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

  private:
    // Only the pointer is kept, so the name must outlive this object; the tests pass string
    // literals.
    const char* name_;
    std::optional<std::string> old_;
};

TEST(ProfileDir, IsCreatedPrivateUnderTheApplicationIdentifier) {
    TempDir temp;
    // Under 022 a directory requested with 0777 would end up as 0755, so 0700 below shows that the
    // code asks for private access itself.
    const mode_t old_mask = ::umask(022);
    const auto base = temp.path() / "data" / "nested";
    auto profile = profile_dir(base);
    ::umask(old_mask);
    ASSERT_TRUE(profile.has_value()) << profile.error().message;
    EXPECT_EQ(*profile, base / "com.tarvexo.workspace.migration" / "profile-default");
    EXPECT_TRUE(std::filesystem::is_directory(*profile));
    for (const auto& dir : {base, base / "com.tarvexo.workspace.migration", *profile}) {
        EXPECT_EQ(mode_of(dir), 0700u) << dir;
    }
    // A second start finds it in place and keeps what is inside.
    std::ofstream(*profile / "migration.db") << "x";
    auto again = profile_dir(base);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *profile);
    EXPECT_TRUE(std::filesystem::exists(*profile / "migration.db"));
}

TEST(ProfileDir, RefusesARelativeBaseAndAFileInTheWay) {
    EXPECT_EQ(profile_dir("relative/data").error().code, EINVAL);
    TempDir temp;
    std::ofstream(temp.path() / "com.tarvexo.workspace.migration") << "not a directory";
    auto blocked = profile_dir(temp.path());
    ASSERT_FALSE(blocked.has_value());
    // mkdir() reports EEXIST for a file in the way, so ENOTDIR requires a look at what stands
    // there.
    EXPECT_EQ(blocked.error().code, ENOTDIR);
    EXPECT_NE(blocked.error().message.find("com.tarvexo.workspace.migration"), std::string::npos);
}

TEST(ProfileDir, DataHomeFollowsXdgDataHomeOrFallsBackToLocalShare) {
    struct Case {
        const char* xdg;
        const char* home;
        const char* expected;
    };
    // An empty XDG_DATA_HOME counts as unset: the third row gives the same path as the second.
    const Case cases[] = {
        {"/srv/data", "/home/ann", "/srv/data"},
        {nullptr, "/home/ann", "/home/ann/.local/share"},
        {"", "/home/ann", "/home/ann/.local/share"},
        {"relative/data", "/home/ann", "/home/ann/.local/share"},  // relative values are ignored
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xdg == nullptr ? "(unset)" : c.xdg);
        // Both overrides end with each pass, so every row starts from the real environment. A null
        // value unsets the variable.
        EnvOverride xdg("XDG_DATA_HOME", c.xdg);
        EnvOverride home("HOME", c.home);
        auto found = data_home();
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(*found, std::filesystem::path(c.expected));
    }
}

}  // namespace
}  // namespace quillmere::os
