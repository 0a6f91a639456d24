/*
 * Joins two local servers, one for identity and one for Graph, into the configuration of a single
 * core. SetUp prepares only the trust bundle and that configuration; a test then scripts the
 * servers with scenarios(), calls start() with the opener it wants, and runs sign_in. The core
 * shares a manual clock with the test, so time limits that use it pass only when the test advances
 * it. Afterwards the identity log and the raw profile bytes show what was sent and what was kept.
 */
#pragma once

// A started core whose Microsoft settings point at the identity fixture and the Graph fixture,
// both trusted through one CA bundle (SSL_CERT_FILE), with openers that play the user.

#include <fstream>
#include <string>

#include "graph_fixture.hpp"
#include "quillmere/contracts/json/value.hpp"
#include "quillmere/core/microsoft/sign_in.hpp"
#include "support/core_fixture.hpp"
#include "support/identity_fixture.hpp"
#include "support/manual_clock.hpp"

namespace quillmere::core::testing {

inline constexpr std::string_view kClientId = "3f2b6c1e-9a4d-4c2e-8b7a-1d2e3f4a5b6c";
inline constexpr std::string_view kUserId = "0f5d2a6e-7c1b-4d3e-9a8f-1b2c3d4e5f60";
// Distinctive enough to be searched for in profile_bytes() or in a log.
inline constexpr std::string_view kRefreshMarker = "RT-Marker-5b7f0c2a91";
// Differs from kRefreshedToken, so a Graph request shows whether it used the token from the
// sign-in or one from a refresh.
inline constexpr std::string_view kAccessToken = "at-sign-in-1";
inline constexpr std::string_view kRefreshedToken = "at-refreshed-2";

class MicrosoftFixture : public CoreFixture {
  protected:
    void SetUp() override {
        CoreFixture::SetUp();
        bundle_ = root_ / "ca-bundle.pem";
        // SSL_CERT_FILE names a single file, so both CA certificates are joined in it; if one were
        // left out, connections to its server would fail verification. The base SetUp has to run
        // first, because it creates `root_`.
        std::ofstream(bundle_) << net::testing::read_file(identity_.ca().ca_file)
                               << net::testing::read_file(graph_.ca().ca_file);
        trust_.emplace("SSL_CERT_FILE", bundle_.string());
        // Nothing reads these settings until start(), so a test can still change them after SetUp.
        configuration_.read_only_client = microsoft::client_config_text(kClientId);
        configuration_.identity_origin = identity_.origin();
        configuration_.graph_root = graph_.service_root();
        // With the slash at its end, the resource and a permission name join into the scope form
        // that scenarios() grants, such as the origin followed by "/Mail.Read".
        configuration_.graph_resource = graph_.origin() + "/";
    }
    void TearDown() override {
        // Released before the base teardown shuts down the runtime.
        core_.reset();
        CoreFixture::TearDown();
    }

    // The core, with `opener` as the browser.
    void start(const std::string& opener) {
        auto mode = lib::CoreMode::migration();
        mode.browser_opener = opener;
        // This copies the configuration, so later changes to the member do not reach the running
        // core.
        mode.microsoft = std::make_shared<const microsoft::MicrosoftConfiguration>(configuration_);
        // Shared, not copied: advance() on the fixture's clock also moves the core's time.
        mode.clock = clock_;
        auto core = start_core(std::move(mode));
        ASSERT_TRUE(core) << core.error().message;
        core_.emplace(std::move(*core));
    }

    // Both choices name the same answer file, so one left by an earlier run satisfies
    // wait_for_answer at once.
    std::string allow() { return identity_.opener("allow", root_ / "answer"); }
    std::string deny() { return identity_.opener("deny", root_ / "answer"); }
    // A browser that records the page it was asked to open and exits with `status`.
    std::string recording_opener(int status) {
        const auto script = root_ / ("opener-" + std::to_string(status));
        // The '%s' format writes the address exactly, without a newline and without reading its
        // percent escapes as format directives. The status is part of the script's name, but all
        // recording openers write to the same opened_file().
        std::ofstream(script) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << opened_file().string()
                              << "'\nexit " << status << "\n";
        ::chmod(script.c_str(), 0700);
        return script.string();
    }
    std::filesystem::path opened_file() const { return root_ / "opened-url"; }

