// The Google browser sign-in end to end against the identity fixture: the browser stand-in
// plays the user, the fixture plays Google's authorization, token, userinfo and Gmail profile
// endpoints, and the keychain is the in-memory credential store.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "quillmere/contracts/credentials/google_grant.hpp"
#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/core/accounts/provider_factory.hpp"
#include "quillmere/core/google_oauth/loopback_sign_in.hpp"
#include "quillmere/core/google_oauth/token_refresh.hpp"
#include "quillmere/core/oauth/attempt_secrets.hpp"
#include "quillmere/store/accounts/provider_identities.hpp"
#include "support/google_flow_fixture.hpp"

namespace quillmere::core::google_accounts {
namespace {

using contracts::model::AccountKind;
using Grant = contracts::credentials::google_oauth::Grant;
using testing::kFlowClientId;
using testing::kFlowClientSecret;
using testing::kFlowEmail;
using testing::kFlowSubject;

// The query pairs of a request target, decoded, in order.
std::vector<std::pair<std::string, std::string>> pairs_of(std::string_view text) {
    // Decodes form encoding for one name or value. For "a%20b" the digits "20" give 32, a space,
    // and the result is "a b". A percent sign with fewer than two characters after it is copied as
    // it stands. With two characters that are not hexadecimal, std::stoi throws, which fails the
    // test.
    auto decode = [](std::string_view raw) {
        std::string out;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '+') {
                out.push_back(' ');
            } else if (raw[i] == '%' && i + 2 < raw.size()) {
                out.push_back(
                    static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16)));
                // Skips the two digits; the loop's own increment then steps past the percent sign.
                i += 2;
            } else {
                out.push_back(raw[i]);
            }
        }
        return out;
    };
    std::vector<std::pair<std::string, std::string>> out;
    // Splitting comes before decoding, so an encoded %26 or %3D inside a value is not taken for a
    // separator. "a=1&b=2" gives two pairs. The first equals sign ends the name, so later ones
    // stay in the value.
    while (!text.empty()) {
        const std::size_t amp = text.find('&');
        const std::string_view pair = text.substr(0, amp);
        const std::size_t eq = pair.find('=');
        out.emplace_back(decode(pair.substr(0, eq)),
                         eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1)));
        // A trailing ampersand leaves an empty rest and ends the loop without adding another pair.
        text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    }
    return out;
}

// Keeps order and duplicates, so comparing the result with a fixed list also catches a parameter
// that is extra, repeated or moved.
std::vector<std::string> names_of(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::vector<std::string> names;
    for (const auto& [name, value] : pairs)
        names.push_back(name);
    return names;
}

// Returns the first match. The marker for a missing name lets a test tell an absent parameter from
// one that was sent without content.
std::string value_of(const std::vector<std::pair<std::string, std::string>>& pairs,
                     std::string_view name) {
    for (const auto& [n, v] : pairs)
        if (n == name)
            return v;
    return "<absent>";
}

// Adds a count of stored credentials to the shared fixture, for tests that must show a sign-in
// wrote an entry or left none behind.
class GoogleConnectTest : public testing::GoogleFlowFixture {
  protected:
    // A listing that fails counts as 0, so the number says how many entries were listed and
    // nothing about why there were none.
    std::size_t entry_count() {
        auto names = secrets_->enumerate("quillmere", "");
        return names ? names->size() : 0;
    }
};

