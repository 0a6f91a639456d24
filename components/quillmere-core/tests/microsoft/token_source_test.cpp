// The Microsoft token source against the identity and Graph fixtures: the cache and its
// expiry, rotation, the token endpoint's and Graph's refusals, one refresh per grant and
// grants that do not wait for each other.

#include "quillmere/core/microsoft/token_source.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <future>
#include <thread>

#include "child_test.hpp"
#include "quillmere/contracts/credentials/microsoft_grant.hpp"
#include "quillmere/core/accounts/entry_names.hpp"
#include "quillmere/core/microsoft/keychain_target.hpp"
#include "quillmere/os/secret_service_store.hpp"
#include "support/microsoft_fixture.hpp"

namespace quillmere::core::testing {
namespace {

using cp = contracts::provider::ProviderError;
using contracts::provider::AuthKind;
namespace ms = microsoft;

constexpr std::string_view kOtherUser = "7a6b5c4d-0000-4000-8000-0000000000b2";

// Puts a grant into the keychain directly and asks a token source for a token, with no browser
// sign-in first. tokens_ lives outside the sources, so those made by source() share a cache, and
// giving tokens_ a new state starts with an empty one.
class TokenSourceTest : public MicrosoftFixture {
  protected:
    void SetUp() override {
        MicrosoftFixture::SetUp();
        start(recording_opener(0));
        // Shares the fixture's clock, so advancing it ages the cached tokens. GoogleTokenState
        // serves the Microsoft tokens here too.
        tokens_ = std::make_shared<oauth::GoogleTokenState>(clock_);
    }

    std::string name_of(std::string_view user) {
        return ms::keychain_target(accounts::profile_key(core_->store.dir()),
                                   {.client_id = kClientId, .user_id = user});
    }
    // A grant in the keychain that the identity fixture knows.
    std::string store_grant(std::string_view user, std::string_view refresh) {
        // The address is the same whichever user is passed; what ties a grant to its user is the
        // id. The JSON is returned so that a test can compare the entry byte for byte later.
        contracts::credentials::microsoft::Grant grant{1, std::string(kClientId), std::string(user),
                                                       "ann@contoso.example", std::string(refresh)};
        EXPECT_TRUE(keychain_->set(name_of(user), grant.to_json()));
        return grant.to_json();
    }
    // Without a keychain argument the fixture's own is used. pool is a plain pointer into
    // runtime_, so a source must not outlive the fixture's runtime.
    std::shared_ptr<ms::MicrosoftTokenSource> source(std::string_view user = kUserId,
                                                     std::shared_ptr<Keychain> keychain = {}) {
        return std::make_shared<ms::MicrosoftTokenSource>(
            ms::MicrosoftTokenSourceFields{.user_id = std::string(user),
                                           .client_id = std::string(kClientId),
                                           .keychain_target = name_of(user),
                                           .keychain = keychain ? keychain : keychain_,
                                           .token_state = tokens_,
                                           .pool = &runtime_.blocking(),
                                           .executor = runtime_.executor(),
                                           .configuration = core_->microsoft,
                                           .mode = ms::SignInMode::ReadOnly});
    }
    // Identity answers for grant "rt-1": access token `access`, optionally extra members.
    void refresh_scenario(const std::string& extra = "", int expires_in = 3600) {
        contracts::json::Value refreshed = {{"access_token", kRefreshedToken},
                                            {"token_type", "Bearer"},
                                            {"expires_in", expires_in},
                                            {"scope", "Mail.Read User.Read"}};
        // extra goes in behind the refresh object and must bring its own leading comma. The answer
        // has no refresh_token unless extra asks the fixture to rotate.
        identity_scenario(R"({"grants": {"rt-1": ")" + std::string(kClientId) + R"(", "rt-2": ")" +
                          std::string(kClientId) + R"("}, "refresh": )" + refreshed.dump() + extra +
                          "}");
        // Graph has to know the refreshed token as this user's, because a refresh is followed by a
        // profile check before the token is served.
        graph_.scenario(runtime_, R"({"users": {")" + std::string(kRefreshedToken) +
                                      R"(": {"id": ")" + std::string(kUserId) +
                                      R"(", "mail": "ann@contoso.example"}}})");
    }
    // The outer object is left open so that a caller can add members such as script or delay_ms;
    // the caller must append the closing brace.
    std::string me_of(std::string_view token) const {
        return R"({"users": {")" + std::string(token) + R"(": {"id": ")" + std::string(kUserId) +
               R"(", "mail": "ann@contoso.example"}})";
    }
    // Takes the keychain as an argument because the crash test reads the OS one. A missing or
    // unreadable grant gives an empty string, so a following check for the "rotated-" prefix fails
    // instead of crashing.
    std::string refresh_of(const std::shared_ptr<Keychain>& keychain) {
        auto stored = keychain->get(name_of(kUserId));
        EXPECT_TRUE(stored && *stored);
        if (!stored || !*stored)
            return {};
        return contracts::credentials::microsoft::Grant::from_json((*stored)->bytes())
            .value_or(contracts::credentials::microsoft::Grant{})
            .refresh;
    }
    // The tests tell a cached token from a refreshed one by this count, as both have the same
    // text.
    std::size_t token_posts() {
        std::size_t n = 0;
        for (const auto& request : identity_log())
            n += request["target"] == "/organizations/oauth2/v2.0/token" ? 1 : 0;
        return n;
    }

    std::shared_ptr<oauth::GoogleTokenState> tokens_;
};

