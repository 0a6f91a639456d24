/*
 * Supplies one Google account with access tokens and with key/value state kept in the local store.
 * Token requests go through google_oauth with a shared sign-in registration, while state requests
 * go to GoogleStateStore, which runs the store calls on a blocking pool and awaits the result. The
 * ProviderTask methods are thin wrappers that forward to the Task methods and adapt their results.
 */
#include "quillmere/core/google_accounts/token_source.hpp"

#include "quillmere/core/google_oauth/keychain_target.hpp"
#include "quillmere/core/google_oauth/token_refresh.hpp"
#include "quillmere/runtime/spawn_blocking.hpp"
#include "quillmere/store/accounts/provider_identities.hpp"

namespace quillmere::core::google_accounts {

// The result has two layers of failure: the outer one means the worker didn't finish the job, the
// inner one that the store refused it. They become different protocol errors. An empty optional is
// a successful answer, not an error.
runtime::Task<std::expected<std::optional<JsonValue>, ProviderError>> GoogleStateStore::load(
    std::string key) const {
    // The closure owns its own handle, id and key, because it runs on a pool thread and must not
    // reach back into this object.
    auto read = [db = store_, id = account_id_.value(), key = std::move(key)] {
        return ::quillmere::store::accounts::google_state_value(db, id, key);
    };
    auto done = co_await runtime::spawn_blocking(*pool_, std::move(read));
    if (!done)
        co_return std::unexpected(ProviderError::protocol(kGoogleStorageWorkerStopped));
    if (!*done)
        co_return std::unexpected(ProviderError::protocol(kStateNotRead));
    co_return std::move(**done);
}

// Not a coroutine itself: it hands back the task of store_provider_state, which gets a copy of
// this object. An existing value under the key is replaced.
runtime::Task<std::expected<bool, ProviderError>> GoogleStateStore::store(std::string key,
                                                                          JsonValue value) const {
    return store_provider_state(*this, std::move(key), std::move(value), StateWrite::Overwrite);
}

runtime::Task<std::expected<bool, ProviderError>> GoogleStateStore::store_if_absent(
    std::string key, JsonValue value) const {
    return store_provider_state(*this, std::move(key), std::move(value),
                                StateWrite::InsertIfAbsent);
}

runtime::Task<std::expected<void, ProviderError>> GoogleStateStore::remove(std::string key) const {
    auto erase = [db = store_, id = account_id_.value(), key = std::move(key)] {
        return ::quillmere::store::accounts::remove_google_state(db, id, key);
    };
    auto done = co_await runtime::spawn_blocking(*pool_, std::move(erase));
    if (!done)
        co_return std::unexpected(ProviderError::protocol(kGoogleStorageWorkerStopped));
    if (!*done)
        co_return std::unexpected(ProviderError::protocol(kStateNotSaved));
    // The payload is void, so success has to be spelled out as an engaged expected.
    co_return std::expected<void, ProviderError>{};
}

// The blocking half of a write, called on a pool thread by store_provider_state. The two modes
// differ only in the last argument: InsertIfAbsent passes true, Overwrite passes false.
store::StoreResult<bool> store_provider_state_task(const StoreHandle& db, LocalId account_id,
                                                   std::string_view key, const JsonValue& value,
                                                   StateWrite mode) {
    return ::quillmere::store::accounts::put_google_state(db, account_id.value(), key, value,
                                                          mode == StateWrite::InsertIfAbsent);
}

// Shared by both store methods. The state comes in by value so that the coroutine frame holds its
// own copy; a reference could dangle once the caller's object is gone while the write is still
// waiting.
runtime::Task<std::expected<bool, ProviderError>> store_provider_state(GoogleStateStore state,
                                                                       std::string key,
                                                                       JsonValue value,
                                                                       StateWrite mode) {
    auto write = [db = state.backing_store(), id = state.account_id(), key = std::move(key),
                  value = std::move(value),
                  mode] { return store_provider_state_task(db, id, key, value, mode); };
    auto done = co_await runtime::spawn_blocking(state.pool(), std::move(write));
    if (!done)
        co_return std::unexpected(ProviderError::protocol(kGoogleStorageWorkerStopped));
    if (!*done)
        co_return std::unexpected(ProviderError::protocol(kStateNotSaved));
    // The first dereference passes the worker layer, the second the store layer. The bool is the
    // store's own answer, handed on unchanged.
    co_return **done;
}

// The subject and email are taken as they are; their form is checked later, when a keychain name
// is built from them. The registration must not be null, since the methods dereference it
// directly, and the pool is only referred to, so it has to outlive this object.
GoogleTokenSource::GoogleTokenSource(std::string subject, std::string email, StoreHandle store,
                                     std::shared_ptr<google_oauth::GoogleSignIn> registration,
                                     LocalId account_id, runtime::BlockingPool& pool)
    : subject_(std::move(subject)),
      email_(std::move(email)),
      state_(std::move(store), pool, account_id),
      registration_(std::move(registration)),
      account_id_(account_id) {}

runtime::Task<std::expected<os::Secret, ProviderError>> GoogleTokenSource::fresh_access_token()
    const {
    // The identity is a local of the coroutine, so it stays alive in the frame for the whole
    // refresh.
    google_oauth::GoogleIdentity identity{subject_, email_};
    auto token =
        co_await google_oauth::refresh_access_token(registration_, state_.pool(), identity);
    if (!token)
        co_return std::unexpected(google_oauth::map_authorization_error(token.error()));
    co_return std::move(*token);
}

// Passes the rejected token's bytes along with the entry name, so the token cache learns which
// token failed and not merely which account.
runtime::Task<void> GoogleTokenSource::invalidate_access_token(std::string rejected) const {
    const os::Secret token(rejected);
    // This must give the same name that run_loopback_sign_in stores under. Both build it from the
    // profile key, client id and identity, so a change to the inputs in one place has to be made
    // in the other.
    auto name = google_oauth::keychain_target(
        registration_->profile_key, registration_->registration.client_id, {subject_, email_});
    // Without a valid name there is no entry to address, and this method has no way to report an
    // error, so it simply ends.
    if (!name)
        co_return;
    registration_->tokens->invalidate(*name, token.bytes());
}

runtime::Task<std::expected<os::Secret, ProviderError>> GoogleTokenSource::full_mail_access_token()
    const {
    // The granted scopes are checked before anything is awaited, so a partial grant ends in
    // PermissionDenied without a token refresh.
    if (!google_oauth::is_full_scope_set(registration_->scopes, registration_->configuration))
        co_return std::unexpected(
            ProviderError::auth(contracts::provider::AuthKind::PermissionDenied));
    co_return co_await fresh_access_token();
}

runtime::Task<std::expected<std::optional<JsonValue>, ProviderError>> GoogleTokenSource::load_state(
    std::string key) const {
    return state_.load(std::move(key));
}

runtime::Task<std::expected<bool, ProviderError>> GoogleTokenSource::save_state(
    std::string key, JsonValue value) const {
    return state_.store(std::move(key), std::move(value));
}

runtime::Task<std::expected<bool, ProviderError>> GoogleTokenSource::save_state_if_absent(
    std::string key, JsonValue value) const {
    return state_.store_if_absent(std::move(key), std::move(value));
}

runtime::Task<std::expected<void, ProviderError>> GoogleTokenSource::remove_state(
    std::string key) const {
    return state_.remove(std::move(key));
}

// The Secret ends with this coroutine, so the caller receives a separate string copied from its
// bytes.
ProviderTask<std::string> GoogleTokenSource::access_token() {
    auto token = co_await fresh_access_token();
    if (!token)
        co_return std::unexpected(std::move(token.error()));
    co_return std::string(token->bytes());
}

runtime::Task<void> GoogleTokenSource::reject_token(std::string rejected) {
    co_await invalidate_access_token(std::move(rejected));
}

// Success means that the full scope set was granted and that a token could be obtained. The token
// itself is dropped, and no mailbox request is made here.
ProviderTask<void> GoogleTokenSource::verify_grant() {
    auto token = co_await full_mail_access_token();
    if (!token)
        co_return std::unexpected(std::move(token.error()));
    co_return contracts::provider::ProviderResult<void>{};
}

ProviderTask<std::optional<JsonValue>> GoogleTokenSource::load(std::string key) {
    co_return co_await load_state(std::move(key));
}

// Overwrites, and drops the bool of save_state because this signature has no place for it. Callers
// who need that answer for a conditional write use store_if_absent.
ProviderTask<void> GoogleTokenSource::store(std::string key, JsonValue value) {
    auto written = co_await save_state(std::move(key), std::move(value));
    if (!written)
        co_return std::unexpected(std::move(written.error()));
    co_return contracts::provider::ProviderResult<void>{};
}

ProviderTask<bool> GoogleTokenSource::store_if_absent(std::string key, JsonValue value) {
    co_return co_await save_state_if_absent(std::move(key), std::move(value));
}

ProviderTask<void> GoogleTokenSource::remove(std::string key) {
    co_return co_await remove_state(std::move(key));
}

}  // namespace quillmere::core::google_accounts
