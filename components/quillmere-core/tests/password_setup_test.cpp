/*
 * Drives password account set-up from start to finish and checks what is left in the account
 * store, the keychain and the attempt registry after success, refusal, timeout and cancellation.
 * Tests steer the server side through factory_->answer and factory_->delay, then usually block on
 * runtime_ until the coroutine ends. An attempt identifier ties a set-up to its cancel call and
 * serves once, so set_up makes a fresh one unless a test names its own. Many failures are compared
 * as whole CoreError values, which pins message text and the retryable flag too. The last tests
 * call the storage functions directly, without an attempt identifier.
 */
#include "quillmere/core/account_setup/password_setup.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "quillmere/contracts/credentials/password_record.hpp"
#include "quillmere/core/accounts/account_storage.hpp"
#include "quillmere/core/accounts/setup_attempts.hpp"
#include "quillmere/core/lib/removed_elsewhere.hpp"
#include "quillmere/runtime/oneshot.hpp"
#include "quillmere/store/accounts/accounts.hpp"
#include "support/core_fixture.hpp"

namespace quillmere::core::testing {
namespace {

using namespace std::chrono_literals;
using contracts::model::Account;
using contracts::provider::AuthKind;
using contracts::provider::ProviderError;

// Expected in three situations: a cancel during the server check, a cancel that came before the
// call, and reuse of a cancelled identifier.
const CoreError kCancelled =
    error_of(ErrorCode::Cancelled, "Account setup cancelled. No account was saved.", false);

// The address doubles as the display name, so it is copied twice and only the URL is moved. Kind,
// address and endpoints decide whether a set-up matches a stored account, so tests vary these two
// arguments to get a match or a second account.
AccountSettings tarvexo(std::string email, std::string session_url) {
    AccountSettings settings;
    settings.kind = AccountKind::Tarvexo;
    settings.email = email;
    settings.display_name = email;
    settings.endpoints["jmap_session_url"] = std::move(session_url);
    return settings;
}

class PasswordSetupTest : public StartedCoreFixture {
  protected:
    // Without an existing id the settings describe a new account; with one, the stored account
    // signs in and settings may be nullopt. The user name is always "heidi". The call blocks until
    // the set-up ends, so a test that cancels midway has to spawn its own task instead.
    std::expected<Account, CoreError> set_up(std::optional<AccountSettings> settings,
                                             std::string password = "first-pass",
                                             std::optional<LocalId> existing = std::nullopt,
                                             std::string attempt = "") {
        // An empty attempt asks for a generated identifier. GoogleTest builds a new fixture for
        // each test, so the counter starts at 0 and the first generated identifier is "attempt-1",
        // which one test uses literally.
        if (attempt.empty())
            attempt = "attempt-" + std::to_string(++attempts_);
        // options_ is read at each call, so a test can change the deadline between two set-ups.
        return runtime_.block_on(account_setup::add_password_account(
            *core_, existing, attempt, std::move(settings),
            Credentials::password("heidi", std::move(password)), options_));
    }

    // Accounts of kind Local are dropped, so a store holding nothing else reads as empty and the
    // sizes checked below count only the other kinds.
    std::vector<Account> accounts() {
        auto listed = store::accounts::list_accounts(core_->store);
        EXPECT_TRUE(listed) << listed.error().debug_text();
        std::erase_if(*listed, [](const Account& a) { return a.kind == AccountKind::Local; });
        return *listed;
    }

    // The password kept for the account, or none.
    std::optional<std::string> stored_password(LocalId id) {
        // Two layers come back: the outer one tells whether the keychain could be read, the inner
        // one whether it has an entry. A missing entry is a normal answer and gives nullopt, while
        // a failed read also fails the test.
        auto secret = keychain_->get(accounts::format_digest_name(core_->store, id));
        EXPECT_TRUE(secret);
        if (!secret || !*secret)
            return std::nullopt;
        // The secret is a JSON record rather than the bare password, so it has to be parsed before
        // comparing.
        auto record = contracts::credentials::PasswordRecord::from_json((*secret)->bytes());
        EXPECT_TRUE(record);
        return record->password;
    }

    // Counts entries by enumeration instead of by account id. A secret left behind by a failed
    // set-up would therefore show, although the test never received an id for it.
    std::size_t secrets_kept() {
        auto names = secrets_->enumerate("quillmere", "");
        return names ? names->size() : 0;
    }