TEST_F(TokenSourceTest, ServedUntilExpiryThenRefreshed) {
    refresh_scenario();
    const std::string grant = store_grant(kUserId, "rt-1");
    auto tokens = source();
    EXPECT_EQ(runtime_.block_on(tokens->access_token()).value(), kRefreshedToken);
    EXPECT_EQ(runtime_.block_on(tokens->access_token()).value(), kRefreshedToken);
    EXPECT_EQ(token_posts(), 1u);
    // A token counts as expired 60 seconds early: 3600 - 60 = 3540, so at 3539 the cached one is
    // still served and one second more brings a refresh.
    clock_->advance(std::chrono::seconds(3539));
    EXPECT_TRUE(runtime_.block_on(tokens->access_token()));
    EXPECT_EQ(token_posts(), 1u);
    clock_->advance(std::chrono::seconds(1));  // now equals expires_at: refreshed
    EXPECT_TRUE(runtime_.block_on(tokens->access_token()));
    EXPECT_EQ(token_posts(), 2u);
    // No refresh_token in the answers: the grant is left byte for byte.
    EXPECT_EQ(keychain_->get(name_of(kUserId)).value()->bytes(), grant);

    // A token the service rejected goes; another one does not touch the cache.
    runtime_.block_on(tokens->discard_token("some-older-token"));
    // A late rejection of an older token may arrive after a refresh; clearing the cache for it
    // would throw away a good token and cost another request.
    EXPECT_TRUE(runtime_.block_on(tokens->access_token()));
    EXPECT_EQ(token_posts(), 2u);
    runtime_.block_on(tokens->discard_token(std::string(kRefreshedToken)));
    EXPECT_TRUE(runtime_.block_on(tokens->access_token()));
    EXPECT_EQ(token_posts(), 3u);
}

TEST_F(TokenSourceTest, RotatedRefreshTokenReplacesTheGrant) {
    refresh_scenario(R"(, "rotate": true)", 60);  // 60 s or less: every call refreshes
    store_grant(kUserId, "rt-1");
    auto tokens = source();
    // With no lifetime left after the 60-second margin, each round redeems the grant read from the
    // keychain. If a rotated token were not saved, the second round would send rt-1 again, which
    // the fixture honours just once.
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(runtime_.block_on(tokens->access_token())) << i;
        auto grant = contracts::credentials::microsoft::Grant::from_json(
            keychain_->get(name_of(kUserId)).value()->bytes());
        ASSERT_TRUE(grant);
        EXPECT_TRUE(grant->refresh.starts_with("rotated-")) << grant->refresh;
        EXPECT_EQ(grant->email, "ann@contoso.example");
    }
    EXPECT_EQ(token_posts(), 3u);  // each with the refresh token the one before handed out
}

