// The Google transport, the token refresh behind the Gmail token source, and the source's
// provider state, against the identity fixture and the real store.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillmere/contracts/credentials/google_grant.hpp"
#include "quillmere/core/google_accounts/token_source.hpp"
#include "quillmere/core/google_oauth/token_refresh.hpp"
#include "quillmere/core/google_oauth/transport.hpp"
#include "quillmere/store/accounts/provider_identities.hpp"
#include "support/google_flow_fixture.hpp"

namespace quillmere::core::google_oauth {
namespace {

using contracts::provider::AuthKind;
using Grant = contracts::credentials::google_oauth::Grant;
using google_accounts::GoogleStateStore;
using google_accounts::GoogleTokenSource;
using testing::kFlowEmail;
using testing::kFlowSubject;

// Drives the transport on its own, with no account connected first. The fixture scripts the
// server's answers and records the requests that reached it, so a test can check what came back as
// well as what was sent.
class GoogleTransportTest : public testing::GoogleFlowFixture {
  protected:
    // Returned by reference, so a limit changed through it applies to the later calls of the same
    // test.
    GoogleTransport& transport() { return sign_in_->transport; }
    // Runs one POST to its end. The form body is fixed because these tests vary the URL and the
    // scripted answer, not the content sent.
    std::expected<GoogleAnswer, GoogleTransportFailure> post(std::string url) {
        return runtime_.block_on(
            http_transport(transport(), GoogleRequest{"POST", std::move(url), {}, "a=b"}));
    }
    // Builds a scenario with a single entry under "replies", keyed by the route's short name
    // ("token" or "userinfo") and not by its path.
    void reply(std::string_view route, nlohmann::json answer) {
        scenario({{"replies", {{std::string(route), std::move(answer)}}}});
    }
};

TEST_F(GoogleTransportTest, SendsOnlyAPostToTheTokenAddress) {
    const std::string token = transport().endpoints.token;
    // Counts userinfo traffic along with token traffic, because the first refused URL below is the
    // userinfo address and a count of /token alone would miss it.
    auto sent = [&] { return requests("/token").size() + requests("/v1/").size(); };
    const std::size_t before = sent();
    // The address has to match exactly: another endpoint, one trailing slash and an added query
    // are each refused, although the last two start with the right address.
    EXPECT_EQ(post(transport().endpoints.userinfo).error(), GoogleTransportFailure::Rejected);
    EXPECT_EQ(post(token + "/").error(), GoogleTransportFailure::Rejected);
    EXPECT_EQ(post(token + "?a=1").error(), GoogleTransportFailure::Rejected);
    // The right address does not help a wrong method.
    auto get = runtime_.block_on(http_transport(transport(), GoogleRequest{"GET", token, {}, ""}));
    EXPECT_EQ(get.error(), GoogleTransportFailure::Rejected);
    // Rejected is also the failure for some received answers, such as a redirect, so the error
    // alone does not show that the refusal came first. The unchanged count does.
    EXPECT_EQ(sent(), before) << "nothing was sent";
}

// Separates answers that are handed back from those that become a failure. A 400 or 401 comes back
// with its body, because the OAuth error code in it decides what the refresh reports:
// invalid_grant, invalid_client and server_error lead to different results further down.
TEST_F(GoogleTransportTest, TokenAnswerStatusesAndBounds) {
    struct Case {
        const char* name;
        nlohmann::json reply;
        std::optional<GoogleTransportFailure> failure;  // none: handed back
    };
    // 429 and 503 share one failure. A body that breaks off counts as Network even though a 200
    // status had already arrived. The size limit is inclusive: 65,536 bytes pass and one more is
    // refused.
    const std::vector<Case> cases = {
        {"400 with its body", {{"status", 400}, {"body", "{\"error\":\"invalid_grant\"}"}}, {}},
        {"401 with its body", {{"status", 401}, {"body", "{\"error\":\"invalid_client\"}"}}, {}},
        {"429", {{"status", 429}, {"body", "slow down"}}, GoogleTransportFailure::Throttled},
        {"503", {{"status", 503}, {"body", "busy"}}, GoogleTransportFailure::Throttled},
        {"body breaks",
         {{"status", 200}, {"body", "{}"}, {"broken", true}},
         GoogleTransportFailure::Network},
        {"302",
         {{"status", 302}, {"headers", {{"Location", "https://127.0.0.1:1/elsewhere"}}}},
         GoogleTransportFailure::Rejected},
        {"65,536 bytes", {{"status", 200}, {"size", 65536}}, {}},
        {"65,537 bytes", {{"status", 200}, {"size", 65537}}, GoogleTransportFailure::Rejected},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reply("token", c.reply);
        auto answer = post(transport().endpoints.token);
        if (c.failure) {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error(), *c.failure);
            continue;
        }
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, c.reply["status"].get<long>());
        // For a "size" case the server makes up the body itself, so there is no text to compare
        // and the length is checked instead.
        if (c.reply.contains("size"))
            EXPECT_EQ(answer->body.size(), c.reply["size"].get<std::size_t>());
        else
            EXPECT_EQ(answer->body, c.reply["body"].get<std::string>());
    }
    EXPECT_EQ(requests("/elsewhere").size(), 0u) << "a redirect is never followed";
}

