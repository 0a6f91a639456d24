/*
 * Checks how account setup recognises, stores and refuses accounts. Endpoint comparison is tested
 * directly on maps. The account_add tests send JSON through the dispatcher and then count the
 * stored IMAP accounts, while the browser sign-in tests await finish_browser_sign_in on the
 * service. Fake accounts registered with factory_ stand in for the mail servers, so each one has
 * to be registered under the right id before the call that opens it.
 */
#include <gtest/gtest.h>

#include <limits>

#include "command_fixture.hpp"
#include "quillmere/app/commands/commands.hpp"
#include "quillmere/core/lib/store_tasks.hpp"

namespace quillmere::app::testing {
namespace {

TEST(ComparableEndpoints, TypedHostsAndStoredUrlsMeetInOneForm) {
    using Map = std::map<std::string, std::string>;
    struct Row {
        Map typed;
        Map stored;
        bool same;
    };
    const std::vector<Row> rows = {
        {{{"imap_host", "Mail.Example.test"}, {"smtp_host", "mail.example.test:465"}},
         {{"imap_url", "imaps://mail.example.test:993"}, {"smtp_url", "smtps://mail.example.test"}},
         true},
        {{{"imap_host", "mail.example.test:993"}, {"imap_url", "imaps://mail.example.test:993"}},
         {{"imap_url", "imaps://mail.example.test:993"}},
         true},
        {{{"pop3_host", "[2001:db8::1]"}}, {{"pop3_url", "pop3s://[2001:db8::1]:995"}}, true},
        {{{"imap_host", "mail.example.test:143"}},
         {{"imap_url", "imap://mail.example.test"}},
         true},
        {{{"imap_host", "mail.example.test:1993"}},
         {{"imap_url", "imaps://mail.example.test:993"}},
         false},
        {{{"imap_host", "mail.example.test"}}, {{"imap_url", "imap://mail.example.test"}}, false},
        {{{"imap_host", "mail.example.test"}, {"allow_unencrypted", "true"}},
         {{"imap_url", "imaps://mail.example.test:993"}},
         false},
        {{{"imap_host", "other.example.test"}},
         {{"imap_url", "imaps://mail.example.test:993"}},
         false},
        // A source stored without an outgoing server is the one typed with the field left empty.
        {{{"imap_host", "mail.example.test"}, {"smtp_host", " "}},
         {{"imap_url", "imaps://mail.example.test:993"}},
         true},
        {{{"imap_host", "mail.example.test"}, {"smtp_host", "mail.example.test"}},
         {{"imap_url", "imaps://mail.example.test:993"}},
         false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.typed.begin()->second + " / " + row.stored.begin()->second);
        EXPECT_EQ(comparable_endpoints(row.typed) == comparable_endpoints(row.stored), row.same);
    }
}

// Sets up what account_add needs: a fake for the connection check, on request an account already
// in the store, and a builder for the JSON arguments. Tests judge the outcome by the answered id
// and by how many IMAP accounts are listed afterwards.
class AccountAddTest : public CommandTest {
  protected:
    void SetUp() override {
        CommandTest::SetUp();
        // The connection check builds a provider for an account that has no id yet.
        auto checker = std::make_shared<FakeAccount>(
            *LocalId::from_row_id(std::numeric_limits<std::int64_t>::max()), AccountKind::Imap);
        // The checker sits under the largest 64-bit row id, far from the small ids that stored
        // accounts get in these tests.
        factory_->add(checker);
    }
    // A stored IMAP account whose endpoints are in the URL form a provider stores.
    std::shared_ptr<FakeAccount> stored_imap() {
        contracts::support::AccountSettings settings;
        settings.kind = AccountKind::Imap;
        settings.email = "old@example.test";
        settings.display_name = "old@example.test";
        settings.endpoints = {{"imap_url", "imaps://mail.example.test:993"},
                              {"smtp_url", "smtps://mail.example.test:465"}};
        const auto& store = service_->core().store;
        // The row comes first because its id names the keychain entry, the credential reference
        // and the fake registered below.
        auto created = store::accounts::create_account(store, settings, {});
        EXPECT_TRUE(created.has_value());
        // ASSERT macros need a function returning void, so this helper records the failure with
        // EXPECT and leaves by hand before created is read.
        if (!created)
            return nullptr;
        const auto entry = core::accounts::format_digest_name(store, created->id);
        contracts::credentials::PasswordRecord password{1, "old", "old-secret"};
        // The secret goes into the keychain under entry, and the account row then receives that
        // same name as its reference. Both must agree for the stored password to be found.
        EXPECT_TRUE(service_->core().credentials->keychain->set(entry, password.to_json()));
        EXPECT_TRUE(store::accounts::replace_credential_ref(store, created->id.value(), entry));
        auto account = std::make_shared<FakeAccount>(created->id, AccountKind::Imap);
        factory_->add(account);
        return account;
    }
    // Both endpoints and extra are pasted in as raw JSON without escaping. The first must be a
    // whole object, and extra must start with a comma because it follows the last member. The
    // password differs from the one stored_imap saves, as when a user signs in again.
    static std::string add_args(const std::string& email, const std::string& endpoints,
                                const std::string& extra = "") {
        return R"({"settings":{"kind":"Imap","email":")" + email +
               R"(","display_name":"x","colour":"#0865b9","sync_window":"All","endpoints":)" +
               endpoints +
               R"(},"credentials":{"Password":{"username":"old","password":"new-secret"}},"destination":false)" +
               extra + "}";
    }
    // A failed listing yields 0, but the EXPECT has already failed the test by then, so a test
    // that expects no accounts cannot pass on an error.
    std::size_t imap_accounts() {
        auto listed = await(accounts_list(service_));
        EXPECT_TRUE(listed.has_value());
        return listed ? listed->size() : 0;
    }
};

