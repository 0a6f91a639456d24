#pragma once

// The store steps the scheduler awaits, each one job on the blocking pool with its own store
// clone. Results come back unchanged (the caller maps store failures); a job runs to its end
// even when its caller has stopped waiting, and its result is then dropped.

#include <expected>
#include <optional>

#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/contracts/model/account.hpp"
#include "quillmere/contracts/provider/account_provider.hpp"
#include "quillmere/contracts/support/account_settings.hpp"
#include "quillmere/runtime/blocking_pool.hpp"
#include "quillmere/runtime/spawn_blocking.hpp"
#include "quillmere/runtime/task.hpp"
#include "quillmere/store/accounts/provider_identities.hpp"
#include "quillmere/store/store.hpp"

namespace quillmere::core::lib {

template <class T>
using BlockingStoreResult = std::expected<store::StoreResult<T>, runtime::WorkerLost>;

// The stored settings of an account not being removed.
runtime::Task<BlockingStoreResult<contracts::support::AccountSettings>> read_account_settings(
    runtime::BlockingPool& pool, store::Store store, contracts::identity::LocalId account_id);

runtime::Task<BlockingStoreResult<std::optional<store::accounts::MicrosoftIdentity>>>
read_microsoft_identity(runtime::BlockingPool& pool, store::Store store,
                        contracts::identity::LocalId account_id);

// Capabilities, status connected and the identities of a successful connect.
runtime::Task<BlockingStoreResult<void>> record_connection(
    runtime::BlockingPool& pool, store::Store store, contracts::identity::LocalId account_id,
    contracts::provider::ConnectionInfo connection);

// Writes the status only when it changed.
runtime::Task<BlockingStoreResult<void>> store_account_status(
    runtime::BlockingPool& pool, store::Store store, contracts::identity::LocalId account_id,
    contracts::model::AccountStatus status);

}  // namespace quillmere::core::lib