    // What another device's removal of the account leaves in the store.
    void remove_elsewhere(LocalId id) {
        auto writer = core_->store.writer();
        ASSERT_TRUE(writer);
        auto& c = writer->connection();
        // An existing uuid for the account is kept. Otherwise account 7, for instance, gets
        // 'uuid-7'. The next statement looks the uuid up by account id, so it works in both cases.
        ASSERT_TRUE(
            c.execute("INSERT OR IGNORE INTO configuration_accounts(uuid,account_id) "
                      "VALUES('uuid-' || ?1, ?1)",
                      id.value()));
        // For 'uuid-7' this writes the key 'deleted/uuid-7' with device 'other'. The account row
        // itself stays, which is why accounts() still lists an account after its removal
        // elsewhere.
        ASSERT_TRUE(
            c.execute("INSERT INTO configuration_records(key,counter,device,value_json) "
                      "SELECT 'deleted/'||uuid,1,'other','true' FROM "
                      "configuration_accounts WHERE account_id=?1",
                      id.value()));
    }

    account_setup::PasswordSetupOptions options_;
    int attempts_ = 0;
};

TEST_F(PasswordSetupTest, NewAccountIsStoredWithItsPasswordOnlyInTheKeychain) {
    auto added = set_up(tarvexo("heidi@example.test", "https://jmap.example.test/jmap/"));
    ASSERT_TRUE(added) << added.error().message;
    EXPECT_EQ(added->kind, AccountKind::Tarvexo);
    EXPECT_EQ(added->email, "heidi@example.test");
    // The account carries the name of the keychain entry, not the secret. stored_password builds
    // the same name to find the password.
    EXPECT_EQ(added->credential_ref, accounts::format_digest_name(core_->store, added->id));
    EXPECT_EQ(stored_password(added->id), "first-pass");
    ASSERT_EQ(accounts().size(), 1u);
    // The server saw the password; the store holds no copy of it.
    auto seen = factory_->last()->credentials();
    // The credentials may be absent or of another form, so both are ruled out before the password
    // is read.
    ASSERT_TRUE(seen && seen->as_password());
    EXPECT_EQ(seen->as_password()->password, "first-pass");
    auto settings = store::accounts::account_settings(core_->store, added->id.value());
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->endpoints.at("jmap_session_url"), "https://jmap.example.test/jmap/");

    // One identifier serves one set-up.
    auto again = runtime_.block_on(account_setup::add_password_account(
        *core_, std::nullopt, "attempt-1", tarvexo("heidi@example.test", "https://x.test/"),
        Credentials::password("heidi", "p"), options_));
    // "attempt-1" is the identifier that set_up generated above, the counter going from 0 to 1. A
    // further set_up call placed earlier in this test would not disturb that, but a change to the
    // generated format would.
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(),
              error_of(ErrorCode::Protocol, "Account setup attempt already used", false));
}

TEST_F(PasswordSetupTest, RejectedSignInStoresNothing) {
    // The answer stays in force for later provider checks until a test assigns another one.
    factory_->answer = std::unexpected(ProviderError::auth(AuthKind::SignInRequired));
    auto added = set_up(tarvexo("heidi@example.test", "https://jmap.example.test/jmap/"), "wrong");
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().code, ErrorCode::Auth);
    EXPECT_FALSE(added.error().retryable);
    EXPECT_TRUE(accounts().empty());
    // Store and keychain are checked separately, since a secret without an account would not show
    // in accounts().
    EXPECT_EQ(secrets_kept(), 0u);
}