// Follows one successful sign-in through its requests, its stored grant and its account row, and
// then repeats it to reach the duplicate check.
TEST_F(GoogleConnectTest, NewAccountStoresGrantAndAccountAfterTheIdentityChecks) {
    // The spaces around the typed address are deliberate input: the login_hint checked further
    // down must arrive without them.
    auto added = connect(std::nullopt, std::string("  typed@example.org "));
    ASSERT_TRUE(added) << contracts::ipc::code_name(added.error().code) << ": "
                       << added.error().message;
    // The address Google reports, not the typed one, names the account.
    EXPECT_EQ(added->kind, AccountKind::Gmail);
    EXPECT_EQ(added->email, kFlowEmail);
    EXPECT_EQ(added->display_name, kFlowEmail);
    EXPECT_EQ(added->colour, "#0865b9");
    EXPECT_TRUE(added->sync_window.is_all());

    auto authorization = requests("/o/oauth2/v2/auth");
    // Must hold before element 0 is read, hence ASSERT and not EXPECT.
    ASSERT_EQ(authorization.size(), 1u);
    const std::string target = authorization[0]["target"];
    // Takes what follows the question mark. If there were none, npos + 1 wraps to 0 and the whole
    // target would be parsed, which then fails the name check.
    const auto query = pairs_of(target.substr(target.find('?') + 1));
    EXPECT_EQ(names_of(query),
              (std::vector<std::string>{"response_type", "client_id", "state", "code_challenge",
                                        "code_challenge_method", "redirect_uri", "scope",
                                        "access_type", "prompt", "login_hint"}));
    EXPECT_EQ(value_of(query, "prompt"), "consent");
    EXPECT_EQ(value_of(query, "login_hint"), "typed@example.org");
    EXPECT_EQ(value_of(query, "state").size(), 22u);
    const std::string redirect = value_of(query, "redirect_uri");
    // The port is left out of the comparison; the fixed parts on either side of it are the
    // loopback address and the callback path.
    EXPECT_TRUE(redirect.starts_with("http://127.0.0.1:")) << redirect;
    EXPECT_TRUE(redirect.ends_with("/oauth/google/callback")) << redirect;

    auto token = requests("/token");
    ASSERT_EQ(token.size(), 1u);
    // The client secret travels in the form body, so a header with credentials must not be sent as
    // well.
    EXPECT_FALSE(token[0]["headers"].contains("Authorization"));
    const auto form = pairs_of(token[0]["body"].get<std::string>());
    EXPECT_EQ(names_of(form),
              (std::vector<std::string>{"grant_type", "code", "code_verifier", "client_id",
                                        "client_secret", "redirect_uri"}));
    // OAuth requires the redirect address of the code exchange to be identical to the one in the
    // authorization request, port included.
    EXPECT_EQ(value_of(form, "redirect_uri"), redirect);
    // Ties the two requests together: the challenge computed from the verifier sent now must equal
    // the challenge sent at the start. A verifier from another attempt would fail here.
    EXPECT_EQ(oauth::pkce_challenge(value_of(form, "code_verifier")),
              value_of(query, "code_challenge"));
    EXPECT_EQ(value_of(form, "client_secret"), kFlowClientSecret);
    // The new access token is used right away to read the identity and the mailbox profile, one
    // request to each endpoint.
    for (std::string_view path : {"/v1/userinfo", "/gmail/v1/users/me/profile"}) {
        auto read = requests(path);
        ASSERT_EQ(read.size(), 1u) << path;
        EXPECT_TRUE(read[0]["headers"]["Authorization"].get<std::string>().starts_with(
            "Bearer ya29.fixture-"));
    }

    // The entry name is built from subject and address together, so a change in either one points
    // to a different entry.
    const std::string name = entry_name(kFlowSubject, kFlowEmail);
    auto text = stored_grant(name);
    ASSERT_TRUE(text);
    auto grant = Grant::from_json(*text);
    ASSERT_TRUE(grant);
    EXPECT_EQ(grant->client_id, kFlowClientId);
    EXPECT_EQ(grant->subject, kFlowSubject);
    EXPECT_EQ(grant->email, kFlowEmail);
    EXPECT_EQ(grant->refresh_token, "1//fixture-refresh-Marker-9f1e");
    EXPECT_EQ(grant->scopes, google_oauth::read_only_scopes(configuration_));
    // Sign-in also leaves its access token in the cache under the entry's name, and the entry is
    // not marked as needing a new sign-in.
    EXPECT_TRUE(sign_in_->tokens->cached(name));
    EXPECT_FALSE(sign_in_->tokens->needs_sign_in(name));

    // Two checks in one: the read succeeded, and the row exists. The outer value reports a store
    // failure, the inner one a missing row.
    auto identity = store::accounts::google_identity(core_->store, added->id.value());
    ASSERT_TRUE(identity && *identity);
    EXPECT_EQ((*identity)->subject, kFlowSubject);
    EXPECT_EQ((*identity)->client_id, kFlowClientId);

    // The same person again as a new account: refused by the store, the grant kept.
    auto again = connect(std::nullopt, std::nullopt);
    // The refusal comes after the browser step, so the log holds a second authorization request,
    // which the checks below read.
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message,
              "This Google account is already added. Sign in to the existing account.");
    EXPECT_EQ(stored_grant(name), text);
    auto last = requests("/o/oauth2/v2/auth").back()["target"].get<std::string>();
    const auto second = pairs_of(last.substr(last.find('?') + 1));
    // Without a typed address Google is asked to show its account chooser, and no hint is sent.
    // With an address the prompt was just "consent".
    EXPECT_EQ(value_of(second, "prompt"), "consent select_account");
    EXPECT_EQ(value_of(second, "login_hint"), "<absent>");
    // State must be fresh for each attempt, since it links a callback to the sign-in that started
    // it.
    EXPECT_NE(value_of(second, "state"), value_of(query, "state"));
}

