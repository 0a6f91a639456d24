/*
 * Exercises the Google sign-in setup path, from the client registration text to the outcome of the
 * browser callback. Registration text is found through the environment or a file, checked into an
 * id and optional secret, then combined with a keychain and a profile key into a sign-in context,
 * from which an OAuth client is built. Separate tests cover scope lists, scope coverage and
 * callback parsing. Most rules are held in tables whose rows carry a name that is printed on
 * failure. The tests that change environment variables share one fixture, because those variables
 * are state of the whole process.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quillmere/core/google_oauth/callback_query.hpp"
#include "quillmere/core/google_oauth/client_registration.hpp"
#include "quillmere/core/google_oauth/keychain_target.hpp"
#include "quillmere/core/google_oauth/sign_in.hpp"
#include "quillmere/os/memory_credential_store.hpp"
#include "quillmere/runtime/runtime.hpp"

namespace quillmere::core::google_oauth {
namespace {

// Ends in the suffix the loader demands, so rows built on this id fail only for the defect they
// add.
constexpr std::string_view kClientId = "1234567890-abc.apps.googleusercontent.com";
constexpr std::string_view kClientSecret = "GOCSPX-Marker-Secret-5e1f";

// Wraps a bare member list in both object levels. With `"a":1` the result is
// `{"installed":{"a":1}}`, so callers pass members without braces and join them with commas.
std::string installed(std::string_view members) {
    return std::string("{\"installed\":{") + std::string(members) + "}}";
}

// Yields one member with no braces or trailing comma, which lets rows append further members or
// repeat it to form a duplicate key.
std::string id_member(std::string_view id = kClientId) {
    return "\"client_id\":\"" + std::string(id) + "\"";
}

// Each row differs from an accepted document in about one respect, so a changed result points to
// one rule. Unknown members are tolerated at both levels, while duplicates of known members, a
// byte-order mark and anything but white space after the document are refused.
TEST(GoogleRegistrationTest, DocumentsAcceptedAndRefused) {
    const std::string id = id_member();
    struct Case {
        std::string name;
        std::string text;
        bool accepted;
    };
    // Length rows sit on both sides of a limit. The id suffix is 27 bytes, so 229 letters give 256
    // bytes and pass, while 230 give 257 and fail. The secret passes at 16384 bytes and fails at
    // 16385. A null secret is accepted but an empty one is not. In the nested row, `substr(1)`
    // drops the opening brace of the generated document so that another member can be placed
    // before `installed`.
    const std::vector<Case> cases = {
        {"only client_id", installed(id), true},
        {"secret", installed(id + ",\"client_secret\":\"" + std::string(kClientSecret) + "\""),
         true},
        {"secret null", installed(id + ",\"client_secret\":null"), true},
        {"both auth uris v1",
         installed(id + ",\"auth_uri\":\"https://accounts.google.com/o/oauth2/auth\""), true},
        {"auth uri v2",
         installed(id + ",\"auth_uri\":\"https://accounts.google.com/o/oauth2/v2/auth\""), true},
        {"token uri", installed(id + ",\"token_uri\":\"https://oauth2.googleapis.com/token\""),
         true},
        {"extra outer member nested deeply",
         "{\"web\":{\"a\":[[[{\"b\":null}]]]}," + installed(id).substr(1), true},
        {"trailing line feed", installed(id) + "\n", true},
        {"outer array", "[{" + id + "}]", true},
        {"installed as four-element array",
         "{\"installed\":[\"" + std::string(kClientId) + "\",null,null,null]}", true},
        {"unknown member in installed", installed(id + ",\"project_id\":\"p\""), true},

        {"empty object", "{}", false},
        {"empty text", "", false},
        {"white space only", " \n", false},
        {"byte-order mark", "\xEF\xBB\xBF" + installed(id), false},
        {"second document", installed(id) + "{}", false},
        {"trailing comma", installed(id) + ",", false},
        {"installed twice", "{\"installed\":{" + id + "},\"installed\":{" + id + "}}", false},
        {"client_id twice", installed(id + "," + id), false},
        {"client_id in other case", installed("\"Client_id\":\"" + std::string(kClientId) + "\""),
         false},
        {"client_id null", installed("\"client_id\":null"), false},
        {"empty outer array", "[]", false},
        {"two-element outer array", "[{" + id + "},{" + id + "}]", false},
        {"installed as one-element array", "{\"installed\":[\"" + std::string(kClientId) + "\"]}",
         false},
        {"outer text", "\"installed\"", false},
        {"suffix only", installed(id_member(".apps.googleusercontent.com")), false},
        {"one byte before the suffix", installed(id_member("x.apps.googleusercontent.com")), true},
        {"other domain", installed(id_member("1234567890-abc.apps.example.com")), false},
        {"plus sign", installed(id_member("12+4567890-abc.apps.googleusercontent.com")), false},
        {"257 bytes", installed(id_member(std::string(230, 'a') + ".apps.googleusercontent.com")),
         false},
        {"256 bytes", installed(id_member(std::string(229, 'a') + ".apps.googleusercontent.com")),
         true},
        {"empty secret", installed(id + ",\"client_secret\":\"\""), false},
        {"secret with space", installed(id + ",\"client_secret\":\"a b\""), false},
        {"secret 16384", installed(id + ",\"client_secret\":\"" + std::string(16384, 'x') + "\""),
         true},
        {"secret 16385", installed(id + ",\"client_secret\":\"" + std::string(16385, 'x') + "\""),
         false},
        {"auth uri with slash",
         installed(id + ",\"auth_uri\":\"https://accounts.google.com/o/oauth2/v2/auth/\""), false},
        {"token uri with slash",
         installed(id + ",\"token_uri\":\"https://oauth2.googleapis.com/token/\""), false},
        {"other token uri", installed(id + ",\"token_uri\":\"https://example.com/token\""), false},
    };
    for (const auto& c : cases) {
        auto loaded = load_client_registration(c.text);
        EXPECT_EQ(loaded.has_value(), c.accepted) << c.name;
        // Refusals share one fixed, non-retryable error whatever rule was broken, so callers
        // cannot tell from it which check failed.
        if (!loaded) {
            EXPECT_EQ(loaded.error(), invalid_configuration()) << c.name;
            EXPECT_EQ(loaded.error().code, ErrorCode::Protocol);
            EXPECT_EQ(loaded.error().message, kInvalidGoogleConfiguration);
            EXPECT_FALSE(loaded.error().retryable);
        }
    }
}

// The token address in the text is checked on loading, but the values read back here are the id
// and the secret. A document without a secret leaves the optional empty instead of holding an
// empty string.
TEST(GoogleRegistrationTest, KeepsIdAndSecretOnly) {
    auto loaded = load_client_registration(
        installed(id_member() + ",\"client_secret\":\"" + std::string(kClientSecret) +
                  "\",\"token_uri\":\"https://oauth2.googleapis.com/token\""));
    // Stops the test before the dereferences below, which would be undefined behaviour on an
    // `expected` that holds an error.
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->client_id, kClientId);
    EXPECT_EQ(loaded->client_secret, std::optional<std::string>(kClientSecret));
    auto without = load_client_registration(installed(id_member()));
    ASSERT_TRUE(without.has_value());
    EXPECT_FALSE(without->client_secret.has_value());
}

TEST(GoogleRegistrationTest, SizeBound) {
    std::string base = installed(id_member());
    // Padding with spaces keeps the JSON valid, so the extra byte further down can be refused only
    // for its size: 65536 bytes pass and 65537 do not. The limit therefore counts the raw text,
    // white space included.
    std::string exact = base + std::string(kMaxRegistrationBytes - base.size(), ' ');
    ASSERT_EQ(exact.size(), 65536u);
    EXPECT_TRUE(load_client_registration(exact).has_value());
    EXPECT_FALSE(load_client_registration(exact + " ").has_value());
}

TEST(GoogleRegistrationTest, AddressesFollowTheConfiguration) {
    // Two different ports show which origin feeds which address: 8443 must appear in the
    // authorization address and 8444 in the token address. Swapping the origins would break both
    // expectations.
    GoogleConfiguration loopback;
    loopback.accounts_origin = "https://127.0.0.1:8443";
    loopback.oauth_origin = "https://127.0.0.1:8444";
    std::string text = installed(id_member() +
                                 ",\"auth_uri\":\"https://127.0.0.1:8443/o/oauth2/v2/auth\","
                                 "\"token_uri\":\"https://127.0.0.1:8444/token\"");
    EXPECT_TRUE(load_client_registration(text, loopback).has_value());
    // The same text fails under the default configuration, because the addresses in a document
    // must match the configuration it is loaded with.
    EXPECT_FALSE(load_client_registration(text).has_value());

    auto endpoints = default_endpoints(loopback);
    EXPECT_EQ(endpoints.authorization, "https://127.0.0.1:8443/o/oauth2/v2/auth");
    EXPECT_EQ(endpoints.token, "https://127.0.0.1:8444/token");
    auto real = default_endpoints();
    EXPECT_EQ(real.authorization, "https://accounts.google.com/o/oauth2/v2/auth");
    EXPECT_EQ(real.token, "https://oauth2.googleapis.com/token");
    EXPECT_EQ(real.userinfo, "https://openidconnect.googleapis.com/v1/userinfo");
    EXPECT_EQ(real.gmail_profile, "https://gmail.googleapis.com/gmail/v1/users/me/profile");
}

// Gives each test a directory of its own and an environment with neither registration variable
// set, so settings on the developer's machine cannot affect the lookup order under test.
class RegistrationSettingTest : public ::testing::Test {
  protected:
    // The process id keeps test processes that run at the same time from sharing, and deleting,
    // one directory.
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("quillmere-google-setting-" + std::to_string(::getpid()));
    void SetUp() override {
        // The directory must exist before a test writes into it. Pointing `XDG_CONFIG_HOME` here
        // also moves the default registration file under the directory. The variable names are
        // copied into `std::string` because the C calls need terminated text, which a string view
        // does not promise.
        std::filesystem::create_directories(dir);
        ::unsetenv(std::string(kRegistrationEnvironment).c_str());
        ::unsetenv(std::string(kRegistrationFileEnvironment).c_str());
        ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv(std::string(kRegistrationEnvironment).c_str());
        ::unsetenv(std::string(kRegistrationFileEnvironment).c_str());
        std::filesystem::remove_all(dir);
    }
    void write(const std::filesystem::path& path, const std::string& text) {
        // The default file lies one level below `dir`, so its parent has to be created first. The
        // temporary stream closes at the end of its statement, so a read that follows sees the
        // whole text.
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
};

// Sources are added from lowest to highest priority and the earlier ones stay in place. Each new
// answer thus proves precedence: the named file wins while the default file still exists, and the
// variable's text wins over both.
TEST_F(RegistrationSettingTest, EnvironmentThenFileThenDefaultFile) {
    // With no source at all the result is a success holding an empty optional, so an unconfigured
    // installation is not an error.
    auto none = read_registration_setting();
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());

    EXPECT_EQ(default_registration_file(),
              dir / "com.tarvexo.workspace.migration" / "google-desktop-client.json");
    // The text is not JSON, yet it comes back unchanged: this step only fetches the setting, and
    // checking it is left to the loader.
    write(default_registration_file(), "default-file");
    EXPECT_EQ(read_registration_setting().value(), std::optional<std::string>("default-file"));

    write(dir / "named.json", "named-file");
    ::setenv(std::string(kRegistrationFileEnvironment).c_str(), (dir / "named.json").c_str(), 1);
    EXPECT_EQ(read_registration_setting().value(), std::optional<std::string>("named-file"));

    ::setenv(std::string(kRegistrationEnvironment).c_str(), "from-environment", 1);
    EXPECT_EQ(read_registration_setting().value(), std::optional<std::string>("from-environment"));
}

TEST_F(RegistrationSettingTest, DefaultFileFallsBackToHomeWithoutXdgConfigHome) {
    const char* old_home = std::getenv("HOME");
    // The value is copied because a later `setenv` may invalidate the pointer from `getenv`. The
    // pointer itself is then used only to tell an unset `HOME` from an empty one when restoring.
    const std::string saved_home = old_home != nullptr ? old_home : "";
    ::unsetenv("XDG_CONFIG_HOME");
    ::setenv("HOME", dir.c_str(), 1);
    const auto expected =
        dir / ".config" / "com.tarvexo.workspace.migration" / "google-desktop-client.json";
    // The path is computed before the file is written, so it does not depend on the file being
    // there.
    const auto found = default_registration_file();
    write(expected, "home-file");
    // Both results are taken while `HOME` still points at `dir`. The checks wait until it is
    // restored, since a failing `ASSERT_TRUE` returns at once and would leave the changed value
    // for later tests.
    auto read = read_registration_setting();
    if (old_home != nullptr)
        ::setenv("HOME", saved_home.c_str(), 1);
    else
        ::unsetenv("HOME");
    EXPECT_EQ(found, expected);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, std::optional<std::string>("home-file"));
}

TEST(InstallationRegistrationTest, SourceTextIsCheckedBeforeTheCoreGetsIt) {
    // Builds a source with a fixed answer. The answer is captured by value, so the returned
    // function stays valid after the argument is gone.
    const auto answering = [](std::expected<std::optional<std::string>, CoreError> answer) {
        return RegistrationSource([answer] { return answer; });
    };
    // A missing source and a source without text both give a null registration as a success.
    // Callers must therefore check for an error first and for null second.
    EXPECT_EQ(installation_registration(nullptr).value(), nullptr);
    EXPECT_EQ(installation_registration(answering(std::nullopt)).value(), nullptr);

    auto loaded = installation_registration(answering(
        installed(id_member() + ",\"client_secret\":\"" + std::string(kClientSecret) + "\"")));
    ASSERT_TRUE(loaded.has_value());
    ASSERT_NE(*loaded, nullptr);
    EXPECT_EQ((*loaded)->client_id, kClientId);
    EXPECT_EQ((*loaded)->client_secret, std::optional<std::string>(kClientSecret));

    // The id lacks the required suffix, so text that was fetched without trouble is still refused.
    // The case after it shows that an error from the source itself reaches the caller as the same
    // error.
    auto refused = installation_registration(answering(installed(id_member("not-a-client"))));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), invalid_configuration());

    auto unreadable =
        installation_registration(answering(std::unexpected(invalid_configuration())));
    ASSERT_FALSE(unreadable.has_value());
    EXPECT_EQ(unreadable.error(), invalid_configuration());
}

// A file named by the variable must be readable. Its absence is an error, unlike an absent default
// file, which counts as no setting.
TEST_F(RegistrationSettingTest, UnreadableOrOversizedFileIsRefused) {
    ::setenv(std::string(kRegistrationFileEnvironment).c_str(), (dir / "missing.json").c_str(), 1);
    auto missing = read_registration_setting();
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), invalid_configuration());

    // Reading does not parse the text, so this all-space file is refused for being one byte over
    // the limit and not for its content.
    write(dir / "big.json", std::string(kMaxRegistrationBytes + 1, ' '));
    ::setenv(std::string(kRegistrationFileEnvironment).c_str(), (dir / "big.json").c_str(), 1);
    EXPECT_FALSE(read_registration_setting().has_value());
}

TEST(GoogleScopesTest, SetsAndFullSetRecognition) {
    auto read_only = read_only_scopes();
    auto full = full_scopes();
    EXPECT_EQ(read_only, (std::vector<std::string>{
                             "openid", "email", "https://www.googleapis.com/auth/gmail.readonly",
                             "https://www.googleapis.com/auth/calendar.calendarlist.readonly",
                             "https://www.googleapis.com/auth/calendar.events.readonly",
                             "https://www.googleapis.com/auth/contacts.readonly",
                             "https://www.googleapis.com/auth/tasks.readonly"}));
    // Indexes 2 and 6 are the places where the read-only list has `gmail.readonly` and
    // `tasks.readonly`; the full set has the wider scopes there.
    EXPECT_EQ(full[2], "https://www.googleapis.com/auth/gmail.modify");
    EXPECT_EQ(full[6], "https://www.googleapis.com/auth/tasks");
    EXPECT_TRUE(is_full_scope_set(full));
    EXPECT_FALSE(is_full_scope_set(read_only));

    // Recognition is by exact sequence. Swapping the first two entries, dropping the last or
    // adding one makes the list something other than the full set, although a reordered list
    // grants the same access.
    auto reordered = full;
    std::swap(reordered[0], reordered[1]);
    auto missing = full;
    missing.pop_back();
    auto extra = full;
    extra.push_back("profile");
    for (const auto& scopes : {reordered, missing, extra, std::vector<std::string>{}}) {
        EXPECT_FALSE(is_full_scope_set(scopes));
    }
}

// Coverage asks whether each required scope is granted, ignoring order and duplicates. Two grants
// also stand for another scope, in one direction only: `userinfo.email` covers `email`, and the
// full mailbox covers `gmail.modify`.
TEST(GoogleScopesTest, CoverageTable) {
    const std::string api = "https://www.googleapis.com/";
    const std::string modify = api + "auth/gmail.modify";
    const std::string userinfo = api + "auth/userinfo.email";
    const std::string full_mail = "https://mail.google.com/";
    std::vector<std::string> many;
    for (int i = 0; i < 32; ++i)
        many.push_back(api + "auth/extra" + std::to_string(i));
    // Takes the list by value, so `many` keeps its 32 entries however often a row extends it.
    auto with = [](std::vector<std::string> list, const std::string& scope) {
        list.push_back(scope);
        return list;
    };
    struct Case {
        const char* name;
        std::vector<std::string> granted;
        std::vector<std::string> required;
        bool covered;
    };
    // At most 32 grants are considered. `many` plus `openid` is 33 and fails even when nothing is
    // required, while dropping the first entry gives 31 + 1 = 32 and passes.
    const std::vector<Case> cases = {
        {"nothing required, nothing granted", {}, {}, true},
        {"nothing required, 33 granted", with(many, "openid"), {}, false},
        {"nothing granted", {}, {"openid"}, false},
        {"exact text", {"email", "openid"}, {"openid", "email"}, true},
        {"duplicates do not matter", {"openid", "openid", "email"}, {"email", "openid"}, true},
        {"letter case counts", {"OpenID"}, {"openid"}, false},
        {"userinfo email covers email", {userinfo}, {"email"}, true},
        {"email does not cover userinfo email", {"email"}, {userinfo}, false},
        {"full mailbox covers Gmail modify", {full_mail}, {modify}, true},
        {"Gmail modify does not cover full mailbox", {modify}, {full_mail}, false},
        {"32 granted including the required",
         with(std::vector(many.begin() + 1, many.end()), "openid"),
         {"openid"},
         true},
        {"33 granted including the required", with(many, "openid"), {"openid"}, false},
        {"one of several missing", {"openid", "email"}, {"openid", modify, "email"}, false},
        {"unrequired grants are ignored", {"openid", modify, api + "auth/tasks"}, {modify}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(scopes_cover(c.granted, c.required), c.covered) << c.name;
    }
    // The equivalences follow the configured addresses.
    GoogleConfiguration local;
    local.scope_base = "https://127.0.0.1:9/";
    local.full_mail_scope = "https://127.0.0.1:9/mail/";
    EXPECT_TRUE(scopes_cover({"https://127.0.0.1:9/mail/"},
                             {"https://127.0.0.1:9/auth/gmail.modify"}, local));
    // Under the local configuration the public mailbox address is just another unknown scope, so
    // it covers nothing but itself.
    EXPECT_FALSE(scopes_cover({full_mail}, {"https://127.0.0.1:9/auth/gmail.modify"}, local));
}

// On success the written text passes through untouched. On failure the underlying error, here 7,
// is dropped in favour of one fixed, non-retryable error.
TEST(GoogleScopesTest, InvalidIdentityErrorPassesTextOrRefuses) {
    using Written = std::expected<std::string, int>;
    auto passed = invalid_identity_error(Written("[\"a\",\"b\",\"c\"]"));
    ASSERT_TRUE(passed);
    EXPECT_EQ(*passed, "[\"a\",\"b\",\"c\"]");
    auto refused = invalid_identity_error(Written(std::unexpected(7)));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              CoreError::make(ErrorCode::Protocol, "Invalid Google identity", false));
}

TEST(GoogleSignInTest, ContextAndClient) {
    runtime::Runtime rt;
    auto registration = load_client_registration(
        installed(id_member() + ",\"client_secret\":\"" + std::string(kClientSecret) + "\""));
    ASSERT_TRUE(registration.has_value());
    auto keychain = std::make_shared<OsKeychain>(std::make_shared<os::MemoryCredentialStore>());
    const std::string key(64, 'a');

    // A profile key must be exactly 64 lowercase hexadecimal digits. The four values break that by
    // one digit too few, by upper case, by a final `g` outside the hexadecimal range, and by one
    // digit too many.
    for (const std::string& bad : {std::string(63, 'a'), std::string(64, 'A'),
                                   std::string(63, 'a') + "g", std::string(65, 'a')}) {
        auto refused = new_read_only_sign_in(*registration, keychain, bad, rt.executor());
        ASSERT_FALSE(refused.has_value()) << bad;
        EXPECT_EQ(refused.error(), invalid_configuration());
    }

    auto sign_in = new_read_only_sign_in(*registration, keychain, key, rt.executor());
    ASSERT_TRUE(sign_in.has_value());
    EXPECT_EQ((*sign_in)->scopes, read_only_scopes());
    EXPECT_EQ((*sign_in)->transport.connect_timeout, std::chrono::seconds(10));
    EXPECT_EQ((*sign_in)->transport.request_timeout, std::chrono::seconds(30));
    // A new token cache starts at generation 0.
    EXPECT_EQ((*sign_in)->tokens->generation(), 0U);
    auto full = new_full_sign_in(*registration, keychain, key, rt.executor());
    ASSERT_TRUE(full.has_value());
    EXPECT_TRUE(is_full_scope_set((*full)->scopes));
    EXPECT_NE((*full)->tokens, (*sign_in)->tokens);  // each context has a cache of its own

    auto client = build_oauth_client(**sign_in);
    ASSERT_TRUE(client.has_value());
    EXPECT_EQ(client->client_id, kClientId);
    EXPECT_EQ(client->client_secret, std::optional<std::string>(kClientSecret));
    EXPECT_EQ(client->authorization.href(), "https://accounts.google.com/o/oauth2/v2/auth");
    EXPECT_EQ(client->token.href(), "https://oauth2.googleapis.com/token");

    (*sign_in)->transport.endpoints.token = "not a url";
    // The token address was changed after the context had been created, so this failure shows that
    // addresses are parsed when the client is built. A context that was created successfully can
    // still fail here.
    auto broken = build_oauth_client(**sign_in);
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error(), invalid_configuration());
}

TEST(GoogleSignInTest, ReadOnlyScopeRequestAndAvailability) {
    runtime::Runtime rt;
    auto keychain = std::make_shared<OsKeychain>(std::make_shared<os::MemoryCredentialStore>());
    // Without a registration the request is a success holding nothing, so the caller has two
    // layers to check: the error, then the optional.
    auto nothing = read_only_scope_request(nullptr, "/tmp/profile", keychain, rt.executor());
    ASSERT_TRUE(nothing.has_value());
    EXPECT_FALSE(nothing->has_value());
    auto off = google_accounts::google_availability(nullptr);
    EXPECT_FALSE(off.available);
    EXPECT_EQ(off.detail,
              std::optional<std::string>("Google sign-in is not configured in this build."));

    auto registration = load_client_registration(installed(id_member()));
    ASSERT_TRUE(registration.has_value());
    auto request = read_only_scope_request(&*registration, "/tmp/profile", keychain, rt.executor());
    ASSERT_TRUE(request.has_value());
    ASSERT_TRUE(request->has_value());
    EXPECT_EQ((*request)->client_id, kClientId);
    EXPECT_EQ((*request)->sign_in->scopes, read_only_scopes());
    // The profile path has been turned into a key of 64 characters, the length that creating a
    // sign-in context requires.
    EXPECT_EQ((*request)->sign_in->profile_key.size(), 64u);
    // Availability depends on whether a context is passed. The explanatory detail is present only
    // when sign-in is unavailable.
    auto on = google_accounts::google_availability((*request)->sign_in.get());
    EXPECT_TRUE(on.available);
    EXPECT_FALSE(on.detail.has_value());
}

TEST(GoogleSignInTest, OptionalBytesEqual) {
    using support::optional_bytes_equal;
    EXPECT_TRUE(optional_bytes_equal(std::string("a"), std::string("a")));
    EXPECT_FALSE(optional_bytes_equal(std::string("a"), std::string("A")));
    // Two empty values do not count as equal, unlike with `==` on `std::optional`. An absent value
    // therefore never matches, which matters to a caller comparing an expected value with a
    // received one.
    EXPECT_FALSE(optional_bytes_equal(std::nullopt, std::nullopt));
    EXPECT_FALSE(optional_bytes_equal(std::string("a"), std::nullopt));
}

// Parsing gives one of three outcomes: a code, a denial or invalid. Whatever does not clearly fit
// the first two becomes invalid, including a code and an error together, and a repeated `state` or
// `code` even when both copies agree.
TEST(CallbackQueryTest, Outcomes) {
    const std::string base = "http://127.0.0.1:5000/callback?";
    using Q = CallbackQuery;
    struct Case {
        std::string name;
        std::string query;
        Q expected;
    };
    // Values are percent-decoded before they are judged: `4%2F0Ab` yields `4/0Ab`, and `%C3%A9`
    // becomes two bytes outside ASCII and is refused. A code may have 2048 bytes but not 2049.
    // Unrelated pairs such as `scope` and `authuser` are skipped, and the order of pairs does not
    // matter.
    const std::vector<Case> cases = {
        {"code", "state=s-1&code=4%2F0Ab", Q{Q::Code{"4/0Ab"}}},
        {"code with plus", "code=a+b&state=s-1", Q{Q::Invalid{}}},  // decodes to a space
        {"denied", "state=s-1&error=access_denied", Q{Q::Denied{}}},
        {"empty error", "state=s-1&error=", Q{Q::Invalid{}}},
        {"error with code", "state=s-1&error=x&code=abc", Q{Q::Invalid{}}},
        {"state twice", "state=s-1&state=s-1&code=abc", Q{Q::Invalid{}}},
        {"code twice", "state=s-1&code=abc&code=abc", Q{Q::Invalid{}}},
        {"wrong state", "state=s-2&code=abc", Q{Q::Invalid{}}},
        {"no state", "code=abc", Q{Q::Invalid{}}},
        {"no code", "state=s-1", Q{Q::Invalid{}}},
        {"empty code", "state=s-1&code=", Q{Q::Invalid{}}},
        {"2048 bytes", "state=s-1&code=" + std::string(2048, 'c'),
         Q{Q::Code{std::string(2048, 'c')}}},
        {"2049 bytes", "state=s-1&code=" + std::string(2049, 'c'), Q{Q::Invalid{}}},
        {"non-ascii code", "state=s-1&code=%C3%A9", Q{Q::Invalid{}}},
        {"extra pairs", "scope=x&state=s-1&authuser=0&code=abc", Q{Q::Code{"abc"}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_callback_query(base + c.query, "s-1"), c.expected) << c.name;
    }
    // An address without a query has no state to match, and text that is not an address cannot be
    // parsed; both end as invalid instead of raising an error.
    EXPECT_EQ(parse_callback_query("http://127.0.0.1:5000/callback", "s-1"), Q{Q::Invalid{}});
    EXPECT_EQ(parse_callback_query("not a url", "s-1"), Q{Q::Invalid{}});
    // No expected state matches nothing, not even a callback whose state is empty too.
    for (const char* query : {"state=&code=abc", "code=abc", "state=&error=access_denied"}) {
        // A plain comparison would find the empty `state` equal to the empty expected value, so
        // this needs a check of its own. It applies to the `access_denied` query too, which is
        // reported as invalid and not as a denial.
        EXPECT_EQ(parse_callback_query(base + query, ""), Q{Q::Invalid{}}) << query;
    }
}

}  // namespace
}  // namespace quillmere::core::google_oauth
