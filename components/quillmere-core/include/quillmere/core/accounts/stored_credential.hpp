#pragma once

#include <expected>
#include <memory>

#include "quillmere/contracts/support/credentials.hpp"
#include "quillmere/core/accounts/credential_context.hpp"
#include "quillmere/runtime/blocking_pool.hpp"
#include "quillmere/runtime/task.hpp"

namespace quillmere::core::accounts {

// The stored sign-in of an account: none for kinds that keep no password, the password from
// its keychain entry, or "Sign in required" when there is no usable entry under the name the
// account records. Holds the account's credential lock throughout; the body runs on `pool`.
runtime::Task<std::expected<contracts::support::Credentials, CoreError>> read_stored_credential(
    std::shared_ptr<CredentialContext> context, runtime::BlockingPool* pool, LocalId account_id);

}  // namespace quillmere::core::accounts