TEST_F(GoogleConnectTest, DenyIsCancelledWithoutAnyTokenRequest) {
    // The opener has to be replaced before connect starts, because connect is what opens the
    // browser.
    core_->browser_opener = opener("deny");
    auto denied = connect(std::nullopt, std::nullopt);
    ASSERT_FALSE(denied);
    // Compares the whole error, so the retry flag is checked along with code and text.
    EXPECT_EQ(denied.error(),
              make_error(ErrorCode::Cancelled,
                         "Google sign-in was not authorized. No account was changed.", false));
    // A refusal brings no authorization code, so there is nothing to exchange and nothing to
    // store.
    EXPECT_TRUE(requests("/token").empty());
    EXPECT_EQ(entry_count(), 0u);
}

TEST_F(GoogleConnectTest, OneSignInAtATimeAndTheLimitEndsAWaitingOne) {
    // Leaves the first sign-in waiting for a callback, so it keeps the gate until its limit runs
    // out.
    core_->browser_opener = idle_opener();
    // Long enough for the second attempt to meet a held gate, and short enough to keep the test
    // quick. If it ran out too early, the second call would start a sign-in of its own.
    sign_in_->sign_in_limit = std::chrono::milliseconds(1500);
    // std::launch::async is required. A deferred task would start at get(), after the second
    // attempt, and the two would never overlap.
    auto first =
        std::async(std::launch::async, [&] { return connect(std::nullopt, std::nullopt); });
    // Wait until the first holds the gate.
    for (int i = 0; i < 500 && core_->google_sign_in_gate->available() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The poll above lasts at most 500 rounds of 5 ms, about 2.5 seconds of sleep, so a first
    // attempt that never takes the gate cannot hang the test there.
    auto second = connect(std::nullopt, std::nullopt);
    ASSERT_FALSE(second);
    // The second attempt is refused at once and does not queue behind the first.
    EXPECT_EQ(second.error(), make_error(ErrorCode::Protocol, kSignInAlreadyOpen, false));
    // Waits for the worker to finish. The opener and the limit are changed afterwards because the
    // running sign-in shares both with this thread.
    auto timed_out = first.get();
    ASSERT_FALSE(timed_out);
    EXPECT_EQ(timed_out.error(), make_error(ErrorCode::Timeout, kSignInExpired, false));
    // The gate is free again: the next sign-in runs to its end.
    core_->browser_opener = opener("allow");
    // The short limit would otherwise still apply and could cut off a sign-in that has to run to
    // its end.
    sign_in_->sign_in_limit = std::chrono::seconds(60);
    EXPECT_TRUE(connect(std::nullopt, std::nullopt));
}

// Reconnecting passes the id of an existing account. The sign-in must then match the subject and
// address in that account's identity row.
TEST_F(GoogleConnectTest, ReconnectUsesTheStoredAddressAndRefusesAnotherPerson) {
    auto added = connect(std::nullopt, std::nullopt);
    ASSERT_TRUE(added) << added.error().message;
    const std::string name = entry_name(kFlowSubject, kFlowEmail);
    const auto before = stored_grant(name);

    // The typed address is ignored: the identity row's address is the hint.
    auto again = connect(added->id, std::string("someone@else.org"));
    ASSERT_TRUE(again) << again.error().message;
    // The same id shows that the existing account was updated and no second one was created.
    EXPECT_EQ(again->id, added->id);
    auto last = requests("/o/oauth2/v2/auth").back()["target"].get<std::string>();
    EXPECT_EQ(value_of(pairs_of(last.substr(last.find('?') + 1)), "login_hint"), kFlowEmail);

    // Another Google person (same address, other subject), and the same person with the address
    // in another letter case: both are another identity than the row's.
    struct Case {
        // The user that the fixture's userinfo endpoint reports for this case.
        nlohmann::json user;
    };
    // The rows change one part of the identity each: the first keeps the address and changes the
    // subject, the second keeps the subject and changes the letter case of the address.
    const std::vector<Case> cases = {
        {person("209876543210987654321", kFlowEmail)},
        {person(kFlowSubject, "person@example.com")},
    };
    for (const Case& c : cases) {
        // Read again for each case, so a grant changed by one case is reported there and not once
        // more in the next.
        const auto grant_before = stored_grant(name);
        scenario({{"user", c.user}});
        auto other = connect(added->id, std::nullopt);
        ASSERT_FALSE(other) << c.user.dump();
        EXPECT_EQ(other.error(),
                  make_error(ErrorCode::IdentityMismatch,
                             "Google signed in to a different account. The existing sign-in was "
                             "retained.",
                             false));
        // The entry name still refers to the original person, so this shows that the mismatch did
        // not overwrite or delete the working grant.
        EXPECT_EQ(stored_grant(name), grant_before);
    }
    (void)before;
}

// An account without identity row signed in as the person of another stored account: nothing
// is written or deleted, and that other account's grant keeps working.
TEST_F(GoogleConnectTest, SignInToAnotherAccountsPersonLeavesItsGrantAlone) {
    // Signs in as the fixture's person first, so that person's grant already exists when the other
    // account tries to use the same identity.
    auto owner = connect(std::nullopt, std::nullopt);
    ASSERT_TRUE(owner) << owner.error().message;
    const std::string name = entry_name(kFlowSubject, kFlowEmail);
    const auto grant_before = stored_grant(name);
    ASSERT_TRUE(grant_before);

    contracts::support::AccountSettings settings;
    settings.kind = AccountKind::Gmail;
    settings.email = "orphan@example.net";
    settings.colour = "#0865b9";
    // Creating the account directly in the store skips the Google flow, which is what leaves it
    // without an identity row.
    auto orphan = store::accounts::create_account(core_->store, settings, std::nullopt);
    ASSERT_TRUE(orphan) << orphan.error().debug_text();
    // Taken just before the refused attempt, so that any change to the token cache by that attempt
    // shows up as a different number.
    const auto generation = sign_in_->tokens->generation();

    auto wrong = connect(orphan->id, std::nullopt);
    ASSERT_FALSE(wrong);
    // With no identity row to compare against, the refusal is a Protocol error with advice about
    // the address, and not the IdentityMismatch given when a row exists.
    EXPECT_EQ(wrong.error(),
              make_error(ErrorCode::Protocol,
                         "Google signed in to a different account. Choose the existing account's "
                         "email address.",
                         false));
    EXPECT_EQ(stored_grant(name), grant_before);
    EXPECT_EQ(sign_in_->tokens->generation(), generation);
    EXPECT_FALSE(sign_in_->tokens->needs_sign_in(name));

    // The owner's grant still refreshes at Google.
    sign_in_->tokens->invalidate(name, sign_in_->tokens->cached(name)->access_token.bytes());
    // The cached access token has just been invalidated, so this call has to go to the token
    // endpoint with the stored refresh token. Success proves that the grant itself survived.
    auto token = runtime_.block_on(google_oauth::refresh_access_token(
        sign_in_, core_->blocking(),
        google_oauth::GoogleIdentity{std::string(kFlowSubject), std::string(kFlowEmail)}));
    ASSERT_TRUE(token) << token.error().message;
    // One code exchange for the owner, one for the refused attempt and one refresh make three.
    EXPECT_EQ(requests("/token").size(), 3u);
}

// Token answers and identity answers of the code exchange, each through a whole sign-in.
TEST_F(GoogleConnectTest, TokenAndIdentityAnswers) {
    // A complete valid answer. The rows change one member of it, so the result can be traced to
    // that member.
    const nlohmann::json good = granted_token();
    // Returns a copy of the good answer with one member changed. A null value removes the member
    // instead of sending a JSON null, which is how the rows for a missing scope and a missing
    // refresh token are made.
    auto with = [&](std::string_view member, nlohmann::json value) {
        nlohmann::json token = good;
        if (value.is_null())
            token.erase(std::string(member));
        else
            token[std::string(member)] = std::move(value);
        return token;
    };
    // Joins the requested scopes that do not contain "gmail" with single spaces, the form in which
    // OAuth lists scopes. The answer therefore grants everything asked for except mail access.
    std::string missing_mail;
    for (const std::string& s : google_oauth::read_only_scopes(configuration_))
        if (s.find("gmail") == std::string::npos)
            missing_mail += (missing_mail.empty() ? "" : " ") + s;
    const CoreError invalid = google_oauth::invalid_configuration();
    // Expected when the answer brings no usable refresh token and the person has no stored grant
    // to fall back on.
    const CoreError no_reuse =
        make_error(ErrorCode::AuthRequired, google_oauth::kNoReusableSignIn, false);
    // One fixture scenario with the outcome of a full sign-in. The list of reads shows how far the
    // flow got before it stopped.
    struct Case {
        const char* name;
        nlohmann::json scenario;
        std::optional<CoreError> error;  // none: signed in
        std::vector<std::string> asked;  // which identity reads happened
    };
    // The order matters, as the recorded list is compared element by element: userinfo comes
    // first, then the mailbox profile.
    const std::vector<std::string> both = {"/v1/userinfo", "/gmail/v1/users/me/profile"};
    // A lifetime of 61 to 86400 seconds is accepted; 60 and 86401 are refused. Faults in lifetime,
    // scope or token type stop the flow before any identity read, while a bad refresh token is
    // reported after both reads. A refused userinfo answer prevents the profile read.
    const std::vector<Case> cases = {
        {"expires_in 60", {{"token", with("expires_in", 60)}}, invalid, {}},
        {"expires_in 61", {{"token", with("expires_in", 61)}}, std::nullopt, both},
        {"expires_in 86400", {{"token", with("expires_in", 86400)}}, std::nullopt, both},
        {"expires_in 86401", {{"token", with("expires_in", 86401)}}, invalid, {}},
        {"no scope",
         {{"token", with("scope", nullptr)}},
         make_error(ErrorCode::PermissionRequired, google_oauth::kPermissionsNotConfirmed, false),
         {}},
        {"mail scope missing",
         {{"token", with("scope", missing_mail)}},
         make_error(ErrorCode::PermissionRequired, google_oauth::kMailPermissionMissing, false),
         {}},
        {"token type mac", {{"token", with("token_type", "mac")}}, invalid, {}},
        {"refresh token with a space",
         {{"token", with("refresh_token", "1//a b")}},
         no_reuse,
         both},
        {"no refresh token", {{"token", with("refresh_token", nullptr)}}, no_reuse, both},
        {"email not verified",
         {{"user", {{"sub", kFlowSubject}, {"email", kFlowEmail}, {"email_verified", false}}}},
         make_error(ErrorCode::IdentityMismatch, google_oauth::kEmailNotVerified, false),
         {"/v1/userinfo"}},
        {"profile address in other case",
         {{"profile", {{"emailAddress", "CASE"}}}},
         std::nullopt,
         both},
        {"another mailbox",
         {{"profile", {{"emailAddress", "other@example.com"}}}},
         make_error(ErrorCode::IdentityMismatch, google_oauth::kMailboxDoesNotMatch, false),
         both},
        {"subject with a dot",
         {{"user", {{"sub", "12.3"}, {"email", kFlowEmail}, {"email_verified", true}}}},
         invalid,
         {"/v1/userinfo"}},
        {"oauth error invalid_grant",
         {{"replies", {{"token", {{"status", 400}, {"body", {{"error", "invalid_grant"}}}}}}}},
         google_oauth::access_expired(),
         {}},
        {"token endpoint 503",
         {{"replies", {{"token", {{"status", 503}, {"body", "busy"}}}}}},
         make_error(ErrorCode::Throttled, "Google is temporarily unavailable. Try again later.",
                    true),
         {}},
        {"token answer as html",
         {{"replies",
           {{"token", {{"status", 200}, {"content_type", "text/html"}, {"body", good.dump()}}}}}},
         invalid,
         {}},
        {"userinfo 401",
         {{"replies", {{"userinfo", {{"status", 401}, {"body", "{}"}}}}}},
         google_oauth::access_expired(),
         {"/v1/userinfo"}},
    };
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A person of its own per case, so a case that signs in leaves the next one free.
        nlohmann::json scenario_value = c.scenario;
        // The serial is raised for every row, including those that bring their own user, so
        // addresses are not reused between rows.
        const std::string email = "person" + std::to_string(++serial) + "@example.com";
        // Rows with a user of their own test a refused identity. They store nothing, so they can
        // share the fixture's subject and address.
        if (!scenario_value.contains("user"))
            scenario_value["user"] = person("1000" + std::to_string(serial), email);
        if (scenario_value.contains("profile") &&
            scenario_value["profile"]["emailAddress"] == "CASE")
            scenario_value["profile"]["emailAddress"] =
                "PERSON" + std::to_string(serial) + "@EXAMPLE.com";
        scenario(scenario_value);
        // Entries and log lines pile up over the rows, so both are measured before the sign-in and
        // later checks look at the difference.
        const std::size_t entries = entry_count();
        const std::size_t logged = log().size();
        auto result = connect(std::nullopt, std::nullopt);
        if (c.error) {
            ASSERT_FALSE(result);
            // Reading the optional is fine here because this branch runs when the row names an
            // error.
            EXPECT_EQ(result.error(), *c.error);
            EXPECT_EQ(entry_count(), entries) << "nothing is stored";
        } else {
            ASSERT_TRUE(result) << result.error().message;
            // The identity keeps the letter case of the userinfo answer.
            EXPECT_EQ(result->email, email);
            // Exactly one new entry: the person is new in this row, so nothing is replaced.
            EXPECT_EQ(entry_count(), entries + 1);
        }
        std::vector<std::string> asked;
        auto logged_now = log();
        // Starts at the old log size to leave out requests of earlier rows. Authorization and
        // token requests are skipped, and the log order is kept.
        for (std::size_t i = logged; i < logged_now.size(); ++i) {
            const std::string target = logged_now[i]["target"];
            if (target == both[0] || target == both[1])
                asked.push_back(target);
        }
        EXPECT_EQ(asked, c.asked);
    }
}

