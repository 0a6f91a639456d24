/*
 * Pins the JSON form of account records in both directions: values are built in code, written and
 * compared with literal text, then read back and compared with the original. A plain account
 * serves as the common baseline, first with its nullable members empty and then filled. The
 * variant types are also given malformed input, where only the fact of refusal counts, not the
 * wording. The last test turns a sync window into the start of a mail period, which applies a
 * stricter rule than reading does.
 */
#include <gtest/gtest.h>

#include "json_test_support.hpp"
#include "quillmere/contracts/model/account_codecs.hpp"

namespace quillmere::contracts::model {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using contracts::testing::read_error;
using contracts::testing::read_ok;
using contracts::testing::tree_error;

// Default capabilities as written: flags are false and the two limits are null, not 0. Adding a
// capability means adding it here at its place in the order.
constexpr std::string_view kEmptyCapabilities =
    R"({"mail":false,"mail_import":false,"mail_push":false,"server_threads":false,)"
    R"("server_search":false,"arbitrary_keywords":false,"keyword_limit":null,)"
    R"("max_message_size":null,"folder_hierarchy":false,"multi_folder_message":false,)"
    R"("move_within_account":false,"drafts_on_server":false,"sent_on_server":false,)"
    R"("vacation_response":false,"server_rules":false,"shared_mailboxes":false,)"
    R"("calendar":false,"calendar_ical_native":false,"freebusy":false,"scheduling":false,)"
    R"("tasks":false,"contacts":false,"directory_search":false,"oauth":false})";

// Username isn't set, so it stays empty and is written as null between email and colour. The
// display name combines characters that need escaping with a slash and accented letters that do
// not.
Account plain_account() {
    return Account{
        .id = *identity::LocalId::parse("42"),
        .kind = AccountKind::Imap,
        .display_name = "Ann \"A\" \\ Ünï/x",
        .email = "ann@example.org",
        .colour = "#0865b9",
        .order = -3,
        .sync_window = SyncWindow::all(),
        .capabilities = {},
        .identities = {},
        .credential_ref = std::nullopt,
        .oauth = std::nullopt,
        .status = AccountStatus::connected(),
    };
}

TEST(AccountJson, PlainAccountWritesEveryMemberInOrder) {
    // The first literal is wrapped in std::string because two plain literals can't be joined with
    // +.
    const std::string expected =
        std::string(R"({"id":"42","kind":"Imap","display_name":"Ann \"A\" \\ Ünï/x",)") +
        R"("email":"ann@example.org","username":null,"colour":"#0865b9","order":-3,)" +
        R"("sync_window":"All",)" + R"("capabilities":)" + std::string(kEmptyCapabilities) +
        R"(,"identities":[],"credential_ref":null,"oauth":null,"status":"Connected"})";
    EXPECT_EQ(json::to_json(plain_account()), expected);
    // The same text is used for reading, so the writer and the reader can't drift apart together
    // unnoticed.
    EXPECT_EQ(read_ok<Account>(expected), plain_account());
}

TEST(AccountJson, FullAccountRoundTrips) {
    // Fills what the plain account leaves empty. The fragments below pin the less obvious forms,
    // and the comparison at the end covers the rest.
    Account account = plain_account();
    account.kind = AccountKind::Gmail;
    account.sync_window = SyncWindow::last_days(30);
    account.capabilities.mail = true;
    account.capabilities.keyword_limit = 10000;
    account.capabilities.max_message_size = 36700160;
    // Between them the two identities show each nullable member once with a value and once as
    // null.
    account.identities = {
        Identity{"Ann", "ann@example.org", "<b>A</b>", std::nullopt, "reply@example.org", true},
        Identity{"Work", "w@example.org", std::nullopt, "-- \nW\t", std::nullopt, false},
    };
    account.username = "ann";
    account.credential_ref = "quillmere/account-42/imap/password-v1";
    account.oauth = OAuthState{"google",
                               {"mail", "calendar"},
                               Timestamp{sys_days{2026y / March / 1} + 9h + 30min + 250ms}};
    account.status = AccountStatus::error("line\nbreak\x01");
    const std::string text = json::to_json(account);
    EXPECT_NE(text.find(R"("sync_window":{"Days":30})"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("keyword_limit":10000,"max_message_size":36700160,)"),
              std::string::npos);
    EXPECT_NE(text.find(R"("identities":[{"name":"Ann","email":"ann@example.org",)"
                        R"("signature_html":"<b>A</b>","signature_text":null,)"
                        R"("reply_to":"reply@example.org","is_default":true},)"
                        R"({"name":"Work","email":"w@example.org","signature_html":null,)"
                        R"("signature_text":"-- \nW\t","reply_to":null,"is_default":false}])"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("oauth":{"provider":"google","scopes":["mail","calendar"],)"
                        R"("expires_at":"2026-03-01T09:30:00.250Z"})"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("email":"ann@example.org","username":"ann","colour")"),
              std::string::npos)
        << text;
    // The second closing brace belongs to the account, so this also shows that the status is its
    // last member.
    EXPECT_NE(text.find(R"("status":{"Error":"line\nbreak\u0001"}})"), std::string::npos) << text;
    EXPECT_EQ(read_ok<Account>(text), account);
}

TEST(AccountJson, ExpiresAtFractionDigits) {
    const Timestamp base{sys_days{2026y / March / 1} + 9h + 30min};
    struct Case {
        Timestamp at;
        std::string_view text;
    };
    // The fraction has no digits or a group of three, six or nine, whichever is the shortest that
    // loses nothing: 250 ms gives .250, not .25, and 1 ns needs all nine.
    const Case cases[] = {
        {base, R"("2026-03-01T09:30:00Z")"},
        {base + 250ms, R"("2026-03-01T09:30:00.250Z")"},
        {base + 1us, R"("2026-03-01T09:30:00.000001Z")"},
        {base + 1ns, R"("2026-03-01T09:30:00.000000001Z")"},
    };
    for (const Case& c : cases) {
        const OAuthState state{"microsoft", {}, c.at};
        const std::string expected =
            std::string(R"({"provider":"microsoft","scopes":[],"expires_at":)") +
            std::string(c.text) + "}";
        EXPECT_EQ(json::to_json(state), expected);
        EXPECT_EQ(read_ok<OAuthState>(expected), state);
    }
}

TEST(AccountJson, StatusForms) {
    // States without data are plain strings. An error is an object with one member and keeps that
    // form when its message is empty.
    EXPECT_EQ(json::to_json(AccountStatus::offline()), R"("Offline")");
    EXPECT_EQ(json::to_json(AccountStatus::auth_required()), R"("AuthRequired")");
    EXPECT_EQ(json::to_json(AccountStatus::error("")), R"({"Error":""})");
    EXPECT_EQ(read_ok<AccountStatus>(R"({"Error":"x"})"), AccountStatus::error("x"));
    // The object form with null is read as well, though the writer does not produce it.
    EXPECT_EQ(read_ok<AccountStatus>(R"({"Connected":null})"), AccountStatus::connected());
}

TEST(AccountJson, KindReading) {
    EXPECT_EQ(read_ok<AccountKind>(R"("Imap")"), AccountKind::Imap);
    EXPECT_EQ(read_ok<AccountKind>(R"({"Imap":null})"), AccountKind::Imap);
    for (AccountKind kind : kAccountKinds) {
        EXPECT_EQ(json::to_json(kind), fmt::format("\"{}\"", account_kind_name(kind)));
    }
    // The name must match in case, carry no data and stand alone: a payload of 1, an empty object
    // and two names at once are all refused.
    for (std::string_view refused : {R"("imap")", R"({"Imap":1})", R"({})",
                                     R"({"Imap":null,"Pop3":null})", "3", "null", R"(["Imap"])"}) {
        // An empty string means that reading succeeded, so any text counts as a refusal.
        EXPECT_NE(read_error<AccountKind>(refused), "") << refused;
        EXPECT_NE(tree_error<AccountKind>(refused), "") << refused;
    }
}

TEST(AccountJson, SyncWindowReading) {
    EXPECT_EQ(read_ok<SyncWindow>(R"("All")"), SyncWindow::all());
    EXPECT_EQ(read_ok<SyncWindow>(R"({"All":null})"), SyncWindow::all());
    // Days are an unsigned 16-bit number, and both ends of its range are read. Zero passes here
    // and is turned down only by mail_period_start().
    EXPECT_EQ(read_ok<SyncWindow>(R"({"Days":65535})"), SyncWindow::last_days(65535));
    EXPECT_EQ(read_ok<SyncWindow>(R"({"Days":0})"), SyncWindow::last_days(0));
    // 3e1 equals 30 but is not written as an integer, so it is refused like 30.5. "Days" needs its
    // number, and "All" must not have one.
    for (std::string_view refused :
         {R"({"Days":65536})", R"({"Days":-1})", R"({"Days":30.5})", R"({"Days":3e1})",
          R"({"Days":null})", R"("Days")", R"({"All":1})", R"("Week")", R"({})", "7"}) {
        EXPECT_NE(read_error<SyncWindow>(refused), "") << refused;
        EXPECT_NE(tree_error<SyncWindow>(refused), "") << refused;
    }
}

TEST(MailPeriod, StartOfWindow) {
    const Timestamp now{sys_days{2026y / March / 10}};
    const auto all = mail_period_start(SyncWindow::all(), now);
    ASSERT_TRUE(all.has_value());
    // The outer result says the call succeeded; the empty inner one says that the period has no
    // start, so mail of any age belongs to it.
    EXPECT_FALSE(all->has_value());
    const auto three = mail_period_start(SyncWindow::last_days(3), now);
    ASSERT_TRUE(three.has_value());
    // Three days back from 10 March is 7 March.
    EXPECT_EQ(*three, std::optional<Timestamp>(Timestamp{sys_days{2026y / March / 7}}));
    // A zero window fails instead of giving a period that starts now.
    const auto zero = mail_period_start(SyncWindow::last_days(0), now);
    ASSERT_FALSE(zero.has_value());
    EXPECT_EQ(zero.error().message(),
              "Invalid data or provider response: Mail period must be positive");
}

}  // namespace
}  // namespace quillmere::contracts::model