TEST_F(PasswordSetupTest, RefusalsBeforeAnyServerIsContacted) {
    // This four-argument helper is not account_setup::add_password_account. It puts the account
    // and its password in place without a provider being built, which the empty call list at the
    // end depends on.
    const LocalId stored =
        add_password_account(core_->store, *keychain_, AccountKind::Imap, "gone@example.test");
    remove_elsewhere(stored);
    // An empty attempt lets set_up generate a valid identifier, so only the last two cases are
    // about the identifier.
    struct Case {
        std::string name;
        std::optional<AccountSettings> settings;
        std::optional<LocalId> existing;
        std::string attempt;
        CoreError expected;
    };
    // Only the kind changes; address and endpoint stay usable, so the kind is what gets refused.
    auto of_kind = [](AccountKind kind) {
        AccountSettings s = tarvexo("heidi@example.test", "https://jmap.example.test/jmap/");
        s.kind = kind;
        return s;
    };
    const CoreError wrong_route = error_of(
        ErrorCode::Unsupported, "Not supported: Use the supported account sign-in route", false);
    // "abcdefg" fails with seven characters, while "abcd.efgh" has nine, as many as the accepted
    // "attempt-1", and fails for its full stop. The unknown account has no settings either, yet
    // gives NotFound: the request for settings applies only when no existing account is named.
    const std::vector<Case> cases = {
        {"gmail", of_kind(AccountKind::Gmail), {}, "", wrong_route},
        {"graph", of_kind(AccountKind::MicrosoftGraph), {}, "", wrong_route},
        {"local", of_kind(AccountKind::Local), {}, "", wrong_route},
        {"no settings",
         std::nullopt,
         {},
         "",
         error_of(ErrorCode::Protocol, "Provide account settings", false)},
        {"unknown account", std::nullopt, LocalId::parse("4711").value(), "",
         error_of(ErrorCode::NotFound, "Item not found", false)},
        {"removed elsewhere", std::nullopt, stored, "",
         error_of(ErrorCode::Conflict, lib::kRemovedOnAnotherDevice, false)},
        {"short identifier",
         of_kind(AccountKind::Tarvexo),
         {},
         "abcdefg",
         error_of(ErrorCode::Protocol, "Invalid account setup attempt", false)},
        {"full stop",
         of_kind(AccountKind::Tarvexo),
         {},
         "abcd.efgh",
         error_of(ErrorCode::Protocol, "Invalid account setup attempt", false)},
    };
    for (const Case& c : cases) {
        auto added = set_up(c.settings, "p", c.existing, c.attempt);
        ASSERT_FALSE(added) << c.name;
        EXPECT_EQ(added.error(), c.expected) << c.name << ": " << added.error().message;
    }
    // Checked once after the loop because the call list accumulates: a single case that reached
    // the factory would leave an entry.
    EXPECT_TRUE(factory_->calls().empty());
    // The one account is the one removed elsewhere, whose row is still there.
    EXPECT_EQ(accounts().size(), 1u);
}

TEST_F(PasswordSetupTest, CancelDuringTheServerCheckEndsAtOnceAndStoresNothing) {
    // An hour is far beyond the five seconds allowed below, so a late server answer cannot be what
    // ends the set-up.
    factory_->delay = std::chrono::milliseconds(std::chrono::hours(1));
    auto [sender, receiver] = runtime::oneshot<std::expected<Account, CoreError>>();
    // Core and sender are parameters, not captures. A coroutine copies or moves its parameters
    // into its own frame, whereas captures stay in the lambda object and would be reached through
    // it after each suspension.
    auto body =
        [](lib::Core core,
           runtime::OneshotSender<std::expected<Account, CoreError>> out) -> runtime::Task<void> {
        auto added = co_await account_setup::add_password_account(
            core, std::nullopt, "silent-server-1",
            tarvexo("heidi@example.test", "https://jmap.example.test/jmap/"),
            Credentials::password("heidi", "p"));
        (void)std::move(out).send(std::move(added));
    };
    runtime_.spawn(body(*core_, std::move(sender)));
    // The check is under way once the provider exists.
    for (int i = 0; i < 500 && factory_->calls().empty(); ++i)
        std::this_thread::sleep_for(2ms);
    // The wait gives up after 500 rounds of 2 ms, about one second, so a set-up that never reaches
    // the factory fails here instead of hanging the test.
    ASSERT_EQ(factory_->calls().size(), 1u);

    // Taken before the cancel, so the limit covers both the cancel call and the ending of the
    // suspended set-up.
    const auto started = std::chrono::steady_clock::now();
    auto cancelled = account_setup::cancel_setup_attempt(*core_->setup_attempts, "silent-server-1");
    ASSERT_TRUE(cancelled);
    // The outer result says that the call worked, the inner flag that the cancel took effect.
    EXPECT_TRUE(*cancelled);
    auto outcome = runtime_.block_on(receiver.recv());
    // The outer layer belongs to the channel, the inner one is the result of the set-up itself.
    ASSERT_TRUE(outcome);
    ASSERT_FALSE(*outcome);
    EXPECT_EQ(outcome->error(), kCancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_TRUE(accounts().empty());
    EXPECT_EQ(secrets_kept(), 0u);
    // The identifier stays taken, and reads as cancelled.
    auto reuse = set_up(tarvexo("heidi@example.test", "https://x.test/"), "p", std::nullopt,
                        "silent-server-1");
    // The delay is still an hour, so this refusal has to come before the server check. A finished
    // attempt reads "already used" instead.
    ASSERT_FALSE(reuse);
    EXPECT_EQ(reuse.error(), kCancelled);
}

TEST_F(PasswordSetupTest, CancelBeforeTheCallAndAfterTheCommit) {
    // Cancelling an identifier nobody has used yet succeeds and is remembered, so a cancel that
    // overtakes its own set-up is not lost.
    auto early = account_setup::cancel_setup_attempt(*core_->setup_attempts, "cancelled-first");
    ASSERT_TRUE(early && *early);
    auto refused = set_up(tarvexo("heidi@example.test", "https://jmap.example.test/jmap/"), "p",
                          std::nullopt, "cancelled-first");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kCancelled);
    EXPECT_TRUE(factory_->calls().empty());

    auto added = set_up(tarvexo("heidi@example.test", "https://jmap.example.test/jmap/"), "p",
                        std::nullopt, "committed-one");
    ASSERT_TRUE(added) << added.error().message;
    auto late = account_setup::cancel_setup_attempt(*core_->setup_attempts, "committed-one");
    ASSERT_TRUE(late);
    // False means too late: the account was committed, and the cancel leaves it in place.
    EXPECT_FALSE(*late);
    EXPECT_EQ(accounts().size(), 1u);
}