TEST_F(GoogleConnectTest, WithoutALocalCallbackNothingIsAsked) {
    // Filled in with scopes but without a callback, which is the condition under test. The attempt
    // is moved into the call and must not be used afterwards.
    google_oauth::LoopbackSignIn attempt;
    attempt.requested_scopes = google_oauth::read_only_scopes(configuration_);
    auto refused = runtime_.block_on(
        google_oauth::run_loopback_sign_in(std::move(attempt), sign_in_, core_->blocking()));
    ASSERT_FALSE(refused);
    // The refusal is an error value and not an exception, and the missing token request shows that
    // it comes before the code exchange.
    EXPECT_EQ(refused.error(),
              make_error(ErrorCode::Unsupported,
                         "Not supported: Google sign-in needs a local callback", false));
    EXPECT_TRUE(requests("/token").empty());
}

// Tests the cleaning and checking of a typed address directly, without a sign-in.
TEST(GoogleLoginHintTest, Candidates) {
    const CoreError invalid = make_error(ErrorCode::InvalidInput, kInvalidGoogleAddress, false);
    struct Case {
        std::optional<std::string> candidate;
        // Two levels: the outer optional says whether the input is accepted, the inner one whether
        // there is a hint to send. Accepted without a hint is a valid outcome and differs from a
        // refusal.
        std::optional<std::optional<std::string>> hint;  // none: refused
    };
    // 308 letters plus the 12 characters of "@example.org" make 320, the longest address accepted.
    // One more character, as in "@example.orgx", is refused.
    const std::string local(308, 'a');
    // Spaces at the ends are trimmed, and the ideographic space U+3000 counts as one. A tab or
    // line break at the ends is refused and not trimmed. The domain needs a dot, and a second at
    // sign or an inner space is an error.
    const std::vector<Case> cases = {
        {std::nullopt, std::optional<std::string>()},
        {"", std::optional<std::string>()},
        {" \u3000 ", std::optional<std::string>()},
        {"  reader@example.org  ", std::optional<std::string>("reader@example.org")},
        {"\treader@example.org", std::nullopt},
        {"reader@example.org\n", std::nullopt},
        {"@example.org", std::nullopt},
        {"reader@localhost", std::nullopt},
        {"reader@example.org@other.org", std::nullopt},
        {"read er@example.org", std::nullopt},
        {local + "@example.org", std::optional<std::string>(local + "@example.org")},
        {local + "@example.orgx", std::nullopt},
    };
    // Keeps the boundary rows honest: if the length or the domain were edited, this would fail
    // before the rows lose their meaning.
    ASSERT_EQ((local + "@example.org").size(), 320u);
    for (const Case& c : cases) {
        auto hint = login_hint(c.candidate);
        if (!c.hint) {
            ASSERT_FALSE(hint) << c.candidate.value_or("<none>");
            EXPECT_EQ(hint.error(), invalid);
        } else {
            ASSERT_TRUE(hint) << c.candidate.value_or("<none>");
            // Compares the inner optionals, so a missing hint equals a missing hint and text is
            // compared as text.
            EXPECT_EQ(*hint, *c.hint);
        }
    }
}

