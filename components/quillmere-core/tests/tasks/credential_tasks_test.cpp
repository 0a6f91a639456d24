/*
 * Runs the tasks that store passwords and sign-in grants against a temporary store and an
 * in-memory keychain, and checks what is left in both when a step fails. A keychain wrapper fails
 * writes or deletes on request and SQL triggers make the store refuse its part, which brings the
 * tasks onto their undo paths. The fixture shares one credential context between its password
 * tasks and drives each task to its end on its own runtime. Tests then compare keychain entries
 * with the exact JSON that should be there.
 */
#include "quillmere/core/tasks/credential_tasks.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <string>

#include "quillmere/contracts/credentials/password_record.hpp"
#include "quillmere/core/accounts/entry_names.hpp"
#include "quillmere/core/microsoft/keychain_target.hpp"
#include "quillmere/core/oauth/token_state.hpp"
#include "quillmere/os/memory_credential_store.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "quillmere/store/accounts/accounts.hpp"
#include "quillmere/store/accounts/provider_identities.hpp"
#include "temp_store.hpp"

namespace quillmere::core::tasks {
namespace {

using contracts::model::AccountKind;

// Distinctive texts, so that a plain search of an error message shows whether a password leaked
// into it.
constexpr std::string_view kOldPassword = "Old-Pa55-Marker-3c";
constexpr std::string_view kNewPassword = "New-Pa55-Marker-9d";

// Serves both as the secret to store and as the expected entry. Entries are compared as text, so
// the user name must match on both sides too.
std::string record(std::string_view password, std::string username = "alice") {
    return contracts::credentials::PasswordRecord{1, std::move(username), std::string(password)}
        .to_json();
}

// The real keychain over memory, whose writes and deletes can be made to fail from the n-th
// call on.
class FlakyKeychain final : public Keychain {
  public:
    // Kept as a member of its own so that tests can list its entries. It must stay declared before
    // `inner`, which is constructed from it.
    std::shared_ptr<os::MemoryCredentialStore> memory =
        std::make_shared<os::MemoryCredentialStore>();
    OsKeychain inner{memory};
    int set_calls = 0;
    // Negative means that writes never fail. Otherwise it is the zero-based number of the first
    // failing write: with 1, call 0 goes through and call 1 and later ones fail.
    int fail_set_from = -1;
    bool fail_remove = false;

    // Called before each write; a test plays a task that runs meanwhile.
    std::function<void(std::string_view secret)> on_set;

    std::expected<void, CoreError> set(std::string_view name, std::string_view secret) override {
        // The hook runs before the failure check, so it also sees writes that are about to be
        // refused.
        if (on_set) {
            on_set(secret);
        }
        // The counter moves only while failures are switched on, because the first condition
        // short-circuits. Writes made earlier do not use up the allowance.
        if (fail_set_from >= 0 && set_calls++ >= fail_set_from) {
            return std::unexpected(protocol_error("Could not save credentials to the OS keychain"));
        }
        return inner.set(name, secret);
    }
    std::expected<std::optional<os::Secret>, CoreError> get(std::string_view name) override {
        return inner.get(name);
    }
    std::expected<void, CoreError> remove(std::string_view name) override {
        if (fail_remove) {
            return std::unexpected(
                protocol_error("Could not remove credentials from the OS keychain"));
        }
        return inner.remove(name);
    }
    // Synchronised entries are reported as unavailable. Reads of them find nothing, and writes and
    // deletes succeed without any effect.
    bool synchronised_available() override { return false; }
    std::expected<std::optional<os::Secret>, CoreError> get_synchronised(
        std::string_view) override {
        return std::optional<os::Secret>();
    }
    std::expected<void, CoreError> set_synchronised(std::string_view, std::string_view) override {
        return {};
    }
    std::expected<void, CoreError> delete_synchronised(std::string_view) override { return {}; }

    // Reads past the failure switches. A failed read and a missing entry both come back as
    // nullopt.
    std::optional<std::string> entry(std::string_view name) {
        auto got = inner.get(name);
        if (!got || !got->has_value()) {
            return std::nullopt;
        }
        return std::string((*got)->bytes());
    }
};

// Fixture for the tests below. Members are destroyed in reverse order, so the runtime, declared
// last, goes first, while the context, keychain and store it worked with still exist.
class CredentialTasksTest : public ::testing::Test {
  protected:
    core::testing::TempStore temp{"core-tasks"};
    // Refers to the optional inside `temp`, which must therefore be declared first.
    std::optional<store::Store>& store = temp.store;
    std::shared_ptr<FlakyKeychain> keychain = std::make_shared<FlakyKeychain>();
    std::shared_ptr<accounts::CredentialContext> context =
        accounts::new_credential_context(*store, keychain);
    runtime::Runtime rt;

