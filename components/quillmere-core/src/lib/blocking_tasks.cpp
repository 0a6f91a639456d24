#include "quillmere/core/lib/blocking_tasks.hpp"

#include "quillmere/store/accounts/accounts.hpp"

namespace quillmere::core::lib {

// Each job is built before the co_await: GCC 12 mishandles captures moved inside one.

runtime::Task<BlockingStoreResult<contracts::support::AccountSettings>> read_account_settings(
    runtime::BlockingPool& pool, store::Store store, contracts::identity::LocalId account_id) {
    auto read = [store = std::move(store), account_id] {
        return store::accounts::account_settings(store, account_id.value());
    };
    co_return co_await runtime::spawn_blocking(pool, std::move(read));
}

runtime::Task<BlockingStoreResult<std::optional<store::accounts::MicrosoftIdentity>>>
read_microsoft_identity(runtime::BlockingPool& pool, store::Store store,
                        contracts::identity::LocalId account_id) {
    auto read = [store = std::move(store), account_id] {
        return store::accounts::microsoft_identity(store, account_id.value());
    };
    co_return co_await runtime::spawn_blocking(pool, std::move(read));
}

runtime::Task<BlockingStoreResult<void>> record_connection(
    runtime::BlockingPool& pool, store::Store store, contracts::identity::LocalId account_id,
    contracts::provider::ConnectionInfo connection) {
    auto record = [store = std::move(store), account_id, connection = std::move(connection)] {
        return store::accounts::mark_connected(store, account_id.value(), connection);
    };
    co_return co_await runtime::spawn_blocking(pool, std::move(record));
}

runtime::Task<BlockingStoreResult<void>> store_account_status(
    runtime::BlockingPool& pool, store::Store store, contracts::identity::LocalId account_id,
    contracts::model::AccountStatus status) {
    auto write = [store = std::move(store), account_id, status = std::move(status)] {
        return store::accounts::set_status(store, account_id.value(), status);
    };
    co_return co_await runtime::spawn_blocking(pool, std::move(write));
}

}  // namespace quillmere::core::lib
