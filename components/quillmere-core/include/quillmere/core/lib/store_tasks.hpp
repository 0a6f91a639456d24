#pragma once

// The store work that core start and the set-up and sign-in flows await, each one job on the
// blocking pool with its own store clone. Lost jobs surface as "Storage worker stopped".

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/contracts/model/account.hpp"
#include "quillmere/contracts/support/account_settings.hpp"
#include "quillmere/core/core_error.hpp"
#include "quillmere/runtime/blocking_pool.hpp"
#include "quillmere/runtime/spawn_blocking.hpp"
#include "quillmere/runtime/task.hpp"
#include "quillmere/store/accounts/provider_identities.hpp"
#include "quillmere/store/configuration.hpp"
#include "quillmere/store/store.hpp"

namespace quillmere::core::lib {

using contracts::identity::LocalId;

struct StoreOpenOptions {
    std::filesystem::path profile_dir;
    bool mobile_device = false;
    bool background_work = false;
    bool desktop = false;
};

inline constexpr std::string_view kCloudInitializedKey = "internal.mobile.cloud_initialized";

// Blocking. Opens the store (under its start-up lock) and applies the start options: a mobile
// device gets the device content policy (and, with background work, configuration
// synchronisation switched on once per store), else desktop gets the desktop policy unless a
// device one exists; with background work off, configuration synchronisation is switched off.
// On a failure the store handle is released; steps already done stay done.
store::StoreResult<store::Store> open_store(StoreOpenOptions options);
// Writes "internal.mobile.cloud_initialized" = true.
store::StoreResult<void> mark_cloud_initialized(const store::Store& store);

// open_store on the pool: the store error raw, a lost job as WorkerLost.
runtime::Task<std::expected<store::StoreResult<store::Store>, runtime::WorkerLost>> open_store_task(
    runtime::BlockingPool& pool, StoreOpenOptions options);

// The send-queue floor, the store error raw.
runtime::Task<std::expected<store::StoreResult<std::int64_t>, runtime::WorkerLost>>
read_send_queue_floor(runtime::BlockingPool& pool, store::Store store);

runtime::Task<std::expected<std::vector<contracts::model::Account>, CoreError>> list_accounts(
    runtime::BlockingPool& pool, store::Store store);

// The first account (listing order) of this kind whose address equals `email` with only ASCII
// letters folded and whose stored endpoints equal `endpoints` exactly.
runtime::Task<std::expected<std::optional<LocalId>, CoreError>> find_existing_account(
    runtime::BlockingPool& pool, store::Store store, contracts::model::AccountKind kind,
    std::string email, std::map<std::string, std::string> endpoints);

runtime::Task<std::expected<std::optional<store::accounts::GoogleIdentity>, CoreError>>
read_google_account_identity(runtime::BlockingPool& pool, store::Store store, LocalId account_id);

runtime::Task<std::expected<contracts::model::Account, CoreError>> bind_google_account(
    runtime::BlockingPool& pool, store::Store store, contracts::support::AccountSettings settings,
    std::string subject, std::string client_id, std::optional<LocalId> existing,
    std::optional<store::configuration::ProfileChoice> profiles);

runtime::Task<std::expected<std::optional<store::accounts::MicrosoftIdentity>, CoreError>>
read_microsoft_account_identity(runtime::BlockingPool& pool, store::Store store,
                                LocalId account_id);

runtime::Task<std::expected<std::vector<std::int64_t>, CoreError>> list_accounts_removed_elsewhere(
    runtime::BlockingPool& pool, store::Store store);

}  // namespace quillmere::core::lib
