/*
 * Checks which addresses may reach a browser opener and what the caller sees when opening fails.
 * The URL check is first asked directly, then the Google and Microsoft page openers run with
 * harmless programs such as `true` and `false` in place of a browser. The last test uses a small
 * shell script as the opener, which records its arguments, so the address that leaves the process
 * can be compared with the one given.
 */
#include "quillmere/core/tasks/browser_tasks.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quillmere/runtime/runtime.hpp"

namespace quillmere::core::tasks {
namespace {

TEST(BrowserTasksTest, OnlySignInPagesOfTheConfiguredOrigin) {
    const std::string google = "https://accounts.google.com";
    struct Case {
        std::string url;
        bool allowed;
    };
    // An origin is scheme, host and port together. Port 443 is the https default, so writing it
    // out still matches, while 8443 or plain http makes a different origin. The look-alike rows
    // carry the right name in the wrong place: as a prefix of a longer host, or in the query.
    const std::vector<Case> cases = {
        {"https://accounts.google.com/o/oauth2/v2/auth?client_id=x&state=y", true},
        {"https://ACCOUNTS.google.com/o/oauth2/v2/auth", true},  // hosts compare lower-cased
        {"https://accounts.google.com:443/o/oauth2/v2/auth", true},
        {"http://accounts.google.com/o/oauth2/v2/auth", false},
        {"https://accounts.google.com:8443/o/oauth2/v2/auth", false},
        {"https://accounts.google.com.evil.example/o/oauth2/v2/auth", false},
        {"https://evil.example/?https://accounts.google.com", false},
        {"https://user@accounts.google.com/o/oauth2/v2/auth", false},
        {"https://accounts.google.com/a b", false},
        {"https://accounts.google.com/a\nb", false},
        {"/o/oauth2/v2/auth", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"--help", false},
        // A backslash is a path separator to this program: the host below is evil.example.
        {"https://evil.example\\@accounts.google.com/", false},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_sign_in_url(c.url, google), c.allowed) << c.url;
    }
    // The origin comes from the caller, so one with its own port matches when the address names
    // that same port.
    EXPECT_TRUE(is_sign_in_url("https://127.0.0.1:9443/authorize", "https://127.0.0.1:9443"));
}

TEST(BrowserTasksTest, FailuresCarryTheFixedTexts) {
    runtime::Runtime rt;
    // Errors are compared whole, so a refused address, an unsuccessful exit and a program that
    // cannot be started must all give the same code, text and flag.
    const CoreError google_failed{ErrorCode::Protocol,
                                  "Could not open Google sign-in in your browser", false};
    const CoreError microsoft_failed{ErrorCode::Protocol,
                                     "Could not open Microsoft sign-in in your browser", false};

    // A refused address never reaches the opener, even one that would succeed.
    auto refused = rt.block_on(
        google_oauth::open_sign_in_page(rt.blocking(), "https://evil.example/", {}, "true"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), google_failed);

    // `true` ignores its arguments and exits with 0, so success means that the address passed the
    // check and the program ended well.
    auto opened = rt.block_on(google_oauth::open_sign_in_page(
        rt.blocking(), "https://accounts.google.com/o/oauth2/v2/auth?state=s", {}, "true"));
    EXPECT_TRUE(opened.has_value());

    // An opener that ends unsuccessfully failed to open the page.
    auto exited = rt.block_on(google_oauth::open_sign_in_page(
        rt.blocking(), "https://accounts.google.com/o/oauth2/v2/auth?state=s", {}, "false"));
    ASSERT_FALSE(exited.has_value());
    EXPECT_EQ(exited.error(), google_failed);

    // Here nothing can be started at all, unlike `false`, which runs and then exits with a
    // non-zero status.
    auto missing = rt.block_on(google_oauth::open_sign_in_page(
        rt.blocking(), "https://accounts.google.com/o/oauth2/v2/auth", {},
        "/nonexistent/quillmere-opener"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), google_failed);

    // The configured identity origin decides what is accepted: with a loopback origin its own
    // endpoint opens, and the public Microsoft address below is refused although `true` would
    // succeed.
    microsoft::MicrosoftConfiguration loopback;
    loopback.identity_origin = "https://127.0.0.1:9443";
    auto ms = rt.block_on(microsoft::open_sign_in_page(
        rt.blocking(), loopback.authorization_endpoint() + "?state=s", loopback, "true"));
    EXPECT_TRUE(ms.has_value());
    auto ms_refused = rt.block_on(microsoft::open_sign_in_page(
        rt.blocking(), "https://login.microsoftonline.com/organizations/oauth2/v2.0/authorize",
        loopback, "true"));
    ASSERT_FALSE(ms_refused.has_value());
    EXPECT_EQ(ms_refused.error(), microsoft_failed);
}

TEST(BrowserTasksTest, TheOpenerGetsTheUrlAsItWasChecked) {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's directory.
    const auto dir = std::filesystem::temp_directory_path() /
                     ("quillmere-browser-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto opener = dir / "opener";
    // The script writes one argument per line to its own path plus ".args", so an extra argument
    // would show up as a second line. The unnamed stream closes at the end of the statement,
    // before the script is run.
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n";
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);

    struct Case {
        std::string given;
        std::string opened;
    };
    // The opener must get the normalized form: a backslash becomes a slash, which turns
    // "@evil.example" into part of the path, the host is lower-cased, the default port is dropped
    // and "/a/.." is resolved away.
    const std::vector<Case> cases = {
        // Read by other parsers as user information before the host evil.example.
        {"https://accounts.google.com\\@evil.example/",
         "https://accounts.google.com/@evil.example/"},
        {"https://ACCOUNTS.google.com:443/o/oauth2/v2/auth?state=s",
         "https://accounts.google.com/o/oauth2/v2/auth?state=s"},
        {"https://accounts.google.com/a/../o/oauth2/v2/auth",
         "https://accounts.google.com/o/oauth2/v2/auth"},
    };
    for (const auto& c : cases) {
        // Without this, a case whose opener wrote nothing would read the record of the case before
        // it.
        std::filesystem::remove(dir / "opener.args");
        auto opened = google_oauth::open_browser(c.given, {}, opener.string());
        ASSERT_TRUE(opened.has_value()) << c.given;
        std::ifstream in(dir / "opener.args");
        std::stringstream got;
        got << in.rdbuf();
        EXPECT_EQ(got.str(), c.opened + "\n") << c.given;
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace quillmere::core::tasks