TEST_F(GoogleTransportTest, SilentServerEndsAtTheRequestLimit) {
    // Cut to 700 ms so the test waits out two silent answers quickly. Both calls below use this
    // same transport, so the one setting covers the token POST and the bearer read.
    transport().request_timeout = std::chrono::milliseconds(700);
    reply("token", {{"silent", true}});
    EXPECT_EQ(post(transport().endpoints.token).error(), GoogleTransportFailure::Network);
    reply("userinfo", {{"silent", true}});
    auto read = runtime_.block_on(
        get_with_bearer(transport(), transport().endpoints.userinfo, os::Secret("t")));
    // The bearer read turns the failure into an error with text for the user, where the POST above
    // returned the bare enum value.
    EXPECT_EQ(read.error(),
              make_error(ErrorCode::Network, "Could not contact Google. Try again.", true));
}

// Checks the mapping from status to user-facing error. It differs from the token route: a 401 here
// means the access token has expired and is not handed back with its body. An empty 204 is a
// success with an empty string, while a 404, a redirect and an oversized body all give the
// configuration error.
TEST_F(GoogleTransportTest, BearerReadStatusesAndBounds) {
    const CoreError invalid = invalid_configuration();
    struct Case {
        nlohmann::json reply;
        std::optional<CoreError> error;
    };
    const std::vector<Case> cases = {
        {{{"status", 200}, {"body", "{\"sub\":\"1\"}"}}, std::nullopt},
        {{{"status", 204}, {"body", ""}}, std::nullopt},
        {{{"status", 200}, {"size", 65536}}, std::nullopt},
        {{{"status", 200}, {"size", 65537}}, invalid},
        {{{"status", 401}, {"body", "{}"}}, access_expired()},
        {{{"status", 403}, {"body", "{}"}},
         make_error(ErrorCode::PermissionRequired,
                    "Google did not allow access to this mailbox. Check permissions or contact "
                    "your administrator.",
                    false)},
        {{{"status", 429}, {"body", ""}},
         make_error(ErrorCode::Throttled, "Google is temporarily unavailable. Try again later.",
                    true)},
        {{{"status", 500}, {"body", ""}},
         make_error(ErrorCode::Throttled, "Google is temporarily unavailable. Try again later.",
                    true)},
        {{{"status", 404}, {"body", ""}}, invalid},
        {{{"status", 200}, {"body", "{}"}, {"broken", true}},
         make_error(ErrorCode::Network, "Could not contact Google. Try again.", true)},
        {{{"status", 301}, {"headers", {{"Location", "/elsewhere"}}}}, invalid},
    };
    for (const Case& c : cases) {
        // The cases have no names, so the scripted reply itself identifies the one that failed.
        SCOPED_TRACE(c.reply.dump());
        reply("userinfo", c.reply);
        auto read = runtime_.block_on(
            get_with_bearer(transport(), transport().endpoints.userinfo, os::Secret("tok")));
        if (c.error) {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), *c.error);
            continue;
        }
        ASSERT_TRUE(read) << read.error().message;
        if (c.reply.contains("size"))
            EXPECT_EQ(read->size(), c.reply["size"].get<std::size_t>());
        else
            EXPECT_EQ(*read, c.reply["body"].get<std::string>());
    }
    // The last recorded request is enough, since each case sends the same token.
    const auto asked = requests("/v1/userinfo");
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked.back()["headers"]["Authorization"], "Bearer tok");
    // The Location of the 301 case is relative, so following it would have led back to this server
    // and been recorded.
    EXPECT_EQ(requests("/elsewhere").size(), 0u);
}

