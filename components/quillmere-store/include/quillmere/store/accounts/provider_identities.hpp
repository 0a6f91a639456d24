// Google and Microsoft identities bound to accounts, and the Google sign-in code's provider
// state. Blocking calls for the blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere/store/accounts/accounts.hpp"
#include "quillmere/store/json_value.hpp"

namespace quillmere::store::accounts {

inline constexpr std::size_t kMaxStateKeyBytes = 8192;
inline constexpr std::size_t kMaxStateValueBytes = 8388608;

struct GoogleIdentity {
    std::string subject;
    std::string email;
    std::string client_id;
    friend bool operator==(const GoogleIdentity&, const GoogleIdentity&) = default;
};

struct MicrosoftIdentity {
    std::string user_id;
    std::string client_id;
    friend bool operator==(const MicrosoftIdentity&, const MicrosoftIdentity&) = default;
};

StoreResult<std::optional<GoogleIdentity>> google_identity(const Store& store,
                                                           std::int64_t account_id);
// First sign-in (no existing account) creates the account; a reconnect checks the e-mail.
// Once committed the bound account is answered even when the listing afterwards fails.
StoreResult<Account> bind_google_account(
    const Store& store, const AccountSettings& settings, std::string_view subject,
    std::string_view client_id, std::optional<std::int64_t> existing,
    const std::optional<configuration::ProfileChoice>& profiles);
StoreResult<void> forget_google_identity(const Store& store, std::int64_t account_id);
StoreResult<std::optional<lib::JsonValue>> google_state_value(const Store& store,
                                                              std::int64_t account_id,
                                                              std::string_view key);
StoreResult<bool> put_google_state(const Store& store, std::int64_t account_id,
                                   std::string_view key, const lib::JsonValue& value,
                                   bool keep_existing);
// Deletes the key's row; a key without one is no error.
StoreResult<void> remove_google_state(const Store& store, std::int64_t account_id,
                                      std::string_view key);

StoreResult<std::optional<MicrosoftIdentity>> microsoft_identity(const Store& store,
                                                                 std::int64_t account_id);
StoreResult<Account> bind_microsoft_account(const Store& store, const AccountSettings& settings,
                                            std::string_view user_id, std::string_view client_id,
                                            const std::optional<std::string>& credential_ref,
                                            std::optional<std::int64_t> existing);

StoreResult<bool> gmail_email_exists(Connection& c, std::string_view email);
StoreResult<bool> gmail_account_has_email(Connection& c, std::int64_t account_id,
                                          std::string_view email);

}  // namespace quillmere::store::accounts
