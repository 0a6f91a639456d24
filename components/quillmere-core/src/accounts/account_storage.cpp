/*
 * Stores a new account, replaces the password of a stored one, or reconnects one after testing the
 * new password. Each path runs its checks first and returns at the first error, so the store and
 * keychain tasks get only input that passed. Reconnecting ends in replace_account_password, which
 * takes the account's credential lock before it hands the new secret to the task.
 */
#include "quillmere/core/accounts/account_storage.hpp"

#include "quillmere/core/account_setup/validation.hpp"
#include "quillmere/core/accounts/connection_check.hpp"
#include "quillmere/core/lib/removed_elsewhere.hpp"
#include "quillmere/core/tasks/credential_tasks.hpp"
#include "quillmere/core/tasks/store_tasks.hpp"

namespace quillmere::core::accounts {

using contracts::support::AccountSettings;
using contracts::support::Credentials;

runtime::Task<std::expected<Account, CoreError>> validate_and_store_account(
    AccountSettings settings, Credentials credentials, lib::Core core) {
    if (auto valid = account_setup::validate_settings(settings); !valid)
        co_return std::unexpected(std::move(valid.error()));
    // An account may be created without a password: for credentials of kind None the secret is an
    // empty optional, which is passed on as it is.
    auto secret = account_setup::read_credentials(std::move(credentials));
    if (!secret)
        co_return std::unexpected(std::move(secret.error()));
    co_return co_await tasks::create_account_with_password(core.blocking(), core.credentials,
                                                           std::move(settings), std::move(*secret));
}

runtime::Task<std::expected<Account, CoreError>> replace_account_password(Credentials credentials,
                                                                          lib::Core core,
                                                                          LocalId account_id) {
    // The credentials are copied rather than moved, since the branch for None needs them again to
    // produce its error.
    auto secret = account_setup::read_credentials(credentials);
    if (!secret)
        co_return std::unexpected(std::move(secret.error()));
    if (!*secret)  // None: a stored account is given a password, never none
        co_return std::unexpected(account_setup::require_password_credentials(credentials).error());
    auto held = co_await hold_credential_lock(core.credentials, account_id);
    if (!held)
        co_return std::unexpected(std::move(held.error()));
    // The guard moves into the task, which decides from then on when the lock is released. The
    // mutex itself stays alive through held, which remains in this coroutine's frame until the
    // task has finished.
    co_return co_await tasks::replace_account_password(core.blocking(), core.credentials,
                                                       account_id, std::move(**secret),
                                                       std::move((*held)->guard));
}

runtime::Task<std::expected<Account, CoreError>> reconnect_account(Credentials credentials,
                                                                   lib::Core core,
                                                                   LocalId account_id) {
    // The removal check comes before the settings are loaded and the server is contacted, so an
    // account it reports as gone costs no sign-in attempt.
    auto present =
        co_await lib::ensure_not_removed_elsewhere(core.blocking(), core.store, account_id);
    if (!present)
        co_return std::unexpected(std::move(present.error()));
    auto stored = co_await tasks::load_account_settings(core.blocking(), core.store, account_id);
    if (!stored)
        co_return std::unexpected(std::move(stored.error()));
    // The answer is only proof that the password works; the stored settings stay.
    auto checked = co_await scheduler::verify_account_connection(core.scheduler->factory(),
                                                                 std::move(*stored), credentials);
    if (!checked)
        co_return std::unexpected(std::move(checked.error()));
    // Reached only once the server has accepted the credentials; a wrong password returns above
    // and leaves the stored one in place.
    co_return co_await replace_account_password(std::move(credentials), std::move(core),
                                                account_id);
}

}  // namespace quillmere::core::accounts