// The Gmail branch of the provider factory: the stored identity must belong to this build's
// registration before a token source is built; then the provider opens the mailbox with it.
TEST_F(GoogleConnectTest, StoredAccountsOpenOnlyWithTheirIdentityOfThisRegistration) {
    // The one account in this test that came through a real sign-in, and so the one expected to
    // open.
    auto signed_in = connect(std::nullopt, std::nullopt);
    ASSERT_TRUE(signed_in) << signed_in.error().message;
    contracts::support::AccountSettings settings;
    settings.kind = AccountKind::Gmail;
    settings.colour = "#0865b9";
    settings.email = "replaced@example.org";
    // Writes an identity row that belongs to a different client id. A refresh token is issued to
    // one client, so this build could not use that account's grant.
    auto replaced = store::accounts::bind_google_account(core_->store, settings, "301",
                                                         "old-client.apps.googleusercontent.com",
                                                         std::nullopt, std::nullopt);
    ASSERT_TRUE(replaced) << replaced.error().debug_text();
    settings.email = "bare@example.org";
    // Has no identity row at all, the second way for an account to be unusable.
    auto bare = store::accounts::create_account(core_->store, settings, std::nullopt);
    ASSERT_TRUE(bare);

    const CoreError sign_in_required = make_error(ErrorCode::Auth, "Sign in required", false);
    // Both accounts give the same error, so the user is asked to sign in whichever of the two
    // conditions applies.
    for (const auto id : {replaced->id, bare->id}) {
        auto opened = runtime_.block_on(accounts::open_provider(*core_, id));
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error(), sign_in_required) << id.value();
    }
    // Opening must not repair or remove the foreign row, so it is read back after the refusal.
    auto row = store::accounts::google_identity(core_->store, replaced->id.value());
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((*row)->client_id, "old-client.apps.googleusercontent.com") << "left untouched";

    // The sign-in above already read the profile once, so the check below needs the count from
    // before the open.
    const std::size_t profiles_before = requests("/gmail/v1/users/me/profile").size();
    auto opened = runtime_.block_on(accounts::open_provider(*core_, signed_in->id));
    ASSERT_TRUE(opened) << opened.error().message;
    EXPECT_EQ((*opened)->kind(), AccountKind::Gmail);
    // The Gmail provider offers tasks and returns null for extras, so callers have to test these
    // pointers before using them.
    EXPECT_NE((*opened)->as_tasks(), nullptr);
    EXPECT_EQ((*opened)->as_extras(), nullptr);
    EXPECT_EQ(requests("/gmail/v1/users/me/profile").size(), profiles_before + 1)
        << "connect read the mailbox profile";
    auto accounts = store::accounts::list_accounts(core_->store);
    ASSERT_TRUE(accounts);
    // The other two accounts are passed over, since the status under test is that of the account
    // that opened.
    for (const auto& account : *accounts) {
        if (account.id == signed_in->id) {
            EXPECT_EQ(account.status, contracts::model::AccountStatus::connected())
                << "the connection is recorded";
        }
    }
    // Shows that the Gmail accounts were opened without going through the fixture's factory.
    EXPECT_TRUE(factory_->calls().empty());
}

