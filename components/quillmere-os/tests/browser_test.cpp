#include "quillmere/os/browser.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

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
            auto refused = open_in_browser(c.url, "/bin/false");
            ASSERT_FALSE(refused.has_value());
            EXPECT_EQ(refused.error().kind, BrowserError::Kind::InvalidUrl);
        }
    }
}

// A stand-in opener that records its arguments, one per line, after a short delay.
std::filesystem::path write_fake_opener(const std::filesystem::path& dir) {
    const auto script = dir / "fake-opener";
    std::ofstream(script)
        << "#!/bin/sh\nsleep 0.2\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.args\"\n";
    ::chmod(script.c_str(), 0700);
    return script;
}

TEST(Browser, StartsTheOpenerWithTheUrlAsOneArgumentAndDoesNotWait) {
    TempDir temp;
    const auto opener = write_fake_opener(temp.path());
    // Shell syntax in the URL stays inert: the opener gets it as one argument.
    const std::string url = "https://example.test/cb?a=1&b=$(touch${IFS}pwned);x='y'|z`id`";
    const auto start = std::chrono::steady_clock::now();
    auto launched = open_in_browser(url, opener.string());
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(launched.has_value()) << launched.error().message;
    EXPECT_LT(took, 150ms) << "the caller must not wait for the browser";

    const auto args_file = opener.string() + ".args";
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (!std::filesystem::exists(args_file) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    std::this_thread::sleep_for(20ms);
    std::ifstream in(args_file);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), url + "\n");
    EXPECT_FALSE(std::filesystem::exists(temp.path() / "pwned"));
}

TEST(Browser, AMissingOpenerIsReportedWithItsErrno) {
    auto failed = open_in_browser("https://example.test/", "/nonexistent/xdg-open");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind, BrowserError::Kind::LaunchFailed);
    EXPECT_EQ(failed.error().code, ENOENT);
}

}  // namespace
}  // namespace quillmere::os
