// The keychain over both credential stores: the in-memory one, and the real Secret Service
// (scripts/with-keyring.sh runs the tests in a private session with an unlocked keyring and
// sets QUILLMERE_KEYRING_READY; there the real-store cases must run, never skip).
#include "quillmere/core/keychain/keychain.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quillmere/contracts/credentials/google_grant.hpp"
#include "quillmere/contracts/credentials/microsoft_grant.hpp"
#include "quillmere/contracts/credentials/password_record.hpp"
#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/core/account_setup/validation.hpp"
#include "quillmere/core/accounts/entry_names.hpp"
#include "quillmere/core/google_oauth/keychain_target.hpp"
#include "quillmere/core/microsoft/keychain_target.hpp"
#include "quillmere/os/memory_credential_store.hpp"

namespace quillmere::core {
namespace {

namespace credentials = contracts::credentials;
using contracts::identity::LocalId;

// profile_key of "/profiles/alpha"
constexpr std::string_view kAlphaKey =
    "5c4eb8dbd37f3a0a8e3f101f9d7f57b5d55129b596cfc89bf07391069c3071a6";

// The parameter of the store tests. `real` picks the store behind the keychain, and `name` ends
// the name of each test instance.
struct StoreKind {
    const char* name;
    bool real;
};

// GoogleTest finds this by the type's namespace, so it must stay beside StoreKind. Without it a
// failure would print the parameter as raw bytes.
void PrintTo(const StoreKind& kind, std::ostream* out) {
    *out << kind.name;
}

// Runs the same test body over either store. Entries written through set() are noted and removed
// again afterwards, which matters for the real keyring, since it outlives the test.
class KeychainEntries : public ::testing::TestWithParam<StoreKind> {
  protected:
    void SetUp() override {
        if (GetParam().real) {
            // Only the presence of the variable counts, not its value. GTEST_SKIP leaves SetUp at
            // once, so keychain_ is still null at that point and the test body is not run.
            if (std::getenv("QUILLMERE_KEYRING_READY") == nullptr)
                GTEST_SKIP() << "run under scripts/with-keyring.sh for the Secret Service";
            keychain_ = std::make_unique<OsKeychain>();
        } else {
            // The test keeps its own hold on the memory store so that it can look inside past the
            // keychain. For the real store memory_ stays null, and tests ask for that before using
            // it.
            memory_ = std::make_shared<os::MemoryCredentialStore>();
            keychain_ = std::make_unique<OsKeychain>(memory_);
        }
    }
    // This runs after a skip as well. keychain_ is null then, but written_ is empty, so nothing is
    // dereferenced. The result is ignored because many tests have already removed their entries.
    void TearDown() override {
        for (const auto& name : written_)
            (void)keychain_->remove(name);
    }

    void set(const std::string& name, std::string_view text) {
        // The name is noted before the write, so an entry is cleaned up even if the write reports
        // a failure after storing something. The ASSERT below leaves only this helper: the calling
        // test carries on.
        written_.push_back(name);
        auto done = keychain_->set(name, text);
        ASSERT_TRUE(done) << done.error().message;
    }
    // The stored text, or "<none>".
    std::string get(const std::string& name) {
        auto got = keychain_->get(name);
        EXPECT_TRUE(got) << got.error().message;
        if (!got || !got->has_value())
            return "<none>";
        return std::string((*got)->bytes());
    }

    std::shared_ptr<os::MemoryCredentialStore> memory_;
    std::unique_ptr<Keychain> keychain_;
    // May hold the same name several times, as when an entry is replaced. The extra removals do no
    // harm, since removing a missing entry is no error.
    std::vector<std::string> written_;
};

// Follows one entry through its whole life: missing, written, replaced under the same name, and
// removed.
TEST_P(KeychainEntries, PasswordRecordWrittenReadReplacedAndDeleted) {
    const std::string name = accounts::password_entry_name(accounts::profile_key("/profiles/alpha"),
                                                           LocalId::parse("41").value());
    ASSERT_EQ(name, "quillmere/profile-" + std::string(kAlphaKey) + "/41/credentials-v1");

    EXPECT_EQ(get(name), "<none>") << "an entry never written reads as none";
    ASSERT_TRUE(keychain_->remove(name)) << "deleting a missing entry is no error";

    // The user name and password become the JSON text that is stored. The bytes c3 a4 are one
    // UTF-8 letter and are stored as they are, while the quotes in the password are escaped. The
    // second hex escape ends before "ss" because s is not a hex digit.
    auto secret = account_setup::read_credentials(
        account_setup::Credentials::password("alice@example.org", "p\xc3\xa4ss \"1\""));
    ASSERT_TRUE(secret && secret->has_value());
    set(name, (*secret)->bytes());
    EXPECT_EQ(get(name),
              "{\"version\":1,\"username\":\"alice@example.org\",\"password\":\"p\xc3\xa4ss "
              "\\\"1\\\"\"}");

    const std::string replaced =
        credentials::PasswordRecord{1, "alice@example.org", "second"}.to_json();
    set(name, replaced);
    EXPECT_EQ(get(name), R"({"version":1,"username":"alice@example.org","password":"second"})");
    auto record = credentials::PasswordRecord::from_json(get(name));
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->usable());
    EXPECT_EQ(record->password, "second");

