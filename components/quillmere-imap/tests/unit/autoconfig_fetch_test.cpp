/*
 * Checks fetch_autoconfig_from end to end against a Python HTTPS server run as a child process on
 * loopback. The suite starts that server once and shares its port through static members, while
 * each test gets its own runtime and environment guard. Tests name paths only; fetch turns them
 * into URLs and blocks until the call is done, and the test then checks the settings found and the
 * time taken.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "fixture_support.hpp"
#include "quillmere/imap/mail_discovery.hpp"
#include "quillmere/runtime/runtime.hpp"

namespace quillmere::imap::discovery {
namespace {

using namespace std::chrono_literals;
using contracts::model::AccountKind;
namespace fixture = net::testing;

// The documents of autoconfig_fixture.py over HTTPS, trusted through SSL_CERT_FILE.
class AutoconfigFetch : public ::testing::Test {
  protected:
    // Each step needs the one before: the certificates are made under the temporary directory, the
    // child is given their paths, and its port is known only once the port file is there.
    static void SetUpTestSuite() {
        dir_ = new fixture::TempDir();
        ca_ = new fixture::TestCa(fixture::make_test_ca(dir_->path(), "autoconfig"));
        const auto ports = dir_->path() / "port";
        const auto log = dir_->path() / "log";
        child_ =
            new fixture::Child({"/usr/bin/python3", "-I", "-B",
                                std::string(QUILLMERE_IMAP_FIXTURE_DIR) + "/autoconfig_fixture.py",
                                "--cert", ca_->server_cert.string(), "--key",
                                ca_->server_key.string(), "--port-file", ports.string()},
                               log);
        port_ = std::stoi(fixture::wait_for_file(ports, *child_, log));
    }
    // Reverse order of creation, so the child goes before the certificates and directory it was
    // given.
    static void TearDownTestSuite() {
        delete child_;
        delete ca_;
        delete dir_;
    }
    void SetUp() override { trust_.emplace("SSL_CERT_FILE", ca_->ca_file.string()); }

    static std::string url(const std::string& path) {
        return "https://127.0.0.1:" + std::to_string(port_) + path;
    }
    std::optional<DiscoveredSettings> fetch(std::vector<std::string> paths,
                                            AccountKind kind = AccountKind::Imap) {
        std::vector<std::string> urls;
        for (const auto& p : paths)
            urls.push_back(url(p));
        // The 12 s deadline lies well past the times the tests allow, so a call that ends near
        // five seconds was ended by a limit inside the fetch.
        return runtime_.block_on(
            fetch_autoconfig_from(urls, "ann@example.test", kind, {}, Clock::now() + 12s));
    }

    static fixture::TempDir* dir_;
    static fixture::TestCa* ca_;
    static fixture::Child* child_;
    static int port_;
    std::optional<fixture::ScopedEnv> trust_;
    runtime::Runtime runtime_;
};

fixture::TempDir* AutoconfigFetch::dir_ = nullptr;
fixture::TestCa* AutoconfigFetch::ca_ = nullptr;
fixture::Child* AutoconfigFetch::child_ = nullptr;
int AutoconfigFetch::port_ = 0;

TEST_F(AutoconfigFetch, WhatADownloadAccepts) {
    struct Case {
        std::string name;
        std::vector<std::string> paths;
        std::optional<std::string> imap_url;
    };
    // Except in the last case, /missing fills the other two places so that the first path alone
    // decides. In the last, /slow comes first yet must not hold back the answer of /second.
    const std::vector<Case> cases = {
        {"a usable document", {"/good", "/missing", "/missing"}, "imaps://mail.example.test:993"},
        {"a redirect is not followed", {"/redirect", "/missing", "/missing"}, std::nullopt},
        {"exactly the limit is read",
         {"/exact", "/missing", "/missing"},
         "imaps://mail.example.test:993"},
        {"one byte over is refused", {"/over", "/missing", "/missing"}, std::nullopt},
        {"a DOCTYPE refuses the whole", {"/doctype", "/missing", "/missing"}, std::nullopt},
        {"the first usable answer wins, not the first URL",
         {"/slow", "/missing", "/second"},
         "imaps://other.example.test:993"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto start = Clock::now();
        auto found = fetch(c.paths);
        EXPECT_LT(Clock::now() - start, 5500ms);
        if (!c.imap_url) {
            EXPECT_FALSE(found.has_value());
            continue;
        }
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->settings.endpoints.at("imap_url"), *c.imap_url);
        EXPECT_EQ(found->suggested_username, "ann");
    }
    // The same document passed above as Imap, so only the account kind can cause the refusal.
    EXPECT_FALSE(fetch({"/good", "/missing", "/missing"}, AccountKind::Pop3).has_value())
        << "an IMAP-only document proposes no POP3 account";
}

TEST_F(AutoconfigFetch, ASlowServerEndsAtFiveSeconds) {
    const auto start = Clock::now();
    // Three slow URLs must still end within 6 s, so the limit covers them together, not one after
    // another.
    EXPECT_FALSE(fetch({"/slow", "/slow", "/slow"}).has_value());
    const auto took = Clock::now() - start;
    // Without the lower bound, a connection that failed at once would pass too, since it also
    // yields no settings.
    EXPECT_GE(took, 4500ms);
    EXPECT_LT(took, 6s);
}

}  // namespace
}  // namespace quillmere::imap::discovery