TEST(GoogleConfigurationTest, OriginSettings) {
    using google_oauth::configuration_from_environment;
    // The guards must outlive the first read, so they are named variables. Their values keep
    // settings of the machine that runs the test from changing the expected defaults.
    net::testing::ScopedEnv accounts("QUILLMERE_GOOGLE_ACCOUNTS_ORIGIN", std::nullopt);
    net::testing::ScopedEnv gmail("QUILLMERE_GOOGLE_GMAIL_ORIGIN", "");
    net::testing::ScopedEnv openid("QUILLMERE_GOOGLE_OPENID_ORIGIN", std::nullopt);
    auto defaults = configuration_from_environment();
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->accounts_origin, "https://accounts.google.com");
    EXPECT_EQ(defaults->gmail_origin, "https://gmail.googleapis.com");
    EXPECT_EQ(defaults->calendar_origin, "https://www.googleapis.com");
    EXPECT_EQ(defaults->people_origin, "https://people.googleapis.com");
    EXPECT_EQ(defaults->tasks_origin, "https://tasks.googleapis.com");
    {
        // Lives in an inner block so that the overrides end before the table below runs.
        net::testing::ScopedEnv calendar("QUILLMERE_GOOGLE_CALENDAR_ORIGIN",
                                         "https://127.0.0.1:9443");
        net::testing::ScopedEnv people("QUILLMERE_GOOGLE_PEOPLE_ORIGIN", "https://127.0.0.1:9444");
        net::testing::ScopedEnv tasks("QUILLMERE_GOOGLE_TASKS_ORIGIN", "https://127.0.0.1:9445");
        auto read = configuration_from_environment();
        ASSERT_TRUE(read);
        EXPECT_EQ(read->calendar_origin, "https://127.0.0.1:9443");
        EXPECT_EQ(read->people_origin, "https://127.0.0.1:9444");
        EXPECT_EQ(read->tasks_origin, "https://127.0.0.1:9445");
        // Sets the same variable a second time, now with a path after the host. One bad origin
        // makes the whole configuration fail, although the other values are still valid. It must
        // be undone at the end of the block, or the accepted rows below would be refused too.
        net::testing::ScopedEnv broken("QUILLMERE_GOOGLE_TASKS_ORIGIN", "https://127.0.0.1/tasks");
        EXPECT_EQ(configuration_from_environment().error(), google_oauth::invalid_configuration());
    }
    struct Case {
        const char* value;
        bool accepted;
    };
    // An origin is https, a host and an optional port. Plain http, a trailing slash, a path or a
    // user name before the host is refused, even for a loopback address.
    const std::vector<Case> cases = {
        {"https://127.0.0.1:8443", true},
        {"https://oauth.example.test", true},
        {"http://127.0.0.1:8443", false},
        {"https://127.0.0.1:8443/", false},
        {"https://127.0.0.1/token", false},
        {"https://user@127.0.0.1", false},
        {"not a url", false},
    };
    for (const Case& c : cases) {
        // The guard is created anew in each round, so one row's value does not stay set for the
        // next.
        net::testing::ScopedEnv oauth("QUILLMERE_GOOGLE_OAUTH_ORIGIN", std::string(c.value));
        auto read = configuration_from_environment();
        EXPECT_EQ(read.has_value(), c.accepted) << c.value;
        if (read) {
            EXPECT_EQ(read->oauth_origin, c.value);
            EXPECT_EQ(read->token_endpoint(), std::string(c.value) + "/token");
        } else {
            EXPECT_EQ(read.error(), google_oauth::invalid_configuration());
        }
    }
}