    ASSERT_TRUE(keychain_->remove(name));
    EXPECT_EQ(get(name), "<none>");
    // Looks for leftovers under the service name. Only the memory store is asked, because it is
    // new for each test, while a real keyring may hold entries from elsewhere.
    if (memory_) {
        EXPECT_EQ(memory_->enumerate(kKeychainService, "").value(), std::vector<std::string>{});
    }
}

TEST_P(KeychainEntries, OAuthGrantsWrittenReadReplacedAndDeleted) {
    // The Google function can refuse its input and so returns a result to test, while the
    // Microsoft one returns the name directly. In both names the identity appears only as 64 hex
    // digits. The literals fix how they are derived: if that changed, grants already stored would
    // no longer be found under their names.
    const auto google_name = google_oauth::keychain_target(kAlphaKey, "client-1.apps.example",
                                                           {"1098765", "alice@gmail.example"});
    ASSERT_TRUE(google_name) << google_name.error().message;
    EXPECT_EQ(*google_name,
              "quillmere/profile-" + std::string(kAlphaKey) +
                  "/google-3d8d827bf6961ea71f9ee68bea373d8216c788cb63fd12f92e381159fdb98b4e/"
                  "oauth-v1");
    const std::string microsoft_name =
        microsoft::keychain_target(kAlphaKey, {.client_id = "6f1a2b3c-4d5e-4f60-8a7b-9c0d1e2f3a4b",
                                               .user_id = "00000000-0000-0000-0000-00000000abcd"});
    EXPECT_EQ(microsoft_name,
              "quillmere/profile-" + std::string(kAlphaKey) +
                  "/microsoft-c28f80c368d0a377847dbc6c12473e010a7fd4d88980839001c595e09b76d002/"
                  "oauth-v1");

    credentials::google_oauth::Grant google{1,
                                            std::string(google_oauth::kGoogleIssuer),
                                            "client-1.apps.example",
                                            "1098765",
                                            "alice@gmail.example",
                                            {"openid", "email"},
                                            "1//refresh-one"};
    set(*google_name, google.to_json());
    // The whole text is compared, so member names and their order are fixed too. The two grants
    // differ: Google's token is under "refresh_token", Microsoft's under "refresh".
    EXPECT_EQ(
        get(*google_name),
        R"({"version":1,"issuer":"https://accounts.google.com","client_id":"client-1.apps.example","subject":"1098765","email":"alice@gmail.example","scopes":["openid","email"],"refresh_token":"1//refresh-one"})");

    credentials::microsoft::Grant ms{1, "6f1a2b3c-4d5e-4f60-8a7b-9c0d1e2f3a4b",
                                     "00000000-0000-0000-0000-00000000abcd", "bob@contoso.example",
                                     "M.R3_first"};
    set(microsoft_name, ms.to_json());
    EXPECT_EQ(
        get(microsoft_name),
        R"({"version":1,"client":"6f1a2b3c-4d5e-4f60-8a7b-9c0d1e2f3a4b","user":"00000000-0000-0000-0000-00000000abcd","email":"bob@contoso.example","refresh":"M.R3_first"})");

    // A refresh rotates the token: the entry is rewritten in place.
    ms.refresh = "M.R3_second";
    set(microsoft_name, ms.to_json());
    // Reading the entry back through from_json shows that the second write replaced the token, and
    // that the grant is still accepted for the same client and user.
    auto back = credentials::microsoft::Grant::from_json(get(microsoft_name));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->refresh, "M.R3_second");
    EXPECT_TRUE(back->reusable_for(ms.client, ms.user));
    google.refresh_token = "1//refresh-two";
    set(*google_name, google.to_json());
    EXPECT_EQ(credentials::google_oauth::Grant::from_json(get(*google_name))->refresh_token,
              "1//refresh-two");
    EXPECT_NE(get(*google_name), get(microsoft_name));

    ASSERT_TRUE(keychain_->remove(*google_name));
    ASSERT_TRUE(keychain_->remove(microsoft_name));
    EXPECT_EQ(get(*google_name), "<none>");
    EXPECT_EQ(get(microsoft_name), "<none>");
}

// A secret is measured in UTF-16 code units and a name by its length, 513 at most. The refused
// writes call the keychain directly, because the set() helper asserts success.
TEST_P(KeychainEntries, LimitsOfNameAndSecret) {
    const std::string name = accounts::password_entry_name(accounts::profile_key("/profiles/alpha"),
                                                           LocalId::parse("42").value());
    // 1,280 UTF-16 code units pass; one more fails. Characters outside the BMP count twice.
    const std::string smiley = "\xf0\x9f\x98\x80";
    // 640 characters of two units each make exactly 1,280. In UTF-8 that is 2,560 bytes, so a
    // limit counted in bytes or in characters would give a different answer.
    std::string at_limit;
    for (int i = 0; i < 640; ++i)
        at_limit += smiley;
    set(name, at_limit);
    EXPECT_EQ(get(name), at_limit);

    // One error covers a secret that is too long, one that is not UTF-8 and a name that is too
    // long. The caller learns that storing failed, but not which limit was hit.
    const CoreError store_failed = protocol_error("Could not store credentials in the OS keychain");
    EXPECT_EQ(keychain_->set(name, at_limit + "x").error(), store_failed);
    // The 1,300 letters of the password are over the limit by themselves, before the JSON around
    // them is counted.
    const std::string record =
        credentials::PasswordRecord{1, "u", std::string(1300, 'p')}.to_json();
    EXPECT_EQ(keychain_->set(name, record).error(), store_failed);
    EXPECT_EQ(keychain_->set(name, "\xff\xfe").error(), store_failed) << "not UTF-8";
    EXPECT_EQ(get(name), at_limit) << "a refused write leaves the entry as it was";

    // One character over the limit. Reading and removing refuse the name as well, each with its
    // own message, instead of treating it as a missing entry.
    const std::string long_name(514, 'n');
    EXPECT_EQ(keychain_->set(long_name, "x").error(), store_failed);
    EXPECT_EQ(keychain_->get(long_name).error(),
              protocol_error("Could not read credentials from the OS keychain"));
    EXPECT_EQ(keychain_->remove(long_name).error(),
              protocol_error("Could not remove credentials from the OS keychain"));
    set(std::string(513, 'n'), "fits");
    EXPECT_EQ(get(std::string(513, 'n')), "fits");
}

// The last argument turns the store's name into the end of the test name, as in ".../Memory".
// GoogleTest takes only letters, digits and underscores there, so a new StoreKind needs a name
// without spaces.
INSTANTIATE_TEST_SUITE_P(Stores, KeychainEntries,
                         ::testing::Values(StoreKind{"Memory", false},
                                           StoreKind{"SecretService", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Keychain, AMissingKeyringIsNamed) {
    // What the Secret Service store answers without a session bus.
    class Unreachable final : public os::CredentialStore {
      public:
        std::expected<void, os::CredentialError> write(std::string_view, std::string_view,
                                                       const os::Secret&) override {
            return std::unexpected(refusal());
        }
        std::expected<os::Secret, os::CredentialError> read(std::string_view,
                                                            std::string_view) override {
            return std::unexpected(refusal());
        }
        std::expected<void, os::CredentialError> remove(std::string_view,
                                                        std::string_view) override {
            return std::unexpected(refusal());
        }
        std::expected<std::vector<std::string>, os::CredentialError> enumerate(
            std::string_view, std::string_view) override {
            return std::unexpected(refusal());
        }

      private:
        // Gives all four operations the same answer. The text differs from the message expected
        // below, which shows that the keychain replaces the store's wording with its own.
        static os::CredentialError refusal() {
            return {os::CredentialError::Kind::Unavailable, "Cannot autolaunch D-Bus"};
        }
    };
    OsKeychain keychain(std::make_shared<Unreachable>());
    // All three operations must give this same error, and not their usual messages about reading,
    // storing or removing.
    const CoreError missing = protocol_error(kKeychainUnavailable);
    EXPECT_EQ(keychain.get("entry").error(), missing);
    EXPECT_EQ(keychain.set("entry", "secret").error(), missing);
    EXPECT_EQ(keychain.remove("entry").error(), missing);
}

// The cause of a failed read is kept apart from its message, so callers can recognise a locked
// keychain even if the wording changes.
TEST(Keychain, ALockedReadIsToldByItsCauseNotItsText) {
    auto store = std::make_shared<os::MemoryCredentialStore>();
    OsKeychain keychain(store);
    // The entry is written before the store is locked, because a locked store refuses writes, as
    // the end of this test shows.
    ASSERT_TRUE(keychain.set("entry", "secret"));
    store->set_locked(true);
    auto read = keychain.get("entry");
    ASSERT_FALSE(read);
    EXPECT_TRUE(is_keychain_locked(read.error()));
    // Equal JSON means that the mark for a locked keychain stays inside the process and is not
    // sent along with the error.
    EXPECT_EQ(contracts::ipc::core_error_json(read.error()),
              contracts::ipc::core_error_json(protocol_error(kKeychainLocked)))
        << "the front-end sees the code and text it always did";

    CoreError reworded = read.error();
    reworded.message = "Unlock the keyring";
    EXPECT_TRUE(is_keychain_locked(reworded));
    EXPECT_FALSE(is_keychain_locked(protocol_error(kKeychainLocked))) << "the text alone";
    // Only a read waits for the keychain; a refused write or removal fails as any other.
    EXPECT_FALSE(is_keychain_locked(keychain.set("entry", "other").error()));
    EXPECT_FALSE(is_keychain_locked(keychain.remove("entry").error()));
}

// Without a synchronised keychain, reading finds nothing and deleting succeeds, so callers need no
// special case for them. Only writing fails, since there the value would be lost without notice.
TEST(Keychain, NoSynchronisedKeychain) {
    OsKeychain keychain(std::make_shared<os::MemoryCredentialStore>());
    EXPECT_FALSE(keychain.synchronised_available());
    EXPECT_EQ(keychain.get_synchronised("x").value(), std::nullopt);
    EXPECT_TRUE(keychain.delete_synchronised("x"));
    EXPECT_EQ(keychain.set_synchronised("x", "y").error(),
              (CoreError{ErrorCode::Unsupported, "Not supported: iCloud Keychain", false}));
}

TEST(EntryNames, ScopedByProfileAndIdentity) {
    const std::string alpha = accounts::profile_key("/profiles/alpha");
    const std::string beta = accounts::profile_key("/profiles/beta");
    EXPECT_EQ(alpha, kAlphaKey);
    EXPECT_NE(alpha, beta);
    // One ID is used with both profiles, so only the profile key can make the two names differ.
    const LocalId id = LocalId::parse("7").value();
    EXPECT_NE(accounts::password_entry_name(alpha, id), accounts::password_entry_name(beta, id));

    const google_oauth::GoogleIdentity who{"1098765", "a@b.example"};
    EXPECT_NE(google_oauth::keychain_target(alpha, "client-1", who).value(),
              google_oauth::keychain_target(alpha, "client-2", who).value());
    // The client and email are the same as in the calls accepted above, so it is the subject with
    // a space in it that is refused.
    EXPECT_EQ(
        google_oauth::keychain_target(alpha, "client-1", {"bad subject", "a@b.example"}).error(),
        protocol_error("Google sign-in configuration or response is invalid."));

    // Fills the identity by field name, so the order of the arguments can't silently swap client
    // and user inside the call.
    const auto ms = [&](std::string_view client, std::string_view user) {
        return microsoft::keychain_target(alpha, {.client_id = client, .user_id = user});
    };
    EXPECT_NE(ms("client-1", "user"), ms("client-2", "user"));
    // The order of the two parts decides the name: the sign-in that stores a grant and the
    // factory that reads it both call this one function with named parts.
    EXPECT_NE(ms("a", "b"), ms("b", "a"));
}

}  // namespace
}  // namespace quillmere::core
