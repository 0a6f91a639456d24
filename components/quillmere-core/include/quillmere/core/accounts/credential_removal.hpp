#pragma once

#include <expected>
#include <memory>

#include "quillmere/core/accounts/credential_context.hpp"
#include "quillmere/core/core_error.hpp"
#include "quillmere/runtime/blocking_pool.hpp"
#include "quillmere/runtime/task.hpp"

namespace quillmere::core::accounts {

// The last step of an account's removal, once its messages are gone: deletes the account's
// rows, its password entry, its Microsoft and Google grants and its Google identity, then
// closes the removal (the receipt goes). Holds both core-wide credential locks throughout and
// the account's own lock while the rows and the password go. Each store or keychain step runs
// on `pool`; the first failure ends the operation with what was done so far kept. A missing
// keychain entry is no failure.
runtime::Task<std::expected<void, CoreError>> remove_account_credentials(
    std::shared_ptr<CredentialContext> context, runtime::BlockingPool* pool, LocalId account_id);

}  // namespace quillmere::core::accounts
