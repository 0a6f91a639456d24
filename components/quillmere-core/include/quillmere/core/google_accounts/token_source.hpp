#pragma once

// What the core hands a Gmail provider for one account: its access tokens (through the Google
// refresh, never holding a grant itself) and its small JSON state values in the store's
// google_provider_state table. One object serves both; it has no state of its own.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/core/core_error.hpp"
#include "quillmere/core/google_oauth/sign_in.hpp"
#include "quillmere/gmail/transport.hpp"
#include "quillmere/os/secret.hpp"
#include "quillmere/runtime/blocking_pool.hpp"
#include "quillmere/runtime/task.hpp"
#include "quillmere/store/json_value.hpp"
#include "quillmere/store/store.hpp"

namespace quillmere::core::google_accounts {

using contracts::identity::LocalId;

inline constexpr std::string_view kGoogleStorageWorkerStopped = "Google storage worker stopped";
inline constexpr std::string_view kStateNotSaved = "Could not save Google synchronization state";
inline constexpr std::string_view kStateNotRead = "Could not read Google synchronization state";

enum class StateWrite { Overwrite, InsertIfAbsent };

using StoreHandle = store::Store;
using JsonValue = store::lib::JsonValue;
template <class T>
using ProviderTask = contracts::provider::ProviderTask<T>;

// The state store of one account.
class GoogleStateStore {
  public:
    GoogleStateStore(StoreHandle store, runtime::BlockingPool& pool, LocalId account_id)
        : store_(std::move(store)), pool_(&pool), account_id_(account_id) {}

    // The stored value, or none when the key has none.
    runtime::Task<std::expected<std::optional<JsonValue>, ProviderError>> load(
        std::string key) const;
    // Whether a row was written.
    runtime::Task<std::expected<bool, ProviderError>> store(std::string key, JsonValue value) const;
    runtime::Task<std::expected<bool, ProviderError>> store_if_absent(std::string key,
                                                                      JsonValue value) const;
    runtime::Task<std::expected<void, ProviderError>> remove(std::string key) const;

    const StoreHandle& backing_store() const { return store_; }
    runtime::BlockingPool& pool() const { return *pool_; }
    LocalId account_id() const { return account_id_; }

  private:
    StoreHandle store_;
    runtime::BlockingPool* pool_;
    LocalId account_id_;
};

// Blocking: store::accounts::put_google_state with the mode's flag, its result unchanged.
store::StoreResult<bool> store_provider_state_task(const StoreHandle& db, LocalId account_id,
                                                   std::string_view key, const JsonValue& value,
                                                   StateWrite mode);

// The write on the blocking pool; a lost job is "Google storage worker stopped", any store
// failure (size limits included) "Could not save Google synchronization state".
runtime::Task<std::expected<bool, ProviderError>> store_provider_state(GoogleStateStore state,
                                                                       std::string key,
                                                                       JsonValue value,
                                                                       StateWrite mode);

// Also the Gmail provider's token source and state store.
class GoogleTokenSource final : public gmail::TokenSource, public gmail::StateStore {
  public:
    GoogleTokenSource(std::string subject, std::string email, StoreHandle store,
                      std::shared_ptr<google_oauth::GoogleSignIn> registration, LocalId account_id,
                      runtime::BlockingPool& pool);

    // A valid access token: the cached one, or a refreshed one.
    runtime::Task<std::expected<os::Secret, ProviderError>> fresh_access_token() const;
    // Drops the cached token only when it is `rejected` (compared by digest); never fails.
    runtime::Task<void> invalidate_access_token(std::string rejected) const;
    // Only a registration with the full scope set hands out full mailbox access; any other is
    // "Permission denied" at once, without reading the keychain or asking Google.
    runtime::Task<std::expected<os::Secret, ProviderError>> full_mail_access_token() const;

    runtime::Task<std::expected<std::optional<JsonValue>, ProviderError>> load_state(
        std::string key) const;
    runtime::Task<std::expected<bool, ProviderError>> save_state(std::string key,
                                                                 JsonValue value) const;
    runtime::Task<std::expected<bool, ProviderError>> save_state_if_absent(std::string key,
                                                                           JsonValue value) const;
    // Forgets the key's value (a receipt whose create was refused); nothing stored is no failure.
    runtime::Task<std::expected<void, ProviderError>> remove_state(std::string key) const;

    LocalId account_id() const { return account_id_; }

    // ---- as the Gmail provider sees it ----
    ProviderTask<std::string> access_token() override;
    runtime::Task<void> reject_token(std::string rejected) override;
    ProviderTask<void> verify_grant() override;
    ProviderTask<std::optional<JsonValue>> load(std::string key) override;
    ProviderTask<void> store(std::string key, JsonValue value) override;
    ProviderTask<bool> store_if_absent(std::string key, JsonValue value) override;
    ProviderTask<void> remove(std::string key) override;

  private:
    std::string subject_;
    std::string email_;
    GoogleStateStore state_;
    std::shared_ptr<google_oauth::GoogleSignIn> registration_;
    LocalId account_id_;
};

}  // namespace quillmere::core::google_accounts
