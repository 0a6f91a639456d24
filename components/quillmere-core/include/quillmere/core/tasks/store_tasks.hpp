#pragma once

// Single store reads and writes of the set-up flows and the account commands, and the report
// file write, each one job on the blocking pool. A mapped task turns a StoreError into its
// CoreError; a raw one hands the StoreError to the caller. A lost job is {"Protocol", text}.

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/contracts/provider/account_provider.hpp"
#include "quillmere/contracts/support/account_settings.hpp"
#include "quillmere/core/core_error.hpp"
#include "quillmere/runtime/blocking_pool.hpp"
#include "quillmere/runtime/task.hpp"
#include "quillmere/store/configuration.hpp"
#include "quillmere/store/store.hpp"

namespace quillmere::core::tasks {

using contracts::identity::LocalId;
using contracts::support::AccountSettings;

inline constexpr std::string_view kAccountWorkerStopped = "Account worker stopped";
inline constexpr std::string_view kReportWorkerStopped = "Report worker stopped";

// Mapped; "Storage worker stopped".
runtime::Task<std::expected<AccountSettings, CoreError>> load_account_settings(
    runtime::BlockingPool& pool, store::Store store, LocalId account_id);
// Raw; "Account worker stopped".
runtime::Task<std::expected<store::StoreResult<AccountSettings>, CoreError>> read_stored_settings(
    runtime::BlockingPool& pool, store::Store store, LocalId account_id);
// Validates the profile choice on a read connection, returned before the result is mapped;
// "Storage worker stopped".
runtime::Task<std::expected<void, CoreError>> check_profile_choice(
    runtime::BlockingPool& pool, store::Store store, store::configuration::ProfileChoice choice);
// Mapped; "Storage worker stopped".
runtime::Task<std::expected<void, CoreError>> mark_account_connected(
    runtime::BlockingPool& pool, store::Store store, LocalId account_id,
    contracts::provider::ConnectionInfo report);

// Creates or truncates the file and writes every byte. The outer failure is the lost job
// ("Report worker stopped"), the inner one the system's I/O error.
runtime::Task<std::expected<std::expected<void, std::error_code>, CoreError>> write_report_file(
    runtime::BlockingPool& pool, std::filesystem::path path, std::string bytes);

}  // namespace quillmere::core::tasks
