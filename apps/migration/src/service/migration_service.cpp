/*
 * Brings the migration service up and keeps a task going for every active run. Start-up has a
 * fixed order: profile lock, registration, core, journal; the first step that fails ends it with
 * an error. From then on run_scanner asks the journal which runs are active and hands each to
 * ensure_run_task, which spawns run_task unless a live one is already listed. That list is
 * run_tasks_, shared with the run tasks themselves and guarded by run_tasks_mutex_.
 */
#include "quillmere/app/service/migration_service.hpp"

#include <system_error>

#include "quillmere/app/errors/to_core_error.hpp"
#include "quillmere/runtime/spawn_blocking.hpp"

namespace quillmere::app::service {

namespace {

using migration::journal::MigrationJournal;

// The longest an active run goes unnoticed, apart from the time a scan takes, if nothing else
// calls ensure_run_task for it.
constexpr std::chrono::milliseconds kScanPause{2000};

// Steps that touch the disk before the core exists: the profile directory and its lock.
std::expected<os::FileLock, core::CoreError> take_profile_lock(const std::filesystem::path& dir) {
    // The lock file lies inside the directory, so that has to exist first. A directory already
    // there is no error.
    std::error_code failed;
    std::filesystem::create_directories(dir, failed);
    if (failed)
        return std::unexpected(core::protocol_error("Could not create migration profile"));
    auto lock = os::FileLock::try_lock(dir / kProfileLockName);
    if (lock)
        return std::move(*lock);
    // The lock layer reports a failed open and a failed flock alike as Io; an open that fails
    // is the common case by far, so Io reads as the open's failure.
    if (lock.error().kind == os::LockError::Kind::Io)
        return std::unexpected(core::protocol_error("Could not open migration profile lock"));
    return std::unexpected(core::protocol_error(kAlreadyRunning));
}

// Marks the handle finished however the task ends: returning, or destroyed at a waiting point.
runtime::Task<void> tracked(runtime::Task<void> body, std::shared_ptr<std::atomic<bool>> done) {
    // A destructor does this because a statement after the co_await would never run if the frame
    // were destroyed while suspended, and the entry would then look live for good.
    struct Mark {
        std::shared_ptr<std::atomic<bool>> done;
        ~Mark() { done->store(true, std::memory_order_release); }
    } mark{std::move(done)};
    co_await std::move(body);
}

}  // namespace

// What start has gathered by the time nothing more can fail, so the constructor only moves things
// into place.
struct MigrationService::Parts {
    // Not owned: the service keeps a reference to it, so the runtime has to outlive the service.
    runtime::Runtime* runtime;
    std::shared_ptr<const migration::verify::ContentFormats> formats;
    std::shared_ptr<migration::engine::EngineClock> clock;
    std::chrono::steady_clock::duration provider_deadline;
    // Declared ahead of core and journal, so that when Parts is destroyed the lock goes after
    // them.
    os::FileLock profile_lock;
    core::lib::Core core;
    MigrationJournal journal;
};

MigrationService::MigrationService(Parts parts)
    : runtime_(*parts.runtime),
      formats_(std::move(parts.formats)),
      clock_(std::move(parts.clock)),
      provider_deadline_(parts.provider_deadline),
      profile_lock_(std::move(parts.profile_lock)),
      core_(std::move(parts.core)),
      journal_(std::move(parts.journal)) {}

MigrationService::~MigrationService() = default;

MigrationService::Task<MigrationService::Handle> MigrationService::start(runtime::Runtime& runtime,
                                                                         ServiceOptions options) {
    // Lambdas are built before the co_await: GCC 12 mishandles captures made inside one.
    auto lock_job = [dir = options.profile_dir] { return take_profile_lock(dir); };
    // The result has two layers, as with the other blocking jobs below: the outer one fails when
    // the worker could not deliver, the inner one holds what the job itself returned. Both need
    // checking, in that order.
    auto locked = co_await runtime::spawn_blocking(runtime.blocking(), std::move(lock_job));
    if (!locked)
        co_return std::unexpected(core::protocol_error("Could not open migration profile lock"));
    if (!*locked)
        co_return std::unexpected(std::move(locked->error()));
    // From here the lock belongs to this coroutine's frame, so each early return below gives the
    // profile free again.
    os::FileLock profile_lock = std::move(**locked);

    auto registration_job = [read = std::move(options.google_registration),
                             addresses = std::move(options.google_configuration)]()
        -> std::expected<
            std::pair<std::shared_ptr<const core::google_oauth::GoogleDesktopRegistration>,
                      core::google_oauth::GoogleConfiguration>,
            core::CoreError> {
        // Without a callback for the addresses, a default configuration is used. Both callbacks
        // run on the blocking pool, not on the caller's thread.
        auto configuration = addresses ? addresses() : core::google_oauth::GoogleConfiguration{};
        if (!configuration)
            return std::unexpected(std::move(configuration.error()));
        auto registration = core::google_oauth::installation_registration(read, *configuration);
        if (!registration)
            return std::unexpected(std::move(registration.error()));
        return std::pair(std::move(*registration), std::move(*configuration));
    };
    auto registration =
        co_await runtime::spawn_blocking(runtime.blocking(), std::move(registration_job));
    if (!registration)
        co_return std::unexpected(core::protocol_error("Migration worker stopped"));
    if (!*registration)
        co_return std::unexpected(std::move(registration->error()));  // releases the lock

    auto keychain = std::make_shared<core::OsKeychain>(std::move(options.credential_store));
    auto mode = core::lib::CoreMode::migration(std::move((*registration)->first));
    mode.google_configuration = std::move((*registration)->second);
    auto started =
        co_await core::lib::start(runtime, std::move(mode), options.profile_dir,
                                  std::move(keychain), std::move(options.provider_factory),
                                  /*background_work=*/false, /*mobile_device=*/false);
    if (!started)
        co_return std::unexpected(std::move(started.error()));  // releases the lock

    auto open_job = [dir = options.profile_dir, pool = &runtime.blocking()] {
        return MigrationJournal::open(dir, *pool);
    };
    auto opened = co_await runtime::spawn_blocking(runtime.blocking(), std::move(open_job));
    if (!opened)
        co_return std::unexpected(
            errors::to_core_error(migration::journal::JournalError::worker_stopped()));
    if (!*opened)
        co_return std::unexpected(errors::to_core_error(opened->error()));

    // Retry times and the pauses of the scanner and the run tasks all go by this clock, so one
    // passed in the options governs them together.
    auto clock = options.clock ? std::move(options.clock) : migration::engine::system_clock();
    Parts parts{&runtime,
                std::move(options.formats),
                std::move(clock),
                options.provider_deadline,
                std::move(profile_lock),
                std::move(*started),
                std::move(**opened)};
    co_return Handle(new MigrationService(std::move(parts)));
}

// The id is parsed and printed again so that two spellings of one run, such as "05" and "5", share
// a key and cannot get two tasks. Text that is no id is ignored without an error.
runtime::Task<void> MigrationService::ensure_run_task(Handle service, std::string run_id) {
    auto id = migration::model::LocalId::parse(run_id);
    if (!id)
        co_return;
    std::string key = id->to_string();
    // Held until the new entry is in the map. The spawned task starts by taking the same mutex, so
    // it cannot erase its entry before that entry exists, and two callers cannot both find the run
    // without a task.
    auto guard = co_await service->run_tasks_mutex_.lock();
    auto found = service->run_tasks_.find(key);
    // A finished entry can remain when its task was destroyed before it could erase itself; such a
    // run gets a new task, which replaces the entry.
    if (found != service->run_tasks_.end() && !found->second.finished())
        co_return;
    auto done = std::make_shared<std::atomic<bool>>(false);
    RunTaskHandle handle(++service->spawned_, done);
    // The key is copied into the task here and moved into the map only on the next line; the order
    // matters.
    service->runtime_.spawn(tracked(run_task(service, key), std::move(done)));
    service->run_tasks_.insert_or_assign(std::move(key), std::move(handle));
}

runtime::Task<void> MigrationService::run_scanner(Handle service) {
    // Has no exit of its own: it runs until the coroutine is destroyed. A journal read that fails
    // skips one round and is tried again after the pause.
    for (;;) {
        auto active = co_await service->journal_.active_run_ids();
        if (active) {
            for (auto& run_id : *active)
                co_await ensure_run_task(service, std::move(run_id));
        }
        co_await service->clock_->sleep(kScanPause);
    }
}

runtime::Task<std::map<std::string, RunTaskHandle>> MigrationService::run_tasks() const {
    // Hands out a copy, so the caller can look through it without holding up the tasks.
    auto guard = co_await run_tasks_mutex_.lock();
    co_return run_tasks_;
}

}  // namespace quillmere::app::service
