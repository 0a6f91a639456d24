/*
 * Tests that opening a link accepts only proper https addresses, hands them intact to an opener
 * program and reports how that program fared. Most tests write a small shell script as the opener;
 * it records its arguments, environment or descriptors in files named after itself, which the test
 * reads after the call returns. Scripts and records live in a TempDir that each such test owns.
 * Timing is measured with the steady clock, to show when the call returns as well as what it
 * returns.
 */
#include "quillmere/os/browser.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "temp_dir.hpp"

namespace quillmere::os {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

TEST(Browser, AcceptsOnlyAbsoluteHttpsUrlsWithoutSpacesOrControls) {
    struct Case {
        std::string url;
        bool ok;
    };
    const Case cases[] = {
        {"https://accounts.example.test/o/oauth2/auth?client_id=a&scope=b%20c", true},
        {"HTTPS://Example.test/", true},
        {"https://127.0.0.1:8443/cb#frag", true},
        {"http://example.test/", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"https:example.test", false},
        {"https://", false},
        {"https:///path", false},
        {"//example.test/", false},
        {"https://example.test/a b", false},
        {"https://example.test/\n", false},
        {std::string("https://example.test/\0x", 22), false},
        {"https://example.test/\x7f", false},
        {"https://example.test/\t", false},
        {" https://example.test/", false},
        {"-https://example.test/", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_launchable_url(c.url), c.ok) << c.url;
        if (!c.ok) {
            // /bin/false would fail with a different kind of error if it were started, so
            // InvalidUrl shows that the address was refused before any launch.
            auto refused = open_in_browser(c.url, {.opener = "/bin/false"});
            ASSERT_FALSE(refused.has_value());
            EXPECT_EQ(refused.error().kind, BrowserError::Kind::InvalidUrl);
        }
    }
}

// A stand-in opener whose shell body runs with the URL as $1; what it records goes to files
// beside it.
std::filesystem::path write_opener(const std::filesystem::path& dir, std::string_view body) {
    // Counts across all tests of the process, so scripts written into the same directory, as in
    // the failure cases, never share a name or a record file.
    static int serial = 0;
    const auto script = dir / ("opener-" + std::to_string(++serial));
    // The temporary stream closes at the end of this statement. That matters because Linux refuses
    // to execute a file that is still open for writing.
    std::ofstream(script) << "#!/bin/sh\n" << body << "\n";
    ::chmod(script.c_str(), 0700);
    return script;
}

// A file that does not exist reads as an empty string, so tests that look for the absence of a
// text must also check that something was recorded.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream got;
    got << in.rdbuf();
    return got.str();
}

// The default wait is generous, so that a script which ends promptly is seen to end even on a busy
// machine.
BrowserLaunch launch_with(const std::filesystem::path& opener,
                          std::chrono::milliseconds wait = 3s) {
    return BrowserLaunch{.opener = opener.string(), .exit_wait = wait};
}

