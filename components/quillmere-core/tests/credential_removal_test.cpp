#include "quillmere/core/accounts/credential_removal.hpp"

#include <gtest/gtest.h>

#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/core/google_oauth/keychain_target.hpp"
#include "quillmere/core/google_oauth/sign_in.hpp"
#include "quillmere/core/json/record_json.hpp"
#include "quillmere/store/accounts/provider_identities.hpp"
#include "support/core_fixture.hpp"

namespace quillmere::core::testing {
namespace {

// Refuses to delete entries whose name contains `refused`.
class RefusingStore final : public os::CredentialStore {
  public:
    RefusingStore(std::shared_ptr<os::CredentialStore> inner, std::string refused)
        : inner_(std::move(inner)), refused_(std::move(refused)) {}
    std::expected<void, os::CredentialError> write(std::string_view service,
                                                   std::string_view account,
                                                   const os::Secret& secret) override {
        return inner_->write(service, account, secret);
    }
    std::expected<os::Secret, os::CredentialError> read(std::string_view service,
                                                        std::string_view account) override {
        return inner_->read(service, account);
    }
    std::expected<void, os::CredentialError> remove(std::string_view service,
                                                    std::string_view account) override {
        if (account.find(refused_) != std::string_view::npos)
            return std::unexpected(os::CredentialError{os::CredentialError::Kind::Failed, "no"});
        return inner_->remove(service, account);
    }
    std::expected<std::vector<std::string>, os::CredentialError> enumerate(
        std::string_view service, std::string_view prefix) override {
        return inner_->enumerate(service, prefix);
    }

  private:
    std::shared_ptr<os::CredentialStore> inner_;
    std::string refused_;
};

constexpr std::string_view kStoredClient = "stored-client.apps.googleusercontent.com";
constexpr std::string_view kSubject = "108234567890";

class CredentialRemovalTest : public CoreFixture {
  protected:
    void SetUp() override {
        CoreFixture::SetUp();
        open_store();
    }

    std::shared_ptr<accounts::CredentialContext> context(std::shared_ptr<Keychain> keychain) {
        return accounts::new_credential_context(*store_, std::move(keychain));
    }

    std::expected<void, CoreError> remove(std::shared_ptr<accounts::CredentialContext> context,
                                          LocalId id) {
        return runtime_.block_on(
            accounts::remove_account_credentials(std::move(context), &runtime_.blocking(), id));
    }

    // The name a grant of the stored Google client gets, built independently of the code.
    std::string google_grant_name() const {
        namespace support = contracts::support;
        const std::string identity =
            json::string_triple_to_json(kStoredClient, google_oauth::kGoogleIssuer, kSubject);
        return "quillmere/profile-" + accounts::profile_key(store_->dir()) + "/google-" +
               support::hex_encode_digest(support::sha256(identity)) + "/oauth-v1";
    }

    LocalId add_google_account() {
        AccountSettings settings;
        settings.kind = AccountKind::Gmail;
        settings.email = "carol@example.org";
        auto account = store::accounts::bind_google_account(
            *store_, settings, kSubject, kStoredClient, std::nullopt, std::nullopt);
        EXPECT_TRUE(account) << account.error().debug_text();
        EXPECT_TRUE(keychain_->set(google_grant_name(), R"({"refresh":"r-token"})"));
        return account->id;
    }

    bool receipt_present(LocalId id) {
        auto reader = store_->reader();
        auto found = reader->connection().query_one<std::int64_t>(
            "SELECT count(*) FROM settings WHERE key=?1", store::accounts::removal_key(id.value()));
        return found && *found == 1;
    }

