#pragma once

// The application core of one profile: built once per process by start() and held by its
// caller. Every member but the plain values is a shared handle, so a task that needs the core
// copies the record (or the handles it uses) and may outlive the caller's copy.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "quillmere/contracts/identity/local_id.hpp"
#include "quillmere/contracts/model/account.hpp"
#include "quillmere/core/account_removal/account_worker.hpp"
#include "quillmere/core/accounts/credential_context.hpp"
#include "quillmere/core/accounts/provider_factory.hpp"
#include "quillmere/core/accounts/setup_attempts.hpp"
#include "quillmere/core/core_error.hpp"
#include "quillmere/core/google_oauth/client_registration.hpp"
#include "quillmere/core/images/downloader.hpp"
#include "quillmere/core/keychain/keychain.hpp"
#include "quillmere/core/lib/blocking.hpp"
#include "quillmere/core/lib/wake_signal.hpp"
#include "quillmere/core/microsoft/sign_in_config.hpp"
#include "quillmere/core/oauth/clock.hpp"
#include "quillmere/core/scheduler/sync_scheduler.hpp"
#include "quillmere/local/local_provider.hpp"
#include "quillmere/runtime/mutex.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "quillmere/runtime/semaphore.hpp"
#include "quillmere/runtime/task.hpp"
#include "quillmere/store/store.hpp"

namespace quillmere::core::lib {

using contracts::identity::LocalId;

inline constexpr std::string_view kOwnGoogleRegistrationRequired =
    "Migration requires its own Google desktop registration";

// Which host the core serves. Desktop resumes stored jobs and schedules accounts; Migration
// does neither and signs in read-only, to Google only with the migration's own registration.
struct CoreMode {
    enum class Kind { Desktop, Migration };
    Kind kind = Kind::Migration;
    // Migration only; none turns Google sign-in off.
    std::shared_ptr<const google_oauth::GoogleDesktopRegistration> google_registration;
    // The program that opens sign-in pages; none reads the QUILLMERE_BROWSER_OPENER setting.
    std::optional<std::string> browser_opener;
    // Where the Google sign-in sends its requests.
    google_oauth::GoogleConfiguration google_configuration;
    // Microsoft client and addresses; none reads the Microsoft settings
    // (microsoft::configuration_from_settings).
    std::shared_ptr<const microsoft::MicrosoftConfiguration> microsoft;
    // The clock of the sign-in waits; none is the steady clock.
    std::shared_ptr<oauth::MonotonicClock> clock;
    // Starts an account's synchronization actor for the scheduler; without one no account is
    // scheduled.
    sync::actor::SpawnActor sync_actor;

    static CoreMode desktop() {
        return {Kind::Desktop, nullptr, std::nullopt, {}, nullptr, nullptr, {}};
    }
    static CoreMode migration(
        std::shared_ptr<const google_oauth::GoogleDesktopRegistration> registration = nullptr) {
        return {Kind::Migration, std::move(registration), std::nullopt, {}, nullptr, nullptr, {}};
    }
};

// The Local Folders account as the core's start opened it: `store` and `id` are the provider's
// own, kept beside it for the code that needs only those.
struct LocalAccount {
    store::Store store;
    LocalId id;
    std::shared_ptr<local::LocalProvider> provider;
};

struct RunningJobs {
    std::mutex mutex;
    std::set<std::int64_t> ids;
};

// Scheduling starts only while active.
struct Lifecycle {
    std::mutex mutex;
    bool active = true;
};

struct Core {
    // Not owned: the runtime outlives every core it started.
    runtime::Runtime* runtime = nullptr;

    store::Store store;
    LocalAccount local_account;
    std::shared_ptr<accounts::CredentialContext> credentials;
    std::shared_ptr<scheduler::SyncScheduler> scheduler;
    std::shared_ptr<account_setup::SetupAttemptRegistry> setup_attempts;
    std::shared_ptr<account_removal::AccountWorkerHandle> account_worker;
    std::shared_ptr<RunningJobs> running_jobs;
    std::shared_ptr<runtime::Semaphore> file_job_permit;
    std::shared_ptr<runtime::Semaphore> transfer_permit;
    std::shared_ptr<images::ImageDownloader> image_downloader;
    std::shared_ptr<account_removal::AttachmentCache> attachment_cache;
    std::shared_ptr<runtime::Semaphore> attachment_permit;
    std::shared_ptr<runtime::Mutex> spare_lock;
    std::shared_ptr<runtime::Mutex> start_lock;
    std::shared_ptr<WakeSignal> background_wake_1;
    std::shared_ptr<WakeSignal> background_wake_2;
    std::shared_ptr<Lifecycle> lifecycle;
    std::uint64_t send_queue_floor = 0;
    // Opens sign-in pages in the browser.
    std::string browser_opener;
    std::shared_ptr<const microsoft::MicrosoftConfiguration> microsoft;
    // One Microsoft browser sign-in at a time; a second is refused, not queued.
    std::shared_ptr<runtime::Semaphore> microsoft_sign_in_permit;
    std::shared_ptr<oauth::MonotonicClock> clock;
    bool background_work = false;
    bool desktop = false;
    // Admits one Google browser sign-in in the process; taken without waiting.
    std::shared_ptr<runtime::Semaphore> google_sign_in_gate =
        std::make_shared<runtime::Semaphore>(1);

    runtime::BlockingPool& blocking() const { return runtime->blocking(); }
};

// Opens the profile's store (under its start-up lock), makes sure the Local Folders account
// exists, builds the credential context, settles the Google registration (migration mode),
// creates the core's locks, permits and registries and starts the account worker. In migration
// mode nothing is resumed or scheduled. On failure nothing of the core survives but a worker
// already started. The runtime must outlive the core and every task it starts.
runtime::Task<std::expected<Core, CoreError>> start(
    runtime::Runtime& runtime, CoreMode mode, std::filesystem::path profile_dir,
    std::shared_ptr<Keychain> keychain, std::shared_ptr<accounts::ProviderFactory> factory,
    bool background_work, bool mobile_device);

// The account listing on the blocking pool: accounts not being removed, Local Folders last.
// "Storage worker stopped" when the task is lost; store failures mapped.
runtime::Task<std::expected<std::vector<contracts::model::Account>, CoreError>> run_blocking(
    Core core);

// Waits for `lock` (waiters served in arrival order) and answers its guard; dropping the guard
// releases it. The caller keeps the lock alive until the guard is gone.
runtime::Task<runtime::MutexGuard> await_mutex_guard(runtime::Mutex& lock);

}  // namespace quillmere::core::lib