    // Makes the account directly in the store without going through the keychain, so a test starts
    // with no entry for it.
    LocalId add_account(AccountKind kind, std::string email) {
        contracts::support::AccountSettings settings;
        settings.kind = kind;
        settings.email = std::move(email);
        auto account = store::accounts::create_account(*store, settings, std::nullopt);
        EXPECT_TRUE(account) << account.error().debug_text();
        return account->id;
    }
    // Replaces the password the way a caller must: take this account's lock from the shared
    // context, then move the guard into the task. From then on the task, not this helper, decides
    // when the lock is released.
    std::expected<Account, CoreError> replace(LocalId id, std::string_view password,
                                              std::string username = "alice") {
        auto lock = accounts::credential_lock_for(*context, id);
        EXPECT_TRUE(lock.has_value());
        auto guard = rt.block_on((*lock)->lock());
        return rt.block_on(replace_account_password(
            rt.blocking(), context, id, os::Secret(record(password, username)), std::move(guard)));
    }
    // Every later credential_ref update fails in the store.
    void refuse_credential_updates() {
        // The trigger fires on updates that set credential_ref, even to the value it already has.
        // Inserts and updates of other columns still work, so accounts can be added afterwards. It
        // stays in place for the rest of the test.
        auto writer = store->writer();
        ASSERT_TRUE(writer);
        ASSERT_TRUE(
            (*writer)->exec("CREATE TRIGGER refuse_ref BEFORE UPDATE OF credential_ref ON "
                            "accounts BEGIN SELECT RAISE(ABORT, 'refused'); END"));
    }
    // Searches for both passwords, because an undo handles the old one as well as the new one.
    static void expect_no_secret(const CoreError& error) {
        for (auto secret : {kOldPassword, kNewPassword}) {
            EXPECT_EQ(error.message.find(secret), std::string::npos) << error.message;
        }
    }
};

TEST_F(CredentialTasksTest, ReplaceWritesReadsBackAndReplaces) {
    LocalId id = add_account(AccountKind::Imap, "alice@example.org");
    std::string name = accounts::format_digest_name(*store, id);

    auto first = replace(id, kOldPassword);
    ASSERT_TRUE(first.has_value()) << first.error().message;
    EXPECT_EQ(first->credential_ref, std::optional<std::string>(name));
    EXPECT_EQ(keychain->entry(name), record(kOldPassword));

    // The entry name depends on the store and the account, not on the password, so the second
    // sign-in overwrites the first entry instead of adding another.
    auto second = replace(id, kNewPassword);
    ASSERT_TRUE(second.has_value()) << second.error().message;
    EXPECT_EQ(keychain->entry(name), record(kNewPassword));
}

TEST_F(CredentialTasksTest, TheUsernameOfEachSignInStaysWithTheAccount) {
    LocalId id = add_account(AccountKind::Imap, "alice@example.org");
    auto first = replace(id, kOldPassword, "alice");
    ASSERT_TRUE(first.has_value()) << first.error().message;
    EXPECT_EQ(first->username, "alice");
    auto again = replace(id, kNewPassword, "alice@example.org");
    ASSERT_TRUE(again.has_value()) << again.error().message;
    EXPECT_EQ(again->username, "alice@example.org");

    // A lost entry does not take the user name along.
    ASSERT_TRUE(keychain->inner.remove(accounts::format_digest_name(*store, id)));
    // The entry was removed behind the store's back and the listing is given only the store, so
    // the user name has to come from the account's own row.
    auto listed = store::accounts::list_accounts(*store);
    ASSERT_TRUE(listed.has_value());
    EXPECT_EQ(listed->front().username, "alice@example.org");
}

// Both refusals must leave the keychain without an entry: one account exists but takes no
// credentials, the other id has no account.
TEST_F(CredentialTasksTest, RefusedBeforeTheKeychainIsTouched) {
    auto local = store::accounts::ensure_local_account(*store, {});
    ASSERT_TRUE(local);
    auto local_id = *LocalId::from_row_id(*local);
    auto refused = replace(local_id, kNewPassword);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), protocol_error("Local Folders needs no credentials"));
    EXPECT_FALSE(keychain->entry(accounts::format_digest_name(*store, local_id)));

