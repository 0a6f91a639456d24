#include "quillmere/core/lib/account_sync.hpp"

#include <algorithm>

#include "quillmere/core/lib/core.hpp"
#include "quillmere/core/lib/removed_elsewhere.hpp"
#include "quillmere/core/lib/store_tasks.hpp"
#include "quillmere/core/scheduler/sign_in_status.hpp"

namespace quillmere::core::lib {

namespace {

// Its holders only read or write the flag, so the lock is never left broken.
bool lifecycle_active(const Core& core) {
    std::lock_guard guard(core.lifecycle->mutex);
    return core.lifecycle->active;
}

}  // namespace

runtime::Task<std::expected<void, CoreError>> load_account_checked(Core core) {
    if (!core.desktop)
        co_return std::expected<void, CoreError>{};
    auto start_guard = co_await core.start_lock->lock();
    auto accounts = co_await list_accounts(core.blocking(), core.store);
    if (!accounts)
        co_return std::unexpected(std::move(accounts.error()));
    for (const auto& account : *accounts) {
        if (account.kind == contracts::model::AccountKind::Local)
            continue;
        if (!lifecycle_active(core))
            break;
        auto requested = scheduler::request_account_sync(
            *core.scheduler, core.store, scheduler::connection_context(core), account.id, false);
        if (!requested)
            co_return std::unexpected(std::move(requested.error()));
    }
    co_return std::expected<void, CoreError>{};
}

runtime::Task<std::expected<void, CoreError>> request_accounts_sync(
    Core core, std::optional<LocalId> account_id) {
    if (!core.desktop)
        co_return std::expected<void, CoreError>{};
    auto start_guard = co_await core.start_lock->lock();
    auto accounts = co_await list_accounts(core.blocking(), core.store);
    if (!accounts)
        co_return std::unexpected(std::move(accounts.error()));
    auto removed = co_await list_accounts_removed_elsewhere(core.blocking(), core.store);
    if (!removed)
        co_return std::unexpected(std::move(removed.error()));
    auto removed_elsewhere = [&](LocalId id) {
        return std::find(removed->begin(), removed->end(), id.value()) != removed->end();
    };
    if (account_id) {
        if (removed_elsewhere(*account_id))
            co_return std::unexpected(store_error_to_core_error(
                store::StoreError::conflict(std::string(kRemovedOnAnotherDevice))));
        const bool listed = std::any_of(accounts->begin(), accounts->end(),
                                        [&](const auto& a) { return a.id == *account_id; });
        if (!listed)
            co_return std::unexpected(store_error_to_core_error(store::StoreError::not_found()));
    }
    std::lock_guard guard(core.lifecycle->mutex);
    if (!core.lifecycle->active)
        co_return std::expected<void, CoreError>{};
    for (const auto& account : *accounts) {
        if (account.kind == contracts::model::AccountKind::Local)
            continue;
        if (account_id ? account.id != *account_id : removed_elsewhere(account.id))
            continue;
        auto requested = scheduler::request_account_sync(
            *core.scheduler, core.store, scheduler::connection_context(core), account.id, false);
        if (!requested)
            co_return std::unexpected(std::move(requested.error()));
    }
    co_return std::expected<void, CoreError>{};
}

std::expected<void, CoreError> start_account_sync(const Core& core, LocalId account_id) {
    if (!core.desktop)
        return {};
    std::lock_guard guard(core.lifecycle->mutex);
    if (!core.lifecycle->active)
        return {};
    return scheduler::request_account_sync(*core.scheduler, core.store,
                                           scheduler::connection_context(core), account_id, true);
}

}  // namespace quillmere::core::lib
