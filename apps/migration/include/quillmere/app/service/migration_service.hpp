// The one object through which the application migrates: the profile lock, the core, the
// migration journal, and the caches of provider objects, catalogs and run tasks.
//
// A MigrationService lives behind a shared handle; the set-up hook, every command, the scanner
// and every run task hold clones. Nothing of it is replaced after start: the journal and the core
// guard their own state, and each map is reached only under its own fair asynchronous lock, held
// for one look-up or update (a run task also reads its run's view under `run_tasks`). The
// activities of the runs' attempts sit under a plain mutex, as callers outside the runtime read
// them too, and no wait happens while it is held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "quillmere/contracts/provider/account_provider.hpp"
#include "quillmere/core/accounts/provider_factory.hpp"
#include "quillmere/core/core_error.hpp"
#include "quillmere/core/lib/core.hpp"
#include "quillmere/migration/engine/engine_context.hpp"
#include "quillmere/migration/journal/migration_journal.hpp"
#include "quillmere/migration/model.hpp"
#include "quillmere/migration/verify/content_formats.hpp"
#include "quillmere/os/credential_store.hpp"
#include "quillmere/os/file_lock.hpp"
#include "quillmere/runtime/mutex.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "quillmere/runtime/task.hpp"

namespace quillmere::app::service {

inline constexpr std::string_view kProfileLockName = "migration.lock";
inline constexpr std::string_view kAlreadyRunning =
    "Tarvexo Vadudozid Migration is already running for this profile";
inline constexpr std::string_view kConnectionTimedOut =
    "Connection timed out. The saved account and migration are preserved. Try again.";
inline constexpr std::string_view kAccountGone = "Account no longer exists";
inline constexpr std::string_view kChooseDifferentAccounts =
    "Choose different accounts and a Tarvexo Vadudozid destination";

// What the start needs from outside; the program passes the real objects, tests their fakes.
struct ServiceOptions {
    std::filesystem::path profile_dir;
    // Keeps the accounts' secrets (the Secret Service in the program), under the core's keychain.
    std::shared_ptr<os::CredentialStore> credential_store;
    // Builds the provider object of an account.
    std::shared_ptr<core::accounts::ProviderFactory> provider_factory;
    // The format readers every run's engine verifies content with.
    std::shared_ptr<const migration::verify::ContentFormats> formats;
    // Wall-clock seconds and the pauses of the run tasks and the scanner; the system clock when
    // null.
    std::shared_ptr<migration::engine::EngineClock> clock;
    // How long an account's provider object may take to open.
    std::chrono::steady_clock::duration provider_deadline = std::chrono::seconds(30);
    // The Google desktop registration text, read at start; none turns Google sign-in off.
    core::google_oauth::RegistrationSource google_registration =
        core::google_oauth::read_registration_setting;
    // The Google addresses, read at start; the origin settings in the program.
    core::google_oauth::ConfigurationSource google_configuration =
        core::google_oauth::configuration_from_environment;
};

// Whether a spawned run task has ended; dropping it neither stops nor waits for the task.
class RunTaskHandle {
  public:
    RunTaskHandle(std::uint64_t serial, std::shared_ptr<const std::atomic<bool>> finished)
        : serial_(serial), finished_(std::move(finished)) {}
    bool finished() const { return finished_->load(std::memory_order_acquire); }
    // Counts spawns from 1 within one service.
    std::uint64_t serial() const { return serial_; }

  private:
    std::uint64_t serial_;
    std::shared_ptr<const std::atomic<bool>> finished_;
};

class MigrationService {
  public:
    using Handle = std::shared_ptr<MigrationService>;
    template <class T>
    using Result = std::expected<T, core::CoreError>;
    template <class T>
    using Task = runtime::Task<Result<T>>;
    using AccountPair = std::pair<migration::model::LocalId, migration::model::LocalId>;

