/*
 * Keeps the shared state for account credentials: one mutex per account, the retry digests, and a
 * credential detail kept as a setting in the store. hold_credential_lock finds or creates the
 * account's mutex through credential_lock_for and waits for it, so work on one account's
 * credentials runs in turn while other accounts go on. The registry and the retry state each have
 * a mutex of their own, held only for the short map access.
 */
#include "quillmere/core/accounts/credential_context.hpp"

#include "quillmere/contracts/json/writer.hpp"
#include "quillmere/core/lib/settings.hpp"
#include "quillmere/core/lib/store_errors.hpp"
#include "quillmere/store/configuration.hpp"

namespace quillmere::core::accounts {

std::shared_ptr<CredentialContext> new_credential_context(store::Store store,
                                                          std::shared_ptr<Keychain> keychain) {
    return std::make_shared<CredentialContext>(std::move(store), std::move(keychain));
}

std::expected<CredentialLock, CoreError> credential_lock_for(CredentialContext& context,
                                                             LocalId account_id) {
    std::lock_guard guard(context.registry_mutex);
    // The registry holds weak pointers, so a mutex nobody uses dies by itself and leaves an
    // expired entry. Clearing those on each call keeps the map from growing with every account
    // ever touched.
    std::erase_if(context.registry, [](const auto& entry) { return entry.second.expired(); });
    if (auto found = context.registry.find(account_id); found != context.registry.end()) {
        // The last owner can let go without taking registry_mutex, so an entry that survived the
        // clearing may still expire before this line; a new mutex then replaces it.
        if (CredentialLock lock = found->second.lock())
            return lock;
    }
    // The caller must keep the returned pointer for as long as it relies on the lock. Once it is
    // dropped, the next caller could get a different mutex for the same account.
    auto lock = std::make_shared<runtime::Mutex>();
    context.registry[account_id] = lock;
    return lock;
}

runtime::Task<std::expected<std::unique_ptr<HeldCredentialLock>, CoreError>> hold_credential_lock(
    std::shared_ptr<CredentialContext> context, LocalId account_id) {
    auto lock = credential_lock_for(*context, account_id);
    if (!lock)
        co_return std::unexpected(std::move(lock.error()));
    auto held = std::make_unique<HeldCredentialLock>();
    // The mutex is stored next to its guard, so it outlives this function along with the guard
    // that locks it. The registry mutex is already free here, so waiting for one account does not
    // block the others.
    held->lock = *lock;
    held->guard = co_await held->lock->lock();
    co_return held;
}

std::expected<bool, CoreError> sync_shared_credentials(const store::Store& store,
                                                       Keychain& keychain) {
    auto meta = store::configuration::read_meta(store);
    if (!meta)
        return std::unexpected(lib::store_error_to_core_error(std::move(meta.error())));
    if (meta->enabled && keychain.synchronised_available()) {
        // A synchronised keychain would be compared here; no platform of ours has one.
        return false;
    }
    return false;
}

// No text is written as JSON null under the same key instead of deleting the row, while an empty
// text becomes an empty JSON string; a reader can tell the two apart.
std::expected<void, CoreError> save_credential_detail(const store::Store& store,
                                                      std::optional<std::string_view> text) {
    contracts::json::Writer value;
    if (text)
        value.string(*text);
    else
        value.null();
    auto writer = store.writer();
    if (!writer)
        return std::unexpected(lib::store_error_to_core_error(std::move(writer.error())));
    if (auto done = lib::upsert_setting(writer->connection(), kCredentialDetailKey, value.text());
        !done) {
        return std::unexpected(lib::store_error_to_core_error(std::move(done.error())));
    }
    return {};
}

std::expected<void, CoreError> clear_credential_detail(const store::Store& store) {
    return save_credential_detail(store, std::nullopt);
}

std::expected<void, CoreError> forget_credential_retry_state(CredentialContext& context,
                                                             LocalId account_id) {
    std::lock_guard guard(context.retry_mutex);
    // Erasing an id that is not in the map does nothing, so forgetting twice succeeds.
    context.retry_state.erase(account_id);
    return {};
}

std::expected<void, CoreError> update_credential_retry_state(CredentialContext& context,
                                                             LocalId account_id,
                                                             std::string_view secret) {
    if (!context.keychain->synchronised_available())
        return {};
    std::lock_guard guard(context.retry_mutex);
    // Only the SHA-256 digest is kept, which is enough to tell whether a secret has changed
    // without holding the secret.
    context.retry_state[account_id] = contracts::support::sha256(secret);
    return {};
}

}  // namespace quillmere::core::accounts