TEST_F(PasswordSetupTest, SilentServerGivesTheRetryableNetworkError) {
    factory_->delay = std::chrono::milliseconds(std::chrono::hours(1));
    // The deadline, not the hour-long delay, ends the check. Unlike a rejected password or a
    // cancel, this error is retryable.
    options_.connection_deadline = 100ms;
    auto added = set_up(tarvexo("heidi@example.test", "https://jmap.example.test/jmap/"));
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error(),
              error_of(ErrorCode::Network,
                       "Network unavailable: Connection check timed out. Check the server "
                       "address and try again.",
                       true));
    EXPECT_TRUE(accounts().empty());
}

TEST_F(PasswordSetupTest, AddingAgainSignsTheStoredAccountInInstead) {
    auto first = set_up(tarvexo("Heidi@Example.test", "https://jmap.example.test/jmap/"));
    ASSERT_TRUE(first) << first.error().message;
    // Same kind and endpoints, the address differing only in the case of letters.
    auto again =
        set_up(tarvexo("heidi@example.TEST", "https://jmap.example.test/jmap/"), "second-pass");
    ASSERT_TRUE(again) << again.error().message;
    // A match turns the second set-up into a sign-in: same id, first spelling of the address kept,
    // password replaced under the same keychain name, hence still one secret.
    EXPECT_EQ(again->id, first->id);
    EXPECT_EQ(again->email, "Heidi@Example.test");
    EXPECT_EQ(stored_password(first->id), "second-pass");
    EXPECT_EQ(accounts().size(), 1u);
    EXPECT_EQ(secrets_kept(), 1u);

    // One endpoint different: another account.
    auto other = set_up(tarvexo("heidi@example.test", "https://other.example.test/jmap/"));
    ASSERT_TRUE(other) << other.error().message;
    EXPECT_NE(other->id, first->id);
    EXPECT_EQ(accounts().size(), 2u);
}

TEST_F(PasswordSetupTest, MatchRemovedOnAnotherDeviceIsRefusedBeforeTheCommit) {
    auto first = set_up(tarvexo("heidi@example.test", "https://jmap.example.test/jmap/"));
    ASSERT_TRUE(first) << first.error().message;
    remove_elsewhere(first->id);
    auto again = set_up(tarvexo("heidi@example.test", "https://jmap.example.test/jmap/"),
                        "new-pass", std::nullopt, "match-removed");
    ASSERT_FALSE(again);
    // The sign-in would be accepted as it was the first time. The deletion record causes the
    // refusal, and the old password must survive it.
    EXPECT_EQ(again.error(), error_of(ErrorCode::Conflict, lib::kRemovedOnAnotherDevice, false));
    EXPECT_EQ(stored_password(first->id), "first-pass");
    // Not committed: a cancel still counts.
    auto cancel = account_setup::cancel_setup_attempt(*core_->setup_attempts, "match-removed");
    ASSERT_TRUE(cancel);
    EXPECT_FALSE(*cancel);  // finished by the failure
}

TEST_F(PasswordSetupTest, StoredAccountKeepsItsSettingsAndGetsTheNewPassword) {
    auto first = set_up(tarvexo("heidi@example.test", "https://jmap.example.test/jmap/"));
    ASSERT_TRUE(first) << first.error().message;
    // The given settings are ignored for a stored account.
    auto renewed =
        set_up(tarvexo("other@example.test", "https://elsewhere.test/"), "renewed-pass", first->id);
    ASSERT_TRUE(renewed) << renewed.error().message;
    EXPECT_EQ(renewed->id, first->id);
    // Looks at what the provider was given, which proves that the check ran against the stored
    // endpoint and not the one passed in.
    EXPECT_EQ(factory_->last()->settings()->endpoints.at("jmap_session_url"),
              "https://jmap.example.test/jmap/");
    EXPECT_EQ(stored_password(first->id), "renewed-pass");
    EXPECT_EQ(renewed->username, "heidi");
}