// A signed-in Gmail account and its token source.
class GoogleTokenSourceTest : public testing::GoogleFlowFixture {
  protected:
    // The order matters: the fixture must be up before connect can sign in, and the account's id
    // is needed to build the source. name_ is the key under which both the keychain record and the
    // cached access token are found.
    void SetUp() override {
        GoogleFlowFixture::SetUp();
        auto added = connect(std::nullopt, std::nullopt);
        ASSERT_TRUE(added) << added.error().message;
        account_ = added->id;
        name_ = entry_name(kFlowSubject, kFlowEmail);
        source_ = std::make_shared<GoogleTokenSource>(std::string(kFlowSubject),
                                                      std::string(kFlowEmail), core_->store,
                                                      sign_in_, account_, core_->blocking());
        // Drops the access token that signing in may have left behind, so the first fresh() of a
        // test has to redeem the stored grant.
        forget_cached();
    }
    // As a new process: no access token cached.
    void forget_cached() {
        // Invalidation names the token to drop, so the cached value is looked up first. With
        // nothing cached this does nothing.
        if (auto cached = sign_in_->tokens->cached(name_))
            sign_in_->tokens->invalidate(name_, cached->access_token.bytes());
    }
    // Yields the cached token when there is one and refreshes otherwise. The result does not say
    // which happened, so tests compare token_requests() before and after.
    std::expected<os::Secret, ProviderError> fresh() {
        return runtime_.block_on(source_->fresh_access_token());
    }
    // Reads the record back from the keychain, not from the source, so it shows what was really
    // persisted. A missing or unparsable record gives a default Grant, and the comparisons that
    // follow then fail without touching an empty optional.
    Grant grant() {
        auto text = stored_grant(name_);
        EXPECT_TRUE(text);
        return Grant::from_json(text.value_or("")).value_or(Grant{});
    }
    std::size_t token_requests() { return requests("/token").size(); }

    // Overwritten in SetUp with the id of the account just connected.
    contracts::identity::LocalId account_ = contracts::identity::LocalId::from_row_id(1).value();
    std::string name_;
    std::shared_ptr<GoogleTokenSource> source_;
};

