#include "quillmere/core/accounts/credential_removal.hpp"

#include <gtest/gtest.h>

#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/core/google_oauth/keychain_target.hpp"
#include "quillmere/core/google_oauth/sign_in.hpp"
#include "quillmere/core/json/record_json.hpp"
#include "quillmere/core/microsoft/keychain_target.hpp"
#include "quillmere/core/oauth/token_state.hpp"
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
    EXPECT_EQ(
        removed.error(),
        error_of(ErrorCode::Protocol, "Could not remove credentials from the OS keychain", false));
    EXPECT_TRUE(receipt_present(google));
    auto identity = store::accounts::google_identity(*store_, google.value());
    ASSERT_TRUE(identity);
    EXPECT_TRUE(*identity);

    // A later try with a working keychain finishes the removal.
    ASSERT_TRUE(remove(context(keychain_), google));
    EXPECT_FALSE(receipt_present(google));
    EXPECT_TRUE(entries().empty());
}

// What the token state looked like at each keychain delete, in call order.
struct DeleteCall {
    std::string name;
    std::uint64_t generation;
    bool cached;
    bool needs_sign_in;
};

// Records every delete with the token state as it stood at that moment; refuses the deletes
// whose name contains `refused` (when set).
class RecordingStore final : public os::CredentialStore {
  public:
    RecordingStore(std::shared_ptr<os::CredentialStore> inner,
                   std::shared_ptr<oauth::GoogleTokenState> tokens, std::string refused = {})
        : inner_(std::move(inner)), tokens_(std::move(tokens)), refused_(std::move(refused)) {}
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
        calls.push_back({std::string(account), tokens_->generation(),
                         tokens_->cached(account).has_value(), tokens_->needs_sign_in(account)});
        if (!refused_.empty() && account.find(refused_) != std::string_view::npos)
            return std::unexpected(os::CredentialError{os::CredentialError::Kind::Failed, "no"});
        return inner_->remove(service, account);
    }
    std::expected<std::vector<std::string>, os::CredentialError> enumerate(
        std::string_view service, std::string_view prefix) override {
        return inner_->enumerate(service, prefix);
    }

    std::vector<DeleteCall> calls;

  private:
    std::shared_ptr<os::CredentialStore> inner_;
    std::shared_ptr<oauth::GoogleTokenState> tokens_;
    std::string refused_;
};

class TokenStateRemovalTest : public CredentialRemovalTest {
  protected:
    // A context whose Google sign-in is the registration in use and shares the core's token
    // state, as core start leaves it, over a keychain that records its deletes.
    std::shared_ptr<accounts::CredentialContext> context_in_use(std::string refused = {}) {
        recording_ = std::make_shared<RecordingStore>(secrets_, tokens_, std::move(refused));
        auto keychain = std::make_shared<OsKeychain>(recording_);
        auto shared = context(keychain);
        auto built = google_oauth::new_read_only_sign_in(
            {.client_id = std::string(kStoredClient), .client_secret = std::nullopt}, keychain,
            accounts::profile_key(store_->dir()), runtime_.executor());
        EXPECT_TRUE(built) << built.error().message;
        shared->google_sign_in = std::move(*built);
        shared->google_client_id = std::string(kStoredClient);
        shared->token_state = tokens_;
        shared->google_sign_in->tokens = tokens_;
        return shared;
    }

    void cache(const std::string& name, std::string_view token) {
        tokens_->cache(name, "carol@example.org", {os::Secret(token), std::chrono::seconds(3600)});
    }

    LocalId add_microsoft_account(std::string_view user) {
        AccountSettings settings;
        settings.kind = AccountKind::MicrosoftGraph;
        settings.email = std::string(user) + "@example.org";
        auto account = store::accounts::bind_microsoft_account(
            *store_, settings, user, kMicrosoftClient, std::nullopt, std::nullopt);
        EXPECT_TRUE(account) << account.error().debug_text();
        EXPECT_TRUE(keychain_->set(microsoft_name(user), R"({"refresh":"m-token"})"));
        return account->id;
    }

    std::string microsoft_name(std::string_view user) const {
        return microsoft::keychain_target(accounts::profile_key(store_->dir()),
                                          {.client_id = kMicrosoftClient, .user_id = user});
    }

    static constexpr std::string_view kMicrosoftClient = "5f0c8a2e-1b3d-4e6f-8a9b-0c1d2e3f4a5b";
    std::shared_ptr<oauth::GoogleTokenState> tokens_ = std::make_shared<oauth::GoogleTokenState>();
    std::shared_ptr<RecordingStore> recording_;
};

