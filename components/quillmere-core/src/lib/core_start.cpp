#include "quillmere/core/lib/core.hpp"
#include "quillmere/core/lib/store_tasks.hpp"
#include "quillmere/store/accounts/accounts.hpp"

namespace quillmere::core::lib {

namespace {

using Started = std::expected<Core, CoreError>;

// How the local account's store failures read as a provider's.
ProviderError local_store_error(const store::StoreError& error) {
    using Kind = store::StoreErrorKind;
    switch (error.kind()) {
        case Kind::NotFound:
            return ProviderError::not_found();
        case Kind::Forbidden:
            return ProviderError::auth(contracts::provider::AuthKind::PermissionDenied);
        case Kind::Unsupported:
            return ProviderError::unsupported(error.text());
        case Kind::Conflict:
            return ProviderError::conflict();
        case Kind::Invalid:
            return ProviderError::protocol(error.text());
        default:
            return ProviderError::protocol("Local storage operation failed");
    }
}

// The capabilities recorded for Local Folders: mail, calendars and contacts kept in the store.
contracts::provider::CapabilitySet local_capabilities() {
    contracts::provider::CapabilitySet caps;
    caps.mail = true;
    caps.folder_hierarchy = true;
    caps.calendar = true;
    caps.contacts = true;
    return caps;
}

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

    auto ensure = [store] {
        return store::accounts::ensure_local_account(store, local_capabilities());
    };
    auto local = co_await runtime::spawn_blocking(pool, std::move(ensure));
    if (!local)
        co_return std::unexpected(protocol_error(kStorageWorkerStopped));
    if (!*local)
        co_return std::unexpected(from_provider(local_store_error(local->error())));
    auto local_id = LocalId::from_row_id(**local);
    if (!local_id)
        co_return std::unexpected(
            from_provider(ProviderError::protocol("Local storage operation failed")));

    auto credentials = accounts::new_credential_context(store, std::move(keychain));
    credentials->desktop = desktop;

    // Google registration (migration mode): the core's built-in registration names none, so
    // the context holds no Google sign-in of its own and no migration registration can equal
    // it. Without a registration the context stays without one: Google sign-in is off.
    // TODO(google sign-in): install the read-only sign-in of mode.google_registration.

    // Created in this order; the scheduler and the rest follow the send-queue floor.
    auto lifecycle = std::make_shared<Lifecycle>();
    auto start_lock = std::make_shared<runtime::Mutex>();
    auto spare_lock = std::make_shared<runtime::Mutex>();
    auto background_wake_1 = std::make_shared<WakeSignal>();
    auto background_wake_2 = std::make_shared<WakeSignal>();
    auto attachment_cache = std::make_shared<account_removal::AttachmentCache>();
    auto attachment_permit = std::make_shared<runtime::Semaphore>(1);

    auto floor = co_await read_send_queue_floor(pool, store);
    if (!floor)
        co_return std::unexpected(protocol_error(kStorageWorkerStopped));
    if (!*floor)
        co_return std::unexpected(store_error_to_core_error(std::move(floor->error())));

    Core core{.runtime = &runtime,
              .store = store,
              .local_account = LocalAccount{store, *local_id},
              .credentials = std::move(credentials),
              .scheduler = std::make_shared<scheduler::SyncScheduler>(std::move(factory)),
              .setup_attempts = account_setup::new_setup_attempt_registry(),
              .account_worker = std::make_shared<account_removal::AccountWorkerHandle>(),
              .running_jobs = std::make_shared<RunningJobs>(),
              .file_job_permit = std::make_shared<runtime::Semaphore>(1),
              .transfer_permit = std::make_shared<runtime::Semaphore>(1),
              .attachment_cache = std::move(attachment_cache),
              .attachment_permit = std::move(attachment_permit),
              .spare_lock = std::move(spare_lock),
              .start_lock = std::move(start_lock),
              .background_wake_1 = std::move(background_wake_1),
              .background_wake_2 = std::move(background_wake_2),
              .lifecycle = std::move(lifecycle),
              .send_queue_floor = static_cast<std::uint64_t>(**floor),
              .background_work = background_work,
              .desktop = desktop};

    // Stored jobs are resumed only in desktop mode, which cannot open a store in this build
    // (see open_store), so there is nothing to resume here.
    account_removal::start_account_worker(*core.account_worker, core);
    // Scheduling accounts at start is desktop work too: in migration mode it does nothing.
    co_return core;
}

}  // namespace quillmere::core::lib
