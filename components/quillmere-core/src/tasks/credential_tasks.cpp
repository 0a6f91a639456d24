/*
 * Keeps keychain entries and account rows in step when credentials are replaced, reconnected or
 * first stored. In the paths that bring a secret, the entry is written before the store is told
 * its name, and a failure in that store step triggers an undo in the keychain. The blocking
 * functions do the work, and the asynchronous ones run such work on a pool while a lock for the
 * credential is held. New accounts come in two forms: one reserves an id and writes the entry
 * before the row exists, the other creates the row first and deletes it if its credentials cannot
 * be stored.
 */
#include "quillmere/core/tasks/credential_tasks.hpp"

#include <string.h>

#include "quillmere/contracts/credentials/password_record.hpp"
#include "quillmere/core/accounts/entry_names.hpp"
#include "quillmere/core/lib/store_errors.hpp"
#include "quillmere/core/microsoft/keychain_target.hpp"
#include "quillmere/core/microsoft/sign_in_config.hpp"
#include "quillmere/core/tasks/store_tasks.hpp"
#include "quillmere/store/accounts/accounts.hpp"
#include "quillmere/store/accounts/provider_identities.hpp"

namespace quillmere::core::tasks {
namespace {

using contracts::model::AccountKind;
using contracts::provider::ProviderError;

// Also serves as the value reconnect_with_password compares against to tell a missing account from
// a list that could not be read.
CoreError not_found() {
    return from_provider(ProviderError::not_found());
}

// The account among those not being removed.
std::expected<Account, CoreError> listed_account(const store::Store& store, LocalId account_id) {
    auto listed = store::accounts::list_accounts(store);
    if (!listed) {
        return std::unexpected(lib::store_error_to_core_error(std::move(listed.error())));
    }
    for (auto& account : *listed) {
        if (account.id == account_id) {
            return std::move(account);
        }
    }
    // An account whose removal is under way ends up here as well, so callers treat it like one
    // that does not exist.
    return std::unexpected(not_found());
}

// The user name a password secret signs in with, kept in the account's row beside the entry;
// none for a secret that is no password record.
std::optional<std::string> sign_in_username(const os::Secret& secret) {
    auto record = contracts::credentials::PasswordRecord::from_json(secret.bytes());
    if (!record)
        return std::nullopt;
    // The parsed record holds its own copy of the password, apart from the secret. It is wiped
    // before either exit below, with explicit_bzero because a plain memset on memory that is not
    // read again may be optimised away.
    if (!record->password.empty())
        explicit_bzero(record->password.data(), record->password.size());
    // An empty user name is reported as none, so the row does not receive an empty string as a
    // name.
    if (record->username.empty())
        return std::nullopt;
    return std::move(record->username);
}

// Puts an entry back as it was before this task wrote it.
std::expected<void, CoreError> restore_entry(Keychain& keychain, std::string_view name,
                                             const std::optional<os::Secret>& previous) {
    // An empty previous value means there was no entry, so restoring means removing. If the entry
    // held A and B was written, A is set again; if it held nothing, B is deleted.
    if (previous) {
        return keychain.set(name, previous->bytes());
    }
    return keychain.remove(name);
}

// Checks the chosen profiles against the store without changing anything. Callers run it ahead of
// their first write, so a rejected choice leaves neither an entry nor a row to undo.
std::expected<void, CoreError> validate_profiles(
    const store::Store& store, const store::configuration::ProfileChoice& profiles) {
    auto reader = store.reader();
    if (!reader) {
        return std::unexpected(lib::store_error_to_core_error(std::move(reader.error())));
    }
    auto valid = store::configuration::validate_profile_request(reader->connection(), profiles);
    if (!valid) {
        return std::unexpected(lib::store_error_to_core_error(std::move(valid.error())));
    }
    return {};
}

// What a new account is made of; shared with the pool jobs so the secret is never a
// coroutine parameter.
struct NewAccount {
    contracts::support::AccountSettings settings;
    // Empty for an account that needs no keychain entry; the tasks then skip the keychain
    // altogether.
    std::optional<os::Secret> secret;
    // Read only when the account is added under a reserved id; create_account_with_password leaves
    // it at its default.
    store::configuration::ProfileChoice profiles;
};

// Writes the entry and answers what it held before, for an undo.
std::expected<std::optional<os::Secret>, CoreError> write_keeping_previous(
    Keychain& keychain, std::string_view name, const os::Secret& secret) {
    // The read has to come first, as the write replaces the value. An entry that does not exist is
    // a success with an empty optional, while a failed read stops here with the keychain
    // untouched.
    auto previous = keychain.get(name);
    if (!previous) {
        return std::unexpected(std::move(previous.error()));
    }
    if (auto written = keychain.set(name, secret.bytes()); !written) {
        return std::unexpected(std::move(written.error()));
    }
    return previous;
}

// The store step failed after the keychain write: undo it, then report the store failure
// (or the undo's own failure, which the user must see instead).
CoreError undo_and_report(Keychain& keychain, std::string_view name,
                          const std::optional<os::Secret>& previous, store::StoreError failure) {
    if (auto undone = restore_entry(keychain, name, previous); !undone) {
        return std::move(undone.error());
    }
    return lib::store_error_to_core_error(std::move(failure));
}

}  // namespace

namespace detail {
CoreError google_keychain_failure() {
    return make_error(ErrorCode::CredentialStorage, kGoogleKeychainFailure, false);
}
}  // namespace detail

namespace blocking {

// Expects the caller to hold the account's credential lock, because the entry is read, overwritten
// and perhaps restored in separate steps. The account and its kind are checked before the first
// write.
std::expected<Account, CoreError> replace_account_password(
    const accounts::CredentialContext& context, LocalId account_id, const os::Secret& secret) {
    auto account = listed_account(context.store, account_id);
    if (!account) {
        return std::unexpected(std::move(account.error()));
    }
    if (account->kind == AccountKind::Local) {
        return std::unexpected(protocol_error(kLocalNeedsNoCredentials));
    }
    std::string name = accounts::format_digest_name(context.store, account_id);
    auto previous = write_keeping_previous(*context.keychain, name, secret);
    if (!previous) {
        return std::unexpected(std::move(previous.error()));
    }
    auto recorded = store::accounts::replace_credential_ref(context.store, account_id.value(), name,
                                                            sign_in_username(secret));
    if (!recorded) {
        // The account is gone: its entry must not outlive it. Otherwise the earlier sign-in
        // stays in force, never the new one beside a reported failure.
        std::optional<os::Secret> keep;
        // Suppose the entry held A and now holds B. If the row is missing, keep stays empty and
        // the undo deletes the entry; with another store error, keep is A and A is written back.
        // If there was no entry before, both cases delete.
        if (recorded.error().kind() != store::StoreErrorKind::NotFound) {
            keep = std::move(*previous);
        }
        return std::unexpected(
            undo_and_report(*context.keychain, name, keep, std::move(recorded.error())));
    }
    // Read again rather than reusing the account fetched at the start, so the answer reflects the
    // row after the update.
    return listed_account(context.store, account_id);
}

std::expected<Account, CoreError> reconnect_with_password(
    const accounts::CredentialContext& context, LocalId account_id, const os::Secret& secret,
    const store::configuration::ProfileChoice& profiles) {
    // Both checks come before the keychain write, so a bad profile choice or an unknown account
    // fails with the old entry still in place.
    if (auto valid = validate_profiles(context.store, profiles); !valid) {
        return std::unexpected(std::move(valid.error()));
    }
    if (auto exists = store::accounts::account_settings(context.store, account_id.value());
        !exists) {
        return std::unexpected(lib::store_error_to_core_error(std::move(exists.error())));
    }
    std::string name = accounts::format_digest_name(context.store, account_id);
    auto previous = write_keeping_previous(*context.keychain, name, secret);
    if (!previous) {
        return std::unexpected(std::move(previous.error()));
    }
    auto recorded = store::accounts::set_credential_ref(context.store, account_id.value(), name,
                                                        profiles, sign_in_username(secret));
    if (recorded) {
        return listed_account(context.store, account_id);
    }
    // The store error alone does not decide the undo here; the account list is read again. If the
    // account is listed, its earlier entry is restored, and if it is not found, the entry is
    // removed. If the list cannot be read, neither choice is justified, so that error is returned
    // at once.
    auto account = listed_account(context.store, account_id);
    if (!account && account.error() != not_found()) {
        return std::unexpected(std::move(account.error()));  // keychain left as it is
    }
    std::optional<os::Secret> keep;
    if (account) {
        keep = std::move(*previous);
    }
    return std::unexpected(
        undo_and_report(*context.keychain, name, keep, std::move(recorded.error())));
}

}  // namespace blocking

// The caller acquires the lock and gives it up to this call. The guard moves into the pool job
// together with the secret, so it covers the whole keychain and store sequence and not just the
// scheduling of it.
runtime::Task<std::expected<Account, CoreError>> replace_account_password(
    runtime::BlockingPool& pool, std::shared_ptr<accounts::CredentialContext> context,
    LocalId account_id, os::Secret secret, runtime::MutexGuard lock) {
    return lib::core_call(
        pool,
        [context = std::move(context), account_id, secret = std::move(secret),
         lock = std::move(lock)]() mutable {
            auto result = blocking::replace_account_password(*context, account_id, secret);
            // Unlocked by hand once the work is done. Left to the destructor, the lock would last
            // as long as the job object, possibly beyond the moment the result is delivered.
            lock.unlock();
            return result;
        },
        kCredentialWorkerStopped);
}

// Takes over the lock in the same way as replace_account_password. The profiles move into the job
// too, since the blocking function only borrows them.
runtime::Task<std::expected<Account, CoreError>> reconnect_with_password(
    runtime::BlockingPool& pool, std::shared_ptr<accounts::CredentialContext> context,
    LocalId account_id, os::Secret secret, store::configuration::ProfileChoice profiles,
    runtime::MutexGuard lock) {
    return lib::core_call(
        pool,
        [context = std::move(context), account_id, secret = std::move(secret),
         profiles = std::move(profiles), lock = std::move(lock)]() mutable {
            auto result = blocking::reconnect_with_password(*context, account_id, secret, profiles);
            lock.unlock();
            return result;
        },
        kCredentialWorkerStopped);
}

runtime::Task<std::expected<Account, CoreError>> store_microsoft_grant(
    runtime::BlockingPool& pool, contracts::credentials::microsoft::Grant grant,
    MicrosoftBinding binding, contracts::provider::ConnectionInfo report, store::Store store,
    std::shared_ptr<Keychain> keychain, std::shared_ptr<oauth::GoogleTokenState> token_state) {
    // Worked out before the binding is moved into the job below. The name depends on the store
    // directory, the client and the user, so the lock, the entry and the account row all refer to
    // the same grant.
    std::string name = microsoft::keychain_target(
        accounts::profile_key(store.dir()),
        microsoft::GrantOwner{.client_id = binding.client_id, .user_id = binding.user_id});
    // Taken here because waiting for it needs a coroutine, which the pool job is not. Without a
    // token state there is no grant lock, and the job runs with this empty.
    std::optional<oauth::GrantGuard> held;
    if (token_state) {
        held = co_await token_state->lock_grant(name);
    }
    auto body = [grant = std::move(grant), binding = std::move(binding), report = std::move(report),
                 store = std::move(store), keychain = std::move(keychain), name = std::move(name),
                 token_state,
                 held = std::move(held)]() mutable -> std::expected<Account, CoreError> {
        // The inner lambda gathers all the early returns into one result, so the guard is released
        // in one place, after any undo has finished.
        auto result = [&]() -> std::expected<Account, CoreError> {
            auto previous = write_keeping_previous(*keychain, name, os::Secret(grant.to_json()));
            if (!previous) {
                return std::unexpected(std::move(previous.error()));
            }
            auto account =
                store::accounts::bind_microsoft_account(store, binding.settings, binding.user_id,
                                                        binding.client_id, name, binding.existing);
            if (!account) {
                return std::unexpected(
                    undo_and_report(*keychain, name, *previous, std::move(account.error())));
            }
            // Cleared only once the new grant is both in the keychain and bound to an account. A
            // failed binding returns earlier and leaves the mark standing.
            if (token_state) {
                token_state->clear_needs_sign_in(name);
            }
            // By now the entry and the account row agree, so a failure to record the connection is
            // returned without undoing either of them.
            if (auto marked = store::accounts::mark_connected(store, account->id.value(), report);
                !marked) {
                return std::unexpected(lib::store_error_to_core_error(std::move(marked.error())));
            }
            return std::move(*account);
        }();
        held.reset();
        return result;
    };
    co_return co_await lib::core_call(pool, std::move(body), microsoft::kInvalidMicrosoftResponse);
}

namespace {

// Works in two pool jobs with the lock taken between them. The id is reserved first because both
// the lock and the entry name depend on it, which allows the entry to be written before the row
// that refers to it. The pool is passed by pointer and must outlive the task.
runtime::Task<std::expected<Account, CoreError>> insert_new_account(
    runtime::BlockingPool* pool, std::shared_ptr<accounts::CredentialContext> context,
    std::shared_ptr<const NewAccount> input) {
    auto reserve = [context, input]() -> std::expected<std::int64_t, CoreError> {
        if (auto valid = validate_profiles(context->store, input->profiles); !valid) {
            return std::unexpected(std::move(valid.error()));
        }
        auto id = store::accounts::reserve_account_id(context->store);
        if (!id) {
            return std::unexpected(lib::store_error_to_core_error(std::move(id.error())));
        }
        return *id;
    };
    auto reserved = co_await lib::core_call(*pool, std::move(reserve), kAccountWorkerStopped);
    if (!reserved) {
        co_return std::unexpected(std::move(reserved.error()));
    }
    // The store hands out a plain integer; one that cannot be turned into a LocalId ends the task
    // before a lock is taken or an entry written.
    auto account_id = LocalId::from_row_id(*reserved);
    if (!account_id) {
        co_return std::unexpected(not_found());
    }
    auto held = co_await accounts::hold_credential_lock(context, *account_id);
    if (!held) {
        co_return std::unexpected(std::move(held.error()));
    }
    auto add = [context, input, account_id = *account_id,
                held = std::move(*held)]() mutable -> std::expected<Account, CoreError> {
        auto result = [&]() -> std::expected<Account, CoreError> {
            std::optional<std::string> name;
            std::optional<std::string> username;
            // Without a secret, the name and user name both stay empty and the row is added with
            // no reference to an entry.
            if (input->secret) {
                name = accounts::format_digest_name(context->store, account_id);
                if (auto written = context->keychain->set(*name, input->secret->bytes());
                    !written) {
                    return std::unexpected(std::move(written.error()));
                }
                username = sign_in_username(*input->secret);
            }
            auto added =
                store::accounts::add_account(context->store, account_id.value(), input->settings,
                                             name, input->profiles, username);
            if (!added) {
                // The id was reserved for this account a moment ago, so no earlier value was saved
                // and the undo is a plain removal. If that fails, its error is returned in place
                // of the store's.
                if (name) {
                    if (auto removed = context->keychain->remove(*name); !removed) {
                        return std::unexpected(std::move(removed.error()));
                    }
                }
                return std::unexpected(lib::store_error_to_core_error(std::move(added.error())));
            }
            return std::move(*added);
        }();
        // Released after the inner lambda has returned, so the lock also covers the removal of the
        // entry when adding the row failed.
        held.reset();
        return result;
    };
    co_return co_await lib::core_call(*pool, std::move(add), kAccountWorkerStopped);
}

// Removes an account whose credentials could not be settled; its failure wins over `cause`.
CoreError drop_new_account(const store::Store& store, LocalId account_id, CoreError cause) {
    if (auto dropped = store::accounts::delete_account_rows(store, account_id.value()); !dropped) {
        return lib::store_error_to_core_error(std::move(dropped.error()));
    }
    return cause;
}

// Creates the row first and learns the id from it, then locks that id and stores the credentials
// in a second job. Because the row already exists at that point, failures while settling the
// secret may have to delete it again.
runtime::Task<std::expected<Account, CoreError>> create_new_account(
    runtime::BlockingPool* pool, std::shared_ptr<accounts::CredentialContext> context,
    std::shared_ptr<const NewAccount> input) {
    auto create = [context, input]() -> std::expected<Account, CoreError> {
        // The row starts without a reference to an entry, as the entry's name is only known once
        // the id exists. The second job fills it in.
        auto created =
            store::accounts::create_account(context->store, input->settings, std::nullopt);
        if (!created) {
            return std::unexpected(lib::store_error_to_core_error(std::move(created.error())));
        }
        return std::move(*created);
    };
    auto created = co_await lib::core_call(*pool, std::move(create), kAccountWorkerStopped);
    if (!created) {
        co_return std::unexpected(std::move(created.error()));
    }
    LocalId account_id = created->id;
    auto held = co_await accounts::hold_credential_lock(context, account_id);
    if (!held) {
        co_return std::unexpected(std::move(held.error()));
    }
    auto settle = [context, input, account_id,
                   held = std::move(*held)]() mutable -> std::expected<Account, CoreError> {
        auto result = [&]() -> std::expected<Account, CoreError> {
            if (input->secret) {
                std::string name = accounts::format_digest_name(context->store, account_id);
                if (auto written = context->keychain->set(name, input->secret->bytes()); !written) {
                    // Nothing was stored in the keychain, so only the row has to go. The caller
                    // sees the keychain error unless deleting the row fails as well.
                    return std::unexpected(
                        drop_new_account(context->store, account_id, std::move(written.error())));
                }
                auto recorded = store::accounts::replace_credential_ref(
                    context->store, account_id.value(), name, sign_in_username(*input->secret));
                if (!recorded) {
                    // The entry is removed before the row is deleted. If the removal fails, its
                    // error is returned straight away and the row is not touched.
                    if (auto removed = context->keychain->remove(name); !removed) {
                        return std::unexpected(std::move(removed.error()));
                    }
                    return std::unexpected(drop_new_account(
                        context->store, account_id,
                        lib::store_error_to_core_error(std::move(recorded.error()))));
                }
            }
            // Reached with or without a secret. Reading the account again picks up the reference
            // and user name recorded after the row was created.
            return listed_account(context->store, account_id);
        }();
        held.reset();
        return result;
    };
    co_return co_await lib::core_call(*pool, std::move(settle), kAccountWorkerStopped);
}

}  // namespace

runtime::Task<std::expected<Account, CoreError>> insert_account_with_profile(
    runtime::BlockingPool& pool, std::shared_ptr<accounts::CredentialContext> context,
    contracts::support::AccountSettings settings, std::optional<os::Secret> secret,
    store::configuration::ProfileChoice profiles) {
    // One shared, constant object serves both pool jobs, so the secret is moved in once and not
    // copied from job to job.
    auto input = std::make_shared<const NewAccount>(
        NewAccount{std::move(settings), std::move(secret), std::move(profiles)});
    return insert_new_account(&pool, std::move(context), std::move(input));
}

runtime::Task<std::expected<Account, CoreError>> create_account_with_password(
    runtime::BlockingPool& pool, std::shared_ptr<accounts::CredentialContext> context,
    contracts::support::AccountSettings settings, std::optional<os::Secret> secret) {
    auto input =
        std::make_shared<const NewAccount>(NewAccount{std::move(settings), std::move(secret), {}});
    return create_new_account(&pool, std::move(context), std::move(input));
}

}  // namespace quillmere::core::tasks
