/*
 * Removes what an account leaves behind, in a fixed order: its rows and password entry, its
 * Microsoft grant, its Google grant and identity, and last the removal's own record through
 * finish_account_removal. Each step runs only if the one before it succeeded, and an error ends
 * the coroutine before the removal is marked as finished. Blocking store and keychain calls go to
 * the pool, while the coroutine holds the two context-wide locks throughout and the account's lock
 * for the first step.
 */
#include "quillmere/core/accounts/credential_removal.hpp"

#include <fmt/format.h>

#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/core/account_removal/removal_receipts.hpp"
#include "quillmere/core/accounts/entry_names.hpp"
#include "quillmere/core/google_oauth/keychain_target.hpp"
#include "quillmere/core/google_oauth/sign_in.hpp"
#include "quillmere/core/json/record_json.hpp"
#include "quillmere/core/lib/blocking.hpp"
#include "quillmere/core/microsoft/keychain_target.hpp"
#include "quillmere/store/accounts/accounts.hpp"
#include "quillmere/store/accounts/provider_identities.hpp"

namespace quillmere::core::accounts {

namespace {

constexpr std::string_view kAccountWorkerStopped = "Account worker stopped";
constexpr std::string_view kMicrosoftInvalid = "Microsoft sign-in returned an invalid response";
constexpr std::string_view kCredentialWorkerStopped = "Credential worker stopped";
constexpr std::string_view kCleanupWorkerStopped = "Account cleanup worker stopped";

// The grant entry of a stored Google identity, whichever client it was issued to. Built from
// the stored values as they are: a removal must find the entry even for an identity the
// sign-in checks of today would refuse.
std::string google_grant_name(std::string_view profile, std::string_view client_id,
                              std::string_view subject) {
    namespace support = contracts::support;
    // The digest covers the JSON of client id, issuer and subject in this order. Another order or
    // form gives another digest, and the entry would no longer be found.
    const std::string identity =
        json::string_triple_to_json(client_id, google_oauth::kGoogleIssuer, subject);
    return fmt::format("quillmere/profile-{}/google-{}/oauth-v1", profile,
                       support::hex_encode_digest(support::sha256(identity)));
}

// The coroutine keeps lost as a view, so it must refer to text that outlives the call; the callers
// in this namespace pass constants.
runtime::Task<std::expected<void, CoreError>> delete_entry(
    std::shared_ptr<CredentialContext> context, runtime::BlockingPool* pool, std::string name,
    std::string_view lost) {
    auto remove = [context, name = std::move(name)] { return context->keychain->remove(name); };
    co_return co_await lib::core_call(*pool, std::move(remove), lost);
}

// Any failure to delete a grant of the sign-in in use reads as the sign-in's keychain failure.
runtime::Task<std::expected<void, CoreError>> delete_google_entry(
    std::shared_ptr<CredentialContext> context, runtime::BlockingPool* pool, std::string name) {
    auto removed =
        co_await delete_entry(std::move(context), pool, std::move(name), kCredentialWorkerStopped);
    // The underlying error is dropped on purpose of a uniform message: whatever went wrong, the
    // caller sees CredentialStorage.
    if (!removed) {
        co_return std::unexpected(
            make_error(ErrorCode::CredentialStorage,
                       "Could not access the local Google sign-in in the OS keychain.", false));
    }
    co_return removed;
}

}  // namespace

runtime::Task<std::expected<void, CoreError>> remove_account_credentials(
    std::shared_ptr<CredentialContext> context, runtime::BlockingPool* pool, LocalId account_id) {
    // Released in reverse: the second lock before the first.
    runtime::MutexGuard first = co_await context->first_lock.lock();
    runtime::MutexGuard second = co_await context->second_lock.lock();

    auto acquired = co_await hold_credential_lock(context, account_id);
    if (!acquired)
        co_return std::unexpected(std::move(acquired.error()));
    auto held = std::move(*acquired);
    // The account lock moves into the closure, so it stays held while the pool works and is
    // released on each way out, early returns included. The closure is mutable because it resets
    // held itself.
    auto rows_and_password = [context, account_id,
                              held = std::move(held)]() mutable -> std::expected<void, CoreError> {
        // The rows go first: if the database refuses, the password entry has not been touched. A
        // keychain failure after this point leaves the rows deleted but the removal unfinished.
        if (auto deleted = store::accounts::delete_account_rows(context->store, account_id.value());
            !deleted) {
            return std::unexpected(lib::store_error_to_core_error(std::move(deleted.error())));
        }
        if (auto removed =
                context->keychain->remove(format_digest_name(context->store, account_id));
            !removed) {
            return removed;
        }
        auto forgot = forget_credential_retry_state(*context, account_id);
        // Releases the account lock as soon as the rows, password and retry digest are gone; the
        // grant steps below run without it.
        held.reset();
        return forgot;
    };
    if (auto done =
            co_await lib::core_call(*pool, std::move(rows_and_password), kAccountWorkerStopped);
        !done) {
        co_return done;
    }

    const std::string profile = profile_key(context->store.dir());

    auto read_microsoft = [context, account_id,
                           profile]() -> std::expected<std::optional<std::string>, CoreError> {
        // The identity row has gone with the account row by now; its receipt kept the identity.
        auto identity = store::accounts::microsoft_identity(context->store, account_id.value());
        // Only a successful read that found no row falls back to the receipt. A failed read keeps
        // its error, so it is not mistaken for an account without a Microsoft identity.
        if (identity && !*identity)
            identity = account_removal::receipt_microsoft_identity(context->store, account_id);
        if (!identity)
            return std::unexpected(lib::store_error_to_core_error(std::move(identity.error())));
        // Neither source knows an identity, so there is no Microsoft grant to delete and the step
        // is skipped without an error.
        if (!*identity)
            return std::nullopt;
        return microsoft::keychain_target(
            profile, {.client_id = (*identity)->client_id, .user_id = (*identity)->user_id});
    };
    auto microsoft_name =
        co_await lib::core_call(*pool, std::move(read_microsoft), kMicrosoftInvalid);
    if (!microsoft_name)
        co_return std::unexpected(std::move(microsoft_name.error()));
    if (*microsoft_name) {
        // Its cached access token goes too, so a provider still open cannot use it.
        auto delete_grant = [context, pool, name = **microsoft_name] {
            return delete_entry(context, pool, name, kMicrosoftInvalid);
        };
        auto forgot = co_await context->token_state->forget_grant(
            **microsoft_name, std::move(delete_grant), protocol_error(kMicrosoftInvalid));
        if (!forgot)
            co_return forgot;
    }

    // The Google identity is read after the account rows are gone and is forgotten only further
    // down, so a removal that stops at the keychain can find it again on the next run.
    auto read_google = [store = context->store, account_id] {
        return store::accounts::google_identity(store, account_id.value());
    };
    auto google = co_await lib::store_call(*pool, std::move(read_google), kAccountWorkerStopped);
    if (!google)
        co_return std::unexpected(std::move(google.error()));
    if (*google) {
        const auto& identity = **google;
        if (context->google_sign_in && context->google_client_id == identity.client_id) {
            auto name = google_oauth::keychain_target(
                profile, identity.client_id,
                {.subject = identity.subject, .email = identity.email});
            if (!name)
                co_return std::unexpected(std::move(name.error()));
            // A grant of the sign-in in use: forgotten before the entry goes, under the grant's
            // lock, so no refresh or sign-in of it brings the entry or its token back.
            auto delete_grant = [context, pool, name = *name] {
                return delete_google_entry(context, pool, name);
            };
            // The local shared_ptr keeps the token state alive across the wait, whatever happens
            // to the sign-in object meanwhile.
            std::shared_ptr<oauth::GoogleTokenState> tokens = context->google_sign_in->tokens;
            auto forgot = co_await tokens->forget_grant(*name, std::move(delete_grant),
                                                        google_oauth::invalid_configuration());
            if (!forgot)
                co_return forgot;
        } else {
            // A grant issued to another client, or found while no Google sign-in is set up, has no
            // matching token state here. Its name is rebuilt from the stored values and the entry
            // is deleted directly.
            const std::string name =
                google_grant_name(profile, identity.client_id, identity.subject);
            auto remove_grant = [context, name] { return context->keychain->remove(name); };
            auto grant =
                co_await lib::core_call(*pool, std::move(remove_grant), kCredentialWorkerStopped);
            if (!grant)
                co_return grant;
        }
        // The identity has to go after the grant, since the entry's name is derived from it; in
        // the other order a failed keychain call would leave an entry that nothing could name.
        auto forget = [store = context->store, account_id] {
            return store::accounts::forget_google_identity(store, account_id.value());
        };
        auto forgot = co_await lib::store_call(*pool, std::move(forget), kAccountWorkerStopped);
        if (!forgot)
            co_return forgot;
    }

    // Must stay last: it closes the removal, and after an earlier failure it is not reached.
    auto finish = [store = context->store, account_id] {
        return store::accounts::finish_account_removal(store, account_id.value());
    };
    co_return co_await lib::store_call(*pool, std::move(finish), kCleanupWorkerStopped);
}

}  // namespace quillmere::core::accounts