    // The id itself is well formed. It is refused because the new store has no row 4242.
    auto missing = *LocalId::from_row_id(4242);
    auto gone = replace(missing, kNewPassword);
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error(), (CoreError{ErrorCode::NotFound, "Item not found", false}));
    EXPECT_FALSE(keychain->entry(accounts::format_digest_name(*store, missing)));
}

TEST_F(CredentialTasksTest, StoreFailureRestoresThePreviousSecret) {
    LocalId id = add_account(AccountKind::Imap, "alice@example.org");
    std::string name = accounts::format_digest_name(*store, id);
    ASSERT_TRUE(replace(id, kOldPassword).has_value());

    refuse_credential_updates();
    // The new secret is already in the keychain when the trigger refuses the reference, so the
    // task has to write the old secret back over it.
    auto failed = replace(id, kNewPassword);
    ASSERT_FALSE(failed.has_value());
    expect_no_secret(failed.error());
    EXPECT_EQ(keychain->entry(name), record(kOldPassword));  // the earlier sign-in stays
}

// With no earlier secret there is nothing to write back, so the undo is a delete and the entry
// must be gone afterwards.
TEST_F(CredentialTasksTest, StoreFailureWithoutPreviousSecretDeletesTheNewOne) {
    LocalId id = add_account(AccountKind::Imap, "alice@example.org");
    std::string name = accounts::format_digest_name(*store, id);
    refuse_credential_updates();
    auto failed = replace(id, kNewPassword);
    ASSERT_FALSE(failed.has_value());
    EXPECT_FALSE(keychain->entry(name).has_value());
}

// When the undo fails too, the keychain's message replaces the store's, since the keychain may now
// hold a secret that the account does not record.
TEST_F(CredentialTasksTest, FailedUndoIsWhatTheCallerSees) {
    LocalId id = add_account(AccountKind::Imap, "alice@example.org");
    refuse_credential_updates();
    keychain->fail_remove = true;
    auto no_previous = replace(id, kNewPassword);
    ASSERT_FALSE(no_previous.has_value());
    EXPECT_EQ(no_previous.error().message, "Could not remove credentials from the OS keychain");

    // With a previous secret the undo is a write; its failure is reported instead.
    keychain->fail_remove = false;
    std::string name = accounts::format_digest_name(*store, id);
    // Goes through `inner`, so it is neither counted nor refused, and it overwrites whatever the
    // failed delete left behind.
    ASSERT_TRUE(keychain->inner.set(name, record(kOldPassword)));
    // Counting starts afresh: call 0 stores the new password, the trigger refuses the reference,
    // and call 1, the write that restores the old password, is the first to fail.
    keychain->set_calls = 0;
    keychain->fail_set_from = 1;  // the new secret is written, the restore fails
    auto no_restore = replace(id, kNewPassword);
    ASSERT_FALSE(no_restore.has_value());
    EXPECT_EQ(no_restore.error().message, "Could not save credentials to the OS keychain");
}

TEST_F(CredentialTasksTest, ReconnectRestoresOnStoreFailure) {
    LocalId id = add_account(AccountKind::Imap, "alice@example.org");
    std::string name = accounts::format_digest_name(*store, id);
    // The same lock handover as in replace(), but through the reconnect task, which must keep the
    // same promise about the earlier secret.
    auto run = [&](std::string_view password) {
        auto lock = accounts::credential_lock_for(*context, id);
        auto guard = rt.block_on((*lock)->lock());
        return rt.block_on(reconnect_with_password(
            rt.blocking(), context, id, os::Secret(record(password)), {}, std::move(guard)));
    };
    auto ok = run(kOldPassword);
    ASSERT_TRUE(ok.has_value()) << ok.error().message;
    EXPECT_EQ(keychain->entry(name), record(kOldPassword));

    // The first run has already recorded the reference. Its name would not change now, but the
    // trigger refuses the update all the same.
    refuse_credential_updates();
    auto failed = run(kNewPassword);
    ASSERT_FALSE(failed.has_value());
    expect_no_secret(failed.error());
    EXPECT_EQ(keychain->entry(name), record(kOldPassword));
}

