/*
 * Pins down the stored forms of an account: the JSON texts for settings and capabilities, and the
 * mapping of an accounts row to an Account. The AccountTexts tests need no database; they compare
 * the written text character by character and read it back. The AccountRows tests insert one row
 * through the store's write connection, select it and pass the statement to account_from_row.
 * Refused input is checked by error kind or condition, so a failure for the wrong reason does not
 * pass.
 */
#include "quillmere/store/accounts/account_rows.hpp"

#include <gtest/gtest.h>

#include "fixture.hpp"

namespace quillmere::store::testing {
namespace {

using accounts::Account;
using accounts::AccountStatus;
using accounts::CapabilitySet;

// The exact text of a default CapabilitySet: the two limits are null and the flags false. Key
// order counts, because the writer's output is compared with it as a string. Other tests cut keys
// out of it or store it in a row.
constexpr std::string_view kEmptyCaps =
    R"({"mail":false,"mail_import":false,"mail_push":false,"server_threads":false,"server_search":false,)"
    R"("arbitrary_keywords":false,"keyword_limit":null,"max_message_size":null,"folder_hierarchy":false,)"
    R"("multi_folder_message":false,"move_within_account":false,"drafts_on_server":false,"sent_on_server":false,)"
    R"("vacation_response":false,"server_rules":false,"shared_mailboxes":false,"calendar":false,)"
    R"("calendar_ical_native":false,"freebusy":false,"scheduling":false,"tasks":false,"contacts":false,)"
    R"("directory_search":false,"oauth":false})";

// Checks both directions: the settings must give exactly this text, and the text must give equal
// settings back. A change in key order or spacing fails here even if the reader would still accept
// it.
TEST(AccountTexts, SettingsTextIsExact) {
    struct Case {
        AccountSettings settings;
        std::string_view text;
    };
    // The quote inside the address checks that the writer escapes strings and the reader undoes
    // it.
    AccountSettings all = settings_of(AccountKind::ExchangeEws, "a\"b@example.test");
    all.sync_window = contracts::model::SyncWindow::all();
    all.endpoints = {{"ews_url", "https://mail.example.test/EWS"}};
    AccountSettings none = settings_of(AccountKind::Gmail, "g@example.test");
    // A window of zero days is not the same as no limit: it is written as {"Days":0}, while all()
    // is written as the bare string "All".
    none.sync_window = contracts::model::SyncWindow::last_days(0);
    // An empty map must still be written as {}, not left out.
    none.endpoints.clear();
    const Case cases[] = {
        {imap_settings("w@example.test"),
         R"({"kind":"Imap","email":"w@example.test","display_name":"Work","colour":"#336699","sync_window":{"Days":30},)"
         R"("endpoints":{"allow_unencrypted":"false","imap_host":"imap.example.test"}})"},
        {all,
         R"({"kind":"ExchangeEws","email":"a\"b@example.test","display_name":"Work","colour":"#336699",)"
         R"("sync_window":"All","endpoints":{"ews_url":"https://mail.example.test/EWS"}})"},
        {none,
         R"({"kind":"Gmail","email":"g@example.test","display_name":"Work","colour":"#336699",)"
         R"("sync_window":{"Days":0},"endpoints":{}})"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(accounts::settings_to_json(c.settings), c.text);
        auto back = accounts::settings_from_json(c.text);
        ASSERT_TRUE(back.has_value()) << c.text;
        EXPECT_EQ(*back, c.settings);
        // A text without a user name is a success holding nullopt, not an error.
        EXPECT_EQ(accounts::username_from_json(c.text).value(), std::nullopt);
    }
}

TEST(AccountTexts, UsernameFollowsTheSettings) {
    const AccountSettings settings = imap_settings("w@example.test");
    // The user name becomes one more key after endpoints, with its quote escaped; the rest of the
    // text is the same as without it.
    const std::string text = accounts::settings_to_json(settings, "w\"1");
    EXPECT_EQ(
        text,
        R"({"kind":"Imap","email":"w@example.test","display_name":"Work","colour":"#336699","sync_window":{"Days":30},)"
        R"("endpoints":{"allow_unencrypted":"false","imap_host":"imap.example.test"},"username":"w\"1"})");
    // The settings read past it; the user name is read alone.
    EXPECT_EQ(accounts::settings_from_json(text).value(), settings);
    EXPECT_EQ(accounts::username_from_json(text).value(), "w\"1");
    EXPECT_EQ(accounts::username_from_json("{}").value(), std::nullopt);
    // A missing user name is fine, but one of the wrong type is a Json error, not treated as
    // absent.
    EXPECT_EQ(accounts::username_from_json(R"({"username":7})").error().kind(),
              StoreErrorKind::Json);
}

TEST(AccountTexts, SettingsReaderRefusals) {
    // In order: no fields at all; a kind spelled as in the kind column, where this text needs
    // "ExchangeEws"; null in place of the endpoints object; and stray characters after a complete
    // object.
    const std::string_view bad[] = {
        "{}",  // the Local Folders text
        R"({"kind":"ews","email":"","display_name":"","colour":"","sync_window":"All","endpoints":{}})",
        R"({"kind":"Imap","email":"","display_name":"","colour":"","sync_window":"All","endpoints":null})",
        R"({"kind":"Imap","email":"","display_name":"","colour":"","sync_window":"All","endpoints":{}} x)",
    };
    for (auto text : bad) {
        auto r = accounts::settings_from_json(text);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error().kind(), StoreErrorKind::Json) << text;
    }
    // The message has to name the absent field, not just report that reading failed.
    EXPECT_NE(accounts::settings_from_json("{}").error().json_error().message.find(
                  "missing field `kind`"),
              std::string::npos);
}

TEST(AccountTexts, CapabilityTextIsExact) {
    EXPECT_EQ(accounts::capabilities_to_json(CapabilitySet{}), kEmptyCaps);
    CapabilitySet caps;
    caps.mail = true;
    caps.keyword_limit = 64;
    caps.max_message_size = 26214400;
    caps.oauth = true;
    const std::string text = accounts::capabilities_to_json(caps);
    // The limits are written as bare numbers once set, in place of the null seen in kEmptyCaps.
    EXPECT_NE(text.find(R"("keyword_limit":64,"max_message_size":26214400,)"), std::string::npos)
        << text;
    EXPECT_EQ(*accounts::capabilities_from_json(text), caps);
    // Without the optional limits it still reads; without a boolean it does not.
    std::string no_limit(kEmptyCaps);
    // The trailing comma goes with the key, so what is left is still valid JSON and only the
    // missing key is tested.
    no_limit.erase(no_limit.find(R"("keyword_limit":null,)"),
                   std::string_view(R"("keyword_limit":null,)").size());
    EXPECT_EQ(*accounts::capabilities_from_json(no_limit), CapabilitySet{});
    std::string no_oauth(kEmptyCaps);
    // This key is the last one, so here the comma before it is removed instead.
    no_oauth.erase(no_oauth.find(R"(,"oauth":false)"),
                   std::string_view(R"(,"oauth":false)").size());
    auto missing = accounts::capabilities_from_json(no_oauth);
    ASSERT_FALSE(missing.has_value());
    // Capability texts fail with an SQLite conversion error, unlike settings texts, which fail
    // with StoreErrorKind::Json.
    EXPECT_EQ(missing.error().condition, sqlite::Condition::Conversion);
    EXPECT_NE(missing.error().message.find("missing field `oauth`"), std::string::npos)
        << missing.error().message;
    // Text after the closing brace is refused even when it is valid JSON by itself.
    EXPECT_FALSE(accounts::capabilities_from_json(std::string(kEmptyCaps) + "{}").has_value());
}

// Fixture for mapping single rows: row() builds the INSERT and map() runs it and maps the result.
// Errors from the SQL and from the mapping come back through the same Result, so a test that
// expects a failure should also check its condition.
class AccountRows : public StoreFixture {
  protected:
    // Maps the one row of `select` (run on the write connection after `setup`).
    sqlite::Result<Account> map(std::string_view setup,
                                std::string_view select = "SELECT * FROM accounts") {
        auto w = store().writer();
        // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value.
        EXPECT_TRUE(w.has_value());
        auto& c = w->connection();
        // Makes each call independent: row() always uses id 7, so a second insert would otherwise
        // clash with the first.
        if (auto r = c.exec("DELETE FROM accounts"); !r)
            return std::unexpected(r.error());
        if (auto r = c.exec(setup); !r)
            return std::unexpected(r.error());
        auto st = c.prepare(select);
        if (!st)
            return std::unexpected(st.error());
        // The statement must stand on a row before account_from_row can read its columns.
        auto row = st->step();
        EXPECT_TRUE(row.has_value() && *row);
        return accounts::account_from_row(*st);
    }
    // The arguments detail, days and caps are pasted in as raw SQL, so callers pass NULL, a number
    // or a text with its own single quotes. The others are quoted here and must not contain a
    // single quote. The format arguments follow the column order, not the parameter order.
    static std::string row(std::string_view kind, std::string_view status,
                           std::string_view detail = "NULL", std::string_view days = "NULL",
                           std::string_view caps = "NULL", std::string_view settings = "{}") {
        return fmt::format(
            "INSERT INTO "
            "accounts(id,kind,display_name,email,colour,sort_order,sync_window_days,settings_json,"
            "credential_ref,capabilities_json,status,status_detail,created_at) "
            "VALUES(7,'{}','Name','a@example.test',"
            "'#111111',3,{},'{}','cred-7',{},'{}',{},1000)",
            kind, days, settings, caps, status, detail);
    }
};

TEST_F(AccountRows, KindsAndStatuses) {
    struct Case {
        std::string_view kind;
        std::string_view status;
        std::string_view detail;
        std::optional<AccountKind> want_kind;  // none: the row fails
        AccountStatus want_status;
    };
    // The detail counts only for the error status: 'ignored' on an offline row is dropped, and an
    // error row with a NULL detail gets an empty message. Status names are case-sensitive, so
    // "Connected" fails just as the unknown "sleeping" does.
    const Case cases[] = {
        {"tarvexo", "connected", "NULL", AccountKind::Tarvexo, AccountStatus::connected()},
        {"ews", "offline", "'ignored'", AccountKind::ExchangeEws, AccountStatus::offline()},
        {"graph", "auth_required", "NULL", AccountKind::MicrosoftGraph,
         AccountStatus::auth_required()},
        {"imap", "error", "'Server said no'", AccountKind::Imap,
         AccountStatus::error("Server said no")},
        {"caldav", "error", "NULL", AccountKind::CalDav, AccountStatus::error("")},
        {"pop3", "offline", "NULL", AccountKind::Pop3, AccountStatus::offline()},
        {"gmail", "offline", "NULL", AccountKind::Gmail, AccountStatus::offline()},
        {"local", "connected", "NULL", AccountKind::Local, AccountStatus::connected()},
        {"imap", "Connected", "NULL", std::nullopt, AccountStatus::offline()},
        {"imap", "sleeping", "NULL", std::nullopt, AccountStatus::offline()},
    };
    for (const auto& c : cases) {
        auto a = map(row(c.kind, c.status, c.detail));
        // The want_status of these rows is a filler that is not compared.
        if (!c.want_kind) {
            ASSERT_FALSE(a.has_value()) << c.status;
            EXPECT_EQ(a.error().condition, sqlite::Condition::InvalidQuery);
            continue;
        }
        ASSERT_TRUE(a.has_value()) << c.kind << " " << a.error().text();
        EXPECT_EQ(a->kind, *c.want_kind);
        EXPECT_EQ(a->status, c.want_status) << c.status;
        EXPECT_EQ(a->id.value(), 7);
        EXPECT_EQ(a->order, 3);
        EXPECT_EQ(a->credential_ref, "cred-7");
        EXPECT_EQ(a->capabilities, CapabilitySet{});  // NULL column
        EXPECT_TRUE(a->identities.empty());
    }
}

TEST_F(AccountRows, UnknownKindIsAnError) {
    // The latest schema refuses such a kind; an older or damaged file may still hold one.
    sql("PRAGMA ignore_check_constraints=ON");
    auto a = map(row("LOCAL", "offline"));
    // Switched back before the assertions, since a failed ASSERT leaves the test at once.
    sql("PRAGMA ignore_check_constraints=OFF");
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().condition, sqlite::Condition::InvalidQuery);
}

