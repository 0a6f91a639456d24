// The Microsoft browser sign-in against the identity and Graph fixtures, with the browser
// stand-in as the user: a new account, reconnects, refusals before the browser opens, the one
// attempt at a time, the wait's deadline and the token endpoint's answers.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <future>
#include <regex>
#include <thread>

#include "quillmere/core/accounts/entry_names.hpp"
#include "quillmere/core/accounts/provider_factory.hpp"
#include "quillmere/core/microsoft/keychain_target.hpp"
#include "quillmere/store/accounts/provider_identities.hpp"
#include "support/microsoft_fixture.hpp"

namespace quillmere::core::testing {
namespace {

using contracts::json::Value;

// The tests work out the entry name from the profile directory, client and user. The address is
// not an input, so the name stays the same when a user's email changes.
std::string entry_name(const lib::Core& core, std::string_view user = kUserId) {
    return microsoft::keychain_target(accounts::profile_key(core.store.dir()),
                                      {.client_id = kClientId, .user_id = user});
}

// Nothing is percent-decoded, so expected values must be written in encoded form, such as
// ann%40contoso.example. A name that occurs twice keeps its last value in the map but appears
// twice in names. keep_order has an effect just together with names, since the map itself sorts by
// name.
std::map<std::string, std::string> form_pairs(std::string_view text, bool keep_order,
                                              std::vector<std::string>* names = nullptr) {
    std::map<std::string, std::string> out;
    std::size_t at = 0;
    // With "a=1&b" the first round takes "a=1" and sets at to 4, the second takes "b" and sets at
    // to 6, past the size of 5, which ends the loop. Because of <=, an empty text or a trailing &
    // still gives a pair with an empty name.
    while (at <= text.size()) {
        auto end = text.find('&', at);
        if (end == std::string_view::npos)
            end = text.size();
        auto pair = text.substr(at, end - at);
        auto eq = pair.find('=');
        std::string name(pair.substr(0, eq));
        if (names != nullptr && keep_order)
            names->push_back(name);
        out[name] = eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1));
        at = end + 1;
    }
    return out;
}

class SignInFlowTest : public MicrosoftFixture {};

