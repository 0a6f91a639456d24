#pragma once

// The connection step of an account's scheduler task: reads the account's stored settings and
// sign-in and builds its provider object.

#include <chrono>
#include <expected>
#include <memory>
#include <string_view>

#include "quillmere/core/scheduler/sync_scheduler.hpp"

namespace quillmere::core::lib {
struct Core;
}

namespace quillmere::core::scheduler {

inline constexpr std::string_view kCredentialAccessDetail =
    "Waiting for access to saved credentials. Unlock your system credential store or approve its "
    "access prompt. Quillmere will continue automatically.";
// How often a locked credential store is asked again.
inline constexpr std::chrono::seconds kCredentialAccessRetry{5};

// The provider object of the stored account with its settings and credentials; a failure that
// needs a new sign-in has code "AuthRequired" or "Auth". While the OS keychain is locked it
// publishes "connecting" with kCredentialAccessDetail once and asks again every
// kCredentialAccessRetry on the target's clock; once it gets through after waiting it publishes
// "connecting" without a detail.
runtime::Task<std::expected<OpenedAccount, CoreError>> refresh_sign_in_status(
    lib::Core core, std::shared_ptr<accounts::ProviderFactory> factory, LocalId account_id,
    StatusTarget target);

// The context that opens this core's accounts with refresh_sign_in_status.
ConnectionContext connection_context(const lib::Core& core);

}  // namespace quillmere::core::scheduler
