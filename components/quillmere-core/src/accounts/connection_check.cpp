/*
 * Tests account settings and a password against the real server without saving anything itself.
 * verify_account_connection checks the input locally, has the factory build a provider, runs that
 * provider's validate_settings with or without a deadline, and then checks the answer as strictly
 * as settings that are to be stored. The settings it returns are the provider's, not the caller's.
 */
#include "quillmere/core/accounts/connection_check.hpp"

#include <cstdint>
#include <limits>
#include <utility>

#include "quillmere/core/account_setup/validation.hpp"
#include "quillmere/runtime/timeout.hpp"

namespace quillmere::core::scheduler {

namespace {

using contracts::model::AccountKind;
using contracts::provider::AuthKind;
using contracts::provider::ProviderError;
using contracts::provider::ProviderHandle;
using contracts::support::AccountSettings;
using contracts::support::Credentials;

// No stored account exists yet.
accounts::LocalId unsaved_account() {
    // The largest 64-bit row id, 9223372036854775807, is used in every check. A reconnect of a
    // stored account passes through here as well, and its provider gets this id instead of the
    // row's own.
    return *accounts::LocalId::from_row_id(std::numeric_limits<std::int64_t>::max());
}

CoreError provider_failure(AccountKind kind, ProviderError error) {
    // auth points into error, so it has to be read before error is moved in the last line.
    const auto* auth = error.get_if<ProviderError::Auth>();
    if (kind == AccountKind::ExchangeEws && auth != nullptr &&
        auth->kind == AuthKind::SignInRequired) {
        return make_error(ErrorCode::AuthRequired, kExchangeSignInRefused, false);
    }
    return from_provider(std::move(error));
}

// Holds the provider for exactly as long as its operation runs.
runtime::Task<contracts::provider::ProviderResult<AccountSettings>> validate_with(
    ProviderHandle provider, Credentials credentials, AccountSettings settings) {
    co_return co_await provider->validate_settings(std::move(credentials), std::move(settings));
}

}  // namespace

runtime::Task<std::expected<AccountSettings, CoreError>> verify_account_connection(
    std::shared_ptr<accounts::ProviderFactory> factory, AccountSettings settings,
    Credentials credentials, std::chrono::steady_clock::duration deadline) {
    // Hostnames are still accepted at this point, while the answer below must pass
    // validate_settings, which parses every endpoint but the allowance as a URL.
    if (auto valid = account_setup::validate_host_endpoints(settings); !valid) {
        co_return std::unexpected(std::move(valid.error()));
    }
    if (auto valid = account_setup::require_password_credentials(credentials); !valid) {
        co_return std::unexpected(std::move(valid.error()));
    }
    auto provider = factory->build_provider(
        unsaved_account(), std::make_shared<const AccountSettings>(settings), settings.kind);
    if (!provider) {
        co_return std::unexpected(std::move(provider.error()));
    }

    // The settings are copied because their kind and email are compared with the answer later.
    auto operation = validate_with(std::move(*provider), credentials, settings);
    contracts::provider::ProviderResult<AccountSettings> answer;
    // The largest duration means no deadline. It gets its own branch because adding it to the
    // current time would overflow.
    if (deadline == std::chrono::steady_clock::duration::max()) {
        answer = co_await std::move(operation);
    } else {
        // Two results are nested here: the outer one fails on a timeout, the inner one is the
        // provider's own answer.
        auto timed = co_await runtime::with_timeout(std::move(operation), deadline);
        if (!timed) {
            co_return std::unexpected(
                from_provider(ProviderError::network(kConnectionCheckTimedOut)));
        }
        answer = std::move(*timed);
    }
    if (!answer) {
        co_return std::unexpected(provider_failure(settings.kind, std::move(answer.error())));
    }
    if (auto valid = account_setup::validate_settings(*answer); !valid) {
        co_return std::unexpected(std::move(valid.error()));
    }
    // A provider may fill in or change endpoints, but an answer for another kind or email address
    // is refused, even if it is valid in itself.
    if (answer->kind != settings.kind || answer->email != settings.email) {
        co_return std::unexpected(protocol_error(kIdentityChanged));
    }
    co_return std::move(*answer);
}

}  // namespace quillmere::core::scheduler