TEST_F(AccountAddTest, ReenteringAStoredImapAccountSignsItInAgain) {
    auto existing = stored_imap();
    // The same account is entered twice, first without and then with an attempt id. Both rounds
    // must lead back to the stored row, although the address differs in letter case and the hosts
    // are typed rather than given as URLs.
    for (const std::string& extra :
         {std::string(), std::string(R"(,"attemptId":"attempt-0002")")}) {
        SCOPED_TRACE(extra);
        auto answer = call(
            "account_add",
            add_args("OLD@example.test",
                     R"({"imap_host":"Mail.Example.test","smtp_host":"mail.example.test:465"})",
                     extra));
        ASSERT_TRUE(answer.has_value()) << answer.error().value;
        // member returns JSON text, so a string value still carries its quotes.
        EXPECT_EQ(member(*answer, "id"), "\"" + id_text(existing) + "\"");
        EXPECT_EQ(imap_accounts(), 1u);
    }
}

TEST_F(AccountAddTest, OtherEndpointsAddASecondAccountAndRefusedKindsAddNone) {
    stored_imap();
    // The next row id is the new account's: give it a fake so its provider opens. The fake
    // answers the settings it is given, so they come in the form a provider stores.
    auto next = std::make_shared<FakeAccount>(*LocalId::from_row_id(3), AccountKind::Imap);
    factory_->add(next);
    // Address and outgoing server equal the stored account's; only the IMAP port, 1993 instead of
    // 993, makes this a second account.
    auto added = call(
        "account_add",
        add_args(
            "old@example.test",
            R"({"imap_url":"imaps://mail.example.test:1993","smtp_url":"smtps://mail.example.test:465"})"));
    ASSERT_TRUE(added.has_value()) << added.error().value;
    EXPECT_EQ(member(*added, "id"), "\"3\"");
    EXPECT_EQ(imap_accounts(), 2u);

    // The outermost brace is left open so that each call below can either close it or add an
    // attemptId first.
    const std::string gmail =
        R"({"settings":{"kind":"Gmail","email":"g@example.test","display_name":"g","colour":"#0865b9","sync_window":"All","endpoints":{}},"credentials":{"Password":{"username":"g","password":"p"}},"destination":false)";
    auto direct = call("account_add", gmail + "}");
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(
        direct.error().value,
        R"({"code":"Unsupported","message":"Not supported: Account setup supports JMAP, Exchange EWS, IMAP/SMTP, and standalone CalDAV","retryable":false})");
    // With an attempt id the same Gmail settings are refused with a different message, so the two
    // texts are checked separately.
    auto attempted = call("account_add", gmail + R"(,"attemptId":"attempt-0003"})");
    ASSERT_FALSE(attempted.has_value());
    EXPECT_EQ(
        attempted.error().value,
        R"({"code":"Unsupported","message":"Not supported: Use the supported account sign-in route","retryable":false})");
    // Still the two accounts from before: neither refusal left a row behind.
    EXPECT_EQ(imap_accounts(), 2u);
}

TEST_F(AccountAddTest, CancelledAttemptStoresNothing) {
    // The cancel comes before the add, so the attempt id must be remembered as cancelled even
    // though no setup has used it yet. On an error value_or gives an empty string, which cannot
    // equal "true".
    ASSERT_EQ(call("account_cancel_setup", R"({"attemptId":"attempt-0004"})").value_or(""), "true");
    auto answer =
        call("account_add", add_args("new@example.test", R"({"imap_host":"imap.example.test"})",
                                     R"(,"attemptId":"attempt-0004")"));
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(member(answer.error().value, "code"), "\"Cancelled\"");
    EXPECT_EQ(imap_accounts(), 0u);
}

}  // namespace
}  // namespace quillmere::app::testing