// The identity fixture honours each refresh token once, as the service does with rotation: a
// rotated token that was not kept leaves the account needing a new sign-in.
TEST_F(TokenSourceTest, RotatedTokenIsKeptWhenTheProfileCheckFails) {
    refresh_scenario(R"(, "rotate": true)");
    graph_.scenario(
        runtime_, me_of(kRefreshedToken) + R"(, "script": [{"path": "/v1.0/me", "status": 503}]})");
    store_grant(kUserId, "rt-1");
    auto tokens = source();
    auto failed = runtime_.block_on(tokens->access_token());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), cp::Kind::Throttled) << failed.error().message();
    // The new refresh token is in the keychain although the call failed: it has to be written
    // before the profile check, as rt-1 was spent by the token answer.
    const std::string kept = refresh_of(keychain_);
    EXPECT_TRUE(kept.starts_with("rotated-")) << kept;

    graph_.scenario(runtime_, me_of(kRefreshedToken) + "}");
    auto token = runtime_.block_on(tokens->access_token());
    ASSERT_TRUE(token) << token.error().message();
    // The failed call cached no access token, so this one went back to the token endpoint with the
    // kept refresh token.
    EXPECT_EQ(token_posts(), 2u);
    EXPECT_NE(refresh_of(keychain_), kept) << "the next refresh redeemed the kept token";
}

// Run by RotatedTokenSurvivesAKillAfterTheTokenAnswer: one refresh against the parent's
// fixtures and keyring entry, killed while its profile check waits.
TEST(MicrosoftTokenSourceCrashChild, Refresh) {
    // The parent test sets this variable; in an ordinary run of the suite it is absent and this
    // test skips. The other variables are read without a check, as the parent passes them
    // together.
    const char* target = std::getenv("QM_MS_CRASH_TARGET");
    if (target == nullptr)
        GTEST_SKIP() << "a child of RotatedTokenSurvivesAKillAfterTheTokenAnswer";
    runtime::Runtime rt;
    auto configuration = std::make_shared<ms::MicrosoftConfiguration>();
    configuration->identity_origin = std::getenv("QM_MS_CRASH_IDENTITY");
    configuration->graph_root = std::getenv("QM_MS_CRASH_GRAPH_ROOT");
    configuration->graph_resource = std::getenv("QM_MS_CRASH_RESOURCE");
    // Has its own runtime and token state, so the fixtures and the OS keyring are what it shares
    // with the parent. A refresh token held in memory alone would die with this process.
    auto tokens = std::make_shared<ms::MicrosoftTokenSource>(ms::MicrosoftTokenSourceFields{
        .user_id = std::string(kUserId),
        .client_id = std::string(kClientId),
        .keychain_target = target,
        .keychain = std::make_shared<OsKeychain>(std::make_shared<os::SecretServiceStore>()),
        .token_state = std::make_shared<oauth::GoogleTokenState>(),
        .pool = &rt.blocking(),
        .executor = rt.executor(),
        .configuration = configuration,
        .mode = ms::SignInMode::ReadOnly});
    auto token = rt.block_on(tokens->access_token());
    // Reaching this line is a failure whatever the result, because the kill should have come
    // during the held profile check.
    ADD_FAILURE() << "the refresh ended before the kill: "
                  << (token ? "a token" : token.error().message());
}