TEST_F(PasswordSetupTest, ARefusedSignInOfAStoredAccountShowsOnTheAccount) {
    auto first = set_up(tarvexo("heidi@example.test", "https://jmap.example.test/jmap/"));
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->username, "heidi");
    // The status is remembered instead of assumed, because the first half only asks that an
    // unreachable server leaves it unchanged.
    const auto status = first->status;
    factory_->answer = std::unexpected(ProviderError::network("unreachable"));
    ASSERT_FALSE(set_up(std::nullopt, "other-pass", first->id));
    EXPECT_EQ(accounts().at(0).status, status) << "a server out of reach refused nothing";

    factory_->answer = std::unexpected(ProviderError::auth(AuthKind::SignInRequired));
    auto refused = set_up(std::nullopt, "wrong-pass", first->id);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code, ErrorCode::Auth);
    EXPECT_EQ(accounts().at(0).status, contracts::model::AccountStatus::auth_required());
    // The refused password is not written, so the keychain keeps the earlier one even though the
    // account now asks for a sign-in.
    EXPECT_EQ(stored_password(first->id), "first-pass");
}

// Adds nothing to the fixture; it groups the tests that call the storage functions beneath the
// set-up.
class AccountStorageTest : public PasswordSetupTest {};

TEST_F(AccountStorageTest, NoneCredentialsStoreTheAccountWithoutASecret) {
    auto added = runtime_.block_on(accounts::validate_and_store_account(
        tarvexo("heidi@example.test", "https://jmap.example.test/jmap/"), Credentials::none(),
        *core_));
    ASSERT_TRUE(added) << added.error().message;
    EXPECT_FALSE(added->credential_ref.has_value());
    EXPECT_EQ(secrets_kept(), 0u);

    // Storing an account without credentials is allowed, but replacing a password with none is
    // refused.
    auto replaced = runtime_.block_on(
        accounts::replace_account_password(Credentials::none(), *core_, added->id));
    ASSERT_FALSE(replaced);
    EXPECT_EQ(replaced.error(),
              error_of(ErrorCode::Protocol, "Enter a username and password", false));
    EXPECT_EQ(secrets_kept(), 0u);

    auto invalid = tarvexo("not-an-address", "https://jmap.example.test/jmap/");
    auto refused = runtime_.block_on(
        accounts::validate_and_store_account(invalid, Credentials::password("heidi", "p"), *core_));
    ASSERT_FALSE(refused);
    EXPECT_EQ(accounts().size(), 1u);
}

TEST_F(AccountStorageTest, ReconnectProvesThePasswordFirstAndKeepsTheSettings) {
    auto first = set_up(tarvexo("heidi@example.test", "https://jmap.example.test/jmap/"));
    ASSERT_TRUE(first) << first.error().message;

    factory_->answer = std::unexpected(ProviderError::auth(AuthKind::SignInRequired));
    auto rejected = runtime_.block_on(
        accounts::reconnect_account(Credentials::password("heidi", "wrong"), *core_, first->id));
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error().code, ErrorCode::Auth);
    EXPECT_EQ(stored_password(first->id), "first-pass");

    // Success has to be restored by hand, or the rejection set above would answer this reconnect
    // as well.
    factory_->answer = ConnectionInfo{};
    auto renewed = runtime_.block_on(accounts::reconnect_account(
        Credentials::password("heidi", "third-pass"), *core_, first->id));
    ASSERT_TRUE(renewed) << renewed.error().message;
    EXPECT_EQ(stored_password(first->id), "third-pass");

    // The count is taken after both reconnects. An equal count later shows that the removed
    // account was refused before any provider was built.
    const std::size_t calls = factory_->calls().size();
    remove_elsewhere(first->id);
    auto refused = runtime_.block_on(accounts::reconnect_account(
        Credentials::password("heidi", "fourth-pass"), *core_, first->id));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), error_of(ErrorCode::Conflict, lib::kRemovedOnAnotherDevice, false));
    EXPECT_EQ(factory_->calls().size(), calls);
    EXPECT_EQ(stored_password(first->id), "third-pass");
}

}  // namespace
}  // namespace quillmere::core::testing
