#include "quillmere/core/lib/core.hpp"
#include "quillmere/core/lib/store_tasks.hpp"

namespace quillmere::core::lib {

runtime::Task<std::expected<std::vector<contracts::model::Account>, CoreError>> run_blocking(
    Core core) {
    co_return co_await list_accounts(core.blocking(), core.store);
}

runtime::Task<runtime::MutexGuard> await_mutex_guard(runtime::Mutex& lock) {
    co_return co_await lock.lock();
}

}  // namespace quillmere::core::lib