TEST_F(TokenSourceTest, RotatedTokenSurvivesAKillAfterTheTokenAnswer) {
    // The entry has to be readable from two processes and outlive the killed one, so this test
    // uses the OS keyring rather than the fixture's keychain.
    auto keyring = std::make_shared<OsKeychain>(std::make_shared<os::SecretServiceStore>());
    refresh_scenario(R"(, "rotate": true)");
    // The profile check is held long past the kill.
    graph_.scenario(runtime_, me_of(kRefreshedToken) + R"(, "delay_ms": 30000})");
    store_grant(kUserId, "rt-1");
    // store_grant writes to the fixture's keychain; the same bytes are copied to where the child
    // will look.
    ASSERT_TRUE(keyring->set(name_of(kUserId), keychain_->get(name_of(kUserId)).value()->bytes()));

    const pid_t child = test_support::spawn_child_test(
        "MicrosoftTokenSourceCrashChild.Refresh",
        {"QM_MS_CRASH_TARGET=" + name_of(kUserId), "QM_MS_CRASH_IDENTITY=" + identity_.origin(),
         "QM_MS_CRASH_GRAPH_ROOT=" + graph_.service_root(),
         "QM_MS_CRASH_RESOURCE=" + configuration_.graph_resource},
        true);
    // A profile request in Graph's log shows that the child already has the token answer, which
    // makes this the moment to kill it. The poll gives up after 3000 × 10 ms = 30 s of sleeping.
    bool asked = false;
    for (int i = 0; i < 3000 && !asked; ++i) {
        for (const auto& request : graph_.log(runtime_))
            asked = asked || request["target"].get<std::string>().starts_with("/v1.0/me");
        if (!asked)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(child, SIGKILL);
    // The child is reaped before asked is asserted, since a failing ASSERT leaves the test at
    // once.
    EXPECT_TRUE(test_support::wait_child_test(child, "MicrosoftTokenSourceCrashChild.Refresh"));
    ASSERT_TRUE(asked) << "the child never reached the profile check";
    // One post means rt-1 is spent, so the account can go on just if the child wrote the rotated
    // token before it asked Graph.
    EXPECT_EQ(token_posts(), 1u);
    const std::string kept = refresh_of(keyring);
    EXPECT_TRUE(kept.starts_with("rotated-")) << kept;

    graph_.scenario(runtime_, me_of(kRefreshedToken) + "}");
    auto token = runtime_.block_on(source(kUserId, keyring)->access_token());
    EXPECT_TRUE(token) << token.error().message();
    EXPECT_EQ(token_posts(), 2u);
    // The keyring is not part of the fixture, so the entry must be removed here.
    EXPECT_TRUE(keyring->remove(name_of(kUserId)));
}

TEST_F(TokenSourceTest, RefusalsAndTheirErrors) {
    const cp sign_in = cp::auth(AuthKind::SignInRequired);
    const cp unavailable = cp::network(ms::kAuthorizationUnavailable);
    contracts::json::Value good = {{"access_token", kRefreshedToken},
                                   {"token_type", "Bearer"},
                                   {"expires_in", 3600},
                                   {"scope", "Mail.Read User.Read"}};
    struct Case {
        std::string name;
        std::string identity_script;  // token_script entries
        std::string graph;            // Graph scenario, or the default user
        std::string user = std::string(kUserId);
        std::optional<cp> error;
    };
    auto registration_refused = [](std::string_view code) {
        return cp::auth(AuthKind::SignInRequired,
                        "Microsoft refused this app's sign-in (" + std::string(code) +
                            "). Signing in again cannot help: ask your administrator to check "
                            "that the app registration exists and is enabled for your "
                            "organisation.");
    };
    const std::string me = R"({"users": {")" + std::string(kRefreshedToken) + R"(": {"id": ")" +
                           std::string(kUserId) + R"(", "mail": "ann@contoso.example"}})";
    // The same id in capitals: ids are compared exactly, so Graph's spelling of it counts as
    // another user. The cast to unsigned char is needed because std::toupper is undefined for
    // negative values.
    std::string upper_user(kUserId);
    for (auto& c : upper_user)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // 429, 503 and a broken body end in a network error, whereas refusals and unusable answers
    // from the token endpoint end in an auth error that waits for the user. The size limit is the
    // one at sign-in, but a body of 131,073 bytes asks for a new sign-in here instead of giving a
    // protocol error.
    const std::vector<Case> cases = {
        {"400 invalid_grant", R"({"status": 400, "json": {"error": "invalid_grant"}})", me + "}",
         std::string(kUserId), sign_in},
        // No retry mends a refused registration: the run waits for the user, told why.
        {"400 invalid_client", R"({"status": 400, "json": {"error": "invalid_client"}})", me + "}",
         std::string(kUserId), registration_refused("invalid_client")},
        {"400 unauthorized_client (registration disabled)",
         R"({"status": 400, "json": {"error": "unauthorized_client",
             "error_description": "AADSTS7000112: Application is disabled."}})",
         me + "}", std::string(kUserId), registration_refused("unauthorized_client")},
        {"grant wider than read-only", R"({"status": 200, "json": {"access_token": "a",
          "token_type": "Bearer", "expires_in": 3600,
          "scope": "Mail.Read User.Read Mail.ReadWrite"}})",
         me + "}", std::string(kUserId),
         cp::auth(AuthKind::SignInRequired,
                  std::string(ms::kPermissionsBeyondReadOnly) +
                      " (Mail.ReadWrite). Remove the consent given to this app earlier, then "
                      "sign in again.")},
        {"401", R"({"status": 401})", me + "}", std::string(kUserId), sign_in},
        {"429", R"({"status": 429})", me + "}", std::string(kUserId), unavailable},
        {"503", R"({"status": 503})", me + "}", std::string(kUserId), unavailable},
        // The token endpoint's Retry-After is not read: no wait of the server's reaches the run.
        {"503 with a Retry-After date",
         R"({"status": 503, "headers": {"Retry-After": "Wed, 21 Oct 2037 07:28:00 GMT"}})",
         me + "}", std::string(kUserId), unavailable},
        {"body breaks", R"({"status": 200, "broken": true, "json": )" + good.dump() + "}", me + "}",
         std::string(kUserId), unavailable},
        {"body of 131,073 bytes",
         R"({"status": 200, "body_size": 131073, "json": )" + good.dump() + "}", me + "}",
         std::string(kUserId), sign_in},
        {"body of 131,072 bytes",
         R"({"status": 200, "body_size": 131072, "json": )" + good.dump() + "}", me + "}",
         std::string(kUserId), std::nullopt},
        {"token type mac", R"({"status": 200, "json": {"access_token": "a", "token_type": "mac",
          "expires_in": 60, "scope": "Mail.Read User.Read"}})",
         me + "}", std::string(kUserId), sign_in},
        {"profile of the user in other letter case", "", me + "}", upper_user,
         cp::auth(AuthKind::PermissionDenied)},
        {"profile refused twice", "", me + R"(, "script": [{"status": 401}, {"status": 401}]})",
         std::string(kUserId), sign_in},
        {"profile malformed", "",
         me + R"(, "script": [{"json": {"id": "", "mail": "ann@contoso.example"}}]})",
         std::string(kUserId), cp::protocol("Invalid Microsoft Graph response or continuation")},
    };
    for (const auto& c : cases) {
        // A new state per case: a token cached or a sign-in demanded by the case before could
        // otherwise answer for this one.
        tokens_ = std::make_shared<oauth::GoogleTokenState>(clock_);
        // An empty identity_script gives an empty token_script, and the good answer under
        // "refresh" is used; the profile cases rely on this to get as far as Graph.
        identity_scenario(R"({"grants": {"rt-1": ")" + std::string(kClientId) +
                          R"("}, "refresh": )" + good.dump() + R"(, "token_script": [)" +
                          c.identity_script + "]}");
        graph_.scenario(runtime_, c.graph);
        store_grant(c.user, "rt-1");
        auto result = runtime_.block_on(source(c.user)->access_token());
        EXPECT_EQ(result.has_value(), !c.error) << c.name;
        if (c.error && !result) {
            EXPECT_EQ(result.error(), *c.error) << c.name << ": " << result.error().message();
        }
    }
    // No grant, or one of another user, needs a sign-in and asks nobody.
    tokens_ = std::make_shared<oauth::GoogleTokenState>(clock_);
    // The fixtures would answer a refresh of rt-1 now, so the unchanged count at the end shows
    // that no request was made.
    refresh_scenario();
    const std::size_t before = token_posts();
    EXPECT_EQ(runtime_.block_on(source(kOtherUser)->access_token()).error(), sign_in);
    // Lies under the entry name of kOtherUser but names someone else inside. The content is
    // checked against the source's user before the refresh token is sent.
    contracts::credentials::microsoft::Grant foreign{1, std::string(kClientId), "someone-else",
                                                     "x@contoso.example", "rt-1"};
    ASSERT_TRUE(keychain_->set(name_of(kOtherUser), foreign.to_json()));
    EXPECT_EQ(runtime_.block_on(source(kOtherUser)->access_token()).error(), sign_in);
    EXPECT_EQ(token_posts(), before);
}

