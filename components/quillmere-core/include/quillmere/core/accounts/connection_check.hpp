#pragma once

// Before a password-based account is stored or reconnected: build its provider, let it check
// and complete the settings against the live server, and insist that the answer is still the
// same account. Nothing is stored here; the caller stores the returned settings on success.

#include <chrono>
#include <expected>
#include <memory>
#include <string_view>

#include "quillmere/contracts/support/account_settings.hpp"
#include "quillmere/contracts/support/credentials.hpp"
#include "quillmere/core/accounts/provider_factory.hpp"
#include "quillmere/core/core_error.hpp"
#include "quillmere/runtime/task.hpp"

namespace quillmere::core::scheduler {

inline constexpr std::chrono::seconds kConnectionCheckDeadline{60};
inline constexpr std::string_view kConnectionCheckTimedOut =
    "Connection check timed out. Check the server address and try again.";
inline constexpr std::string_view kIdentityChanged = "Account verification changed its identity";
inline constexpr std::string_view kExchangeSignInRefused =
    "Exchange did not accept the sign-in. Check the exact EWS URL and use DOMAIN\\username or "
    "your Exchange sign-in address, which can differ from your mailbox email. If these work on "
    "another computer, run the Windows EWS diagnostic to check authentication policy and "
    "transport support.";

// The settings to store, as the provider returned them. Only a user name and password get to
// the server. When `deadline` passes first the answer is the Network error of
// kConnectionCheckTimedOut; duration::max() sets no deadline. Abandoning the check drops the
// provider and its connection attempt with it.
runtime::Task<std::expected<contracts::support::AccountSettings, CoreError>>
verify_account_connection(std::shared_ptr<accounts::ProviderFactory> factory,
                          contracts::support::AccountSettings settings,
                          contracts::support::Credentials credentials,
                          std::chrono::steady_clock::duration deadline = kConnectionCheckDeadline);

}  // namespace quillmere::core::scheduler