TEST_F(TokenStateRemovalTest, GoogleGrantInUseIsForgottenBeforeItsEntryGoes) {
    const LocalId google = add_google_account();
    const LocalId microsoft = add_microsoft_account("other-user");
    const std::string grant = google_grant_name();
    cache(grant, "google-token");
    cache(microsoft_name("other-user"), "microsoft-token");
    auto shared = context_in_use();
    ASSERT_TRUE(store::accounts::delete_account_rows(*store_, google.value()));

    ASSERT_TRUE(remove(shared, google));
    std::vector<DeleteCall> google_deletes;
    for (const auto& call : recording_->calls)
        if (call.name == grant)
            google_deletes.push_back(call);
    ASSERT_EQ(google_deletes.size(), 1U);
    EXPECT_EQ(google_deletes[0].generation, 1U) << "one higher before the delete";
    EXPECT_FALSE(google_deletes[0].cached) << "the entry is gone before the delete";
    EXPECT_TRUE(google_deletes[0].needs_sign_in) << "the name is forgotten before the delete";
    EXPECT_EQ(tokens_->generation(), 1U);
    EXPECT_FALSE(keychain_->get(grant).value());
    EXPECT_FALSE(receipt_present(google));
    // Another account's token is untouched.
    auto other = tokens_->cached(microsoft_name("other-user"));
    ASSERT_TRUE(other);
    EXPECT_EQ(other->access_token.bytes(), "microsoft-token");
    EXPECT_FALSE(tokens_->needs_sign_in(microsoft_name("other-user")));
    (void)microsoft;
}

TEST_F(TokenStateRemovalTest, MicrosoftAccountTokenIsDroppedAndForgottenToo) {
    const LocalId removed = add_microsoft_account("removed-user");
    add_microsoft_account("kept-user");
    const std::string name = microsoft_name("removed-user");
    cache(name, "still-usable");
    cache(microsoft_name("kept-user"), "kept-token");
    auto shared = context_in_use();
    ASSERT_TRUE(store::accounts::delete_account_rows(*store_, removed.value()));

    ASSERT_TRUE(remove(shared, removed));
    std::vector<DeleteCall> deletes;
    for (const auto& call : recording_->calls)
        if (call.name == name)
            deletes.push_back(call);
    ASSERT_EQ(deletes.size(), 1U);
    EXPECT_EQ(deletes[0].generation, 1U);
    EXPECT_FALSE(deletes[0].cached);
    EXPECT_TRUE(deletes[0].needs_sign_in);
    EXPECT_FALSE(keychain_->get(name).value());
    // A provider still open asks in vain: the name needs a new sign-in.
    bool refused = false;
    EXPECT_FALSE(tokens_->look_up(name, std::nullopt, refused));
    EXPECT_TRUE(refused);
    EXPECT_TRUE(tokens_->cached(microsoft_name("kept-user")));
}

TEST_F(TokenStateRemovalTest, KeychainFailureInEachBranch) {
    struct Branch {
        const char* name;
        bool google;
        bool in_use;
        CoreError expected;
    };
    const std::vector<Branch> branches = {
        {"Google grant of the sign-in in use", true, true,
         error_of(ErrorCode::CredentialStorage,
                  "Could not access the local Google sign-in in the OS keychain.", false)},
        {"Google grant of another client", true, false,
         error_of(ErrorCode::Protocol, "Could not remove credentials from the OS keychain", false)},
        {"Microsoft grant", false, true,
         error_of(ErrorCode::Protocol, "Could not remove credentials from the OS keychain", false)},
    };
    for (const Branch& branch : branches) {
        SCOPED_TRACE(branch.name);
        const LocalId id = branch.google ? add_google_account() : add_microsoft_account("u1");
        auto shared = context_in_use(branch.google ? "/google-" : "/microsoft-");
        if (!branch.in_use) {
            shared->google_sign_in.reset();
            shared->google_client_id.reset();
        }
        ASSERT_TRUE(store::accounts::delete_account_rows(*store_, id.value()));
        auto refused = remove(shared, id);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), branch.expected);
        EXPECT_TRUE(receipt_present(id)) << "the removal stays open for a later try";
        // A working keychain finishes it.
        ASSERT_TRUE(remove(context_in_use(), id));
        EXPECT_FALSE(receipt_present(id));
    }
}

}  // namespace
}  // namespace quillmere::core::testing
