#include "quillmere/core/lib/removed_elsewhere.hpp"

#include <algorithm>

#include "quillmere/core/lib/store_errors.hpp"
#include "quillmere/core/lib/store_tasks.hpp"

namespace quillmere::core::lib {

runtime::Task<std::expected<void, CoreError>> ensure_not_removed_elsewhere(
    runtime::BlockingPool& pool, store::Store store, contracts::identity::LocalId account_id) {
    auto removed = co_await list_accounts_removed_elsewhere(pool, std::move(store));
    if (!removed)
        co_return std::unexpected(std::move(removed.error()));
    if (std::binary_search(removed->begin(), removed->end(), account_id.value()))
        co_return std::unexpected(
            store_error_to_core_error(store::StoreError::conflict(kRemovedOnAnotherDevice)));
    co_return std::expected<void, CoreError>{};
}

}  // namespace quillmere::core::lib