TEST_F(SignInFlowTest, NewAccountThenItsProviderRefreshesTheSameGrant) {
    start(allow());
    scenarios();
    auto account = sign_in();
    ASSERT_TRUE(account) << contracts::ipc::code_name(account.error().code) << " "
                         << account.error().message;
    EXPECT_EQ(account->kind, AccountKind::MicrosoftGraph);
    EXPECT_EQ(account->email, "ann@contoso.example");
    EXPECT_EQ(account->display_name, "ann@contoso.example");
    EXPECT_EQ(account->colour, "#0865b9");

    // The authorization request in its order, the token form with the verifier the fixture
    // checked against the challenge (it redeems a code only then).
    auto log = identity_log();
    std::vector<std::string> names;
    std::string authorize;
    std::string token_form;
    for (const auto& request : log) {
        const std::string target = request["target"].get<std::string>();
        if (target.starts_with("/organizations/oauth2/v2.0/authorize?"))
            authorize = target.substr(target.find('?') + 1);
        if (target == "/organizations/oauth2/v2.0/token")
            token_form = request["body"].get<std::string>();
    }
    auto query = form_pairs(authorize, true, &names);
    // Compared as a vector, so a missing, additional or moved parameter fails the test. The map
    // could not show this, as it sorts its names.
    EXPECT_EQ(names, (std::vector<std::string>{"client_id", "response_type", "redirect_uri",
                                               "response_mode", "scope", "state", "code_challenge",
                                               "code_challenge_method", "prompt", "login_hint"}));
    EXPECT_EQ(query["client_id"], kClientId);
    EXPECT_EQ(query["response_mode"], "query");
    EXPECT_EQ(query["prompt"], "select_account");
    // sign_in() has no argument here, yet a hint is sent, so the address comes from the fixture's
    // defaults. LoginHints passes nullopt explicitly to get none.
    EXPECT_EQ(query["login_hint"], "ann%40contoso.example");
    EXPECT_TRUE(std::regex_match(
        query["redirect_uri"], std::regex("http%3A%2F%2Flocalhost%3A[0-9]+%2Fmicrosoft-callback")))
        << query["redirect_uri"];
    EXPECT_EQ(query["scope"], form_encode(graph_.origin() + "/Mail.Read " + graph_.origin() +
                                          "/User.Read offline_access"));
    std::vector<std::string> token_names;
    auto token = form_pairs(token_form, true, &token_names);
    EXPECT_EQ(token_names, (std::vector<std::string>{"client_id", "grant_type", "code",
                                                     "redirect_uri", "code_verifier", "scope"}));
    EXPECT_EQ(token["grant_type"], "authorization_code");
    // OAuth requires the code to be redeemed with the same redirect URI it was requested with,
    // port included.
    EXPECT_EQ(token["redirect_uri"], query["redirect_uri"]);
    // 43 characters is the shortest verifier PKCE permits, and what 32 bytes give in base64url
    // without padding.
    EXPECT_EQ(token["code_verifier"].size(), 43u);

    // Graph saw the profile read and the connection check's two requests, bearer and Prefer.
    auto graph_log = graph_.log(runtime_);
    ASSERT_EQ(graph_log.size(), 3u);
    EXPECT_EQ(graph_log[0]["target"], "/v1.0/me?%24select=id%2Cmail%2CuserPrincipalName");
    EXPECT_EQ(graph_log[2]["target"], "/v1.0/me/mailFolders?%24top=1&%24select=id");
    for (const auto& request : graph_log) {
        EXPECT_EQ(request["headers"]["Authorization"], "Bearer " + std::string(kAccessToken));
        EXPECT_EQ(request["headers"]["Prefer"], R"(IdType="ImmutableId", outlook.timezone="UTC")");
    }

    // The grant under the one entry name; the refresh token nowhere in the profile.
    const std::string name = entry_name(*core_);
    EXPECT_EQ(account->credential_ref, std::optional<std::string>(name));
    auto stored = keychain_->get(name);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->bytes(), R"({"version":1,"client":")" + std::string(kClientId) +
                                      R"(","user":")" + std::string(kUserId) +
                                      R"(","email":"ann@contoso.example","refresh":")" +
                                      std::string(kRefreshMarker) + R"("})");
    EXPECT_EQ(profile_bytes().find(kRefreshMarker), std::string::npos);

    // The factory's provider gets its first token by refreshing that very grant.
    auto provider = runtime_.block_on(accounts::open_provider(*core_, account->id));
    ASSERT_TRUE(provider) << provider.error().message;
    // The code exchange went to the same target earlier, so the loop keeps the last match, which
    // is the provider's refresh.
    std::string refresh_form;
    for (const auto& request : identity_log())
        if (request["target"] == "/organizations/oauth2/v2.0/token")
            refresh_form = request["body"].get<std::string>();
    auto refresh = form_pairs(refresh_form, false);
    EXPECT_EQ(refresh["grant_type"], "refresh_token");
    EXPECT_EQ(refresh["refresh_token"], kRefreshMarker);
    // The provider's request carries the refreshed token, not the access token from the sign-in,
    // so the sign-in's token was not handed on.
    EXPECT_EQ(graph_.log(runtime_).back()["headers"]["Authorization"],
              "Bearer " + std::string(kRefreshedToken));
}

std::string me_of(std::string_view id, std::string_view mail) {
    return R"({"id": ")" + std::string(id) + R"(", "mail": ")" + std::string(mail) +
           R"(", "userPrincipalName": ")" + std::string(mail) + R"("})";
}

// nullopt stands for a failed read as well as for a missing entry. The text is copied out, so it
// outlives the keychain's answer.
std::optional<std::string> stored_text(Keychain& keychain, const std::string& name) {
    auto got = keychain.get(name);
    if (!got || !*got)
        return std::nullopt;
    return std::string((*got)->bytes());
}

