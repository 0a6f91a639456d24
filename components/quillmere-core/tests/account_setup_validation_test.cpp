/*
 * Pins down the rules for setting up an account: server settings, typed credentials, the Exchange
 * host rewrite, password discovery and the identity values from Google and Microsoft sign-in. Most
 * tests walk a table of named rows, and many reduce a result to its message through outcome(),
 * where an empty string means success. The tests share no state, so rows can be added freely, but
 * the message texts are compared in full and must change together with the code under test.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "quillmere/contracts/credentials/password_record.hpp"
#include "quillmere/core/account_setup/validation.hpp"
#include "quillmere/core/google_accounts/identity_checks.hpp"
#include "quillmere/core/microsoft/identity_checks.hpp"
#include "quillmere/core/views/discovery.hpp"

namespace quillmere::core::account_setup {
namespace {

using contracts::model::AccountKind;

// Shared by several unrelated refusals: a plain scheme, user information, a query, a fragment and
// a missing host.
constexpr const char* kTls = "Server URLs must use TLS and contain no credentials or query secrets";
constexpr const char* kAllowance = "Invalid unencrypted connection allowance";
constexpr const char* kBadUrl = "Invalid server URL";
constexpr const char* kMismatch = "Server hostname does not match the account type";
// Used for blank user names and empty passwords, and also when no credentials are given at all.
constexpr const char* kNeedPassword = "Enter a username and password";

// The map sorts endpoints by key whatever order a row writes them in; the rows about which failure
// wins depend on that.
AccountSettings settings(AccountKind kind, std::map<std::string, std::string> endpoints,
                         std::string email = "user@example.org") {
    AccountSettings s;
    s.kind = kind;
    s.email = std::move(email);
    s.endpoints = std::move(endpoints);
    return s;
}

// "" for success, else the message; every failure of these checks is Protocol, not retryable.
template <class R>
std::string outcome(const R& result) {
    // Works for results with different value types, since only success and the CoreError are
    // looked at. A refusal with another code, such as Unsupported for a bearer token, would fail
    // the check below, so those are compared by hand.
    if (result)
        return "";
    EXPECT_EQ(result.error().code, ErrorCode::Protocol) << result.error().message;
    EXPECT_FALSE(result.error().retryable);
    return result.error().message;
}

// One table row: `name` is printed when the row fails, and `want` is the expected message, empty
// when the settings should pass.
struct SettingsCase {
    const char* name;
    AccountSettings settings;
    std::string want;
};

// The kind is judged first, then the email, then the endpoints in key order, and the first failure
// decides. With imap_url "nope" and a plain smtp_url the answer is kBadUrl, as "imap_url" sorts
// first; "allow_unencrypted" sorts before both, so its refusal beats a bogus URL. The email needs
// an at sign, though nothing has to follow it, and may hold no control characters. The bytes c2 85
// are U+0085 in UTF-8, so the C1 range counts too.
TEST(ValidateSettings, RulesInOrder) {
    const std::vector<SettingsCase> cases = {
        {"local kind", settings(AccountKind::Local, {}), "Local Folders already exists"},
        {"no at sign", settings(AccountKind::Imap, {}, "user.example.org"),
         "Enter a valid email address"},
        {"control character", settings(AccountKind::Imap, {}, "us\x01r@example.org"),
         "Enter a valid email address"},
        {"C1 control character", settings(AccountKind::Imap, {}, "user\xc2\x85@example.org"),
         "Enter a valid email address"},
        {"nothing after at passes", settings(AccountKind::Imap, {}, "user@"), ""},
        {"tls imap", settings(AccountKind::Imap, {{"imap_url", "imaps://mail.example.org:993"}}),
         ""},
        {"every tls scheme",
         settings(AccountKind::Imap, {{"a", "https://h.example/"},
                                      {"b", "imaps://h.example"},
                                      {"c", "smtps://h.example"},
                                      {"d", "pop3s://h.example"},
                                      {"e", "imap+starttls://h.example"},
                                      {"f", "smtp+starttls://h.example"},
                                      {"g", "pop3+starttls://h.example"}}),
         ""},
        {"https under imap_url", settings(AccountKind::Imap, {{"imap_url", "https://h.example/"}}),
         ""},
        {"scheme in capitals", settings(AccountKind::Imap, {{"imap_url", "IMAPS://h.example"}}),
         ""},
        {"host in capitals",
         settings(AccountKind::Tarvexo, {{"jmap_session_url", "https://MAIL.Example.ORG/jmap"}}),
         ""},
        {"plain imap without allowance",
         settings(AccountKind::Imap, {{"imap_url", "imap://h.example:143"}}), kTls},
        {"plain imap with allowance",
         settings(AccountKind::Imap,
                  {{"allow_unencrypted", "true"}, {"imap_url", "imap://h.example:143"}}),
         ""},
        {"plain imap under smtp_url",
         settings(AccountKind::Imap,
                  {{"allow_unencrypted", "true"}, {"smtp_url", "imap://h.example:143"}}),
         kTls},
        {"plain imap on pop3 account",
         settings(AccountKind::Pop3,
                  {{"allow_unencrypted", "true"}, {"imap_url", "imap://h.example:143"}}),
         kTls},
        {"plain pop3",
         settings(AccountKind::Pop3,
                  {{"allow_unencrypted", "true"}, {"pop3_url", "pop3://h.example:110"}}),
         ""},
        {"plain smtp on imap",
         settings(AccountKind::Imap,
                  {{"allow_unencrypted", "true"}, {"smtp_url", "smtp://h.example:25"}}),
         ""},
        {"plain smtp on pop3",
         settings(AccountKind::Pop3,
                  {{"allow_unencrypted", "true"}, {"smtp_url", "smtp://h.example:25"}}),
         ""},
        {"plain http never",
         settings(AccountKind::Imap,
                  {{"allow_unencrypted", "true"}, {"imap_url", "http://h.example"}}),
         kTls},
        {"allowance false",
         settings(AccountKind::Imap,
                  {{"allow_unencrypted", "false"}, {"imap_url", "imaps://h.example"}}),
         kAllowance},
        {"allowance in capitals", settings(AccountKind::Imap, {{"allow_unencrypted", "TRUE"}}),
         kAllowance},
        {"allowance on exchange",
         settings(AccountKind::ExchangeEws, {{"allow_unencrypted", "true"}}), kAllowance},
        {"allowance on jmap", settings(AccountKind::Tarvexo, {{"allow_unencrypted", "true"}}),
         kAllowance},
        {"allowance wins by key order",
         settings(AccountKind::Tarvexo, {{"allow_unencrypted", "true"}, {"imap_url", "bogus"}}),
         kAllowance},
        {"bare host under imap_url", settings(AccountKind::Imap, {{"imap_url", "mail.example"}}),
         kBadUrl},
        {"empty url", settings(AccountKind::Imap, {{"imap_url", ""}}), kBadUrl},
        {"user name", settings(AccountKind::Imap, {{"imap_url", "imaps://alice@h.example"}}), kTls},
        {"user and password",
         settings(AccountKind::Tarvexo, {{"jmap_session_url", "https://a:b@h.example/"}}), kTls},
        {"password only", settings(AccountKind::Tarvexo, {{"caldav_url", "https://:b@h.example/"}}),
         kTls},
        {"empty user information",
         settings(AccountKind::Tarvexo, {{"caldav_url", "https://@h.example/"}}), kTls},
        {"empty user and password",
         settings(AccountKind::Imap, {{"imap_url", "imaps://:@h.example"}}), kTls},
        {"at sign in the path passes",
         settings(AccountKind::Tarvexo, {{"caldav_url", "https://h.example/dav/u@x.org/"}}), ""},
        {"query", settings(AccountKind::Tarvexo, {{"caldav_url", "https://h.example/?token=s"}}),
         kTls},
        {"bare question mark",
         settings(AccountKind::Tarvexo, {{"caldav_url", "https://h.example/dav?"}}), kTls},
        {"bare number sign", settings(AccountKind::Imap, {{"imap_url", "imaps://h.example#"}}),
         kTls},
        {"fragment", settings(AccountKind::Tarvexo, {{"caldav_url", "https://h.example/#k"}}),
         kTls},
        {"no host", settings(AccountKind::Imap, {{"imap_url", "imaps:/inbox"}}), kTls},
        {"empty host", settings(AccountKind::Imap, {{"imap_url", "imaps:///inbox"}}), kTls},
        {"first failing key wins",
         settings(AccountKind::Imap, {{"imap_url", "nope"}, {"smtp_url", "smtp://h.example"}}),
         kBadUrl},
    };
    // EXPECT lets the loop go on, so one run reports all failing rows by name.
    for (const auto& c : cases)
        EXPECT_EQ(outcome(validate_settings(c.settings)), c.want) << c.name;
}

// A host key stands in for a URL still to be found, so only its fit with the account kind is
// checked: imap_host on IMAP, pop3_host on POP3, smtp_host on either. "not a host!" therefore
// passes. Where imap_host is present, a plain imap_url beside it no longer counts, although the
// same URL alone fails in validate_settings; a plain smtp_url next to imap_host is still refused.
TEST(ValidateHostEndpoints, KindDecidesWhichHostsItTakes) {
    const std::vector<SettingsCase> cases = {
        {"imap host on imap", settings(AccountKind::Imap, {{"imap_host", "mail.example.org"}}), ""},
        {"smtp host on pop3",
         settings(AccountKind::Pop3, {{"pop3_host", "p.example"}, {"smtp_host", "s.example"}}), ""},
        {"value is not examined", settings(AccountKind::Imap, {{"imap_host", "not a host!"}}), ""},
        {"imap host on caldav", settings(AccountKind::CalDav, {{"imap_host", "mail.example.org"}}),
         kMismatch},
        {"pop3 host on imap", settings(AccountKind::Imap, {{"pop3_host", "p.example"}}), kMismatch},
        {"smtp host on exchange", settings(AccountKind::ExchangeEws, {{"smtp_host", "s.example"}}),
         kMismatch},
        {"other endpoints still validated",
         settings(AccountKind::Imap,
                  {{"imap_host", "h.example"}, {"smtp_url", "smtp://s.example"}}),
         kTls},
        {"placeholder replaces a plain url",
         settings(AccountKind::Imap,
                  {{"imap_host", "h.example"}, {"imap_url", "imap://h.example"}}),
         ""},
    };
    for (const auto& c : cases) {
        // The placeholder step must work on a copy, so the input is compared with a snapshot taken
        // before the call.
        const AccountSettings before = c.settings;
        EXPECT_EQ(outcome(validate_host_endpoints(c.settings)), c.want) << c.name;
        EXPECT_EQ(c.settings, before) << c.name << ": the caller's settings must stay as given";
    }
}

// The result has two layers: an error, or an optional record that is empty when no credentials
// were given.
TEST(ReadCredentials, PasswordBecomesTheKeychainRecord) {
    auto secret = read_credentials(Credentials::password(" al\"ice ", "  "));
    ASSERT_TRUE(secret) << secret.error().message;
    ASSERT_TRUE(secret->has_value());
    // Untrimmed values; a password of spaces is accepted as typed.
    EXPECT_EQ((*secret)->bytes(), R"({"version":1,"username":" al\"ice ","password":"  "})");

    // Having no credentials is a success here; require_password_credentials is what turns it into
    // a refusal.
    auto none = read_credentials(Credentials::none());
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value());
}

// The bytes e3 80 80 are U+3000, an ideographic space, so a user name is tested for Unicode blanks
// and not just ASCII ones. A password is refused only when empty.
TEST(ReadCredentials, Refusals) {
    struct Row {
        const char* name;
        Credentials credentials;
        CoreError want;
    };
    // Comparing the whole CoreError also pins the code and the retry flag.
    const CoreError need{ErrorCode::Protocol, kNeedPassword, false};
    const std::vector<Row> rows = {
        {"spaces only user", Credentials::password(" \t\xe3\x80\x80", "pw"), need},
        {"empty user", Credentials::password("", "pw"), need},
        {"control in user", Credentials::password("ali\nce", "pw"), need},
        {"empty password", Credentials::password("alice", ""), need},
        {"bearer",
         Credentials::bearer("token-value"),
         {ErrorCode::Unsupported, "Not supported: OAuth account setup", false}},
    };
    for (const auto& r : rows) {
        auto got = read_credentials(r.credentials);
        // ASSERT is needed because error() may not be called on a result that succeeded.
        ASSERT_FALSE(got) << r.name;
        EXPECT_EQ(got.error(), r.want) << r.name;
    }
}

TEST(RequirePasswordCredentials, NoneIsRefusedAndErrorsPassThrough) {
    EXPECT_EQ(outcome(require_password_credentials(Credentials::password("u", "p"))), "");
    EXPECT_EQ(outcome(require_password_credentials(Credentials::none())), kNeedPassword);
    // The bearer refusal keeps its own Unsupported code and is not replaced by kNeedPassword,
    // which is why outcome() is not used.
    auto bearer = require_password_credentials(Credentials::bearer("t"));
    ASSERT_FALSE(bearer);
    EXPECT_EQ(bearer.error().code, ErrorCode::Unsupported);
}

// The typed host becomes an https URL with a fixed path, trimmed and in lower case, and keeps its
// port. There are two refusals. Text that is not a bare host, or a host on another account kind,
// gets host_msg; this includes U+00A0, written as c2 a0. Text that looks bare but does not parse
// gets `invalid`: port 99999 is above 65535, and "[::1" lacks its closing bracket.
TEST(ExchangeHostToUrl, RewritesTheTypedHost) {
    struct Row {
        const char* name;
        AccountSettings given;
        std::string want_url;  // empty: fails with want_error
        std::string want_error;
    };
    const std::string host_msg =
        "Vul alleen de Exchange-hostnaam in, bijvoorbeeld mail.example.com";
    const std::string invalid = "De Exchange-hostnaam is niet geldig";
    const std::vector<Row> rows = {
        {"spaces around",
         settings(AccountKind::ExchangeEws, {{"ews_host", "  Mail.Example.org \n"}}),
         "https://mail.example.org/EWS/Exchange.asmx", ""},
        {"with port", settings(AccountKind::ExchangeEws, {{"ews_host", "mail.example.org:8443"}}),
         "https://mail.example.org:8443/EWS/Exchange.asmx", ""},
        {"replaces ews_url",
         settings(AccountKind::ExchangeEws,
                  {{"ews_host", "new.example"}, {"ews_url", "https://old.example/EWS/x"}}),
         "https://new.example/EWS/Exchange.asmx", ""},
        {"path", settings(AccountKind::ExchangeEws, {{"ews_host", "mail.example.org/EWS"}}), "",
         host_msg},
        {"on imap account", settings(AccountKind::Imap, {{"ews_host", "mail.example.org"}}), "",
         host_msg},
        {"empty", settings(AccountKind::ExchangeEws, {{"ews_host", "   "}}), "", host_msg},
        {"inner space", settings(AccountKind::ExchangeEws, {{"ews_host", "mail example"}}), "",
         host_msg},
        {"no-break space", settings(AccountKind::ExchangeEws, {{"ews_host", "mail\xc2\xa0x"}}), "",
         host_msg},
        {"user", settings(AccountKind::ExchangeEws, {{"ews_host", "u@mail.example"}}), "",
         host_msg},
        {"query", settings(AccountKind::ExchangeEws, {{"ews_host", "mail.example?x"}}), "",
         host_msg},
        {"backslash", settings(AccountKind::ExchangeEws, {{"ews_host", "mail\\x"}}), "", host_msg},
        {"bad port", settings(AccountKind::ExchangeEws, {{"ews_host", "mail.example:99999"}}), "",
         invalid},
        {"bad host", settings(AccountKind::ExchangeEws, {{"ews_host", "[::1"}}), "", invalid},
    };
    for (const auto& r : rows) {
        auto got = exchange_host_to_url(r.given);
        // An empty want_url marks a row that must fail; such a result holds no settings, so the
        // checks on the value are skipped.
        if (r.want_url.empty()) {
            EXPECT_EQ(outcome(got), r.want_error) << r.name;
            continue;
        }
        ASSERT_TRUE(got) << r.name << ": " << got.error().message;
        // The typed host must not remain beside the URL made from it, and an older ews_url is
        // overwritten.
        EXPECT_EQ(got->endpoints.count("ews_host"), 0U) << r.name;
        EXPECT_EQ(got->endpoints.at("ews_url"), r.want_url) << r.name;
    }
    // Without an ews_host the settings come back unchanged for other kinds too; the kind is an
    // obstacle only when that key is present.
    const AccountSettings untouched = settings(AccountKind::Imap, {{"imap_url", "imaps://h.x"}});
    EXPECT_EQ(exchange_host_to_url(untouched).value(), untouched);
}

TEST(RequirePasswordAuth, OnlyAServerThatTakesAPassword) {
    views::DiscoveredConfiguration found{settings(AccountKind::Tarvexo, {}, "me@example.org"),
                                         {"oauth", "password"}};
    // The function takes its argument by value, so `found` is still whole for the comparisons
    // below.
    auto probe = views::require_password_auth(found);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->kind, AccountKind::Tarvexo);
    EXPECT_EQ(probe->suggested_username, "me@example.org");
    // The full list is kept, "oauth" included, not cut down to the password.
    EXPECT_EQ(probe->needs, found.needs);
    EXPECT_EQ(probe->settings, found.settings);

    // A capital letter is enough to be refused, as needs are matched exactly.
    found.needs = {"oauth", "Password"};
    auto refused = views::require_password_auth(found);
    ASSERT_FALSE(refused);
    // The "Not supported: " prefix is not part of the text in require_password_auth; it is added
    // when the provider error is converted.
    EXPECT_EQ(refused.error(),
              (CoreError{ErrorCode::Unsupported,
                         "Not supported: Deze Vadudozid-server vereist OAuth-aanmelding. De "
                         "migrator ondersteunt hier alleen een wachtwoord of app-wachtwoord.",
                         false}));
}

// The subject takes 1 to 255 characters, with letters, digits, "_" and "-" accepted and a dot
// refused. The email needs exactly one at sign with text on both sides and no space or control
// character, DEL (7f) included. Its limit is 320: 316 letters plus the 4 of "@b.c" just fit, 317
// make 321 and fail.
TEST(SignInIdentity, GoogleSubjectAndEmail) {
    struct Row {
        std::string subject;
        std::string email;
        bool ok;
    };
    const std::vector<Row> rows = {
        {"1234567890", "a@b.example", true},
        {"Ab_-9", "a@b", true},
        {std::string(255, 'x'), "a@b", true},
        {std::string(256, 'x'), "a@b", false},
        {"", "a@b", false},
        {"12.3", "a@b", false},
        {"123", "a@", false},
        {"123", "@b", false},
        {"123", "a@b@c", false},
        {"123", "a b@c", false},
        {"123", "a@b\x7f", false},
        {"123", std::string(316, 'a') + "@b.c", true},
        {"123", std::string(317, 'a') + "@b.c", false},
    };
    for (const auto& r : rows) {
        auto got = google_accounts::validate_subject_and_email(r.subject, r.email);
        // Long rows are printed as a short prefix and a length to keep failures readable.
        EXPECT_EQ(got.has_value(), r.ok) << r.subject.substr(0, 20) << " " << r.email.size();
        if (!got) {
            // The message does not tell which of the two values was wrong.
            EXPECT_EQ(got.error().message, "Google sign-in configuration or response is invalid.");
        }
    }
}

// An unusable claim gives nullopt, just like an absent one, and not an error. The text needs no at
// sign, may have up to 320 characters and may hold no control characters; c2 9f is U+009F, the
// last of the C1 range.
TEST(SignInIdentity, MicrosoftEmailClaim) {
    using microsoft::check_email_text;
    EXPECT_EQ(check_email_text(std::nullopt), std::nullopt);
    EXPECT_EQ(check_email_text("a@b.example"), "a@b.example");
    EXPECT_EQ(check_email_text("no at sign is fine"), "no at sign is fine");
    EXPECT_EQ(check_email_text(std::string(320, 'a')), std::string(320, 'a'));
    EXPECT_EQ(check_email_text(std::string(321, 'a')), std::nullopt);
    EXPECT_EQ(check_email_text("a\tb@c"), std::nullopt);
    EXPECT_EQ(check_email_text("a\xc2\x9f@c"), std::nullopt);
}

// A token is accepted from 1 to 65535 bytes, so the pair 65535 and 65536 marks the limit.
TEST(SignInIdentity, MicrosoftRefreshTokenMember) {
    using contracts::json::Value;
    EXPECT_EQ(microsoft::accept_refresh_token(Value("0.AXkA-token")).value(), "0.AXkA-token");
    EXPECT_TRUE(microsoft::accept_refresh_token(Value(std::string(65535, 'r'))));
    // Too long, a control character, empty, null and a number: a wrong JSON type ends in the same
    // error as bad text.
    for (const Value& bad :
         {Value(std::string(65536, 'r')), Value("a\tb"), Value(""), Value(nullptr), Value(12)}) {
        auto got = microsoft::accept_refresh_token(bad);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), protocol_error("Microsoft sign-in returned an invalid response"));
    }
}

}  // namespace
}  // namespace quillmere::core::account_setup