TEST_F(GoogleTokenSourceTest, FirstCallRefreshesAndRewritesTheGrantThenTheCacheServes) {
    Grant before = grant();
    // The added scope makes the stored list differ from the one the server grants. Without it the
    // rewritten list would equal the old one and the check below could not tell that a write took
    // place.
    before.scopes.push_back("https://www.googleapis.com/auth/unused.extra");
    ASSERT_TRUE(keychain_->set(name_, before.to_json()));
    // Taken as a baseline because signing in during SetUp may have used the token route already.
    const std::size_t sent = token_requests();

    auto first = fresh();
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_EQ(token_requests(), sent + 1);
    // The body is checked as raw text, which pins the field order and the encoding: the stored
    // token begins "1//" and must arrive as "1%2F%2F".
    const auto form = requests("/token").back()["body"].get<std::string>();
    EXPECT_TRUE(
        form.starts_with("grant_type=refresh_token&refresh_token=1%2F%2Ffixture-refresh-"
                         "Marker-9f1e&client_id="))
        << form;
    EXPECT_TRUE(form.ends_with("&client_secret=GOCSPX-Marker-Secret-7c2d")) << form;
    // The client's credentials travel in the form, so they must not appear in a header as well.
    EXPECT_FALSE(requests("/token").back()["headers"].contains("Authorization"));
    // The granted list of the answer replaces the stored one; the refresh token stays.
    EXPECT_EQ(grant().scopes, read_only_scopes(configuration_));
    EXPECT_EQ(grant().refresh_token, "1//fixture-refresh-Marker-9f1e");

    auto second = fresh();
    ASSERT_TRUE(second);
    // Equal tokens and an unchanged request count together show that the second call never left
    // the process.
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(token_requests(), sent + 1) << "served from the cache";
}

TEST_F(GoogleTokenSourceTest, RotatedRefreshTokenIsStored) {
    // Makes the server include a new refresh token in its answer to a refresh.
    scenario({{"rotate", true}});
    ASSERT_TRUE(fresh());
    const std::string rotated = grant().refresh_token;
    EXPECT_TRUE(rotated.starts_with("1//fixture-rotated-")) << rotated;
    // Otherwise the next call would be served from the cache and the rotated token would never be
    // redeemed.
    forget_cached();
    // The empty scenario turns rotation off. The second answer then brings no new refresh token,
    // and the stored one must survive it unchanged.
    scenario(nlohmann::json::object());
    ASSERT_TRUE(fresh()) << "the rotated token is the one redeemed next";
    EXPECT_EQ(grant().refresh_token, rotated);
}

TEST_F(GoogleTokenSourceTest, RotatedRefreshTokenIsKeptFromARefusedAnswer) {
    // The answer is refused (a lifetime under a minute), but its new refresh token is kept.
    scenario({{"replies",
               {{"token",
                 {{"status", 200},
                  {"body",
                   "{\"access_token\":\"a\",\"token_type\":\"Bearer\",\"expires_in\":30,"
                   "\"refresh_token\":\"1//rotated-kept\"}"}}}}}});
    // Read before the refresh, since the refresh rewrites the record.
    const Grant before = grant();
    auto refused = fresh();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ProviderError::protocol(kInvalidGoogleConfiguration));
    Grant after = grant();
    // A server that rotates may stop honouring the old refresh token once it has issued the new
    // one. Losing the new one with the refused answer could leave the account unable to refresh.
    EXPECT_EQ(after.refresh_token, "1//rotated-kept");
    // Putting the old token back lets one comparison of the JSON cover all the other fields.
    after.refresh_token = before.refresh_token;
    EXPECT_EQ(after.to_json(), before.to_json()) << "nothing else of the grant changes";
}

TEST_F(GoogleTokenSourceTest, RevokedGrantIsForgottenUntilTheNextSignIn) {
    // Lists the very refresh token that signing in stored, so the server refuses the next attempt
    // to redeem it.
    scenario({{"revoked", {"1//fixture-refresh-Marker-9f1e"}}});
    const auto stored = stored_grant(name_);
    auto refused = fresh();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ProviderError::auth(AuthKind::SignInRequired, kAccessExpired));
    EXPECT_TRUE(sign_in_->tokens->needs_sign_in(name_));
    // Forgetting is a mark held by the token cache under name_. The keychain record itself stays
    // where it is.
    EXPECT_EQ(stored_grant(name_), stored) << "the stored grant is not changed";

    // From here the server would accept the grant again, so a second refusal can come only from
    // the remembered mark.
    scenario(nlohmann::json::object());
    const std::size_t sent = token_requests();
    // Keychain reads are counted too: the mark must be consulted before the record is loaded, not
    // just before the request is sent.
    const int reads = keychain_->reads;
    EXPECT_EQ(fresh().error(), ProviderError::auth(AuthKind::SignInRequired, kAccessExpired));
    EXPECT_EQ(token_requests(), sent) << "no traffic for a forgotten grant";
    EXPECT_EQ(keychain_->reads, reads);

    // Passing the existing id signs the same account in again, which lifts the mark. The cache is
    // then emptied so that the success below depends on the newly stored grant and not on a token
    // left by the sign-in.
    auto again = connect(account_, std::nullopt);
    ASSERT_TRUE(again) << again.error().message;
    forget_cached();
    EXPECT_TRUE(fresh());
}

