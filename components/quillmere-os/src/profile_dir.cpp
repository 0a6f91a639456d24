/*
 * Works out where the user's data belongs and creates the application's private profile directory
 * there. data_home chooses the base from the environment or the password database without touching
 * the disk; profile_dir then creates what is missing, from the root down, and returns the full
 * path. Failures carry the errno and a sentence naming the directory.
 */
#include "quillmere/os/profile_dir.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace quillmere::os {
namespace {

// Trying mkdir first and inspecting only after EEXIST means that another process creating the same
// directory in between does no harm. An existing directory keeps its mode.
std::expected<void, OsError> make_private_dir(const std::filesystem::path& dir) {
    if (::mkdir(dir.c_str(), 0700) == 0)
        return {};
    if (errno != EEXIST)
        return std::unexpected(os_error(errno, "Could not create the directory " + dir.string()));
    struct stat info {};
    if (::stat(dir.c_str(), &info) != 0)
        return std::unexpected(os_error(errno, "Could not inspect " + dir.string()));
    if (!S_ISDIR(info.st_mode))
        return std::unexpected(os_error(ENOTDIR, "Could not use " + dir.string()));
    return {};
}

}  // namespace

std::expected<std::filesystem::path, OsError> data_home() {
    // A relative value is ignored, as the XDG rules demand, and the search goes on with HOME.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
        return std::filesystem::path(xdg);
    }
    std::filesystem::path home;
    if (const char* env = std::getenv("HOME"); env != nullptr && env[0] == '/') {
        home = env;
    } else {
        std::vector<char> buffer(16384);
        struct passwd entry {};
        struct passwd* found = nullptr;
        // The strings in entry point into buffer, so the path must be copied into home before this
        // block ends.
        const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
            // getpwuid_r returns 0 when the user simply has no entry, so ENOENT stands in for the
            // missing error code.
            return std::unexpected(
                os_error(rc != 0 ? rc : ENOENT, "Could not find the home directory"));
        }
        home = found->pw_dir;
    }
    return home / ".local" / "share";
}

std::expected<std::filesystem::path, OsError> profile_dir(const std::filesystem::path& base) {
    if (!base.is_absolute())
        return std::unexpected(
            OsError{EINVAL, "The data directory " + base.string() + " is not an absolute path"});
    // Create missing parents of the base the way XDG asks for them: private to the user.
    std::filesystem::path walked;
    // With the base /home/u/.local/share and only /home/u present, the loop passes /, /home and
    // /home/u, then creates .local and share in that order.
    for (const auto& part : base) {
        walked /= part;
        if (walked == walked.root_path())
            continue;
        // An error here just counts as "not a directory"; make_private_dir then meets the same
        // obstacle and reports it with its errno.
        std::error_code ignored;
        if (std::filesystem::is_directory(walked, ignored))
            continue;
        if (auto made = make_private_dir(walked); !made)
            return std::unexpected(made.error());
    }
    const auto app = base / kApplicationId;
    if (auto made = make_private_dir(app); !made)
        return std::unexpected(made.error());
    const auto profile = app / kProfileName;
    if (auto made = make_private_dir(profile); !made)
        return std::unexpected(made.error());
    return profile;
}

std::expected<std::filesystem::path, OsError> profile_dir() {
    auto base = data_home();
    if (!base)
        return std::unexpected(base.error());
    return profile_dir(*base);
}

}  // namespace quillmere::os