// Runs three sign-ins against one store: a new account, the same user with another address, then
// another user. The user id in the Graph profile decides whether a reconnect is accepted, not the
// address.
TEST_F(SignInFlowTest, ReconnectKeepsTheUserAndRefusesAnother) {
    start(allow());
    scenarios();
    auto first = sign_in();
    ASSERT_TRUE(first) << first.error().message;
    const std::string name = entry_name(*core_);

    // The same user under a new primary address keeps the account and its new address.
    scenarios(true, "", me_of(kUserId, "ann.new@contoso.example"));
    auto again = sign_in(first->id, std::string("ann@contoso.example"));
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->id, first->id);
    EXPECT_EQ(again->email, "ann.new@contoso.example");
    const auto grant = stored_text(*keychain_, name);
    ASSERT_TRUE(grant);
    EXPECT_NE(grant->find("ann.new@contoso.example"), std::string::npos);

    // Another user: nothing changes.
    scenarios(true, "", me_of("9e8d7c6b-0000-4000-8000-000000000099", "bob@contoso.example"));
    auto other = sign_in(first->id);
    ASSERT_FALSE(other);
    EXPECT_EQ(
        other.error(),
        error_of(ErrorCode::IdentityMismatch,
                 "Choose the original Microsoft account. Your saved data is unchanged.", false));
    EXPECT_EQ(stored_text(*keychain_, name), grant);
    auto accounts = store::accounts::list_accounts(core_->store);
    ASSERT_TRUE(accounts);
    // Counting catches a refused reconnect that adds a second Microsoft account, and the address
    // check one that overwrites the first.
    std::size_t graph_accounts = 0;
    for (const auto& account : *accounts) {
        if (account.kind == AccountKind::MicrosoftGraph) {
            ++graph_accounts;
            EXPECT_EQ(account.email, "ann.new@contoso.example");
        }
    }
    EXPECT_EQ(graph_accounts, 1u);
    // A grant for the other user would lie under a different entry name, where the comparison
    // above would not notice it.
    EXPECT_FALSE(
        stored_text(*keychain_, entry_name(*core_, "9e8d7c6b-0000-4000-8000-000000000099")));
}

// Two accounts that cannot be reconnected, for different reasons, must get the same answer: one is
// an IMAP account, the other is bound to another client id than the fixture's.
TEST_F(SignInFlowTest, RefusedBeforeAnyListenerOrBrowser) {
    start(recording_opener(0));
    scenarios();
    const LocalId imap =
        add_password_account(core_->store, *keychain_, AccountKind::Imap, "imap@example.org");
    AccountSettings graph;
    graph.kind = AccountKind::MicrosoftGraph;
    graph.email = "old@contoso.example";
    auto other_client = store::accounts::bind_microsoft_account(
        core_->store, graph, kUserId, "0a1b2c3d-4e5f-4a6b-9c7d-8e9f0a1b2c3d", std::nullopt,
        std::nullopt);
    ASSERT_TRUE(other_client);
    for (LocalId id : {imap, other_client->id}) {
        auto refused = sign_in(id);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(),
                  error_of(ErrorCode::AuthRequired,
                           "Sign in to Microsoft again. Your saved data is preserved.", false));
    }
    // The opener records its URL in this file when it runs, so a missing file shows that no
    // browser was started.
    EXPECT_FALSE(std::filesystem::exists(opened_file()));
    // One available permit means the next attempt can start; a refusal that kept it would block
    // later sign-ins.
    EXPECT_EQ(core_->microsoft_sign_in_permit->available(), 1u);
}

// The port of the redirect URI the browser was given.
int redirect_port(const std::string& url) {
    std::smatch m;
    EXPECT_TRUE(std::regex_search(url, m, std::regex("localhost%3A([0-9]+)%2F"))) << url;
    // A failed search has been reported above; returning 0 avoids std::stoi, which throws on an
    // empty string.
    return m.empty() ? 0 : std::stoi(m[1]);
}