TEST_F(GoogleTokenSourceTest, RefreshFailuresAndWhatTheyLeave) {
    struct Case {
        const char* name;
        nlohmann::json scenario;
        ProviderError error;
        // Whether the failure marks the account as needing a sign-in. In these cases that goes
        // together with a SignInRequired error; protocol and network errors leave the account
        // usable for a later attempt.
        bool forgets;
    };
    // A consent that left out contacts and tasks: mail was granted.
    std::string partial;
    // Joins the remaining scopes with single spaces, the form an OAuth scope list takes. With mail
    // still in the list, the refusal has to name contacts and tasks; the "openid email" case lacks
    // mail and gets the mail message instead.
    for (const auto& scope : read_only_scopes(configuration_))
        if (scope.find("contacts") == std::string::npos && scope.find("tasks") == std::string::npos)
            partial += (partial.empty() ? "" : " ") + scope;
    // The status alone does not decide the outcome. Of the 400 answers, invalid_scope is a
    // configuration error, server_error counts as an unavailable service, and access_denied asks
    // for a sign-in.
    const std::vector<Case> cases = {
        {"invalid_scope",
         {{"replies", {{"token", {{"status", 400}, {"body", "{\"error\":\"invalid_scope\"}"}}}}}},
         ProviderError::protocol(kInvalidGoogleConfiguration),
         false},
        {"server_error",
         {{"replies", {{"token", {{"status", 400}, {"body", "{\"error\":\"server_error\"}"}}}}}},
         ProviderError::network(kAuthorizationUnavailable),
         false},
        {"throttled",
         {{"replies", {{"token", {{"status", 503}}}}}},
         ProviderError::network(kAuthorizationUnavailable),
         false},
        {"refresh token with a space",
         {{"replies",
           {{"token",
             {{"status", 200},
              {"content_type", "application/json"},
              {"body",
               "{\"access_token\":\"a\",\"token_type\":\"Bearer\",\"expires_in\":3599,"
               "\"refresh_token\":\"1//a b\"}"}}}}}},
         ProviderError::protocol(kInvalidGoogleConfiguration),
         false},
        {"mail permission lost",
         {{"replies",
           {{"token",
             {{"status", 200},
              {"body",
               "{\"access_token\":\"a\",\"token_type\":\"Bearer\",\"expires_in\":3599,"
               "\"scope\":\"openid email\"}"}}}}}},
         ProviderError::auth(AuthKind::SignInRequired, kMailPermissionMissing),
         true},
        {"contacts and tasks left out",
         {{"replies",
           {{"token",
             {{"status", 200},
              {"body",
               "{\"access_token\":\"a\",\"token_type\":\"Bearer\",\"expires_in\":3599,"
               "\"scope\":\"" +
                   partial + "\"}"}}}}}},
         ProviderError::auth(AuthKind::SignInRequired,
                             "Google did not grant access to contacts and tasks. Sign in again "
                             "and allow every requested permission."),
         true},
        {"access_denied",
         {{"replies", {{"token", {{"status", 400}, {"body", "{\"error\":\"access_denied\"}"}}}}}},
         ProviderError::auth(
             AuthKind::SignInRequired,
             "Google access was denied. Check permissions or contact your administrator."),
         true},
        // A disabled or deleted registration: the run waits for the user once, told why.
        {"invalid_client",
         {{"replies",
           {{"token",
             {{"status", 401},
              {"body",
               "{\"error\":\"invalid_client\",\"error_description\":\"The OAuth "
               "client was disabled.\"}"}}}}}},
         ProviderError::auth(AuthKind::SignInRequired,
                             "Google refused this app's sign-in (invalid_client). Signing in again "
                             "cannot help: the app's Google registration must be enabled again, "
                             "or ask your administrator."),
         true},
    };
    // Compared after each case. The refresh token with a space must not be stored, unlike the
    // well-formed one that the earlier test keeps from a refused answer.
    const auto stored = stored_grant(name_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A mark left by the previous case would make fresh() refuse without asking the server,
        // and the scripted answer would go untested.
        sign_in_->tokens->clear_needs_sign_in(name_);
        scenario(c.scenario);
        // The cache needs no clearing here: a refused answer must not leave its access token
        // behind, or the next case would succeed from the cache.
        auto refused = fresh();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), c.error);
        EXPECT_EQ(sign_in_->tokens->needs_sign_in(name_), c.forgets);
        EXPECT_EQ(stored_grant(name_), stored);
    }
}