namespace quillmere::app::testing {
namespace {

// What both browser sign-in commands do once their sign-in yielded a stored account.
class BrowserSignInAnswerTest : public CommandTest {
  protected:
    // deadline_ has to be set before CommandTest::SetUp, because that call starts the service.
    void SetUp() override {
        // Short, yet long enough for an opening that does not wait on the server.
        deadline_ = std::chrono::seconds(2);
        CommandTest::SetUp();
    }
};

TEST_F(BrowserSignInAnswerTest, AnswersTheReloadedAccountOnceItsProviderOpened) {
    auto account = add_account(AccountKind::Imap, "signed-in@example.test");
    ASSERT_TRUE(account);
    auto stored = await(service_->load_account(account->account()));
    ASSERT_TRUE(stored);
    // The sign-in's own copy is not the answer: the account is read again after opening.
    Account copy = *stored;
    // The changed name makes the two sources of an answer distinguishable: an answer that merely
    // echoed the copy would show this text instead of the stored address.
    copy.display_name = "copy the sign-in yielded";
    auto answered = await(finish_browser_sign_in(service_, copy));
    ASSERT_TRUE(answered) << answered.error().message;
    EXPECT_EQ(answered->display_name, "signed-in@example.test");
    EXPECT_EQ(answered->status, contracts::model::AccountStatus::connected());
    EXPECT_EQ(factory_->builds(account->account()), 1);

    // A failed sign-in is passed on and opens nothing.
    const CoreError refused =
        core::protocol_error("Google sign-in is already open. Complete it in your browser.");
    auto failed = await(finish_browser_sign_in(service_, std::unexpected(refused)));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), refused);
    // The count is still the 1 from the successful sign-in, which shows that the error was
    // returned without building a provider.
    EXPECT_EQ(factory_->builds(account->account()), 1);

    // A provider that does not open in time: the time-out text, the account still stored.
    account->set_latency(std::chrono::seconds(20));
    // The fake now takes 20 seconds against a deadline of 2, so the opening cannot finish in time.
    auto late = await(finish_browser_sign_in(service_, copy));
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), core::protocol_error(service::kConnectionTimedOut));
    EXPECT_TRUE(await(service_->load_account(account->account())));
}

}  // namespace
}  // namespace quillmere::app::testing