// Tells by a bare TCP connect whether something listens on the loopback port. It sends nothing and
// closes at once.
bool port_answers(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected =
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    ::close(fd);
    return connected;
}

// The fake clock drives the deadline, so 300 seconds pass without real waiting. The first attempt
// runs in the background, since the test thread must try a second one and move the clock
// meanwhile.
TEST_F(SignInFlowTest, OneAttemptAtATimeUntilItsDeadline) {
    start(recording_opener(0));  // the browser opens; the user never answers
    scenarios();
    std::promise<std::expected<contracts::model::Account, CoreError>> first;
    auto first_done = first.get_future();
    // core and out are parameters, not captures: a coroutine copies its parameters into its frame,
    // while the lambda object with its captures is gone after this statement. The promise itself
    // stays on the test's stack.
    runtime_.spawn(
        [](lib::Core core, std::promise<std::expected<contracts::model::Account, CoreError>>* out)
            -> runtime::Task<void> {
            out->set_value(co_await microsoft::sign_in(core, std::nullopt, std::nullopt));
        }(*core_, &first));
    // Polls for up to 3000 × 10 ms = 30 s. The opened file alone is not enough: the attempt must
    // also be waiting on the clock, or the advances below could come before its deadline is set.
    for (int i = 0; i < 3000 && (!std::filesystem::exists(opened_file()) || clock_->waiting() == 0);
         ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::exists(opened_file()));
    const int port = redirect_port(net::testing::read_file(opened_file()));
    // This connection brings no callback and must not end the attempt, which is still pending at
    // 299 seconds below.
    EXPECT_TRUE(port_answers(port));

    // Comes back while the fake clock stands still, so the second attempt is refused at once
    // instead of queueing for the permit.
    auto second = sign_in();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(),
              error_of(ErrorCode::Protocol, "Microsoft sign-in is already open", false));

    // 299 + 1 puts the deadline at exactly 300 seconds. The 200 ms of real time give an early
    // timeout the chance to show itself.
    clock_->advance(std::chrono::seconds(299));
    EXPECT_EQ(first_done.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    clock_->advance(std::chrono::seconds(1));
    ASSERT_EQ(first_done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto timed_out = first_done.get();
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error(),
              error_of(ErrorCode::Cancelled, "Microsoft sign-in timed out. Try again.", false));
    EXPECT_FALSE(port_answers(port));  // a late callback finds no listener
    EXPECT_EQ(core_->microsoft_sign_in_permit->available(), 1u);
}

TEST_F(SignInFlowTest, BrowserThatFailsReleasesPermitAndListener) {
    start(recording_opener(1));
    scenarios();
    for (int round = 0; round < 2; ++round) {  // the second round finds the permit free
        auto failed = sign_in();
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(),
                  error_of(ErrorCode::Protocol, "Could not open Microsoft sign-in in your browser",
                           false));
        // The recorded URL already carried a port when the browser failed, so the listener has to
        // be closed on this path too.
        EXPECT_FALSE(port_answers(redirect_port(net::testing::read_file(opened_file()))));
    }
    EXPECT_EQ(core_->microsoft_sign_in_permit->available(), 1u);
}