TEST_F(GoogleTokenSourceTest, GrantRecordBoundAndFit) {
    // Lengthens what the keychain hands back without changing the grant, so the limit is tested on
    // an otherwise valid record. Exactly the limit is accepted and one byte more is refused.
    keychain_->pad_reads_to = kMaxGrantRecordBytes;
    EXPECT_TRUE(fresh()) << "65,536 bytes are read";
    // The refresh just made has cached a token, and the oversized record would not be read while
    // that token is served.
    forget_cached();
    keychain_->pad_reads_to = kMaxGrantRecordBytes + 1;
    EXPECT_EQ(fresh().error(), ProviderError::protocol(kInvalidGoogleConfiguration));
    keychain_->pad_reads_to = 0;

    const std::string good = *stored_grant(name_);
    auto changed = [&](auto change) {
        // Changes a fresh copy of the stored grant, so each misfit differs from the good record in
        // one field.
        Grant g = grant();
        change(g);
        return g.to_json();
    };
    // The record must belong to this client, to this account's address, and cover the required
    // scopes. The last case lacks mail access although its identity is right.
    const std::vector<std::string> misfits = {
        changed([](Grant& g) { g.client_id = "other.apps.googleusercontent.com"; }),
        changed([](Grant& g) { g.email = "person@example.com"; }),
        changed([](Grant& g) {
            g.scopes = {"openid", "email"};
        }),
    };
    const std::size_t sent = token_requests();
    for (const std::string& misfit : misfits) {
        ASSERT_TRUE(keychain_->set(name_, misfit));
        EXPECT_EQ(fresh().error(),
                  ProviderError::auth(AuthKind::SignInRequired, kGrantDoesNotMatch))
            << misfit;
    }
    // A mismatch is found from the record alone, so the refresh token in it is never sent.
    EXPECT_EQ(token_requests(), sent);
    ASSERT_TRUE(keychain_->set(name_, good));
}

TEST_F(GoogleTokenSourceTest, RejectionDropsOnlyTheRejectedToken) {
    auto b = fresh();
    ASSERT_TRUE(b);
    // A rejection can arrive late, after the token it concerns has been replaced. Naming an older
    // token must therefore leave the current one cached.
    runtime_.block_on(source_->invalidate_access_token("an-older-token-A"));
    ASSERT_TRUE(sign_in_->tokens->cached(name_));
    EXPECT_EQ(sign_in_->tokens->cached(name_)->access_token, *b);
    // The same call with the current token's own text does empty the cache, and the next fresh()
    // has to ask the server once.
    runtime_.block_on(source_->invalidate_access_token(std::string(b->bytes())));
    EXPECT_FALSE(sign_in_->tokens->cached(name_));
    const std::size_t sent = token_requests();
    auto c = fresh();
    ASSERT_TRUE(c);
    EXPECT_NE(*c, *b);
    EXPECT_EQ(token_requests(), sent + 1);
}

