/*
 * Runs whole Google sign-ins between a real core and a local server that a test scripts over HTTP.
 * A test posts a scenario, calls connect, which blocks until the attempt ends, and then examines
 * the server's request log or the grant left in the keychain. SetUp depends on its order: the
 * configuration, registration and opener go into the mode before the core starts, and the sign-in
 * object is taken from the started core. The keychain in between counts reads and can lengthen
 * what they return, so tests can check how often entries are read and how large ones are handled.
 */
#pragma once

// A migration core whose Google sign-in talks to the identity fixture (all four Google origins
// on it, its CA trusted), with the browser stand-in as opener, and helpers that script the
// fixture and read its request log.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "quillmere/core/google_accounts/connect_account.hpp"
#include "quillmere/core/google_oauth/keychain_target.hpp"
#include "quillmere/core/google_oauth/sign_in.hpp"
#include "quillmere/core/lib/core.hpp"
#include "quillmere/net/http_client.hpp"
#include "quillmere/os/memory_credential_store.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "support/core_fixture.hpp"
#include "support/identity_fixture.hpp"

namespace quillmere::core::testing {

// Used both in the registration given to the core and in entry_name; the two must agree for
// computed names to match this client.
inline constexpr std::string_view kFlowClientId = "1234567890-flow.apps.googleusercontent.com";
inline constexpr std::string_view kFlowClientSecret = "GOCSPX-Marker-Secret-7c2d";
inline constexpr std::string_view kFlowSubject = "110248495921238986420";
// Mixed case, so a test can tell the address as given from a lower-cased form of it.
inline constexpr std::string_view kFlowEmail = "Person@Example.com";

// The program's keychain over an in-memory store, counting reads; `pad_reads_to` makes every
// read answer its entry followed by spaces up to that many bytes (a record of that size).
class CountingKeychain final : public Keychain {
  public:
    explicit CountingKeychain(std::shared_ptr<os::CredentialStore> store)
        : inner_(std::move(store)) {}
    std::expected<void, CoreError> set(std::string_view name, std::string_view secret) override {
        return inner_.set(name, secret);
    }
    std::expected<std::optional<os::Secret>, CoreError> get(std::string_view name) override {
        // Counted before the lookup, so misses and failed reads count too. Synchronised reads
        // leave the counter alone.
        ++reads;
        auto read = inner_.get(name);
        // Only an entry that exists and is shorter than the target is padded: with a target of 10,
        // a 4-byte entry gets six spaces, while one of 10 bytes or more comes back unchanged. The
        // strict comparison also keeps the subtraction from wrapping. The default of 0 pads
        // nothing, and the stored entry is never altered.
        if (read && *read && pad_reads_to > (*read)->size())
            return std::optional<os::Secret>(os::Secret(
                std::string((*read)->bytes()) + std::string(pad_reads_to - (*read)->size(), ' ')));
        return read;
    }
    std::expected<void, CoreError> remove(std::string_view name) override {
        return inner_.remove(name);
    }
    // Answers false whatever the inner keychain would say, though the synchronised calls below are
    // still forwarded to it.
    bool synchronised_available() override { return false; }
    std::expected<std::optional<os::Secret>, CoreError> get_synchronised(
        std::string_view name) override {
        return inner_.get_synchronised(name);
    }
    std::expected<void, CoreError> set_synchronised(std::string_view name,
                                                    std::string_view secret) override {
        return inner_.set_synchronised(name, secret);
    }
    std::expected<void, CoreError> delete_synchronised(std::string_view name) override {
        return inner_.delete_synchronised(name);
    }

    // Atomic, because the core can read the keychain on a runtime thread while the test thread
    // looks at the count or sets the padding.
    std::atomic<int> reads{0};
    std::atomic<std::size_t> pad_reads_to{0};