TEST_F(CredentialTasksTest, MicrosoftGrantUnderTheSharedEntryName) {
    contracts::credentials::microsoft::Grant grant{1, "client-1", "user-1", "bob@example.org",
                                                   "Refresh-Marker-77"};
    contracts::support::AccountSettings settings;
    settings.kind = AccountKind::MicrosoftGraph;
    settings.email = "bob@example.org";
    MicrosoftBinding binding{settings, std::nullopt, "user-1", "client-1"};
    // The name is built from the store's profile key, the client id and the user id, with no
    // account id in it. Two accounts of one identity would therefore share an entry, which is why
    // a refused second account must not leave its grant there.
    std::string name = microsoft::keychain_target(
        accounts::profile_key(store->dir()),
        microsoft::GrantOwner{.client_id = "client-1", .user_id = "user-1"});

    auto stored =
        rt.block_on(store_microsoft_grant(rt.blocking(), grant, binding, {}, *store, keychain));
    ASSERT_TRUE(stored.has_value()) << stored.error().message;
    EXPECT_EQ(stored->credential_ref, std::optional<std::string>(name));
    EXPECT_EQ(keychain->entry(name), grant.to_json());

    // A second new account for the same identity is refused; the first grant is put back.
    auto again_grant = grant;
    // Only the refresh text differs, so the entry shows which of the two grants is stored.
    again_grant.refresh = "Other-Refresh-88";
    auto refused = rt.block_on(
        store_microsoft_grant(rt.blocking(), again_grant, binding, {}, *store, keychain));
    ASSERT_FALSE(refused.has_value());
    // "Refresh" occurs in both markers, "Refresh-Marker-77" and "Other-Refresh-88", so one search
    // covers the old and the new grant.
    EXPECT_EQ(refused.error().message.find("Refresh"), std::string::npos);
    EXPECT_EQ(keychain->entry(name), grant.to_json());
}

TEST_F(CredentialTasksTest, MicrosoftGrantRefusedBindingRestoresOrDeletes) {
    contracts::credentials::microsoft::Grant grant{1, "client-1", "user-2", "eve@example.org",
                                                   "Refresh-Marker-21"};
    contracts::support::AccountSettings settings;
    settings.kind = AccountKind::MicrosoftGraph;
    settings.email = "eve@example.org";
    const std::string name = microsoft::keychain_target(
        accounts::profile_key(store->dir()),
        microsoft::GrantOwner{.client_id = "client-1", .user_id = "user-2"});
    auto tokens = std::make_shared<oauth::GoogleTokenState>();
    // An account bound to another user: "Microsoft account identity changed" and no entry left.
    auto first = rt.block_on(store_microsoft_grant(
        rt.blocking(), grant, {settings, std::nullopt, "user-other", "client-1"}, {}, *store,
        keychain, tokens));
    ASSERT_TRUE(first) << first.error().message;
    // Passing the row id of `first` binds the grant to that existing account instead of adding
    // one. It was stored for "user-other", so "user-2" does not match and the binding is refused.
    auto refused = rt.block_on(store_microsoft_grant(
        rt.blocking(), grant, {settings, first->id.value(), "user-2", "client-1"}, {}, *store,
        keychain, tokens));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "Microsoft account identity changed");
    // The refused grant must not stay behind under the name of "user-2".
    EXPECT_EQ(keychain->entry(name), std::nullopt);
}

