#pragma once

// The keychain-and-store steps of the set-up and sign-in flows, each one task on the blocking
// pool. A keychain write is undone when the store step after it fails: the earlier entry text
// is written back, or the entry is deleted when there was none, and only then is the failure
// reported. Secrets travel as os::Secret and never reach an error text.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "quillmere/contracts/credentials/microsoft_grant.hpp"
#include "quillmere/contracts/model/account.hpp"
#include "quillmere/contracts/provider/account_provider.hpp"
#include "quillmere/core/accounts/credential_context.hpp"
#include "quillmere/core/core_error.hpp"
#include "quillmere/core/keychain/keychain.hpp"
#include "quillmere/core/lib/blocking.hpp"
#include "quillmere/core/oauth/token_state.hpp"
#include "quillmere/os/secret.hpp"
#include "quillmere/runtime/blocking_pool.hpp"
#include "quillmere/runtime/mutex.hpp"
#include "quillmere/runtime/task.hpp"
#include "quillmere/store/configuration.hpp"
#include "quillmere/store/store.hpp"

namespace quillmere::core::tasks {

using contracts::identity::LocalId;
using contracts::model::Account;

inline constexpr std::string_view kCredentialWorkerStopped = "Credential worker stopped";
inline constexpr std::string_view kLocalNeedsNoCredentials = "Local Folders needs no credentials";
inline constexpr std::string_view kGoogleKeychainFailure =
    "Could not access the local Google sign-in in the OS keychain.";

// Blocking bodies; the flows await them through the task functions below, which are not
// coroutines themselves: their inputs move straight into the pool job.
namespace blocking {
std::expected<Account, CoreError> replace_account_password(
    const accounts::CredentialContext& context, LocalId account_id, const os::Secret& secret);
std::expected<Account, CoreError> reconnect_with_password(
    const accounts::CredentialContext& context, LocalId account_id, const os::Secret& secret,
    const store::configuration::ProfileChoice& profiles);
}  // namespace blocking

// New password of an existing account (no profile choice). `lock` is the account's credential
// lock, already held by the flow; it is released when the task ends. Local Folders is refused
// before the keychain is touched. A store failure after the keychain write restores the
// previous entry (or deletes the new one when there was none, or when the account is gone).
runtime::Task<std::expected<Account, CoreError>> replace_account_password(
    runtime::BlockingPool& pool, std::shared_ptr<accounts::CredentialContext> context,
    LocalId account_id, os::Secret secret, runtime::MutexGuard lock);

// New password of an existing account with a profile choice; undone the same way.
runtime::Task<std::expected<Account, CoreError>> reconnect_with_password(
    runtime::BlockingPool& pool, std::shared_ptr<accounts::CredentialContext> context,
    LocalId account_id, os::Secret secret, store::configuration::ProfileChoice profiles,
    runtime::MutexGuard lock);

// A new account with its password entry (no entry without a secret), both written under the
// new id's credential lock. The profile choice is validated and the id reserved first; when
// the account cannot be added the entry is deleted again. A lost job is "Account worker
// stopped".
runtime::Task<std::expected<Account, CoreError>> insert_account_with_profile(
    runtime::BlockingPool& pool, std::shared_ptr<accounts::CredentialContext> context,
    contracts::support::AccountSettings settings, std::optional<os::Secret> secret,
    store::configuration::ProfileChoice profiles);

// A new account without a profile choice: the account is created first, then its entry
// written and recorded; when either step fails the account (and the entry) goes again.
runtime::Task<std::expected<Account, CoreError>> create_account_with_password(
    runtime::BlockingPool& pool, std::shared_ptr<accounts::CredentialContext> context,
    contracts::support::AccountSettings settings, std::optional<os::Secret> secret);

// What store::accounts::bind_microsoft_account needs besides the entry name.
struct MicrosoftBinding {
    contracts::support::AccountSettings settings;
    std::optional<std::int64_t> existing;  // the account signed in again, none for a new one
    std::string user_id;
    std::string client_id;
};

// Writes the grant under the one Microsoft entry name (microsoft::keychain_target), binds the
// account, then records the connection. A failed binding restores the previous grant or
// deletes the entry; a failed connection record leaves account and grant stored. A lost task
// is "Microsoft sign-in returned an invalid response".
//
// With the core's token state the task holds the grant's lock from its keychain read to its
// last keychain write, so a refresh that rotates the grant meanwhile is never undone by the
// restore; a stored grant no longer needs a sign-in.
runtime::Task<std::expected<Account, CoreError>> store_microsoft_grant(
    runtime::BlockingPool& pool, contracts::credentials::microsoft::Grant grant,
    MicrosoftBinding binding, contracts::provider::ConnectionInfo report, store::Store store,
    std::shared_ptr<Keychain> keychain,
    std::shared_ptr<oauth::GoogleTokenState> token_state = nullptr);

namespace detail {
CoreError google_keychain_failure();

// As lib::core_call, but a lost job is the Google keychain failure.
template <class F>
runtime::Task<std::invoke_result_t<F&>> google_entry_call(runtime::BlockingPool& pool, F f) {
    auto done = co_await runtime::spawn_blocking(pool, std::move(f));
    if (!done) {
        co_return std::unexpected(google_keychain_failure());
    }
    co_return std::move(*done);
}
}  // namespace detail

// The three Google grant entry tasks: one keychain call each, holding the flow's permit until
// the call is done. Write and delete failures, and a lost task, are {"CredentialStorage",
// kGoogleKeychainFailure}; the read passes the keychain's own failure.
template <class Permit>
runtime::Task<std::expected<std::optional<os::Secret>, CoreError>> read_google_grant(
    runtime::BlockingPool& pool, std::string entry_name, std::shared_ptr<Keychain> keychain,
    Permit permit) {
    return detail::google_entry_call(
        pool, [entry_name = std::move(entry_name), keychain = std::move(keychain),
               permit = std::move(permit)]() mutable { return keychain->get(entry_name); });
}

template <class Permit>
runtime::Task<std::expected<void, CoreError>> write_google_grant(runtime::BlockingPool& pool,
                                                                 std::string entry_name,
                                                                 os::Secret grant_text,
                                                                 std::shared_ptr<Keychain> keychain,
                                                                 Permit permit) {
    return detail::google_entry_call(
        pool,
        [entry_name = std::move(entry_name), grant_text = std::move(grant_text),
         keychain = std::move(keychain),
         permit = std::move(permit)]() mutable -> std::expected<void, CoreError> {
            if (!keychain->set(entry_name, grant_text.bytes())) {
                return std::unexpected(detail::google_keychain_failure());
            }
            return {};
        });
}

template <class Permit>
runtime::Task<std::expected<void, CoreError>> delete_google_grant(
    runtime::BlockingPool& pool, std::string entry_name, std::shared_ptr<Keychain> keychain,
    Permit permit) {
    return detail::google_entry_call(
        pool,
        [entry_name = std::move(entry_name), keychain = std::move(keychain),
         permit = std::move(permit)]() mutable -> std::expected<void, CoreError> {
            if (!keychain->remove(entry_name)) {
                return std::unexpected(detail::google_keychain_failure());
            }
            return {};
        });
}

}  // namespace quillmere::core::tasks
