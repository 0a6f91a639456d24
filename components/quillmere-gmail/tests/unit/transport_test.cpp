// The Google transport against the scripted service: token renewal, the mapping of Google's
// answers, body limits, lost answers of writes, pacing and paging.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "gmail_test_support.hpp"
#include "quillmere/gmail/lib.hpp"
#include "quillmere/runtime/timeout.hpp"

namespace quillmere::gmail::testing {
namespace {

using transport::GoogleApi;
using namespace std::chrono_literals;

// The parse result is unwrapped without a check, so a text given here has to be valid JSON.
Json j(std::string_view text) {
    return contracts::json::parse_value(text).value();
}

// The tests rely on two habits of the inherited helpers: scenario() starts the log over, so a loop
// can compare log().size() with one case's requests, and a request that no script entry matches
// gets the service's ordinary answer. Script a refusal for each attempt that must fail.
class TransportTest : public GmailTest {
  protected:
    // Runs the request to its end before returning, so calls made through here never overlap. It
    // leaves the request scope at send_request's default; a test of a message's own refusal passes
    // RequestScope::Item to send_request itself.
    ProviderResult<Json> send(GmailProvider& p, GoogleApi api, std::string method,
                              std::vector<std::string> path, transport::QueryPairs query = {},
                              std::optional<Json> body = std::nullopt,
                              std::optional<std::string> if_match = std::nullopt) {
        return run(transport::send_request(p.transport(), api, std::move(method), std::move(path),
                                           std::move(query), std::move(body), std::move(if_match)));
    }
    // One entry for each logged request, in log order. A request without the header gives an empty
    // string instead of being left out, so a comparison also catches a request sent without a
    // token.
    std::vector<std::string> authorizations() {
        std::vector<std::string> out;
        for (const Json& entry : log())
            out.push_back(entry["headers"].value("Authorization", ""));
        return out;
    }
};

TEST_F(TransportTest, ReadRejectedOnceIsRepeatedWithAFreshToken) {
    // The script holds a single 401, so the repeat finds no entry left and gets the ordinary
    // profile. With a second 401 here the read would end in a request to sign in.
    scenario({{"script", Json::array({{{"path", "/gmail/v1/users/me/profile"},
                                       {"status", 401},
                                       {"revoke", true}}})}});
    auto p = provider();
    auto profile = send(*p, GoogleApi::Gmail, "GET", {"profile"});
    ASSERT_TRUE(profile) << profile.error().message();
    EXPECT_EQ((*profile)["emailAddress"], "reader@example.net");
    // The first token alone is handed back as rejected, and exactly two are issued: the renewal
    // sits between the two attempts, and the success asks for no further token.
    EXPECT_EQ(tokens_->rejected(), std::vector<std::string>{"token-1"});
    EXPECT_EQ(tokens_->issued(), 2);
    EXPECT_EQ(authorizations(), (std::vector<std::string>{"Bearer token-1", "Bearer token-2"}));
    EXPECT_EQ(clock_->waits().size(), 2u) << "each attempt is paced";
}

// A message's read refused with the new token too is that message's refusal while the
// account's profile answers with it; refused there as well, the account's.
TEST_F(TransportTest, AMessageRefusedWhileTheProfileAnswersFailsAlone) {
    // Used twice in every script below, since the message is read once with the first token and
    // once more with the renewed one before the profile is asked.
    const Json refused = {{"path", "/gmail/v1/users/me/messages/m1"},
                          {"status", 401},
                          {"json", {{"error", {{"status", "UNAUTHENTICATED"}}}}}};
    const Json account = {{"path", "/gmail/v1/users/me/profile"}, {"status", 401}};
    struct Case {
        std::string name;
        Json script;
        ProviderError error;
        std::vector<std::string> rejected;
    };
    // The entries after the two refusals answer the profile check. In the third case the message
    // goes out with token-1 and token-2, then the profile with token-3 and token-4. The list of
    // rejected tokens skips token-2: the message's second refusal is not reported to the token
    // source, while both of the profile's are.
    const std::vector<Case> cases = {
        {"the profile answers",
         Json::array({refused, refused}),
         ProviderError::refused("Google refused the request (HTTP 401, UNAUTHENTICATED)"),
         {"token-1"}},
        {"the profile fails for another reason",
         Json::array({refused, refused, {{"path", "/gmail/v1/users/me/profile"}, {"status", 400}}}),
         ProviderError::protocol(std::string(transport::kRejected) + " (HTTP 400)"),
         {"token-1"}},
        {"the profile is refused too",
         Json::array({refused, refused, account, account}),
         ProviderError::auth(cp::AuthKind::SignInRequired,
                             "Google refused the request (HTTP 401). Sign in again."),
         {"token-1", "token-3", "token-4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The expected lists name tokens by number, so each case needs a source that counts from
        // one again, put in place before provider() is called.
        tokens_ = std::make_shared<CountingTokens>();
        scenario({{"script", c.script}});
        auto p = provider();
        // The Item scope is what makes the transport ask the profile after the second refusal.
        // Through send(), which passes no scope, the read would not be marked as one message's.
        auto read = run(transport::send_request(
            p->transport(), GoogleApi::Gmail, "GET", {"messages", "m1"}, {{"format", "raw"}},
            std::nullopt, std::nullopt, net::RequestScope::Item));
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), c.error) << read.error().message();
        EXPECT_EQ(tokens_->rejected(), c.rejected);
        // That the last request was for the profile shows that the verdict came from the account
        // check and not from the message's second 401 alone.
        EXPECT_TRUE(
            log().back()["target"].get<std::string>().starts_with("/gmail/v1/users/me/profile"));
    }
}

// A read refused with its renewed token too needs a new sign-in; a write is never sent twice,
// and its one refusal leaves the next call to renew the token.
TEST_F(TransportTest, RejectionsThatAreNotRepeated) {
    // The two errors tell the caller different things: an expired access token can be renewed by
    // the next call, while SignInRequired needs the user. The first carries no text, and the
    // comparison below includes the text.
    const ProviderError expired = ProviderError::auth(cp::AuthKind::AccessTokenExpired);
    const ProviderError sign_in = ProviderError::auth(
        cp::AuthKind::SignInRequired, "Google refused the request (HTTP 401). Sign in again.");
    struct Case {
        std::string method;
        int scripted_401s;
        std::size_t requests;
        std::size_t rejected;
        ProviderError error;
    };
    // GET meets two 401s: the first token is rejected, the renewed one too, which makes two
    // requests and a sign-in. POST and DELETE stop at their first 401 with one request and one
    // rejected token, so their next call starts with a new token.
    for (const Case& c : {Case{"GET", 2, 2, 2, sign_in}, Case{"POST", 1, 1, 1, expired},
                          Case{"DELETE", 1, 1, 1, expired}}) {
        // The number of rejected tokens is compared for each method, so the count must not carry
        // over from the case before.
        tokens_ = std::make_shared<CountingTokens>();
        Json script = Json::array();
        for (int i = 0; i < c.scripted_401s; ++i)
            script.push_back({{"status", 401}, {"revoke", true}});
        scenario({{"script", script}});
        auto p = provider();
        std::optional<Json> body;
        if (c.method == "POST")
            body = Json{{"name", "Work"}};
        auto answer = send(*p, GoogleApi::Gmail, c.method, {"labels"}, {}, body);
        EXPECT_EQ(answer.error(), c.error) << c.method;
        EXPECT_EQ(log().size(), c.requests) << c.method;
        EXPECT_EQ(tokens_->rejected().size(), c.rejected) << c.method;
    }
}

// Keeps one token until it is refused, as the program's token source does: each new token is a
// refresh at Google.
class CachingTokens final : public TokenSource {
  public:
    // Calls made while a token is held return the same name and leave the count alone, so
    // refreshes() counts renewals and not calls. The lock lives in the coroutine's frame, and
    // nothing is awaited while it is held.
    ProviderTask<std::string> access_token() override {
        std::lock_guard guard(mutex_);
        if (!current_)
            current_ = "token-" + std::to_string(++refreshes_);
        co_return *current_;
    }
    // The token comes by value, so the coroutine's frame owns its copy however long the caller's
    // string lives.
    runtime::Task<void> reject_token(std::string rejected) override {
        std::lock_guard guard(mutex_);
        // A late report about an older token must not drop the newer one. If four reads fail with
        // token-1, the first report clears it; once token-2 is held, the other three no longer
        // match, so the four refusals cost one refresh.
        if (current_ == rejected)
            current_.reset();
        co_return;
    }
    ProviderTask<void> verify_grant() override { co_return ProviderResult<void>{}; }
    int refreshes() const {
        std::lock_guard guard(mutex_);
        return refreshes_;
    }