TEST_F(AccountRows, ColumnsAndLimits) {
    auto days = map(row("imap", "offline", "NULL", "30"));
    ASSERT_TRUE(days.has_value());
    EXPECT_EQ(days->sync_window, contracts::model::SyncWindow::last_days(30));
    // A NULL in sync_window_days means no limit.
    auto all = map(row("imap", "offline"));
    EXPECT_TRUE(all->sync_window.is_all());
    // A day count too large for the window is an error that carries the value, not a silently
    // shortened window.
    auto far = map(row("imap", "offline", "NULL", "70000"));
    ASSERT_FALSE(far.has_value());
    EXPECT_EQ(far.error().condition, sqlite::Condition::OutOfRange);
    EXPECT_EQ(far.error().b, 70000);

    // The inner quotes make the JSON an SQL string, since row() pastes this argument in raw.
    auto caps = map(row("imap", "offline", "NULL", "NULL", fmt::format("'{}'", kEmptyCaps)));
    ASSERT_TRUE(caps.has_value());
    // The flags that are absent are not filled in with false; the whole row fails.
    auto bad_caps = map(row("imap", "offline", "NULL", "NULL", "'{\"mail\":true}'"));
    ASSERT_FALSE(bad_caps.has_value());
    EXPECT_EQ(bad_caps.error().condition, sqlite::Condition::Conversion);

    // status_detail is read only for 'error': a select without it still maps other rows.
    constexpr std::string_view kNoDetail =
        "SELECT "
        "id,kind,display_name,email,colour,sort_order,sync_window_days,settings_json,"
        "capabilities_json,credential_ref,status "
        "FROM accounts";
    auto offline = map(row("imap", "offline"), kNoDetail);
    ASSERT_TRUE(offline.has_value()) << offline.error().text();
    EXPECT_EQ(offline->status, AccountStatus::offline());
    // The same select with an error row now needs the absent column, so the lookup by name fails.
    auto error = map(row("imap", "error", "'x'"), kNoDetail);
    ASSERT_FALSE(error.has_value());
    EXPECT_EQ(error.error().condition, sqlite::Condition::ColumnName);

    // The user name of the settings text; a row written before it was kept there has none.
    const std::string settings =
        accounts::settings_to_json(imap_settings("a@example.test"), std::string("bob"));
    auto named = map(row("imap", "offline", "NULL", "NULL", "NULL", settings));
    ASSERT_TRUE(named.has_value()) << named.error().text();
    EXPECT_EQ(named->username, "bob");
    auto earlier = map(row("imap", "offline", "NULL", "NULL", "NULL",
                           accounts::settings_to_json(imap_settings("a@example.test"))));
    ASSERT_TRUE(earlier.has_value());
    EXPECT_EQ(earlier->username, std::nullopt);
    // Only the user name is at fault here. Rows with the settings text {} map without trouble
    // above, so the mapper does not demand the full settings; a user name of the wrong type still
    // fails the row, as a conversion error.
    auto bad_name = map(row("imap", "offline", "NULL", "NULL", "NULL", R"({"username":["b"]})"));
    ASSERT_FALSE(bad_name.has_value());
    EXPECT_EQ(bad_name.error().condition, sqlite::Condition::Conversion);

    // Written out by hand because row() fixes the id at 7. An id of 0 is refused although SQLite
    // stores it.
    auto zero =
        map("INSERT INTO accounts(id,kind,display_name,email,colour,settings_json,created_at) "
            "VALUES(0,'imap','n','e','c','{}',1)");
    ASSERT_FALSE(zero.has_value());
    EXPECT_EQ(zero.error().condition, sqlite::Condition::OutOfRange);
    EXPECT_EQ(zero.error().a, 0);
}

}  // namespace
}  // namespace quillmere::store::testing
