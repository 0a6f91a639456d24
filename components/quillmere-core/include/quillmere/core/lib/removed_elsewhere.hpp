#pragma once

// Accounts that another device deleted through the synchronised configuration stay in the
// store until the user confirms here; until then nothing may sign them in again.

#include <expected>
#include <string_view>

#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/core/core_error.hpp"
#include "quillmere/runtime/blocking_pool.hpp"
#include "quillmere/runtime/task.hpp"
#include "quillmere/store/store.hpp"

namespace quillmere::core::lib {

inline constexpr std::string_view kRemovedOnAnotherDevice =
    "Removed on another device. Mail synchronization is paused. Local drafts, unfinished changes "
    "or active transfers are protected. Resolve them or confirm removal on this device.";

// {"Conflict", kRemovedOnAnotherDevice, false} when a deletion record names the account; the
// list is read afresh on every call. Writes nothing.
runtime::Task<std::expected<void, CoreError>> ensure_not_removed_elsewhere(
    runtime::BlockingPool& pool, store::Store store, contracts::identity::LocalId account_id);

}  // namespace quillmere::core::lib
