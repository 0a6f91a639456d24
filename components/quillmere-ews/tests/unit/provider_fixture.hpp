/*
 * Runs one server per test suite and one runtime per test, and lets tests drive asynchronous
 * provider calls as plain blocking ones. SetUp prepares TLS trust and a fresh server state, after
 * which connected() signs in and resets once more so that the log holds only what the test itself
 * causes. The checks all start from that log: requests() filters it, and operations() and
 * expect_request() build on the filtered list.
 */
#pragma once

// A provider of account 7 connected to the scripted endpoint, and the checks of what it sent.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "ews_fixture.hpp"
#include "quillmere/ews/provider.hpp"
#include "quillmere/ews/xml.hpp"

namespace quillmere::ews::testing {

using contracts::identity::LocalId;
using contracts::identity::RemoteRef;
using contracts::provider::ProviderError;

inline LocalId account_seven() {
    return *LocalId::parse("7");
}

// Binary mode keeps line endings as they are, which a byte-for-byte comparison needs. A file that
// cannot be opened reads as an empty string.
inline std::string read_text_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class ProviderFixture : public ::testing::Test {
  protected:
    // The server is shared by the tests of a suite, so its state outlives a single test and each
    // SetUp has to reset it.
    static void SetUpTestSuite() { server_ = new EwsFixtureServer(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        // Must be set before a provider connects. Holding it in a member keeps the setting in
        // place for the whole test.
        trust_.emplace("SSL_CERT_FILE", server_->ca().ca_file.string());
        reset();
    }

    void reset(const std::string& config = R"({"auth": "basic"})") {
        server_->reset(runtime_, config);
    }
    // A reset whose script answers the next requests with these answer files, in order.
    void script(const std::vector<std::string>& files) {
        // Two files a.xml and b.xml give a script of [{"file": "a.xml"},{"file": "b.xml"}]. Names
        // are inserted without escaping, so they must not contain quotes or backslashes.
        std::string config = R"({"auth": "basic", "script": [)";
        for (std::size_t i = 0; i < files.size(); ++i)
            config += (i ? "," : "") + std::string(R"({"file": ")") + files[i] + "\"}";
        reset(config + "]}");
    }

    contracts::support::AccountSettings settings() const {
        contracts::support::AccountSettings s;
        s.kind = contracts::model::AccountKind::ExchangeEws;
        s.email = "ann@example.test";
        s.display_name = "Ann Example";
        s.colour = "#3366cc";
        s.endpoints["ews_url"] = server_->url();
        return s;
    }
    static contracts::support::Credentials password() {
        return contracts::support::Credentials::password(EwsFixtureServer::kUser,
                                                         EwsFixtureServer::kPassword);
    }

    std::shared_ptr<provider::EwsProvider> connected() {
        auto p = std::make_shared<provider::EwsProvider>(account_seven());
        auto info = runtime_.block_on(p->connect(password(), settings()));
        EXPECT_TRUE(info.has_value()) << info.error().message();
        // Drops the sign-in requests, so a test's own first request is number 0. It also discards
        // a script set earlier, so script() has to come after connected().
        reset();
        return p;
    }
    provider::SessionHandle session(const provider::EwsProvider& p) {
        auto s = runtime_.block_on(provider::read_state(p));
        EXPECT_TRUE(s.has_value());
        return *s;
    }

    // The signed-in requests since the last reset.
    std::vector<LoggedRequest> requests() {
        auto log = server_->log(runtime_);
        // Entries with another auth value are left out and do not shift the positions that tests
        // count by.
        std::erase_if(log, [](const LoggedRequest& r) {
            return r.auth != "basic" && r.auth != "ntlm" && r.auth != "ntlm-connection";
        });
        return log;
    }
    std::vector<std::string> operations() {
        std::vector<std::string> out;
        for (const auto& r : requests())
            out.push_back(r.operation);
        return out;
    }
    // Takes the index stored in a LoggedRequest, not a position in the filtered list.
    std::string body(int index) { return server_->body(runtime_, index); }

    // The n-th signed-in request's envelope, byte for byte as the expected file holds it.
    // QUILLMERE_EWS_RECORD=1 writes the file instead (then read it before committing).
    void expect_request(std::size_t n, const std::string& name) {
        const auto logged = requests();
        ASSERT_LT(n, logged.size()) << name;
        const std::string sent = body(logged[n].index);
        const fs::path file = fs::path(QUILLMERE_EWS_FIXTURE_DIR) / "requests" / name;
        // Any value of the variable switches to recording, even 0 or an empty one, and nothing is
        // compared in that mode.
        if (std::getenv("QUILLMERE_EWS_RECORD") != nullptr) {
            std::ofstream(file, std::ios::binary) << sent;
            return;
        }
        EXPECT_EQ(sent, read_text_file(file)) << name;
    }

    template <class T>
    T run(runtime::Task<T> task) {
        return runtime_.block_on(std::move(task));
    }

    static EwsFixtureServer* server_;
    runtime::Runtime runtime_;
    std::optional<net::testing::ScopedEnv> trust_;
};

// Being inline, this definition can be included by several test files without clashing at link
// time.
inline EwsFixtureServer* ProviderFixture::server_ = nullptr;

// An element read from an answer-shaped text of types-namespace children.
inline quillmere::ews::xml::SoapElement element_of(const std::string& inner) {
    // The wrapper declares the t and m prefixes, without which the fragments would not parse. Only
    // the first element inside it is returned.
    const std::string text =
        "<x xmlns:t=\"http://schemas.microsoft.com/exchange/services/2006/types\" "
        "xmlns:m=\"http://schemas.microsoft.com/exchange/services/2006/messages\">" +
        inner + "</x>";
    auto parsed = quillmere::xml::parse_tree(text, {1000, 64});
    EXPECT_TRUE(parsed.has_value()) << inner;
    EXPECT_FALSE(parsed->children.empty()) << inner;
    return parsed->children.front();
}

}  // namespace quillmere::ews::testing