    // The identity scenario: a sign-in answer with the marker refresh token (`refresh` false:
    // none), refreshes answering kRefreshedToken; the Graph user for both tokens.
    void scenarios(
        bool refresh = true, std::string extra_identity = "",
        std::string me =
            R"({"id": ")" + std::string(kUserId) +
            R"(", "mail": "ann@contoso.example", "userPrincipalName": "ann@contoso.example"})") {
        contracts::json::Value token = {
            {"access_token", kAccessToken},
            {"token_type", "Bearer"},
            {"expires_in", 3599},
            {"scope",
             graph_.origin() + "/Mail.Read " + graph_.origin() + "/User.Read offline_access"}};
        if (refresh)
            token["refresh_token"] = kRefreshMarker;
        // The refresh answer starts as a copy of the sign-in answer and then loses its refresh
        // token, so a refresh hands out a new access token and nothing to replace the marker.
        contracts::json::Value refreshed = token;
        refreshed["access_token"] = kRefreshedToken;
        refreshed.erase("refresh_token");
        // `extra_identity` is placed just before the closing brace, so it must be empty or begin
        // with a comma, as in `, "user": {}`.
        identity_scenario(R"({"token": )" + token.dump() + R"(, "refresh": )" + refreshed.dump() +
                          extra_identity + "}");
        // Users are keyed by access token, and both tokens lead to the same `me`, which has to be
        // JSON text.
        graph_.scenario(runtime_, R"({"users": {")" + std::string(kAccessToken) + R"(": )" + me +
                                      R"(, ")" + std::string(kRefreshedToken) + R"(": )" + me +
                                      "}}");
    }
    void identity_scenario(const std::string& json) { identity_control("/_scenario", json); }
    contracts::json::Value identity_log() {
        return contracts::json::parse_value(identity_control("/_log")).value();
    }
    std::string identity_control(const std::string& path, const std::string& body = {}) {
        net::HttpClient client(runtime_.executor());
        net::HttpRequest request;
        // The body decides the method: without one this is a GET, which is how identity_log()
        // reads the log.
        request.method = body.empty() ? "GET" : "POST";
        request.url = identity_.origin() + path;
        if (!body.empty())
            request.body = body;
        auto response = runtime_.block_on(client.send(std::move(request)));
        // Integer division lets the whole 2xx range through: 204 gives 2, while 302 gives 3 and
        // throws. An exception is used because gtest's ASSERT macros need a function that returns
        // void.
        if (!response || response->status / 100 != 2)
            throw std::runtime_error("identity fixture control failed: " + path);
        return response->body;
    }

    // The default address is the one scenarios() gives the Graph user, so the two agree unless a
    // test passes another.
    std::expected<contracts::model::Account, CoreError> sign_in(
        std::optional<LocalId> id = std::nullopt,
        std::optional<std::string> email = std::string("ann@contoso.example")) {
        return runtime_.block_on(microsoft::sign_in(*core_, id, std::move(email)));
    }

    // Every byte the profile holds on disk (store and journal files).
    std::string profile_bytes() const {
        // Files are joined in the directory's unspecified order, so the result suits a search for
        // a marker but not a comparison. The profile directory must exist, or the iterator throws.
        std::string all;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(profile_))
            if (entry.is_regular_file())
                all += net::testing::read_file(entry.path());
        return all;
    }

    IdentityFixture identity_;
    graph::testing::GraphFixture graph_;
    std::filesystem::path bundle_;
    // Optional because the variable can be set only once SetUp has written the bundle.
    std::optional<net::testing::ScopedEnv> trust_;
    microsoft::MicrosoftConfiguration configuration_;
    std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
    std::optional<lib::Core> core_;
};

}  // namespace quillmere::core::testing