// Pacing is on unless it is switched off with one exact word; an unknown value is an error and
// does not fall back to the default.
TEST(GoogleConfigurationTest, PacingSetting) {
    struct Case {
        std::optional<std::string> value;
        // The inner value is the setting that was read; no value means that the whole
        // configuration is refused.
        std::optional<bool> paced;  // none: refused
    };
    // "off" is compared exactly, so another letter case or a leading space is refused. Even "on"
    // is not a valid value, although pacing is the default.
    const std::vector<Case> cases = {
        {std::nullopt, true},  {"", true},
        {"off", false},        {"on", std::nullopt},
        {"OFF", std::nullopt}, {" off", std::nullopt},
        {"0", std::nullopt},
    };
    for (const Case& c : cases) {
        net::testing::ScopedEnv pacing("QUILLMERE_GOOGLE_GMAIL_PACING", c.value);
        auto read = google_oauth::configuration_from_environment();
        // ASSERT is needed because the next lines read c.paced or the error depending on read,
        // which works when both agree on success.
        ASSERT_EQ(read.has_value(), c.paced.has_value()) << c.value.value_or("(unset)");
        if (read)
            EXPECT_EQ(read->gmail_pacing, *c.paced) << c.value.value_or("(unset)");
        else
            EXPECT_EQ(read.error(), google_oauth::invalid_configuration());
    }
}

}  // namespace
}  // namespace quillmere::core::google_accounts