TEST_F(GoogleTokenSourceTest, FullMailAccessIsRefusedUnderTheReadOnlyRegistration) {
    // Both counters are taken first because the refusal has to be decided from the registration,
    // before the keychain or the network is used.
    const int reads = keychain_->reads;
    const std::size_t sent = token_requests();
    EXPECT_EQ(runtime_.block_on(source_->full_mail_access_token()).error(),
              ProviderError::auth(AuthKind::PermissionDenied));
    EXPECT_EQ(keychain_->reads, reads);
    EXPECT_EQ(token_requests(), sent);
    // The refusal concerns full access alone. It must not mark the account as needing a sign-in,
    // so the ordinary token still works.
    EXPECT_TRUE(fresh());
}

// What the Gmail provider is handed: the same source seen through its token and state
// interfaces.
TEST_F(GoogleTokenSourceTest, TheGmailProvidersViewOfTheSource) {
    // Calls go through the interface references, so these checks cover the names the provider uses
    // and not just the source's own methods.
    gmail::TokenSource& tokens = *source_;
    gmail::StateStore& state = *source_;
    auto first = runtime_.block_on(tokens.access_token());
    ASSERT_TRUE(first) << first.error().message();
    // The interface returns plain text where fresh() returns a Secret. Both have to come from the
    // same cached token.
    EXPECT_EQ(*first, std::string(fresh().value().bytes()));
    const std::size_t sent = token_requests();
    runtime_.block_on(tokens.reject_token(*first));
    auto second = runtime_.block_on(tokens.access_token());
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *first);
    EXPECT_EQ(token_requests(), sent + 1) << "the rejected token was refreshed";
    // Under the read-only registration the grant check ends in the same PermissionDenied as a
    // request for full mail access.
    EXPECT_EQ(runtime_.block_on(tokens.verify_grant()).error(),
              ProviderError::auth(AuthKind::PermissionDenied));

    using Json = google_accounts::JsonValue;
    // The result tells whether the value was inserted: true for a free key, false for a taken one.
    // The load that follows shows that the refused insert left the first value in place.
    EXPECT_TRUE(
        runtime_.block_on(state.store_if_absent("receipt:a", Json{{"pending", true}})).value());
    EXPECT_FALSE(runtime_.block_on(state.store_if_absent("receipt:a", Json(2))).value());
    EXPECT_EQ(runtime_.block_on(state.load("receipt:a")).value(), Json({{"pending", true}}));
    // A plain store replaces whatever the key holds.
    ASSERT_TRUE(runtime_.block_on(state.store("receipt:a", Json("done"))));
    EXPECT_EQ(runtime_.block_on(state.load("receipt:a")).value(), Json("done"));
    // A key that holds nothing is a successful load without a value, not an error.
    EXPECT_EQ(runtime_.block_on(state.load("receipt:b")).value(), std::nullopt);
    // Removal: the key is free again for an insert-if-absent; a key holding nothing is no
    // failure; other keys stay.
    ASSERT_TRUE(runtime_.block_on(state.store("receipt:c", Json(3))));
    ASSERT_TRUE(runtime_.block_on(state.remove("receipt:a")));
    ASSERT_TRUE(runtime_.block_on(state.remove("receipt:a")));
    EXPECT_EQ(runtime_.block_on(state.load("receipt:a")).value(), std::nullopt);
    EXPECT_TRUE(runtime_.block_on(state.store_if_absent("receipt:a", Json(4))).value());
    EXPECT_EQ(runtime_.block_on(state.load("receipt:c")).value(), Json(3));
    // Uses the source's own methods on a key written through the interface, which shows that both
    // reach the same stored value.
    ASSERT_TRUE(runtime_.block_on(source_->remove_state("receipt:c")));
    EXPECT_EQ(runtime_.block_on(source_->load_state("receipt:c")).value(), std::nullopt);
}