TEST_F(SignInFlowTest, TokenEndpointAnswers) {
    start(allow());
    const std::string invalid = "Microsoft sign-in returned an invalid response";
    const CoreError again =
        error_of(ErrorCode::AuthRequired,
                 "Sign in to Microsoft again. Your saved data is preserved.", false);
    const CoreError unavailable =
        error_of(ErrorCode::Network, "Microsoft sign-in is temporarily unavailable", true);
    contracts::json::Value token = {{"access_token", kAccessToken},
                                    {"token_type", "Bearer"},
                                    {"expires_in", 3599},
                                    {"refresh_token", kRefreshMarker},
                                    {"scope", "Mail.Read User.Read"}};
    struct Case {
        std::string name;
        std::string answer;
        std::optional<CoreError> error;
    };
    // A refused registration says that signing in again cannot help.
    auto refused = [&](std::string_view code) {
        return error_of(ErrorCode::Protocol,
                        "Microsoft refused this app's sign-in (" + std::string(code) +
                            "). Signing in again cannot help: ask your administrator to check "
                            "that the app registration exists and is enabled for your "
                            "organisation.",
                        false);
    };
    // The status counts as well as the error code: invalid_client is a refused registration under
    // 400 but asks for a new sign-in under 401. The size limit is 131,072 bytes = 128 × 1024, and
    // one byte more is refused. The successful case has to stay last, because the grant it saves
    // would fail the check for an absent entry in a case after it.
    const std::vector<Case> cases = {
        {"400 invalid_grant", R"({"status": 400, "json": {"error": "invalid_grant"}})", again},
        {"400 invalid_client", R"({"status": 400, "json": {"error": "invalid_client"}})",
         refused("invalid_client")},
        {"400 unsupported_grant_type",
         R"({"status": 400, "json": {"error": "unsupported_grant_type"}})",
         refused("unsupported_grant_type")},
        {"401", R"({"status": 401, "json": {"error": "invalid_client"}})", again},
        {"302", R"({"status": 302})", again},
        {"429", R"({"status": 429})", unavailable},
        {"503", R"({"status": 503})", unavailable},
        {"body of 131,073 bytes",
         R"({"status": 200, "body_size": 131073, "json": )" + token.dump() + "}",
         error_of(ErrorCode::Protocol, invalid, false)},
        {"body breaks", R"({"status": 200, "broken": true, "json": )" + token.dump() + "}",
         error_of(ErrorCode::Network, "Microsoft response interrupted", true)},
        {"read-only grant with write access",
         R"({"status": 200, "json": {"access_token": "a", "token_type": "bearer", "expires_in": 60,
             "scope": "Mail.Read User.Read Mail.ReadWrite"}})",
         error_of(ErrorCode::PermissionDenied,
                  "Microsoft granted more than this read-only sign-in asks for (Mail.ReadWrite). "
                  "Remove the consent given to this app earlier, then sign in again.",
                  false)},
        {"body of 131,072 bytes",
         R"({"status": 200, "body_size": 131072, "json": )" + token.dump() + "}", std::nullopt},
    };
    for (const auto& c : cases) {
        // The text is spliced into the fixture's JSON, hence the leading comma.
        scenarios(true, R"(, "token_script": [)" + c.answer + "]");
        auto result = sign_in();
        EXPECT_EQ(result.has_value(), !c.error) << c.name;
        if (c.error && !result) {
            EXPECT_EQ(result.error(), *c.error) << c.name;
            EXPECT_FALSE(stored_text(*keychain_, entry_name(*core_))) << c.name;
        }
    }
}

TEST_F(SignInFlowTest, WithoutRefreshTokenNothingIsSaved) {
    start(allow());
    scenarios(false);
    auto result = sign_in();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, ErrorCode::AuthRequired);
    EXPECT_EQ(graph_.requests(runtime_), 3u);  // the profile read and the connection check ran
    // Keychain and store are checked apart, since a grant without an account, or an account
    // without a grant, would be a half-finished sign-in.
    EXPECT_FALSE(stored_text(*keychain_, entry_name(*core_)));
    auto accounts = store::accounts::list_accounts(core_->store);
    ASSERT_TRUE(accounts);
    for (const auto& account : *accounts)
        EXPECT_NE(account.kind, AccountKind::MicrosoftGraph);
}

