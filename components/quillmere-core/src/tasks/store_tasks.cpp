/*
 * Runs blocking store and file work on a BlockingPool so that coroutines can await it. The
 * functions move what the work needs into a lambda and hand that to lib::store_call or to
 * raw_call. The first folds a store failure into the CoreError, while raw_call leaves the work's
 * own result nested inside, so its outer error only says that the worker gave no answer.
 */
#include "quillmere/core/tasks/store_tasks.hpp"

#include <cerrno>
#include <fstream>

#include "quillmere/core/lib/blocking.hpp"
#include "quillmere/store/accounts/accounts.hpp"

namespace quillmere::core::tasks {
namespace {

// As lib::core_call, for results that are not CoreError-shaped.
template <class F>
runtime::Task<std::expected<std::invoke_result_t<F&>, CoreError>> raw_call(
    runtime::BlockingPool& pool, F f, std::string_view lost) {
    // `lost` is a view held across this suspension, so its text must outlive the task; the callers
    // here pass named constants.
    auto done = co_await runtime::spawn_blocking(pool, std::move(f));
    if (!done) {
        co_return std::unexpected(protocol_error(lost));
    }
    // A failure reported by `f` itself is still a value at this level and travels in the inner
    // result.
    co_return std::move(*done);
}

}  // namespace

runtime::Task<std::expected<AccountSettings, CoreError>> load_account_settings(
    runtime::BlockingPool& pool, store::Store store, LocalId account_id) {
    return lib::store_call(
        pool,
        [store = std::move(store), account_id] {
            return store::accounts::account_settings(store, account_id.value());
        },
        lib::kStorageWorkerStopped);
}

// Callers check two layers: the outer error means the worker was lost, the inner one is the
// store's own error, left unmapped so that its kind can still be read.
runtime::Task<std::expected<store::StoreResult<AccountSettings>, CoreError>> read_stored_settings(
    runtime::BlockingPool& pool, store::Store store, LocalId account_id) {
    return raw_call(
        pool,
        [store = std::move(store), account_id] {
            return store::accounts::account_settings(store, account_id.value());
        },
        kAccountWorkerStopped);
}

runtime::Task<std::expected<void, CoreError>> check_profile_choice(
    runtime::BlockingPool& pool, store::Store store, store::configuration::ProfileChoice choice) {
    return lib::store_call(
        pool,
        [store = std::move(store), choice = std::move(choice)]() -> store::StoreResult<void> {
            // The reader is opened on the worker and must stay alive until validation ends,
            // because the connection is borrowed from it.
            auto reader = store.reader();
            if (!reader) {
                return std::unexpected(std::move(reader.error()));
            }
            return store::configuration::validate_profile_request(reader->connection(), choice);
        },
        lib::kStorageWorkerStopped);
}

runtime::Task<std::expected<void, CoreError>> mark_account_connected(
    runtime::BlockingPool& pool, store::Store store, LocalId account_id,
    contracts::provider::ConnectionInfo report) {
    return lib::store_call(
        pool,
        [store = std::move(store), account_id, report = std::move(report)] {
            return store::accounts::mark_connected(store, account_id.value(), report);
        },
        lib::kStorageWorkerStopped);
}

runtime::Task<std::expected<std::expected<void, std::error_code>, CoreError>> write_report_file(
    runtime::BlockingPool& pool, std::filesystem::path path, std::string bytes) {
    return raw_call(
        pool,
        [path = std::move(path),
         bytes = std::move(bytes)]() -> std::expected<void, std::error_code> {
            std::ofstream file(path, std::ios::binary | std::ios::trunc);
            if (!file) {
                // A stream need not set errno, and an error_code of 0 would read as no error, so
                // EIO stands in.
                return std::unexpected(
                    std::error_code(errno ? errno : EIO, std::generic_category()));
            }
            file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            // Closing flushes the buffer. A full disk may show up only here, and the destructor
            // would swallow it, so the state is tested after the close.
            file.close();
            if (!file) {
                return std::unexpected(std::error_code(EIO, std::generic_category()));
            }
            return {};
        },
        kReportWorkerStopped);
}

}  // namespace quillmere::core::tasks
