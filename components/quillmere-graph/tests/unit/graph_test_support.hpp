/*
 * Runs Graph tests against a local HTTPS service shared by a test suite, with a fresh runtime for
 * each test. The suite setup starts the service and makes its CA trusted through SSL_CERT_FILE;
 * only then can a provider built by provider() reach it. Tests load a scenario into the fixture,
 * call the provider through the runtime and inspect the fixture's log. CountingTokens supplies the
 * access tokens and shows which were rejected.
 */
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "graph_fixture.hpp"
#include "quillmere/graph/graph_provider.hpp"
#include "quillmere/graph/lib.hpp"

namespace quillmere::graph::testing {

// Hands out "token-1", "token-2", ... and records what the sender gave back.
class CountingTokens final : public cp::TokenSource {
  public:
    ProviderTask<std::string> access_token() override {
        std::lock_guard guard(mutex_);
        // A set failure is returned on each call and uses up no token number.
        if (failure_)
            co_return std::unexpected(*failure_);
        co_return "token-" + std::to_string(++issued_);
    }
    runtime::Task<void> discard_token(std::string rejected) override {
        std::lock_guard guard(mutex_);
        discarded_.push_back(std::move(rejected));
        co_return;
    }
    void fail_with(cp::ProviderError error) { failure_ = std::move(error); }
    std::vector<std::string> discarded() const {
        std::lock_guard guard(mutex_);
        return discarded_;
    }

  private:
    mutable std::mutex mutex_;
    int issued_ = 0;
    std::vector<std::string> discarded_;
    std::optional<cp::ProviderError> failure_;
};

// One fixture for the whole binary: starting it (a CA and a Python server) is the slow part.
class GraphTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        fixture_ = new GraphFixture();
        // Needs the running fixture, which supplies the path of its CA file.
        trust_ = new net::testing::ScopedEnv("SSL_CERT_FILE", fixture_->ca().ca_file.string());
    }
    static void TearDownTestSuite() {
        // Torn down in reverse order of creation.
        delete trust_;
        delete fixture_;
    }
    void TearDown() override { rt_.shutdown(); }

    std::shared_ptr<GraphProvider> provider(std::shared_ptr<cp::TokenSource> tokens,
                                            std::string user_id = DefaultUser(),
                                            bool full_access = false) {
        // Account 7 owns the provider; references built by a test must carry the same row id or be
        // refused as foreign.
        auto id = LocalId::from_row_id(7).value();
        GraphOptions options{.service_root = fixture_->service_root()};
        auto made = full_access ? GraphProvider::new_full_access(rt_.executor(), id, user_id,
                                                                 std::move(tokens), options)
                                : GraphProvider::create(rt_.executor(), id, user_id,
                                                        std::move(tokens), options);
        EXPECT_TRUE(made);
        return made.value();
    }
    static std::string DefaultUser() { return "0f5d2a6e-7c1b-4d3e-9a8f-1b2c3d4e5f60"; }

    // Requires the URL to be valid: value() is taken without a check.
    net::Url me_url(GraphProvider& p) { return lib::endpoint_url(p, {"me"}).value(); }

    static GraphFixture* fixture_;
    static net::testing::ScopedEnv* trust_;
    runtime::Runtime rt_;
};

}  // namespace quillmere::graph::testing