// Plays a token refresh that arrives between the write of a new grant and its undo, and checks
// that the undo does not overwrite the refreshed grant.
TEST_F(CredentialTasksTest, MicrosoftGrantRestoreNeverUndoesARotation) {
    contracts::credentials::microsoft::Grant grant{1, "client-1", "user-3", "fay@example.org",
                                                   "Refresh-Marker-31"};
    contracts::support::AccountSettings settings;
    settings.kind = AccountKind::MicrosoftGraph;
    settings.email = "fay@example.org";
    const std::string name = microsoft::keychain_target(
        accounts::profile_key(store->dir()),
        microsoft::GrantOwner{.client_id = "client-1", .user_id = "user-3"});
    // The task and the refresh must share this object, as it hands out the lock for a grant by
    // entry name. With separate objects neither would wait for the other.
    auto tokens = std::make_shared<oauth::GoogleTokenState>();
    auto stored = rt.block_on(store_microsoft_grant(rt.blocking(), grant,
                                                    {settings, std::nullopt, "user-3", "client-1"},
                                                    {}, *store, keychain, tokens));
    ASSERT_TRUE(stored) << stored.error().message;

    // A second new account of the same user is refused after its grant was written; a refresh
    // that rotates the grant while the task runs must find its rotation kept.
    auto rotated = grant;
    // Three distinct refresh texts tell the possible final entries apart: the first grant
    // restored, the refused attempt left behind, or the rotation kept.
    rotated.refresh = "Rotated-Marker-32";
    auto attempt = grant;
    attempt.refresh = "Attempt-Marker-33";
    std::promise<void> refresh_done;
    auto refreshed = refresh_done.get_future();
    bool refresh_started = false;
    // Called within the task's own keychain write, just before the value is stored, which is the
    // moment at which the refresh should compete for the lock.
    keychain->on_set = [&](std::string_view secret) {
        // Reacts only to the first write of the attempted grant. The write that restores the
        // earlier grant carries another text and passes without starting a second refresh.
        if (secret != attempt.to_json() || refresh_started) {
            return;
        }
        // The coroutine below gets its data as parameters, not captures: parameters are copied
        // into its frame, while captures would live in a temporary lambda that is gone once the
        // coroutine resumes.
        refresh_started = true;
        // The refresh, under the grant's lock as the token source takes it.
        rt.spawn([](std::shared_ptr<oauth::GoogleTokenState> tokens, std::string name,
                    std::shared_ptr<FlakyKeychain> keychain, std::string text,
                    std::promise<void>* done) -> runtime::Task<void> {
            // Waits here for as long as the storing task holds the lock. The write that follows
            // uses `inner`, so it does not call the hook again.
            auto held = co_await tokens->lock_grant(name);
            (void)keychain->inner.set(name, text);
            done->set_value();
        }(tokens, name, keychain, rotated.to_json(), &refresh_done));
        // Time for a refresh that is not held back by the lock to write first.
        refreshed.wait_for(std::chrono::milliseconds(300));
    };
    auto refused = rt.block_on(store_microsoft_grant(rt.blocking(), attempt,
                                                     {settings, std::nullopt, "user-3", "client-1"},
                                                     {}, *store, keychain, tokens));
    ASSERT_FALSE(refused);
    // Thirty seconds is only the upper limit; the wait ends as soon as the refresh has written.
    // Checking the entry earlier could find the restored grant instead.
    ASSERT_EQ(refreshed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    // With the lock held through the undo the order is attempt, restored grant, rotation. Without
    // it the rotation would be written during the 300 ms pause, then overwritten by the attempt
    // and finally by the restored grant.
    EXPECT_EQ(keychain->entry(name), rotated.to_json());
}

// Covers a round trip of the Google grant and then the error that its callers get when the
// keychain refuses.
TEST_F(CredentialTasksTest, GoogleGrantEntries) {
    const std::string name = "quillmere/profile-x/google-y/oauth-v1";
    int permit = 0;
    ASSERT_TRUE(rt.block_on(
        write_google_grant(rt.blocking(), name, os::Secret("grant"), keychain, permit)));
    auto read = rt.block_on(read_google_grant(rt.blocking(), name, keychain, permit));
    ASSERT_TRUE(read && read->has_value());
    EXPECT_EQ((*read)->bytes(), "grant");
    ASSERT_TRUE(rt.block_on(delete_google_grant(rt.blocking(), name, keychain, permit)));
    auto none = rt.block_on(read_google_grant(rt.blocking(), name, keychain, permit));
    // A missing entry is a successful read without a value, not an error, so both levels are
    // checked separately.
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());

    // Zero makes the very next write fail.
    keychain->fail_set_from = 0;
    keychain->fail_remove = true;
    // The Google tasks answer with one fixed error for a failed write and a failed delete. The
    // keychain's own message does not come through, unlike in the password tasks above.
    const CoreError storage{ErrorCode::CredentialStorage,
                            "Could not access the local Google sign-in in the OS keychain.", false};
    auto write =
        rt.block_on(write_google_grant(rt.blocking(), name, os::Secret("grant"), keychain, permit));
    ASSERT_FALSE(write.has_value());
    EXPECT_EQ(write.error(), storage);
    auto remove = rt.block_on(delete_google_grant(rt.blocking(), name, keychain, permit));
    ASSERT_FALSE(remove.has_value());
    EXPECT_EQ(remove.error(), storage);
}