// A token endpoint that cannot be reached is a wait, as a busy one is: the grant stays usable and
// nobody is asked to sign in.
TEST_F(TokenSourceTest, AnUnreachableTokenEndpointIsAWait) {
    // A copy, so the core's own configuration keeps the reachable address for source() below.
    auto unreachable = std::make_shared<ms::MicrosoftConfiguration>(*core_->microsoft);
    unreachable->identity_origin = "https://127.0.0.1:1";  // nothing listens on port 1
    store_grant(kUserId, "rt-1");
    auto tokens = std::make_shared<ms::MicrosoftTokenSource>(
        ms::MicrosoftTokenSourceFields{.user_id = std::string(kUserId),
                                       .client_id = std::string(kClientId),
                                       .keychain_target = name_of(kUserId),
                                       .keychain = keychain_,
                                       .token_state = tokens_,
                                       .pool = &runtime_.blocking(),
                                       .executor = runtime_.executor(),
                                       .configuration = unreachable,
                                       .mode = ms::SignInMode::ReadOnly});
    auto token = runtime_.block_on(tokens->access_token());
    ASSERT_FALSE(token);
    EXPECT_EQ(token.error(), cp::network(ms::kAuthorizationUnavailable));
    // tokens_ can tell per entry name that a sign-in is needed. Setting that for an unreachable
    // endpoint would send the user to the browser with a good grant.
    EXPECT_FALSE(tokens_->needs_sign_in(name_of(kUserId)));
    // Reachable again, the same grant serves.
    refresh_scenario();
    // Goes through the same tokens_ as the failed call, so it also shows that the failure left
    // nothing behind that stops a refresh.
    EXPECT_EQ(runtime_.block_on(source()->access_token()), std::string(kRefreshedToken));
}