TEST_F(GoogleTokenSourceTest, ProviderStateOnTheStore) {
    using Json = google_accounts::JsonValue;
    auto load = [&](const GoogleTokenSource& s, std::string key) {
        return runtime_.block_on(s.load_state(std::move(key)));
    };
    EXPECT_EQ(load(*source_, "checkpoints:inbox").value(), std::nullopt);
    EXPECT_TRUE(
        runtime_.block_on(source_->save_state_if_absent("checkpoints:inbox", Json(1))).value());
    EXPECT_FALSE(
        runtime_.block_on(source_->save_state_if_absent("checkpoints:inbox", Json(2))).value());
    EXPECT_EQ(load(*source_, "checkpoints:inbox").value(), Json(1));
    EXPECT_TRUE(runtime_.block_on(source_->save_state("checkpoints:inbox", Json("two"))).value());
    EXPECT_EQ(load(*source_, "checkpoints:inbox").value(), Json("two"));

    const ProviderError not_saved = ProviderError::protocol(google_accounts::kStateNotSaved);
    // The key length limit is inclusive: 8,192 characters are saved and 8,193 are refused.
    EXPECT_TRUE(runtime_.block_on(source_->save_state(std::string(8192, 'k'), Json(true))).value());
    EXPECT_EQ(runtime_.block_on(source_->save_state(std::string(8193, 'k'), Json(true))).error(),
              not_saved);
    // A JSON string of 8,388,607 characters is written as 8,388,609 bytes.
    EXPECT_EQ(
        runtime_.block_on(source_->save_state("checkpoints:inbox", Json(std::string(8388607, 'v'))))
            .error(),
        not_saved);
    // The refused save must leave the earlier value untouched, neither removed nor partly
    // replaced.
    EXPECT_EQ(load(*source_, "checkpoints:inbox").value(), Json("two"));

    // Another account's values under the same key are rows of their own.
    contracts::support::AccountSettings settings;
    settings.kind = contracts::model::AccountKind::Gmail;
    settings.email = "second@example.com";
    auto second = store::accounts::create_account(core_->store, settings, std::nullopt);
    ASSERT_TRUE(second);
    // Shares the store, the sign-in and the worker pool with source_. What sets it apart is the
    // identity and the account id.
    GoogleTokenSource other("2", "second@example.com", core_->store, sign_in_, second->id,
                            core_->blocking());
    EXPECT_EQ(load(other, "checkpoints:inbox").value(), std::nullopt);
    EXPECT_TRUE(runtime_.block_on(other.save_state("checkpoints:inbox", Json(3))).value());
    EXPECT_EQ(load(*source_, "checkpoints:inbox").value(), Json("two"));

    // Joined before use, so no worker is left to run store operations. It is declared before the
    // source that is given it and therefore outlives that source.
    runtime::BlockingPool stopped(1);
    stopped.join();
    // Same account and store as source_, so the error can come only from the stopped pool.
    GoogleTokenSource lost(std::string(kFlowSubject), std::string(kFlowEmail), core_->store,
                           sign_in_, account_, stopped);
    const ProviderError worker =
        ProviderError::protocol(google_accounts::kGoogleStorageWorkerStopped);
    // Both directions must report the stopped worker; a call that waited for it would never
    // return.
    EXPECT_EQ(load(lost, "checkpoints:inbox").error(), worker);
    EXPECT_EQ(runtime_.block_on(lost.save_state("k", Json(1))).error(), worker);
}

}  // namespace
}  // namespace quillmere::core::google_oauth