// Adds helpers for tasks that create the account and store its secret in one go. The test runs
// against both variants where they should behave alike.
class NewAccountTasksTest : public CredentialTasksTest {
  protected:
    static contracts::support::AccountSettings imap(std::string email) {
        contracts::support::AccountSettings settings;
        settings.kind = AccountKind::Imap;
        settings.email = std::move(email);
        return settings;
    }
    // Optional because an account can also be created without a password; the tests pass nullopt
    // for that.
    static std::optional<os::Secret> secret(std::string_view password) {
        return os::Secret(record(password));
    }
    std::size_t account_count() {
        auto listed = store::accounts::list_accounts(*store);
        EXPECT_TRUE(listed);
        return listed ? listed->size() : 0;
    }
    // Runs the given SQL as it stands, so each test can choose which store operation will be
    // refused.
    void refuse(std::string_view trigger) {
        auto writer = store->writer();
        ASSERT_TRUE(writer);
        ASSERT_TRUE((*writer)->exec(std::string(trigger)));
    }
    // Both ways of making an account, by name.
    std::expected<Account, CoreError> make(bool with_profile, std::optional<os::Secret> s) {
        // Both tasks get the same settings and secret, so a difference in outcome comes from the
        // task chosen.
        if (with_profile) {
            return rt.block_on(insert_account_with_profile(rt.blocking(), context,
                                                           imap("bob@example.org"), std::move(s),
                                                           store::configuration::ProfileChoice{}));
        }
        return rt.block_on(create_account_with_password(rt.blocking(), context,
                                                        imap("bob@example.org"), std::move(s)));
    }
};

TEST_F(NewAccountTasksTest, StoresTheAccountAndItsEntry) {
    for (bool with_profile : {true, false}) {
        SCOPED_TRACE(with_profile ? "with profile" : "without profile");
        auto made = make(with_profile, secret(kNewPassword));
        ASSERT_TRUE(made.has_value()) << made.error().message;
        // The name needs the account's id, so it can be worked out only once the account has been
        // made.
        std::string name = accounts::format_digest_name(*store, made->id);
        EXPECT_EQ(made->credential_ref, std::optional<std::string>(name));
        EXPECT_EQ(made->username, "alice");
        EXPECT_EQ(keychain->entry(name), record(kNewPassword));

        // Without a secret the account is still created, but it has no reference, no user name and
        // no entry under its own name.
        auto bare = make(with_profile, std::nullopt);
        ASSERT_TRUE(bare.has_value()) << bare.error().message;
        EXPECT_EQ(bare->credential_ref, std::nullopt);
        EXPECT_EQ(bare->username, std::nullopt);
        EXPECT_FALSE(keychain->entry(accounts::format_digest_name(*store, bare->id)));
    }
    // Both passes share one store: two accounts per pass, four in all. They have the same address,
    // so a repeated address is no reason for refusal here.
    EXPECT_EQ(account_count(), 4u);
}

TEST_F(NewAccountTasksTest, FailedAddLeavesNoEntryBehind) {
    refuse(
        "CREATE TRIGGER refuse_add BEFORE INSERT ON accounts BEGIN SELECT RAISE(ABORT, "
        "'refused'); END");
    // The trigger refuses the account row itself, so neither a row nor a secret may remain.
    auto failed = make(true, secret(kNewPassword));
    ASSERT_FALSE(failed.has_value());
    expect_no_secret(failed.error());
    EXPECT_EQ(account_count(), 0u);
    // No account came back, so there is no id to derive an entry name from. The entries of the
    // service are listed instead.
    auto entries = keychain->memory->enumerate(kKeychainService, "");
    ASSERT_TRUE(entries.has_value());
    EXPECT_TRUE(entries->empty());
}

TEST_F(NewAccountTasksTest, WithoutProfileAFailedCredentialStepRemovesTheAccount) {
    // The keychain refuses the write: the account goes, the keychain's failure is answered.
    keychain->fail_set_from = 0;
    // The first keychain write already fails, so no secret is stored and only the new account has
    // to be removed.
    auto refused = make(false, secret(kNewPassword));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "Could not save credentials to the OS keychain");
    EXPECT_EQ(account_count(), 0u);

    // The store refuses the credential reference: entry and account both go.
    keychain->fail_set_from = -1;
    // The trigger lets the account row in and refuses only the later update, so this time the
    // secret has been written before the failure and there are two things to undo.
    refuse_credential_updates();
    auto unrecorded = make(false, secret(kNewPassword));
    ASSERT_FALSE(unrecorded.has_value());
    expect_no_secret(unrecorded.error());
    EXPECT_EQ(account_count(), 0u);
    // Listing the service also catches an entry left under the id of the removed account, which
    // the test never learns.
    auto entries = keychain->memory->enumerate(kKeychainService, "");
    ASSERT_TRUE(entries.has_value());
    EXPECT_TRUE(entries->empty());
}

}  // namespace
}  // namespace quillmere::core::tasks
