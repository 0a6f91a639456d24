#pragma once

// The core's two callers of the account scheduler: the accounts at start, and one account after
// it was added, reconnected or signed in again. Both schedule only in desktop mode while the
// core's lifecycle is active; in migration mode they return at once.

#include <expected>
#include <optional>

#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/core/core_error.hpp"
#include "quillmere/runtime/task.hpp"

namespace quillmere::core::lib {

struct Core;

// Asks the scheduler to run every stored account that is not Local Folders and not being
// removed (not forced). Holds the start lock while it does.
runtime::Task<std::expected<void, CoreError>> load_account_checked(Core core);

// Desktop mode only: under the start lock, reads the accounts and those removed on another
// device, then (under the lifecycle lock, while it is active) asks the scheduler to run every
// account that is not Local Folders and not removed elsewhere, or only `account_id`, which must
// be listed and not removed elsewhere. Migration mode returns at once.
runtime::Task<std::expected<void, CoreError>> request_accounts_sync(
    Core core, std::optional<contracts::identity::LocalId> account_id);

// A forced request for `account_id`, under the lifecycle lock.
std::expected<void, CoreError> start_account_sync(const Core& core,
                                                  contracts::identity::LocalId account_id);

}  // namespace quillmere::core::lib