    std::vector<std::string> entries() { return secrets_->enumerate(kKeychainService, "").value(); }

};

TEST_F(CredentialRemovalTest, AccountWithoutAnySecretIsClosed) {
    AccountSettings settings;
    settings.kind = AccountKind::Imap;
    settings.email = "dave@example.org";
    auto account = store::accounts::create_account(*store_, settings, std::nullopt);
    ASSERT_TRUE(account);
    ASSERT_TRUE(store::accounts::delete_account_rows(*store_, account->id.value()));
    ASSERT_TRUE(receipt_present(account->id));

    ASSERT_TRUE(remove(context(keychain_), account->id));
    EXPECT_FALSE(receipt_present(account->id));
    EXPECT_TRUE(entries().empty());
}

TEST_F(CredentialRemovalTest, PasswordAndGoogleGrantOfAnotherClientAreDeleted) {
    const LocalId imap =
        add_password_account(*store_, *keychain_, AccountKind::Imap, "alice@example.org");
    const LocalId google = add_google_account();
    const std::string keep = accounts::format_digest_name(*store_, LocalId::parse("77").value());
    ASSERT_TRUE(keychain_->set(keep, "{}"));
    ASSERT_EQ(entries().size(), 3U);

    auto shared = context(keychain_);
    ASSERT_TRUE(store::accounts::delete_account_rows(*store_, imap.value()));
    ASSERT_TRUE(remove(shared, imap));
    ASSERT_TRUE(store::accounts::delete_account_rows(*store_, google.value()));
    ASSERT_TRUE(remove(shared, google));

    EXPECT_EQ(entries(), std::vector<std::string>{keep})
        << "only the other account's entry is left";
    EXPECT_FALSE(receipt_present(imap));
    EXPECT_FALSE(receipt_present(google));
    auto identity = store::accounts::google_identity(*store_, google.value());
    ASSERT_TRUE(identity);
    EXPECT_FALSE(*identity);
    // The locks are free again.
    EXPECT_TRUE(shared->first_lock.try_lock());
    EXPECT_TRUE(shared->second_lock.try_lock());
}

TEST_F(CredentialRemovalTest, KeychainFailureKeepsTheIdentityAndTheReceipt) {
    const LocalId google = add_google_account();
    auto refusing =
        std::make_shared<OsKeychain>(std::make_shared<RefusingStore>(secrets_, "/google-"));
    ASSERT_TRUE(store::accounts::delete_account_rows(*store_, google.value()));

    auto removed = remove(context(refusing), google);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(),
              error_of("Protocol", "Could not remove credentials from the OS keychain", false));
    EXPECT_TRUE(receipt_present(google));
    auto identity = store::accounts::google_identity(*store_, google.value());
    ASSERT_TRUE(identity);
    EXPECT_TRUE(*identity);

    // A later try with a working keychain finishes the removal.
    ASSERT_TRUE(remove(context(keychain_), google));
    EXPECT_FALSE(receipt_present(google));
    EXPECT_TRUE(entries().empty());
}

TEST_F(CredentialRemovalTest, GrantOfTheSignInInUseLeavesItsTokenCacheFirst) {
    const LocalId google = add_google_account();
    const auto sign_in_for = [&](std::shared_ptr<Keychain> keychain) {
        auto shared = context(keychain);
        auto built = google_oauth::new_read_only_sign_in(
            {.client_id = std::string(kStoredClient), .client_secret = std::nullopt}, keychain,
            accounts::profile_key(store_->dir()), runtime_.executor());
        EXPECT_TRUE(built) << built.error().message;
        shared->google_sign_in = std::move(*built);
        shared->google_client_id = std::string(kStoredClient);
        shared->google_sign_in->tokens->access_token = "cached-token";
        return shared;
    };
    ASSERT_TRUE(store::accounts::delete_account_rows(*store_, google.value()));

    auto refusing =
        std::make_shared<OsKeychain>(std::make_shared<RefusingStore>(secrets_, "/google-"));
    auto failing = sign_in_for(refusing);
    auto refused = remove(failing, google);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              error_of("CredentialStorage",
                       "Could not access the local Google sign-in in the OS keychain.", false));
    EXPECT_FALSE(failing->google_sign_in->tokens->access_token);
    EXPECT_TRUE(receipt_present(google));

    auto working = sign_in_for(keychain_);
    ASSERT_TRUE(remove(working, google));
    EXPECT_FALSE(working->google_sign_in->tokens->access_token);
    EXPECT_TRUE(working->google_sign_in->tokens->lock.try_lock()) << "the cache lock is free again";
    EXPECT_TRUE(entries().empty());
    EXPECT_FALSE(receipt_present(google));
}

}  // namespace
}  // namespace quillmere::core::testing