    // Creates the profile directory, takes "migration.lock" without waiting, reads and checks
    // the Google desktop registration, starts the core in migration mode with it and opens the
    // journal, in this order; a failure leaves nothing behind (the core dropped, the lock
    // released). `runtime` runs every task of the service and must outlive it.
    static Task<Handle> start(runtime::Runtime& runtime, ServiceOptions options);

    // Makes sure the run has a live task. The id is read as a row id and keyed by its canonical
    // decimal text, so "05" and "5" share one task; an id that does not read is ignored.
    static runtime::Task<void> ensure_run_task(Handle service, std::string run_id);
    // Every 2 seconds (the first time at once) gives each running or waiting run a task; a failed
    // scan is dropped. Never ends.
    static runtime::Task<void> run_scanner(Handle service);

    // The stored account, or "Account no longer exists".
    Task<migration::model::Account> load_account(migration::model::LocalId id) const;
    // Opens a new provider object within the deadline and keeps it in the cache; the one cached
    // before is dropped first, whether the new one opens or not.
    Task<contracts::provider::ProviderHandle> open_provider(migration::model::LocalId id) const;
    // The cached provider object, or a newly opened one.
    Task<contracts::provider::ProviderHandle> provider_for(migration::model::LocalId id) const;
    // Drops the cached provider objects of both accounts, so that the next attempt opens them
    // anew: what the old objects remembered (a refused secret, a held service) ends with them.
    // Holders of the old objects keep their shares.
    runtime::Task<void> drop_providers(AccountPair accounts) const;
    // What the pair offers; a successful answer replaces the pair's cached catalog.
    Task<migration::model::Catalog> catalog(migration::model::LocalId source,
                                            migration::model::LocalId target) const;

    const migration::journal::MigrationJournal& journal() const { return journal_; }
    const core::lib::Core& core() const { return core_; }
    // A copy of the pair's cached catalog.
    runtime::Task<std::optional<migration::model::Catalog>> cached_catalog(AccountPair pair) const;
    // What the engine of the run's current attempt tells it does between its writes; null
    // while no attempt of the run is under way. `run_id` in canonical decimal, as a view's id.
    std::shared_ptr<migration::engine::RunActivity> activity(const std::string& run_id) const;
    // Sets the view's activity from its run's current attempt, only while the run is running.
    void show_activity(migration::model::RunView& view) const;
    // The registry as it stands: run id -> its task's handle.
    runtime::Task<std::map<std::string, RunTaskHandle>> run_tasks() const;

    MigrationService(const MigrationService&) = delete;
    MigrationService& operator=(const MigrationService&) = delete;
    ~MigrationService();

  private:
    struct Parts;
    explicit MigrationService(Parts parts);

    static runtime::Task<void> run_task(Handle service, std::string run_id);
    // Plan, both providers and the engine; the failure on the way, if any.
    runtime::Task<std::optional<core::CoreError>> attempt_run(std::string run_id) const;
    // Holds the run back after `failure` and empties the provider cache.
    runtime::Task<void> suspend_after(std::string run_id, core::CoreError failure) const;

    runtime::Runtime& runtime_;
    std::shared_ptr<const migration::verify::ContentFormats> formats_;
    std::shared_ptr<migration::engine::EngineClock> clock_;
    std::chrono::steady_clock::duration provider_deadline_;

    // Declared before the core and the journal so that it is released after both.
    os::FileLock profile_lock_;
    core::lib::Core core_;
    migration::journal::MigrationJournal journal_;

    mutable runtime::Mutex providers_mutex_;
    mutable std::map<migration::model::LocalId, contracts::provider::ProviderHandle> providers_;
    mutable runtime::Mutex catalogs_mutex_;
    mutable std::map<AccountPair, migration::model::Catalog> catalogs_;
    mutable runtime::Mutex run_tasks_mutex_;
    mutable std::map<std::string, RunTaskHandle> run_tasks_;
    mutable std::uint64_t spawned_ = 0;  // under run_tasks_mutex_
    mutable std::mutex activities_mutex_;
    mutable std::map<std::string, std::shared_ptr<migration::engine::RunActivity>> activities_;
};

}  // namespace quillmere::app::service