using TokenResult = contracts::provider::ProviderResult<std::string>;

// Starts a request in the background and delivers the result through out, which the caller must
// keep alive until the promise is set.
void spawn_token(runtime::Runtime& rt, std::shared_ptr<ms::MicrosoftTokenSource> tokens,
                 std::promise<TokenResult>* out) {
    // The arguments go into the coroutine's frame as parameters; captures would be gone with the
    // lambda object at the end of this statement.
    rt.spawn([](std::shared_ptr<ms::MicrosoftTokenSource> tokens,
                std::promise<TokenResult>* out) -> runtime::Task<void> {
        out->set_value(co_await tokens->access_token());
    }(std::move(tokens), out));
}

TEST_F(TokenSourceTest, OneRefreshPerGrantWhileOtherGrantsGoOn) {
    contracts::json::Value a = {{"access_token", "at-a"},
                                {"token_type", "Bearer"},
                                {"expires_in", 3600},
                                {"scope", "Mail.Read User.Read"}};
    contracts::json::Value b = a;
    b["access_token"] = "at-b";
    // The answer for rt-a is held until the control request below releases it, while rt-b is
    // answered without a hold.
    identity_scenario(R"({"grants": {"rt-a": ")" + std::string(kClientId) + R"(", "rt-b": ")" +
                      std::string(kClientId) + R"("}, "refresh_by_grant": {"rt-a": )" + a.dump() +
                      R"(, "rt-b": )" + b.dump() + R"(}, "hold_refresh": {"rt-a": "a"}})");
    graph_.scenario(runtime_, R"({"users": {"at-a": {"id": ")" + std::string(kUserId) +
                                  R"(", "mail": "ann@contoso.example"}, "at-b": {"id": ")" +
                                  std::string(kOtherUser) +
                                  R"(", "mail": "bob@contoso.example"}}})");
    store_grant(kUserId, "rt-a");
    store_grant(kOtherUser, "rt-b");
    auto first = source();
    auto second = source();  // another provider object of the same account

    std::promise<TokenResult> one;
    std::promise<TokenResult> two;
    spawn_token(runtime_, first, &one);
    spawn_token(runtime_, second, &two);
    // Waits until a request has arrived at the token endpoint. The second source may not have
    // asked yet, so the real proof of sharing is the final count.
    for (int i = 0; i < 3000 && token_posts() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(token_posts(), 1u);

    // Account B's refresh and Graph request finish while A's refresh is held.
    auto other = runtime_.block_on(source(kOtherUser)->access_token());
    ASSERT_TRUE(other) << other.error().message();
    EXPECT_EQ(*other, "at-b");
    auto one_done = one.get_future();
    // A wait of zero just looks: A must still be pending after B has finished, or the test would
    // not show that B went on without it.
    EXPECT_EQ(one_done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

    identity_control("/_release?name=a");
    auto two_done = two.get_future();
    ASSERT_EQ(one_done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_EQ(two_done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // Both callers get the token of the one held refresh, although they asked through different
    // source objects.
    EXPECT_EQ(one_done.get().value(), "at-a");
    EXPECT_EQ(two_done.get().value(), "at-a");
    EXPECT_EQ(token_posts(), 2u);  // one for A, one for B
}

}  // namespace
}  // namespace quillmere::core::testing
