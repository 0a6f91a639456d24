#include "quillmere/core/google_oauth/sign_in.hpp"
#include "quillmere/core/jobs/job_task.hpp"
#include "quillmere/core/lib/account_sync.hpp"
#include "quillmere/core/lib/core.hpp"
#include "quillmere/core/lib/store_tasks.hpp"
#include "quillmere/core/tasks/browser_tasks.hpp"
#include "quillmere/local/local_provider.hpp"
#include "quillmere/sync/actor/actor.hpp"

namespace quillmere::core::lib {

namespace {

using Started = std::expected<Core, CoreError>;

}  // namespace

runtime::Task<Started> start(runtime::Runtime& runtime, CoreMode mode,
                             std::filesystem::path profile_dir, std::shared_ptr<Keychain> keychain,
                             std::shared_ptr<accounts::ProviderFactory> factory,
                             bool background_work, bool mobile_device) {
    runtime::BlockingPool& pool = runtime.blocking();
    const bool desktop = mode.kind == CoreMode::Kind::Desktop;

    StoreOpenOptions options{.profile_dir = std::move(profile_dir),
                             .mobile_device = mobile_device,
                             .background_work = background_work,
                             .desktop = desktop};
    auto opened = co_await open_store_task(pool, std::move(options));
    if (!opened)
        co_return std::unexpected(protocol_error(kStorageWorkerStopped));
    if (!*opened)
        co_return std::unexpected(store_error_to_core_error(std::move(opened->error())));
    store::Store store = std::move(**opened);

    auto open_local = [store, &pool] { return local::LocalProvider::open(store, pool); };
    auto local = co_await runtime::spawn_blocking(pool, std::move(open_local));
    if (!local)
        co_return std::unexpected(protocol_error(kStorageWorkerStopped));
    if (!*local)
        co_return std::unexpected(from_provider(std::move(local->error())));
    std::shared_ptr<local::LocalProvider> local_provider = std::move(**local);

    auto credentials = accounts::new_credential_context(store, std::move(keychain));
    credentials->desktop = desktop;

    if (!desktop) {
        // In migration mode the core signs in to Google only with the migration's own
        // registration, read-only, or not at all.
        if (mode.google_registration && credentials->google_sign_in &&
            support::optional_bytes_equal(credentials->google_client_id,
                                          mode.google_registration->client_id)) {
            co_return std::unexpected(protocol_error(kOwnGoogleRegistrationRequired));
        }
        auto read_only = google_oauth::read_only_scope_request(
            mode.google_registration.get(), store.dir(), credentials->keychain, runtime.executor(),
            mode.google_configuration);
        if (!read_only)
            co_return std::unexpected(std::move(read_only.error()));
        credentials->google_sign_in.reset();
        credentials->google_client_id.reset();
        if (*read_only) {
            credentials->google_sign_in = std::move((*read_only)->sign_in);
            credentials->google_sign_in->tokens = credentials->token_state;
            credentials->google_client_id = std::move((*read_only)->client_id);
        }
    }

    // Created in this order; the scheduler and the rest follow the send-queue floor.
    auto lifecycle = std::make_shared<Lifecycle>();
    auto start_lock = std::make_shared<runtime::Mutex>();
    auto spare_lock = std::make_shared<runtime::Mutex>();
    auto background_wake_1 = std::make_shared<WakeSignal>();
    auto background_wake_2 = std::make_shared<WakeSignal>();
    auto image_downloader =
        std::make_shared<images::ImageDownloader>(images::new_image_downloader());
    auto attachment_cache = std::make_shared<account_removal::AttachmentCache>();
    auto attachment_permit = std::make_shared<runtime::Semaphore>(1);

    auto floor = co_await read_send_queue_floor(pool, store);
    if (!floor)
        co_return std::unexpected(protocol_error(kStorageWorkerStopped));
    if (!*floor)
        co_return std::unexpected(store_error_to_core_error(std::move(floor->error())));

    // A desktop core synchronizes its accounts with real actors unless the host gives its own.
    sync::actor::SpawnActor spawn_actor = std::move(mode.sync_actor);
    if (!spawn_actor && desktop)
        spawn_actor = sync::actor::spawner({.runtime = &runtime});

    Core core{.runtime = &runtime,
              .store = store,
              .local_account = LocalAccount{store, local_provider->account_id(), local_provider},
              .credentials = std::move(credentials),
              .scheduler = scheduler::new_sync_scheduler(
                  std::move(factory),
                  {.runtime = &runtime, .spawn_actor = std::move(spawn_actor), .clock = nullptr}),
              .setup_attempts = account_setup::new_setup_attempt_registry(),
              .account_worker = std::make_shared<account_removal::AccountWorkerHandle>(),
              .running_jobs = std::make_shared<RunningJobs>(),
              .file_job_permit = std::make_shared<runtime::Semaphore>(1),
              .transfer_permit = std::make_shared<runtime::Semaphore>(1),
              .image_downloader = std::move(image_downloader),
              .attachment_cache = std::move(attachment_cache),
              .attachment_permit = std::move(attachment_permit),
              .spare_lock = std::move(spare_lock),
              .start_lock = std::move(start_lock),
              .background_wake_1 = std::move(background_wake_1),
              .background_wake_2 = std::move(background_wake_2),
              .lifecycle = std::move(lifecycle),
              .send_queue_floor = static_cast<std::uint64_t>(**floor),
              .browser_opener = mode.browser_opener.value_or(tasks::browser_opener_setting()),
              .microsoft = mode.microsoft
                               ? mode.microsoft
                               : std::make_shared<const microsoft::MicrosoftConfiguration>(
                                     microsoft::configuration_from_settings()),
              .microsoft_sign_in_permit = std::make_shared<runtime::Semaphore>(1),
              .clock = mode.clock ? mode.clock : oauth::steady_clock(),
              .background_work = background_work,
              .desktop = desktop};

    // Stored jobs go on only in desktop mode; the migration never starts one.
    if (desktop) {
        auto resumed = co_await jobs::resume_stored_jobs(core);
        if (!resumed)
            co_return std::unexpected(std::move(resumed.error()));
    }
    account_removal::start_account_worker(*core.account_worker, core);
    // Scheduling accounts at start is desktop work too: in migration mode it does nothing.
    auto scheduled = co_await request_accounts_sync(core, std::nullopt);
    if (!scheduled)
        co_return std::unexpected(std::move(scheduled.error()));
    co_return core;
}

}  // namespace quillmere::core::lib