  private:
    // Mutable so that the const reader refreshes() can take the lock as well.
    mutable std::mutex mutex_;
    std::optional<std::string> current_;
    int refreshes_ = 0;
};

// Message reads refused one after another while the profile takes the token are the account's
// refusal: the third asks for a new sign-in naming Google's refusal, and holds every later call;
// only the first renews the token, and none after it is sent twice. A message that reads between
// them starts the count again.
TEST_F(TransportTest, MessageReadsRefusedInARowNeedANewSignIn) {
    // The reason comes from the script below. The same fragment is looked for in the later sign-in
    // text, to show that Google's refusal is carried into it.
    const std::string refusal = "(HTTP 401, authError)";
    const ProviderError one =
        ProviderError::refused("Google refused the request " + refusal + ": Scripted refusal.");
    // sign_in is a zero-based index into reads, and reads before it must fail alone or succeed.
    // tokens is the final refreshes() value, with the first token counted in.
    struct Case {
        std::string name;
        std::vector<std::string> reads;
        // The read that asks for the sign-in.
        std::size_t sign_in;
        // A refused read that renews its token costs three requests: two sends and the profile. A
        // later one in the same row costs two: one send and the profile. A read that succeeds
        // costs one, and a held read none.
        std::size_t requests;
        int tokens;
    };
    // In the second case "ok" at index 1 ends the row, so m3 renews again and the sign-in falls on
    // m7, the third refusal since: 3 + 1 + 3 + 2 + 2 = 11 requests and 3 tokens. In the third case
    // the metadata read does not end it, so m1, m3 and m5 make the row and m3 is sent once.
    const std::vector<Case> cases = {
        // The first refused read goes twice (a renewed token), each then asks the profile; the
        // read after the sign-in request is not sent.
        {"every message refused", {"m1", "m3", "m5", "m7"}, 2, 3 + 2 + 2, 2},
        {"one read between", {"m1", "ok", "m3", "m5", "m7"}, 4, 3 + 1 + 3 + 2 + 2, 3},
        // Another form of read answering says nothing of the raw reads refused around it.
        {"a metadata read between", {"m1", "ok:metadata", "m3", "m5"}, 3, 3 + 1 + 2 + 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Paths match by their beginning, so the entry ending in "messages/m" covers m1 to m9,
        // while "ok" has its own. Both repeat for the whole case. The profile is not scripted and
        // answers normally, which makes these the messages' refusals at first.
        scenario({{"script", Json::array({{{"path", "/gmail/v1/users/me/messages/ok"},
                                           {"status", 200},
                                           {"json", {{"id", "ok"}}},
                                           {"repeat", true}},
                                          {{"path", "/gmail/v1/users/me/messages/m"},
                                           {"status", 401},
                                           {"reason", "authError"},
                                           {"repeat", true}}})}});
        auto tokens = std::make_shared<CachingTokens>();
        // The provider is built by hand here because provider() would use the fixture's counting
        // tokens. Those give a new name at each call, which would hide how many renewals the
        // transport asked for.
        GmailOptions options{.origins = origins(), .clock = clock_};
        auto p = GmailProvider::create(rt_.executor(), account(), tokens, state_, options).value();
        for (std::size_t i = 0; i < c.reads.size(); ++i) {
            SCOPED_TRACE(c.reads[i]);
            // A read is written as id or id:form. "ok:metadata" splits into "ok" and "metadata";
            // "m1" has no colon, so find() gives npos, substr() keeps the whole text and the form
            // falls back to raw.
            const auto colon = c.reads[i].find(':');
            const std::string id = c.reads[i].substr(0, colon);
            const std::string form =
                colon == std::string::npos ? "raw" : c.reads[i].substr(colon + 1);
            auto read = run(transport::send_request(
                p->transport(), GoogleApi::Gmail, "GET", {"messages", id}, {{"format", form}},
                std::nullopt, std::nullopt, net::RequestScope::Item));
            if (id == "ok") {
                EXPECT_TRUE(read);
                continue;
            }
            ASSERT_FALSE(read);
            // From the index on, every read has to ask for the sign-in. In the first case that
            // includes m7, which is not sent and still has to answer with Google's words from the
            // earlier refusal.
            if (i < c.sign_in) {
                EXPECT_EQ(read.error(), one) << read.error().message();
                continue;
            }
            const auto* auth = read.error().get_if<ProviderError::Auth>();
            ASSERT_NE(auth, nullptr) << read.error().message();
            EXPECT_EQ(auth->kind, cp::AuthKind::SignInRequired);
            EXPECT_NE(auth->text.find(refusal), std::string::npos) << auth->text;
            EXPECT_EQ(auth->text.find("Invalid data"), std::string::npos) << auth->text;
        }
        EXPECT_EQ(tokens->refreshes(), c.tokens) << "one renewal for each refusal";
        EXPECT_EQ(log().size(), c.requests) << "the held read is not sent";
        // An account call is tried as well as a message read, since the hold covers the whole
        // account. The unchanged log size shows that it failed without a request.
        EXPECT_FALSE(send(*p, GoogleApi::Gmail, "GET", {"labels"}));
        EXPECT_EQ(log().size(), c.requests) << "the account's calls are held";

        // A new attempt (the user signed in again) starts the count again.
        run(p->end_sessions());
        // After end_sessions() the row is empty, so this refusal is the message's own again, and
        // it is allowed its renewal: one refresh more than before.
        auto again = run(transport::send_request(
            p->transport(), GoogleApi::Gmail, "GET", {"messages", "m9"}, {{"format", "raw"}},
            std::nullopt, std::nullopt, net::RequestScope::Item));
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error(), one) << again.error().message();
        EXPECT_EQ(tokens->refreshes(), c.tokens + 1);
    }
}

// Google refuses every token: the first refusal costs at most two refreshes (the request's own,
// and the account profile's when a message's read asks it), however many reads were under way;
// then the account needs a new sign-in, and nothing more is asked of Google or of the token
// source until the attempt ends.
TEST_F(TransportTest, ARefusalThatSurvivesRenewedTokensNeedsANewSignIn) {
    using namespace boost::asio::experimental::awaitable_operators;
    // In Google's words when its answer ended the call; a call held before it has none to add.
    const auto signs_in = [](const ProviderError& error) {
        // Looks at the kind and not at the text, so it accepts both a call that Google refused and
        // one that was held without being sent.
        const auto* auth = error.get_if<ProviderError::Auth>();
        return auth != nullptr && auth->kind == cp::AuthKind::SignInRequired;
    };
    // most_refreshes is an upper bound on renewals after the first token. Reads that run together
    // may share a renewal, so an exact number would depend on their timing.
    struct Case {
        std::string name;
        int reads;
        net::RequestScope scope;
        int most_refreshes;
    };
    const std::vector<Case> cases = {
        {"the account's profile", 1, net::RequestScope::Account, 1},
        {"a message", 1, net::RequestScope::Item, 2},
        {"four messages at once", 4, net::RequestScope::Item, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The service is told to accept a name that CachingTokens cannot produce, as its tokens
        // are called token-1, token-2 and so on. Each request that reaches the service is
        // therefore refused, however often the token is renewed.
        scenario({{"tokens", Json::array({"the-only-valid-token"})}});
        auto tokens = std::make_shared<CachingTokens>();
        GmailOptions options{.origins = origins(), .clock = clock_};
        auto p = GmailProvider::create(rt_.executor(), account(), tokens, state_, options).value();
        // There are four slots whatever the case needs, since four coroutines are joined below.
        // Each one writes its own slot, so they share no result.
        std::vector<ProviderResult<Json>> answers(4, Json(nullptr));
        // Captures by reference, so the lambda and the locals it names must outlive the four
        // coroutines. They do, because run() returns after the joined ones have ended.
        auto read = [&](int i) -> runtime::Task<void> {
            if (i >= c.reads)
                co_return;
            const bool item = c.scope == net::RequestScope::Item;
            std::vector<std::string> path =
                item ? std::vector<std::string>{"messages", "m" + std::to_string(i)}
                     : std::vector<std::string>{"profile"};
            answers[i] = co_await transport::send_request(p->transport(), GoogleApi::Gmail, "GET",
                                                          std::move(path), {}, std::nullopt,
                                                          std::nullopt, c.scope);
        };
        // The number of operands is fixed when compiled, so the single-read cases start four
        // coroutines too, and the surplus ones return at once without a request.
        run(read(0) && read(1) && read(2) && read(3));
        for (int i = 0; i < c.reads; ++i)
            EXPECT_TRUE(signs_in(answers[i].error())) << answers[i].error().message();
        // One message shows the bound of two: token-1 is refused, token-2 is fetched for the
        // repeat, and token-3 for the profile check. refreshes() is then 3, less the first token
        // 2.
        EXPECT_LE(tokens->refreshes() - 1, c.most_refreshes) << "refreshes after the first token";

        const int refreshes = tokens->refreshes();
        const std::size_t sent = log().size();
        // Three kinds of call are tried against the hold: an account read, a message's raw read
        // through the provider's own interface, and a call to another Google API. The hold belongs
        // to the account and not to Gmail's pacer, so Calendar has to be stopped too.
        EXPECT_TRUE(signs_in(send(*p, GoogleApi::Gmail, "GET", {"labels"}).error()));
        EXPECT_TRUE(signs_in(run(p->fetch_raw(RemoteRef{account(), "m9", std::nullopt})).error()));
        EXPECT_TRUE(signs_in(
            send(*p, GoogleApi::Calendar, "GET", {"users", "me", "calendarList"}).error()));
        EXPECT_EQ(log().size(), sent) << "nothing more reached Google";
        EXPECT_EQ(tokens->refreshes(), refreshes);

        // A new attempt (the user's resume or sign-in) offers a token again.
        run(p->end_sessions());
        // The outcome is the same sign-in error as while held, so the error alone proves nothing
        // here. The grown log shows that the request went out this time.
        EXPECT_TRUE(signs_in(send(*p, GoogleApi::Gmail, "GET", {"labels"}).error()));
        EXPECT_GT(log().size(), sent);
    }
}

TEST_F(TransportTest, GoogleAnswersMapToErrorKinds) {
    // Every wait names the server and the status, and whether Retry-After chose its length.
    const std::string host(net::Url::parse(fixture_->origin()).value().host());
    // With Google's words, or the status line's when its body has none.
    const auto throttled = [&host](int seconds, std::uint16_t status, bool server_delay,
                                   std::string words) {
        return ProviderError::throttled(std::chrono::seconds(seconds),
                                        cp::ThrottleDetail{.server = host,
                                                           .http_status = status,
                                                           .server_delay = server_delay,
                                                           .words = std::move(words)});
    };
    // A refusal of the account or of this one resource, in Google's words.
    const auto denied = [](std::string_view detail) {
        // Callers close the parenthesis themselves, because Google's words may follow it: "HTTP
        // 403, forbidden): Scripted refusal." or just "HTTP 403)". The helper for other rejections
        // adds it, as no words follow there.
        return ProviderError::auth(cp::AuthKind::PermissionDenied,
                                   "Google refused the request (" + std::string(detail));
    };
    const auto refused = [](std::string_view detail) {
        return ProviderError::refused("Google refused the request (" + std::string(detail));
    };
    // Any other refusal keeps the status and Google's own reason.
    const auto rejected = [](std::string_view detail) {
        return ProviderError::protocol("Google rejected this operation (" + std::string(detail) +
                                       ")");
    };
    // The expected side is a whole result and not just an error, so that the 204 row can ask for
    // success with a null value.
    struct Case {
        std::string name;
        Json answer;
        ProviderResult<Json> expected;
    };
    // Two reasons in one answer: the rate limit has to win over the configuration reason and over
    // the PERMISSION_DENIED status, so the call waits and does not fail for good. The body has no
    // message, so the expected words come from the status line.
    const Json rate_then_config =
        j(R"({"error":{"code":403,"errors":[{"reason":"rateLimitExceeded"},)"
          R"({"reason":"accessNotConfigured"}],"status":"PERMISSION_DENIED"}})");
    // One character over the limit for words that are shown. The row expects them to be dropped as
    // a whole, not cut to length.
    const Json long_words = {{"error",
                              {{"errors", Json::array({{{"reason", "forbidden"}}})},
                               {"message", std::string(transport::kShownWords + 1, 'w')}}}};
    // Without a usable Retry-After a 403 for a limit waits 60 seconds, and a 429 or 5xx 30. A
    // usable one is kept between 1 and 3600: 7 stays 7, 0 becomes 1, 7200 becomes 3600. In the
    // oversized row 16385 is 16 KiB plus one byte, so its reason goes unread and the answer counts
    // as a plain denial, not as a rate limit.
    const std::vector<Case> cases = {
        {"403 rate limit",
         {{"status", 403}, {"reason", "rateLimitExceeded"}},
         std::unexpected(throttled(60, 403, false, "Scripted refusal."))},
        {"403 user rate limit",
         {{"status", 403}, {"reason", "userRateLimitExceeded"}},
         std::unexpected(throttled(60, 403, false, "Scripted refusal."))},
        {"403 quota",
         {{"status", 403}, {"reason", "quotaExceeded"}},
         std::unexpected(throttled(60, 403, false, "Scripted refusal."))},
        {"403 exhausted",
         {{"status", 403}, {"reason", "other"}, {"status_text", "RESOURCE_EXHAUSTED"}},
         std::unexpected(throttled(60, 403, false, "Scripted refusal."))},
        {"403 rate before config",
         {{"status", 403}, {"json", rate_then_config}},
         std::unexpected(throttled(60, 403, false, "Forbidden"))},
        {"403 not enabled",
         {{"status", 403}, {"reason", "accessNotConfigured"}},
         std::unexpected(ProviderError::protocol(transport::kNotEnabled))},
        {"403 insufficient",
         {{"status", 403}, {"reason", "insufficientPermissions"}},
         std::unexpected(denied("HTTP 403, insufficientPermissions): Scripted refusal."))},
        {"403 forbidden (this resource only)",
         {{"status", 403}, {"reason", "forbidden"}},
         std::unexpected(refused("HTTP 403, forbidden): Scripted refusal."))},
        {"403 words not shown: a line break",
         {{"status", 403},
          {"json", j(R"({"error":{"errors":[{"reason":"forbidden"}],"message":"a\nb"}})")}},
         std::unexpected(refused("HTTP 403, forbidden)"))},
        {"403 words not shown: too long",
         {{"status", 403}, {"json", long_words}},
         std::unexpected(refused("HTTP 403, forbidden)"))},
        {"403 html",
         {{"status", 403}, {"body", "<html>Forbidden</html>"}, {"content_type", "text/html"}},
         std::unexpected(denied("HTTP 403)"))},
        {"403 empty", {{"status", 403}}, std::unexpected(denied("HTTP 403)"))},
        {"403 over 16 KiB",
         {{"status", 403}, {"reason", "rateLimitExceeded"}, {"body_size", 16385}},
         std::unexpected(denied("HTTP 403)"))},
        {"404",
         {{"status", 404}, {"reason", "notFound"}},
         std::unexpected(ProviderError::not_found())},
        {"410",
         {{"status", 410}, {"reason", "deleted"}},
         std::unexpected(ProviderError::not_found())},
        {"409",
         {{"status", 409}, {"reason", "duplicate"}},
         std::unexpected(ProviderError::conflict())},
        {"412",
         {{"status", 412}, {"reason", "conditionNotMet"}},
         std::unexpected(ProviderError::conflict())},
        {"429 seconds",
         {{"status", 429}, {"headers", {{"Retry-After", "7"}}}},
         std::unexpected(throttled(7, 429, true, "Too Many Requests"))},
        {"429 zero",
         {{"status", 429}, {"headers", {{"Retry-After", "0"}}}},
         std::unexpected(throttled(1, 429, true, "Too Many Requests"))},
        {"429 date already past",
         {{"status", 429}, {"headers", {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}}},
         std::unexpected(throttled(1, 429, true, "Too Many Requests"))},
        {"429 unreadable",
         {{"status", 429}, {"headers", {{"Retry-After", "soon"}}}},
         std::unexpected(throttled(30, 429, false, "Too Many Requests"))},
        {"500 none",
         {{"status", 500}},
         std::unexpected(throttled(30, 500, false, "Internal Server Error"))},
        {"503 long",
         {{"status", 503}, {"headers", {{"Retry-After", "7200"}}}},
         std::unexpected(throttled(3600, 503, true, "Service Unavailable"))},
        {"302",
         {{"status", 302}, {"headers", {{"Location", "/gmail/v1/users/me/profile"}}}},
         std::unexpected(rejected("HTTP 302"))},
        {"400",
         {{"status", 400}, {"reason", "invalidArgument"}},
         std::unexpected(rejected("HTTP 400, invalidArgument"))},
        {"400 status only",
         {{"status", 400},
          {"json", j(R"({"error":{"code":400,"message":"m","status":"INVALID_ARGUMENT"}})")}},
         std::unexpected(rejected("HTTP 400, INVALID_ARGUMENT"))},
        {"400 reason not showable: its status instead",
         {{"status", 400}, {"reason", "bad reason\n"}},
         std::unexpected(rejected("HTTP 400, INVALID_ARGUMENT"))},
        {"408", {{"status", 408}}, std::unexpected(rejected("HTTP 408"))},
        {"200 html",
         {{"status", 200}, {"body", "<html></html>"}, {"content_type", "text/html"}},
         std::unexpected(ProviderError::protocol(transport::kInvalidJson))},
        {"204", {{"status", 204}}, Json(nullptr)},
        {"cut body",
         {{"status", 200}, {"body", R"({"labels":[)"}, {"declare", 400}},
         std::unexpected(ProviderError::network(transport::kIncompleteResponse))},
        {"dropped",
         {{"drop", true}},
         std::unexpected(ProviderError::network(transport::kRequestFailed))},
    };
    for (const Case& c : cases) {
        // Calendar: no pacer in the way of the next row.
        scenario({{"script", Json::array({c.answer})}});
        // A fresh provider for each row keeps a pause or a sign-in hold from one answer out of the
        // next.
        auto p = provider();
        auto answer = send(*p, GoogleApi::Calendar, "GET", {"calendars", "primary", "events"});
        EXPECT_EQ(answer, c.expected)
            << c.name << ": " << (answer ? answer->dump() : answer.error().message());
        // The count matters for the 429, 5xx and dropped rows too: the transport reports them
        // after one attempt, even for a GET, and leaves any repeat to its caller.
        EXPECT_EQ(log().size(), 1u) << c.name << ": one request, no redirect followed";
    }
}

// The daily quota resets at midnight in the Pacific: the wait reaches past it (08:00 UTC, the
// later of its two instants), never less than an hour, and shows as the run's wait.
TEST_F(TransportTest, DailyLimitWaitsUntilTheQuotaCanHaveReset) {
    using std::chrono::hours;
    using std::chrono::minutes;
    using std::chrono::sys_days;
    // A December day, when the Pacific is eight hours behind UTC and its midnight falls exactly on
    // 08:00 UTC.
    const auto day = sys_days(std::chrono::year_month_day(std::chrono::year(2026) / 12 / 17));
    struct Case {
        std::chrono::system_clock::time_point now;
        std::chrono::seconds wait;
    };
    // At 07:30 the reset is 30 minutes away, and the minimum raises that to an hour. At exactly
    // 08:00 the wait runs to the next day's reset, 24 hours, and not to the present instant. At
    // 09:00 it is 23 hours and at 23:00 nine.
    for (const Case& c : {Case{day, hours(8)}, Case{day + hours(7) + minutes(30), hours(1)},
                          Case{day + hours(8), hours(24)}, Case{day + hours(9), hours(23)},
                          Case{day + hours(23), hours(9)}})
        EXPECT_EQ(transport::daily_quota_wait(c.now), c.wait)
            << (c.now - day) / std::chrono::seconds(1);

    scenario({{"script", Json::array({{{"status", 403}, {"reason", "dailyLimitExceeded"}}})}});
    auto p = provider();
    auto refused = send(*p, GoogleApi::Gmail, "GET", {"labels"});
    ASSERT_FALSE(refused);
    const auto* throttled = refused.error().get_if<ProviderError::Throttled>();
    ASSERT_NE(throttled, nullptr) << refused.error().message();
    // The length depends on the hour at which the transport works it out, so this checks the range
    // that daily_quota_wait can give and leaves the exact values to the table above.
    EXPECT_GE(throttled->retry_after, hours(1));
    EXPECT_LE(throttled->retry_after, hours(24));
    ASSERT_TRUE(throttled->detail);
    EXPECT_EQ(throttled->detail->http_status, 403);
    EXPECT_TRUE(throttled->detail->daily_quota) << "the wait is named as the daily quota's";

    // Another account's provider: this one's calls answer the daily pause until it has passed.
    scenario({{"script", Json::array({{{"status", 403}, {"reason", "userRateLimitExceeded"}}})}});
    auto other = provider();
    refused = send(*other, GoogleApi::Gmail, "GET", {"labels"});
    ASSERT_FALSE(refused);
    throttled = refused.error().get_if<ProviderError::Throttled>();
    ASSERT_NE(throttled, nullptr) << refused.error().message();
    // Both answers are a 403 for a limit, so the status cannot tell them apart; the flag is what
    // separates a wait for the daily reset from a short one.
    EXPECT_FALSE(throttled->detail->daily_quota);
}

// The account's limits hold its next Gmail calls back: until the pause has passed, each answers
// it at once with the time left and what the server said, and nothing is sent. A server failure
// is one answer's, waited for once by whoever repeats it: the call after it (the check that the
// account still answers) goes at once.
TEST_F(TransportTest, OnlyTheAccountsLimitsHoldTheNextGmailCall) {
    // holds says whether the answer must stop the next Gmail call. The 429 and the 503 carry the
    // same Retry-After, so it is the kind of answer that decides, not the presence of a delay.
    struct Case {
        std::string name;
        Json answer;
        bool holds;
    };
    const std::vector<Case> cases = {
        {"429", {{"status", 429}, {"headers", {{"Retry-After", "120"}}}}, true},
        {"403 rate limit",
         {{"status", 403}, {"reason", "rateLimitExceeded"}, {"headers", {{"Retry-After", "120"}}}},
         true},
        {"503", {{"status", 503}, {"headers", {{"Retry-After", "120"}}}}, false},
        {"500 without Retry-After", {{"status", 500}, {"reason", "backendError"}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case has its own clock, so time moved on by one case cannot end or shorten a pause
        // in the next.
        auto clock = std::make_shared<ManualClock>();
        Json answer = c.answer;
        // Tying the scripted answer to this one message leaves the labels calls below to the
        // service's ordinary answer. A failure there can then only come from the transport's
        // pause.
        answer["path"] = "/gmail/v1/users/me/messages/m1";
        scenario({{"script", Json::array({answer})}});
        auto p = provider(clock);
        auto read = send(*p, GoogleApi::Gmail, "GET", {"messages", "m1"}, {{"format", "raw"}});
        ASSERT_FALSE(read);
        const auto* throttled = read.error().get_if<ProviderError::Throttled>();
        ASSERT_NE(throttled, nullptr) << read.error().message();
        // The limit holds for all four rows: 120 seconds where Retry-After is given, and the
        // default of 30 for the 500 without it.
        EXPECT_GE(throttled->retry_after, 30s) << "the caller's one wait";
        const auto answered = clock->now();
        if (c.holds) {
            // Time moves by hand, so the held call has to report exactly 120 - 10 = 110 seconds.
            // Reporting the full 120 again would make callers wait longer with every attempt.
            clock->advance(10s);
            auto held = send(*p, GoogleApi::Gmail, "GET", {"labels"});
            ASSERT_FALSE(held);
            const auto* pause = held.error().get_if<ProviderError::Throttled>();
            ASSERT_NE(pause, nullptr) << held.error().message();
            EXPECT_EQ(pause->retry_after, throttled->retry_after - 10s) << "the time left";
            EXPECT_EQ(pause->detail, throttled->detail);
            EXPECT_EQ(clock->now() - answered, 10s) << "answered, not waited for";
            EXPECT_EQ(log().size(), 1u) << "nothing sent during the pause";
            // Moves to the very instant at which the pause ends. The next call must go through
            // there, so the end of the pause is not part of it.
            clock->advance(pause->retry_after);
        }
        ASSERT_TRUE(send(*p, GoogleApi::Gmail, "GET", {"labels"}));
        // The read before cost 20 units, which puts the next start 500 ms later. That is under a
        // second, while a pause of 30 or 120 seconds would be far over it.
        if (!c.holds) {
            EXPECT_LT(clock->now() - answered, 1s) << "the next call waited behind the pacer";
        }
        EXPECT_EQ(log().size(), 2u);
    }
}

TEST_F(TransportTest, GmailThrottlingHoldsBackTheNextGmailCallOnly) {
    // The entries are matched by path, so each API gets its own pause whatever the order of calls:
    // 120 seconds for Gmail and 300 for Calendar.
    scenario({{"script",
               Json::array(
                   {{{"path", "/gmail/"}, {"status", 429}, {"headers", {{"Retry-After", "120"}}}},
                    {{"path", "/calendar/"},
                     {"status", 429},
                     {"headers", {{"Retry-After", "300"}}}}})}});
    auto p = provider();
    const auto before = clock_->now();
    // Gives -1 ms for a success or another kind of error. No expected wait is negative, so such an
    // answer fails the comparison.
    const auto wait_of = [](const ProviderResult<Json>& answer) {
        const auto* throttled =
            answer ? nullptr : answer.error().get_if<ProviderError::Throttled>();
        return throttled != nullptr ? throttled->retry_after : std::chrono::milliseconds(-1);
    };
    EXPECT_EQ(wait_of(send(*p, GoogleApi::Gmail, "GET", {"labels"})), 120s);
    EXPECT_EQ(wait_of(send(*p, GoogleApi::Calendar, "GET", {"users", "me", "calendarList"})), 300s);
    // The manual clock has not moved since the first call, so the whole 120 seconds are still
    // left. If Calendar's answer had reached the pacer, this would be 300.
    EXPECT_EQ(wait_of(send(*p, GoogleApi::Gmail, "GET", {"labels"})), 120s)
        << "the Calendar pause does not reach the pacer";
    // The single wait is the first Gmail call's. The held one returned before it asked the clock
    // for a turn.
    EXPECT_EQ(clock_->waits().size(), 1u) << "the Calendar call is not paced";
    clock_->advance(120s);
    ASSERT_TRUE(send(*p, GoogleApi::Gmail, "GET", {"labels"}));
    EXPECT_EQ(log().size(), 3u);
    // Exactly the pause and nothing on top: the 25 ms owed for the first labels call ran out
    // inside the 120 seconds and is not added after them.
    EXPECT_EQ(clock_->now() - before, 120s);
}

// A clock whose waits beyond now last until the test opens it (or, should it never, a few
// seconds of real time), so that an answer can come while a call waits in the pacer.
class GatedClock final : public PacerClock {
  public:
    time_point now() const override {
        std::lock_guard guard(mutex_);
        return now_;
    }
    // The lock is released before the loop, because sleep() suspends the coroutine while now() and
    // the other call need the same mutex. A time already reached skips the loop, so the first call
    // is not delayed. The loop gives up after 500 turns of 10 ms, about five seconds.
    runtime::Task<void> wait_until(time_point when) override {
        {
            std::lock_guard guard(mutex_);
            waits_.push_back(when);
        }
        for (int i = 0; i < 500 && !open_ && now() < when; ++i)
            co_await runtime::sleep(10ms);
        std::lock_guard guard(mutex_);
        // Takes the later of the two times, so that a short wait that finishes after a longer one
        // cannot turn the clock back.
        now_ = std::max(now_, when);
    }
    void open() { open_ = true; }
    std::vector<time_point> waits() const {
        std::lock_guard guard(mutex_);
        return waits_;
    }

  private:
    mutable std::mutex mutex_;
    time_point now_ = time_point{} + std::chrono::hours(1);
    std::vector<time_point> waits_;
    // Atomic because open() sets it without the mutex while a waiting call reads it.
    std::atomic<bool> open_{false};
};

// A call already waiting for its turn when a throttling answer comes is held by that pause too:
// it answers the pause with the time left, and nothing reaches the server.
TEST_F(TransportTest, AThrottlingAnswerHoldsTheCallWaitingInThePacer) {
    using namespace boost::asio::experimental::awaitable_operators;
    scenario({{"script", Json::array({{{"path", "/gmail/"},
                                       {"status", 429},
                                       {"headers", {{"Retry-After", "120"}}}}})}});
    auto clock = std::make_shared<GatedClock>();
    auto p = provider(clock);
    const auto before = clock->now();
    // Both start as a success, so a coroutine that never stored its answer fails the assertions
    // below.
    ProviderResult<Json> throttled = Json(nullptr);
    ProviderResult<Json> held = Json(nullptr);
    // Each call as its own coroutine; the first opens the clock once its answer came.
    const auto labels = [&p] {
        return transport::send_request(p->transport(), GoogleApi::Gmail, "GET",
                                       std::vector<std::string>{"labels"}, transport::QueryPairs{});
    };
    // Opening the clock after the answer is what fixes the order: the pause is known before the
    // second call is let out of its wait. Opened earlier, the second call could go out first and
    // be the one to meet the 429, or both could be sent.
    auto first = [&]() -> runtime::Task<void> {
        throttled = co_await labels();
        clock->open();
    };
    auto second = [&]() -> runtime::Task<void> { held = co_await labels(); };
    // The first call gets its turn at once. The second gets one 25 ms later, the cost of a labels
    // call, and stays in wait_until() until the first has its 429.
    run(first() && second());
    ASSERT_FALSE(throttled);
    ASSERT_NE(throttled.error().get_if<ProviderError::Throttled>(), nullptr);
    ASSERT_FALSE(held) << "the waiting call went out during the pause";
    const auto* pause = held.error().get_if<ProviderError::Throttled>();
    ASSERT_NE(pause, nullptr) << held.error().message();
    // The second call wakes with the clock 25 ms on, so about 119.975 of the 120 seconds are left.
    // The range allows for that step and still rules out a pause counted anew.
    EXPECT_GT(pause->retry_after, 119s);
    EXPECT_LE(pause->retry_after, 120s);
    EXPECT_EQ(log().size(), 1u);
    EXPECT_LT(clock->now() - before, 1s) << "the pause was waited in the pacer";
}

TEST_F(TransportTest, RequestHeadersAndBody) {
    scenario({{"script", Json::array({{{"status", 200}, {"json", {{"id", "e1"}}}}})}});
    auto p = provider();
    // The members are not in alphabetical order and the numbers mix an integer with a fraction, so
    // the text comparison below shows that both order and number form reach the wire unchanged.
    const Json body = j(R"({"summary":"Plan","b":[1,2.5]})");
    {
        // No proxy, whatever the environment names.
        net::testing::ScopedEnv https_proxy("https_proxy", "http://127.0.0.1:9");
        net::testing::ScopedEnv all_proxy("ALL_PROXY", "http://127.0.0.1:9");
        // The entity tag is passed with its quotation marks, which belong to the value in HTTP;
        // If-Match has to carry them as they are.
        ASSERT_TRUE(send(*p, GoogleApi::Calendar, "PATCH", {"calendars", "primary", "events", "e1"},
                         {{"sendUpdates", "none"}}, body, "\"etag-1\""));
    }
    const Json entry = log().at(0);
    EXPECT_EQ(entry["method"], "PATCH");
    EXPECT_EQ(entry["target"], "/calendar/v3/calendars/primary/events/e1?sendUpdates=none");
    EXPECT_EQ(entry["body"], R"({"summary":"Plan","b":[1,2.5]})");
    const Json& headers = entry["headers"];
    EXPECT_EQ(headers["Authorization"], "Bearer token-1");
    EXPECT_EQ(headers["Content-Type"], "application/json");
    EXPECT_EQ(headers["If-Match"], "\"etag-1\"");
    EXPECT_FALSE(headers.contains("User-Agent"));
}

TEST_F(TransportTest, RefusedBeforeAnythingIsSent) {
    scenario(Json::object());
    auto p = provider();
    // A ".." segment would step out of the resource's path, so it is refused as an identifier
    // before the request asks for a turn in the pacer.
    EXPECT_EQ(send(*p, GoogleApi::Gmail, "GET", {"messages", ".."}).error(),
              ProviderError::protocol(transport::kInvalidIdentifier));
    EXPECT_TRUE(clock_->waits().empty()) << "an address error costs no quota time";
    // The line break in the tag would end the If-Match header and begin another one, so the
    // request is refused. It shows as a failed request, the same error as a dropped connection.
    EXPECT_EQ(send(*p, GoogleApi::Tasks, "PATCH", {"lists", "l"}, {}, Json{{"a", 1}}, "a\r\nX: y")
                  .error(),
              ProviderError::network(transport::kRequestFailed));
    const ProviderError signed_out = ProviderError::auth(cp::AuthKind::SignInRequired);
    // With no token there is nothing to send, and the token source's own error has to come back
    // unchanged, without being turned into a transport error.
    tokens_->fail_with(signed_out);
    EXPECT_EQ(send(*p, GoogleApi::People, "GET", {"people", "me"}).error(), signed_out);
    // Checked once for the three refusals above: the path, the header value and the missing token
    // each stopped their request before it reached the service.
    EXPECT_TRUE(log().empty());
}

TEST_F(TransportTest, SuccessBodyLimitsAndTheTransferCounter) {
    constexpr std::uint64_t kLimit = transport::kOtherBodyLimit;
    const Json items = Json{{"items", Json::array()}};
    // body_size stretches the answer to a given length while it still parses to the same items, so
    // the size is the sole difference between the first two answers.
    auto answer = [&](std::uint64_t size, bool chunked) {
        return Json{{"status", 200}, {"json", items}, {"body_size", size}, {"chunked", chunked}};
    };
    scenario({{"script", Json::array({answer(kLimit, false),
                                      answer(kLimit + 1, false),
                                      answer(kLimit + 1, true),
                                      {{"status", 403}, {"reason", "insufficientPermissions"}}})}});
    auto p = provider();
    EXPECT_EQ(p->transfer_counter(), std::optional<std::uint64_t>(0));
    // The limit itself is still allowed: a body of exactly kLimit bytes is read and parsed, and
    // its full length goes into the counter.
    auto exact = send(*p, GoogleApi::People, "GET", {"people", "me", "connections"});
    ASSERT_TRUE(exact) << exact.error().message();
    EXPECT_EQ(*exact, items);
    EXPECT_EQ(p->transfer_counter(), kLimit);

    // Declared too long: refused before a byte of the body is taken.
    EXPECT_EQ(send(*p, GoogleApi::People, "GET", {"people", "me", "connections"}).error(),
              ProviderError::too_large(kLimit));
    EXPECT_EQ(p->transfer_counter(), kLimit);

    // Sent without a length: read up to the limit, every chunk that arrived counted.
    EXPECT_EQ(send(*p, GoogleApi::Tasks, "GET", {"lists"}).error(),
              ProviderError::too_large(kLimit));
    // kLimit bytes came from the first answer, and this one adds more than kLimit before the read
    // stops. The bytes count though the result is thrown away, since they did cross the network.
    EXPECT_GT(*p->transfer_counter(), 2 * kLimit);

    // Error bodies are not transfer.
    const auto counted = *p->transfer_counter();
    EXPECT_EQ(send(*p, GoogleApi::Tasks, "GET", {"lists"}).error().kind(),
              ProviderError::Kind::Auth);
    EXPECT_EQ(p->transfer_counter(), counted);
}

TEST_F(TransportTest, GmailBodiesMayBeLarger) {
    // The first body is one byte over the limit of the other APIs and has to pass, which shows
    // that the limit is chosen by API. The second declares one byte over Gmail's own limit and is
    // refused.
    scenario({{"script", Json::array({{{"status", 200},
                                       {"json", {{"raw", "QQ"}}},
                                       {"body_size", transport::kOtherBodyLimit + 1}},
                                      {{"status", 200},
                                       {"json", {{"raw", "QQ"}}},
                                       {"body_size", transport::kGmailBodyLimit + 1},
                                       {"declare", transport::kGmailBodyLimit + 1}}})}});
    auto p = provider();
    EXPECT_TRUE(send(*p, GoogleApi::Gmail, "GET", {"messages", "m1"}));
    EXPECT_EQ(send(*p, GoogleApi::Gmail, "GET", {"messages", "m1"}).error(),
              ProviderError::too_large(transport::kGmailBodyLimit));
}

TEST_F(TransportTest, LostAnswerOfAWriteIsNeverSentAgain) {
    // Matching by method keeps the drop for the write; the read that opens the connection passes
    // it by and gets the ordinary answer.
    scenario({{"script", Json::array({{{"method", "POST"}, {"drop", true}}})}});
    auto p = provider();
    // A first read opens the connection, so that the write goes out on a reused one.
    ASSERT_TRUE(send(*p, GoogleApi::Gmail, "GET", {"profile"}));
    // A lost answer leaves it open whether the label was created. A second send could create it
    // twice, so the caller gets the network error and has to find out for itself.
    EXPECT_EQ(send(*p, GoogleApi::Gmail, "POST", {"labels"}, {}, Json{{"name", "Work"}}).error(),
              ProviderError::network(transport::kRequestFailed));
    // Counts the writes alone, because the log also holds the read that opened the connection.
    std::size_t posts = 0;
    for (const Json& entry : log())
        posts += entry["method"] == "POST" ? 1 : 0;
    EXPECT_EQ(posts, 1u);
}

TEST_F(TransportTest, PacingSpacesGmailStartsByCost) {
    scenario({{"messages", Json::array({{{"id", "m1"}, {"labelIds", {"INBOX"}}}})}});
    auto p = provider();
    ASSERT_TRUE(send(*p, GoogleApi::Gmail, "GET", {"profile"}));         // 1 unit
    ASSERT_TRUE(send(*p, GoogleApi::Gmail, "GET", {"labels"}));          // 1
    ASSERT_TRUE(send(*p, GoogleApi::Gmail, "GET", {"messages"}));        // 5
    ASSERT_TRUE(send(*p, GoogleApi::Gmail, "GET", {"messages", "m1"}));  // 20
    // Fails at the service and still costs its 100 units: the pacer charges by the request before
    // it knows the answer, so the gap that follows is 2500 ms.
    EXPECT_FALSE(send(*p, GoogleApi::Gmail, "GET", {"threads"}));        // 100
    EXPECT_FALSE(send(*p, GoogleApi::Calendar, "GET", {"calendars", "nowhere", "events"}));
    EXPECT_TRUE(send(*p, GoogleApi::Gmail, "GET", {"labels"}));
    const auto w = clock_->waits();
    // Six Gmail calls make six waits; the Calendar call between the last two adds none and does
    // not shorten the gap there.
    ASSERT_EQ(w.size(), 6u);
    // Each gap is paid by the call before it, at 25 ms a unit: 1 gives 25, 1 gives 25, 5 gives
    // 125, 20 gives 500 and 100 gives 2500. The last call's cost does not show, as nothing follows
    // it.
    const std::vector<std::chrono::milliseconds> spacing = {25ms, 25ms, 125ms, 500ms, 2500ms};
    for (std::size_t i = 0; i < spacing.size(); ++i)
        EXPECT_EQ(w[i + 1] - w[i], spacing[i]) << i;
}

TEST_F(TransportTest, TwoCostlyCallsStartedTogetherAreSpaced) {
    using namespace boost::asio::experimental::awaitable_operators;
    scenario(Json::object());
    auto p = provider();
    auto one = transport::send_request(p->transport(), GoogleApi::Gmail, "GET", {"threads"}, {});
    auto two = transport::send_request(p->transport(), GoogleApi::Gmail, "GET", {"threads"}, {});
    // The operator takes over its operands, so the two calls have to be moved into it. They do
    // nothing until the joined task is run, so both start together.
    auto both = std::move(one) && std::move(two);
    run(std::move(both));
    const auto w = clock_->waits();
    ASSERT_EQ(w.size(), 2u);
    // The second call's turn lies a full 100 units after the first's. This holds only if a call
    // books its turn before it waits; if both looked at the clock first and booked later, they
    // would get the same time.
    EXPECT_EQ(w[1] - w[0], 2500ms);
}

TEST_F(TransportTest, BurstStaysUnderFortyUnitsASecondOnTheRealClock) {
    // The allowance equals what the burst costs, 12 calls of 5 units.
    scenario({{"quota_per_minute", 60}});
    auto p = provider(steady_pacer_clock());
    constexpr int kCalls = 12;  // 5 units each: 125 ms apart
    for (int i = 0; i < kCalls; ++i)
        ASSERT_TRUE(send(*p, GoogleApi::Gmail, "GET", {"messages"})) << i;
    const Json entries = log();
    ASSERT_EQ(entries.size(), std::size_t{kCalls});
    double units = 0;
    for (const Json& e : entries)
        units += e["units"].get<double>();
    const double span = entries.back()["t"].get<double>() - entries.front()["t"].get<double>();
    // The last start is at least 11 x 125 ms after the first; a little slack for arrival jitter.
    EXPECT_GE(span, 1.375 - 0.1);
    // The first call's 5 units are left out because the span covers the 11 gaps between starts and
    // not the time before the first. At the minimum span that is 55 units against 40 x (1.375 +
    // 0.1) = 59.
    EXPECT_LE(units - 5, 40 * (span + 0.1));
}

class PagingTest : public TransportTest {
  protected:
    // Each call builds its own provider, so the tests that read twice carry no state of the
    // transport from one read to the next. The context names a top-level member to follow across
    // pages; without it none is followed.
    ProviderResult<transport::PagedItems> pages(std::vector<std::string> path,
                                                transport::QueryPairs query,
                                                std::optional<std::string> context = {}) {
        auto p = provider();
        return run(transport::fetch_all_pages(p->transport(), GoogleApi::Tasks, std::move(path),
                                              std::move(query), "items", std::move(context)));
    }
    // An absent next leaves the token member out, while an empty string writes an empty token.
    // Both are ways for a last page to end the list, so the tests need to be able to tell them
    // apart.
    static Json page(Json items, std::optional<std::string> next = {},
                     std::optional<Json> zone = {}) {
        Json out{{"kind", "tasks#tasks"}, {"items", std::move(items)}};
        if (next)
            out["nextPageToken"] = *next;
        if (zone)
            out["timeZone"] = *zone;
        return {{"status", 200}, {"json", std::move(out)}};
    }
    std::vector<std::string> targets() {
        std::vector<std::string> out;
        for (const Json& e : log())
            out.push_back(e["target"]);
        return out;
    }
};

TEST_F(PagingTest, FollowsTokensReplacingTheCallersPageToken) {
    // The last page has an empty token and not a missing one; following it would send a fourth
    // request.
    scenario({{"script", Json::array({page({1, 2}, "p2"), page({3}, "p3"), page({4}, "")})}});
    auto all = pages({"lists", "l1", "tasks"}, {{"pageToken", "start"}, {"maxResults", "100"}});
    ASSERT_TRUE(all) << all.error().message();
    EXPECT_EQ(all->items, (std::vector<Json>{1, 2, 3, 4}));
    EXPECT_EQ(all->context, std::nullopt);
    // The caller's token opens the first request in its own place. Afterwards it is removed and
    // the page's token put at the end, so the server never sees two pageToken values in one
    // request.
    EXPECT_EQ(targets(),
              (std::vector<std::string>{"/tasks/v1/lists/l1/tasks?pageToken=start&maxResults=100",
                                        "/tasks/v1/lists/l1/tasks?maxResults=100&pageToken=p2",
                                        "/tasks/v1/lists/l1/tasks?maxResults=100&pageToken=p3"}));
}

TEST_F(PagingTest, PagesThatEndTheRead) {
    // Four answers that cannot be continued: an array at the top, a null body, a token that is not
    // a string, and items that are not an array. None of them fails the read, and what came before
    // is kept.
    for (const Json& last :
         {Json{{"status", 200}, {"json", Json::array({1})}},
          Json{{"status", 200}, {"body", "null"}},
          Json{{"status", 200}, {"json", {{"items", {9}}, {"nextPageToken", 5}}}},
          Json{{"status", 200}, {"json", {{"items", "x"}}}}}) {
        scenario({{"script", Json::array({page({7}, "p2"), last})}});
        auto all = pages({"lists"}, {});
        ASSERT_TRUE(all) << last.dump();
        // Looks at the first item only, since the third answer brings an item of its own while the
        // others have none.
        EXPECT_EQ(all->items.front(), 7) << last.dump();
        EXPECT_EQ(log().size(), 2u) << last.dump();
    }
}

TEST_F(PagingTest, BoundsOfAReadThatWouldNotEnd) {
    const ProviderError incomplete = ProviderError::protocol(transport::kPagingIncomplete);
    scenario(
        {{"script", Json::array({{{"status", 200},
                                  {"json", {{"items", Json::array()}, {"nextPageToken", "same"}}},
                                  {"repeat", true}}})}});
    // The second page names the token that had just been followed, so a third request would repeat
    // the second. The read stops there and reports itself incomplete, without passing off part of
    // the list as the whole.
    EXPECT_EQ(pages({"lists"}, {}).error(), incomplete);
    EXPECT_EQ(log().size(), 2u);

    scenario({{"script", Json::array({{{"status", 200},
                                       {"json", {{"items", Json::array()}}},
                                       {"fresh_token", true},
                                       {"repeat", true}}})}});
    // Empty pages with new tokens look like progress, so neither the token nor the items can stop
    // this read, and the bound on the number of pages has to: it gives up after 1001 requests.
    EXPECT_EQ(pages({"lists"}, {}).error(), incomplete);
    EXPECT_EQ(log().size(), 1001u);

    // A fresh token on every page of the same items ends at the second page.
    scenario({{"script", Json::array({{{"status", 200},
                                       {"json", {{"items", Json::array({{{"id", "a"}}})}}},
                                       {"fresh_token", true},
                                       {"repeat", true}}})}});
    EXPECT_EQ(pages({"lists"}, {}).error(), incomplete);
    EXPECT_EQ(log().size(), 2u);
}

// Two pages of 25,000 reach the limit exactly and pass; with one item more, 50,001, the read fails
// and gives no shortened list. The second page repeats the first one's items, which is accepted
// here because it names no further page.
TEST_F(PagingTest, AtMostFiftyThousandItems) {
    Json items = Json::array();
    for (int i = 0; i < 25'000; ++i)
        items.push_back(i);
    Json more = items;
    more.push_back(1);
    scenario({{"script", Json::array({page(items, "p2"), page(items)})}});
    auto all = pages({"lists"}, {});
    ASSERT_TRUE(all);
    EXPECT_EQ(all->items.size(), 50'000u);
    scenario({{"script", Json::array({page(items, "p2"), page(more)})}});
    EXPECT_EQ(pages({"lists"}, {}).error(), ProviderError::protocol(transport::kTooManyItems));
}

TEST_F(PagingTest, ContextMemberMustKeepItsValue) {
    // The middle page leaves the zone out. That is not a change: the value from the first page
    // stands, and the third is compared with it.
    scenario({{"script", Json::array({page({1}, "p2", Json("Europe/Amsterdam")), page({2}, "p3"),
                                      page({3}, std::nullopt, Json("Europe/Amsterdam"))})}});
    auto same = pages({"lists"}, {}, "timeZone");
    ASSERT_TRUE(same);
    EXPECT_EQ(same->context, Json("Europe/Amsterdam"));
    scenario({{"script", Json::array({page({1}, "p2", Json("Europe/Amsterdam")),
                                      page({2}, std::nullopt, Json("UTC"))})}});
    EXPECT_EQ(pages({"lists"}, {}, "timeZone").error(),
              ProviderError::protocol(transport::kContextChanged));
    // 1 and 1.0 are equal as numbers but written differently, and this has to count as a change.
    // The comparison is therefore stricter than one by numeric value.
    scenario(
        {{"script", Json::array({page({1}, "p2", Json(1)), page({2}, std::nullopt, Json(1.0))})}});
    EXPECT_EQ(pages({"lists"}, {}, "timeZone").error(),
              ProviderError::protocol(transport::kContextChanged));
}

// A taker's answer that is ready at once, for a taker that has nothing to wait for.
ProviderTask<void> taken() {
    co_return ProviderResult<void>{};
}

// A taker that converts pages as they come (the calendar's) needs the zone from the first page
// that names it on.
TEST_F(PagingTest, TakerGetsEachPageWithTheContextReadSoFar) {
    const Json zone("Europe/Amsterdam");
    scenario({{"script", Json::array({page({1}, "p2"), page({2, 3}, "p3", zone), page({4}, "p4"),
                                      page({5}, std::nullopt, zone)})}});
    auto p = provider();
    using Taken = std::pair<Json, std::optional<Json>>;
    std::vector<Taken> seen;
    // The taker is a plain function that stores the page before it returns its task, so the items
    // are in place even before that task is awaited. take_pages gives back the context and no
    // items; those went to the taker.
    auto context = run(transport::take_pages(
        p->transport(), GoogleApi::Calendar, {"calendars", "c", "events"}, {}, "items",
        std::string("timeZone"), [&seen](Json items, std::optional<Json> so_far) {
            seen.emplace_back(std::move(items), std::move(so_far));
            return taken();
        }));
    ASSERT_TRUE(context) << context.error().message();
    EXPECT_EQ(*context, zone);
    // The first page comes before any zone is known and gets none. The third page names no zone
    // but is given the one from the second. A braced Json is an array, so Json{1} is the page [1].
    EXPECT_EQ(seen,
              (std::vector<Taken>{
                  {Json{1}, std::nullopt}, {Json{2, 3}, zone}, {Json{4}, zone}, {Json{5}, zone}}));
}

TEST_F(PagingTest, PageErrorsEndTheRead) {
    // The first page is read in full before the second fails. The read then answers with the
    // second page's error and not with the one item it had, so a caller cannot mistake part of a
    // list for the whole.
    scenario({{"script",
               Json::array({page({1}, "p2"), Json{{"status", 404}, {"reason", "notFound"}}})}});
    EXPECT_EQ(pages({"lists"}, {}).error(), ProviderError::not_found());
}

}  // namespace
}  // namespace quillmere::gmail::testing