  private:
    OsKeychain inner_;
};

class GoogleFlowFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        profile_ = dir_.path() / "profile";
        google_oauth::GoogleConfiguration configuration;
        configuration.accounts_origin = fixture_.origin();
        configuration.oauth_origin = fixture_.origin();
        configuration.openid_origin = fixture_.origin();
        configuration.gmail_origin = fixture_.origin();
        // Kept for granted_token, which derives its scopes from the same settings the core gets.
        // It is a separate copy, so changing it later does not reach the started core.
        configuration_ = configuration;
        auto mode = lib::CoreMode::migration(
            std::make_shared<const google_oauth::GoogleDesktopRegistration>(
                google_oauth::GoogleDesktopRegistration{std::string(kFlowClientId),
                                                        std::string(kFlowClientSecret)}));
        mode.google_configuration = configuration;
        mode.browser_opener = opener("allow");
        auto started = runtime_.block_on(
            lib::start(runtime_, std::move(mode), profile_, keychain_, factory_, false, false));
        ASSERT_TRUE(started) << started.error().message;
        core_.emplace(std::move(*started));
        sign_in_ = core_->credentials->google_sign_in;
        ASSERT_TRUE(sign_in_);
        // Even an empty scenario is filled up with the default user and token, so a test that
        // scripts nothing still has an identity to sign in with.
        scenario(nlohmann::json::object());
    }
    void TearDown() override {
        // The core is released while the runtime it was started on is still running.
        core_.reset();
        runtime_.shutdown();
    }

    std::string opener(std::string_view choice) const {
        // The answer file is named after the choice: "allow" gives `allow-answer` in the fixture's
        // directory, which is the path to pass to wait_for_answer.
        return fixture_.opener(choice, fixture_.dir() / (std::string(choice) + "-answer"));
    }
    // A "browser" that opens nothing: the sign-in waits until its limit.
    std::string idle_opener() const {
        const auto script = fixture_.dir() / "idle-opener";
        // The stream is a temporary, so the script is closed and flushed at the end of this
        // statement, before it is made executable. Exit status 0 reports a successful launch,
        // which leaves the sign-in with nothing to do but wait.
        std::ofstream(script) << "#!/bin/sh\nexit 0\n";
        ::chmod(script.c_str(), 0700);
        return script.string();
    }

    // The user, the profile and the token answer members this scenario's Google gives, on top
    // of the read-only scopes granted.
    static nlohmann::json person(std::string_view subject = kFlowSubject,
                                 std::string_view email = kFlowEmail) {
        // nlohmann::json turns a list of pairs that each begin with a string into an object, not
        // an array.
        return {{"sub", subject}, {"email", email}, {"email_verified", true}};
    }
    nlohmann::json granted_token() const {
        // Scopes are joined by single spaces with none in front: `a` and `b` become "a b".
        std::string scope;
        for (const std::string& s : google_oauth::read_only_scopes(configuration_))
            scope += (scope.empty() ? "" : " ") + s;
        return {{"token_type", "Bearer"},
                {"expires_in", 3599},
                {"refresh_token", "1//fixture-refresh-Marker-9f1e"},
                {"scope", scope}};
    }
    // Replaces the scenario; missing "user" and "token" get the defaults above.
    void scenario(nlohmann::json value) {
        // Whole members are filled in, never merged, and only when the key is absent. A "token"
        // given as null or as an empty object is posted as it stands, so a test can script a
        // broken answer.
        if (!value.contains("user"))
            value["user"] = person();
        if (!value.contains("token"))
            value["token"] = granted_token();
        post("/_scenario", value.dump());
    }
    // Fetched anew on each call. After a failed request send returns an empty string, which makes
    // parse throw.
    nlohmann::json log() { return nlohmann::json::parse(get("/_log")); }
    // The requests of the log whose target starts with `prefix`.
    std::vector<nlohmann::json> requests(std::string_view prefix) {
        std::vector<nlohmann::json> out;
        // One fetch serves the whole loop: the returned value lives until the loop ends.
        for (const auto& entry : log())
            if (entry["target"].get<std::string>().starts_with(prefix))
                out.push_back(entry);
        return out;
    }

    std::expected<contracts::model::Account, CoreError> connect(
        std::optional<contracts::identity::LocalId> id, std::optional<std::string> email) {
        return runtime_.block_on(google_accounts::connect_google_account(
            *core_, id, "", "#0865b9", std::move(email), contracts::model::SyncWindow::all(),
            std::nullopt));
    }

    // Needs the sign-in object from SetUp, since the name depends on this core's profile key. If
    // no name can be formed, the test is marked failed and gets an empty string.
    std::string entry_name(std::string_view subject, std::string_view email) const {
        auto name = google_oauth::keychain_target(
            sign_in_->profile_key, kFlowClientId,
            google_oauth::GoogleIdentity{std::string(subject), std::string(email)});
        EXPECT_TRUE(name);
        return name.value_or("");
    }
    // A failed read and a missing entry both give nullopt. The read passes through the counting
    // keychain, so it raises `reads` and returns padded bytes while padding is on; take the count
    // before calling this.
    std::optional<std::string> stored_grant(const std::string& name) {
        auto read = keychain_->get(name);
        if (!read || !*read)
            return std::nullopt;
        return std::string((*read)->bytes());
    }

    net::testing::TempDir dir_;
    IdentityFixture fixture_;
    // Must follow `fixture_`, whose CA file it names, and precede the runtime, so the variable is
    // set before a client makes its first TLS connection.
    net::testing::ScopedEnv trust_{"SSL_CERT_FILE", fixture_.ca().ca_file.string()};
    runtime::Runtime runtime_;
    std::filesystem::path profile_;
    std::shared_ptr<os::MemoryCredentialStore> secrets_ =
        std::make_shared<os::MemoryCredentialStore>();
    std::shared_ptr<CountingKeychain> keychain_ = std::make_shared<CountingKeychain>(secrets_);
    std::shared_ptr<FakeFactory> factory_ = std::make_shared<FakeFactory>();
    google_oauth::GoogleConfiguration configuration_;
    std::optional<lib::Core> core_;
    std::shared_ptr<google_oauth::GoogleSignIn> sign_in_;

  private:
    std::string get(std::string_view path) { return send("GET", path, ""); }
    void post(std::string_view path, std::string body) { send("POST", path, std::move(body)); }
    std::string send(std::string method, std::string_view path, std::string body) {
        net::HttpClient http(runtime_.executor());
        net::HttpRequest request;
        request.method = std::move(method);
        request.url = fixture_.origin() + std::string(path);
        // Without a body the request carries no Content-Type, which is the case for GET.
        if (!body.empty()) {
            request.headers = {{"Content-Type", "application/json"}};
            request.body = std::move(body);
        }
        auto answer = runtime_.block_on(http.send(std::move(request)));
        EXPECT_TRUE(answer) << answer.error().message;
        return answer ? answer->body : std::string();
    }
};

}  // namespace quillmere::core::testing