TEST(Browser, StartsTheOpenerWithTheUrlAsOneArgument) {
    TempDir temp;
    const auto opener =
        write_opener(temp.path(), "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"");
    // Shell syntax in the URL stays inert: the opener gets it as one argument.
    const std::string url = "https://example.test/cb?a=1&b=$(touch${IFS}pwned);x='y'|z`id`";
    auto launched = open_in_browser(url, launch_with(opener));
    ASSERT_TRUE(launched.has_value()) << launched.error().message;
    // The script prints one line per argument, so a URL split in two would show up as an extra
    // line break.
    EXPECT_EQ(read_file(opener.string() + ".args"), url + "\n");
    EXPECT_FALSE(std::filesystem::exists(temp.path() / "pwned"));
}

// Sets an environment variable for one test and puts the old value back.
class ScopedVariable {
  public:
    ScopedVariable(const char* name, const char* value) : name_(name) {
        // Copied into a string at once, because the pointer from getenv may become invalid with
        // the setenv below.
        if (const char* old = std::getenv(name))
            old_ = old;
        ::setenv(name, value, 1);
    }
    // A variable that was not set before is removed again instead of being left empty.
    ~ScopedVariable() {
        if (old_)
            ::setenv(name_.c_str(), old_->c_str(), 1);
        else
            ::unsetenv(name_.c_str());
    }

  private:
    std::string name_;
    std::optional<std::string> old_;
};

TEST(Browser, OpenerGetsACleanedEnvironmentAndOnlyTheStandardDescriptors) {
    TempDir temp;
    const ScopedVariable registration("QUILLMERE_GOOGLE_DESKTOP_CLIENT", "{\"installed\":{}}");
    const ScopedVariable token("SERVICE_API_TOKEN", "s3cr3t");
    const ScopedVariable session("XDG_CURRENT_DESKTOP", "TestDesk");
    const ScopedVariable locale("LC_TIME", "C");
    const ScopedVariable home("HOME", temp.path().c_str());

    // Descriptors a careless spawn would hand on: one without close-on-exec, one with it.
    const auto marker = temp.path() / "inherited-marker";
    std::ofstream(marker) << "x";
    const int plain = ::open(marker.c_str(), O_RDONLY);
    const int cloexec = ::open(marker.c_str(), O_RDONLY | O_CLOEXEC);
    // Numbers 0 to 2 are the standard streams, which the opener may keep; the markers must lie
    // above them for the test to mean anything.
    ASSERT_GE(plain, 3);
    ASSERT_GE(cloexec, 3);

    // $0 is the script's own path, so the records land beside it. readlink turns each descriptor
    // of the shell into the name of its open file, which makes an inherited marker visible by
    // name.
    const auto opener = write_opener(
        temp.path(),
        "env > \"$0.env\"\nfor f in /proc/$$/fd/*; do readlink \"$f\"; done > \"$0.fds\"\nexit 0");
    auto launched = open_in_browser("https://example.test/", launch_with(opener));
    ::close(plain);
    ::close(cloexec);
    ASSERT_TRUE(launched.has_value()) << launched.error().message;

    const std::string env = read_file(opener.string() + ".env");
    EXPECT_EQ(env.find("QUILLMERE_GOOGLE_DESKTOP_CLIENT"), std::string::npos) << env;
    // Searches for the value, so the token would be noticed under any variable name.
    EXPECT_EQ(env.find("s3cr3t"), std::string::npos) << env;
    EXPECT_NE(env.find("XDG_CURRENT_DESKTOP=TestDesk\n"), std::string::npos) << env;
    EXPECT_NE(env.find("LC_TIME=C\n"), std::string::npos) << env;
    EXPECT_NE(env.find("HOME=" + temp.path().string() + "\n"), std::string::npos) << env;
    EXPECT_NE(env.find("PATH="), std::string::npos) << env;

    const std::string fds = read_file(opener.string() + ".fds");
    // Guards the next check, which an empty record would pass without proving anything.
    EXPECT_FALSE(fds.empty());
    EXPECT_EQ(fds.find("inherited-marker"), std::string::npos) << fds;
}

TEST(Browser, AnOpenerThatFailsWithinTheWaitIsReported) {
    TempDir temp;
    struct Case {
        std::string_view body;
        int code;
    };
    // An exit status is reported as it is, while a script killed by a signal gives the signal
    // number, here 9.
    const Case cases[] = {{"exit 3", 3}, {"exit 1", 1}, {"kill -9 $$", 9}};
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        auto failed = open_in_browser("https://example.test/",
                                      launch_with(write_opener(temp.path(), c.body)));
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_FALSE(failed.has_value()) << c.body;
        EXPECT_EQ(failed.error().kind, BrowserError::Kind::OpenerFailed) << c.body;
        EXPECT_EQ(failed.error().code, c.code) << c.body;
        // The wait is 3 s by default, so staying under 2 s proves that the call returned on the
        // opener's end.
        EXPECT_LT(took, 2s) << "reported when the opener ends, not at the end of the wait";
    }
}

TEST(Browser, AnOpenerStillRunningAfterTheWaitCountsAsOpened) {
    TempDir temp;
    // The script would fail after 1 s, but the call stops watching after 50 ms, so that later
    // failure must not turn the result into an error. Returning within 800 ms shows that it did
    // not wait for the script.
    const auto opener = write_opener(temp.path(), "sleep 1\nexit 1");
    const auto start = std::chrono::steady_clock::now();
    auto launched = open_in_browser("https://example.test/", launch_with(opener, 50ms));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(launched.has_value());
    EXPECT_LT(took, 800ms) << "the caller waits no longer than the exit wait";
}

TEST(Browser, AMissingOpenerIsReportedWithItsErrno) {
    auto failed = open_in_browser("https://example.test/", {.opener = "/nonexistent/xdg-open"});
    ASSERT_FALSE(failed.has_value());
    // LaunchFailed means the program could not be started at all, unlike OpenerFailed, where it
    // ran and ended badly.
    EXPECT_EQ(failed.error().kind, BrowserError::Kind::LaunchFailed);
    EXPECT_EQ(failed.error().code, ENOENT);
}

}  // namespace
}  // namespace quillmere::os