TEST_F(SignInFlowTest, LoginHints) {
    // The user refuses in the browser, so a round gets as far as the authorize request, where the
    // hint is seen, and saves no account that the next round would meet.
    start(deny());
    scenarios();
    // 300 letters plus the 20 bytes of the domain part make 320, the longest address that is sent
    // as a hint.
    const std::string at320 = std::string(300, 'a') + "@contoso.example.abc";
    ASSERT_EQ(at320.size(), 320u);
    struct Case {
        std::string name;
        std::optional<std::string> email;
        // nullopt means the parameter is absent; an empty string means it is present with no
        // value.
        std::optional<std::string> hint;
    };
    // An unsuitable address is left out of the request, not shortened, and does not stop the
    // sign-in: the 321-byte and line-feed cases reach the browser like the others.
    const std::vector<Case> cases = {
        {"absent", std::nullopt, std::nullopt},
        {"empty", std::string(), std::string()},
        {"320 bytes", at320, form_encode(at320)},
        {"321 bytes", at320 + "d", std::nullopt},
        {"line feed", std::string("ann@contoso.example\n"), std::nullopt},
    };
    for (const auto& c : cases) {
        auto denied = sign_in(std::nullopt, c.email);
        ASSERT_FALSE(denied) << c.name;
        EXPECT_EQ(denied.error(),
                  error_of(ErrorCode::Cancelled,
                           "Microsoft sign-in was not authorized. No account was changed.", false))
            << c.name;
        std::string authorize;
        for (const auto& request : identity_log()) {
            const std::string target = request["target"].get<std::string>();
            if (target.starts_with("/organizations/oauth2/v2.0/authorize?"))
                authorize = target.substr(target.find('?') + 1);
        }
        auto query = form_pairs(authorize, false);
        // Presence is tested on its own because operator[] gives "" for a missing name, which is
        // just what the empty case expects as its value.
        EXPECT_EQ(query.contains("login_hint"), c.hint.has_value()) << c.name;
        if (c.hint && query.contains("login_hint")) {
            EXPECT_EQ(query["login_hint"], *c.hint) << c.name;
        }
    }
}

TEST_F(SignInFlowTest, FactoryRefusalsAndATemporaryFailure) {
    start(allow());
    scenarios();
    auto account = sign_in();
    ASSERT_TRUE(account) << account.error().message;

    AccountSettings graph;
    graph.kind = AccountKind::MicrosoftGraph;
    graph.email = "old@contoso.example";
    // This account exists in the store under another client id, and the test saves no grant for
    // it, so the factory must ask for a sign-in.
    auto other_client = store::accounts::bind_microsoft_account(
        core_->store, graph, "5a4b3c2d-0000-4000-8000-000000000077",
        "0a1b2c3d-4e5f-4a6b-9c7d-8e9f0a1b2c3d", std::nullopt, std::nullopt);
    ASSERT_TRUE(other_client);
    auto refused = runtime_.block_on(accounts::open_provider(*core_, other_client->id));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              error_of(ErrorCode::AuthRequired,
                       "Sign in to Microsoft again. Your saved data is preserved.", false));

    auto status_of = [&](LocalId id) {
        auto accounts = store::accounts::list_accounts(core_->store);
        for (const auto& a : accounts.value())
            if (a.id == id)
                return a.status;
        return contracts::model::AccountStatus::offline();
    };
    const auto before = status_of(account->id);
    // The grant is still good, but Graph fails the profile read with 500. Such an outage must
    // surface as a network error and leave the account's saved status as it was, with no call for
    // a new sign-in.
    graph_.scenario(runtime_, R"({"script": [{"path": "/v1.0/me", "status": 500}]})");
    auto failed = runtime_.block_on(accounts::open_provider(*core_, account->id));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(),
              error_of(ErrorCode::Network,
                       "Network unavailable: Microsoft is temporarily unavailable", true));
    EXPECT_EQ(status_of(account->id), before);
}

// Pins the derivation with literal input and output. Saved grants are found again by this name, so
// a changed derivation would leave existing users without theirs.
TEST(MicrosoftEntryNameTest, PinnedForAKnownIdentity) {
    EXPECT_EQ(
        microsoft::keychain_target(
            "5e0f1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7",
            {.client_id = kClientId, .user_id = kUserId}),
        "quillmere/profile-5e0f1a2b3c4d5e6f708192a3b4c5d6e7f8091a2b3c4d5e6f708192a3b4c5d6e7/"
        "microsoft-4da966afa2f2c87d584350954245bc9a538c505c90f1928c3b45163f579b979b/oauth-v1");
}

}  // namespace
}  // namespace quillmere::core::testing
