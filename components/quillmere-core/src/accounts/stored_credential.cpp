/*
 * Reads the password stored for an account, under that account's credential lock and on a blocking
 * worker. The worker finds the account, brings the shared credentials up to date, then fetches and
 * decodes the keychain record. The retry state is updated before a password is handed out and
 * forgotten when no record is found. Kinds without a stored password get empty credentials, and a
 * missing or unusable record gives a sign-in-required error.
 */
#include "quillmere/core/accounts/stored_credential.hpp"

#include "quillmere/contracts/credentials/password_record.hpp"
#include "quillmere/core/accounts/entry_names.hpp"
#include "quillmere/core/accounts/stored_records.hpp"
#include "quillmere/core/lib/store_errors.hpp"
#include "quillmere/runtime/spawn_blocking.hpp"
#include "quillmere/store/accounts/accounts.hpp"

namespace quillmere::core::accounts {

namespace {

using contracts::model::AccountKind;
using contracts::support::Credentials;
using Result = std::expected<Credentials, CoreError>;

Result sign_in_required() {
    return std::unexpected(
        from_provider(ProviderError::auth(contracts::provider::AuthKind::SignInRequired)));
}

Result read_blocking(CredentialContext& context, LocalId account_id) {
    auto listed = store::accounts::list_accounts(context.store);
    if (!listed)
        return std::unexpected(lib::store_error_to_core_error(std::move(listed.error())));
    // Points into `listed`, which must therefore outlive the uses of account below.
    const contracts::model::Account* account = nullptr;
    for (const auto& a : *listed) {
        if (a.id == account_id)
            account = &a;
    }
    if (account == nullptr)
        return std::unexpected(from_provider(ProviderError::not_found()));
    // These kinds return before the keychain is touched, so a keychain failure cannot affect them.
    if (account->kind == AccountKind::MicrosoftGraph || account->kind == AccountKind::Gmail ||
        account->kind == AccountKind::Local) {
        return Credentials::none();
    }

    // Neither a failed shared check nor a failed detail write stops the read.
    auto shared = sync_shared_credentials(context.store, *context.keychain);
    // Three outcomes: true clears the stored detail, an error saves one, and false leaves it as it
    // is.
    if (shared && *shared)
        (void)clear_credential_detail(context.store);
    else if (!shared)
        (void)save_credential_detail(context.store, kSharedKeychainUnavailable);

    const std::string name = format_digest_name(context.store, account_id);
    // The keychain is read only when the account refers to exactly the name computed for it.
    // Another reference, or a name with no entry, falls through to the sign-in error at the end.
    if (account->credential_ref == name) {
        auto stored = context.keychain->get(name);
        if (!stored)
            return std::unexpected(std::move(stored.error()));
        if (stored->has_value()) {
            auto record = contracts::credentials::PasswordRecord::from_json((*stored)->bytes());
            if (!record)
                return std::unexpected(undecodable_credentials_error(record.error()));
            if (!record->usable())
                return sign_in_required();
            // Comes before the return, so a failure to save the retry state withholds the
            // password.
            if (auto kept = update_credential_retry_state(context, account_id, (*stored)->bytes());
                !kept) {
                return std::unexpected(std::move(kept.error()));
            }
            return Credentials::password(std::move(record->username), std::move(record->password));
        }
    }
    if (auto forgot = forget_credential_retry_state(context, account_id); !forgot)
        return std::unexpected(std::move(forgot.error()));
    return sign_in_required();
}

}  // namespace

runtime::Task<Result> read_stored_credential(std::shared_ptr<CredentialContext> context,
                                             runtime::BlockingPool* pool, LocalId account_id) {
    auto acquired = co_await hold_credential_lock(context, account_id);
    if (!acquired)
        co_return std::unexpected(std::move(acquired.error()));
    // The lock moves into the job and is released on the worker as soon as the read is over,
    // before the waiting coroutine goes on with the result.
    auto held = std::move(*acquired);
    // Built outside the co_await: GCC 12 mishandles captures moved inside one.
    auto job = [context, account_id, held = std::move(held)]() mutable {
        Result result = read_blocking(*context, account_id);
        held.reset();
        return result;
    };
    auto read = co_await runtime::spawn_blocking(*pool, std::move(job));
    if (!read)
        co_return std::unexpected(protocol_error("Credential worker stopped"));
    co_return std::move(*read);
}

}  // namespace quillmere::core::accounts
