#include "quillmere/core/google_oauth/sign_in.hpp"
#include "quillmere/core/lib/core.hpp"
#include "quillmere/core/lib/store_tasks.hpp"
#include "quillmere/core/tasks/browser_tasks.hpp"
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

    if (!desktop) {
        // In migration mode the core signs in to Google only with the migration's own
        // registration, read-only, or not at all.
        if (mode.google_registration && credentials->google_sign_in &&
            support::optional_bytes_equal(credentials->google_client_id,
                                          mode.google_registration->client_id)) {
            co_return std::unexpected(protocol_error(kOwnGoogleRegistrationRequired));
        }
        auto read_only = google_oauth::read_only_scope_request(
            mode.google_registration.get(), store.dir(), credentials->keychain, runtime.executor());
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
              .browser_opener = mode.browser_opener.value_or(tasks::browser_opener_setting()),
              .background_work = background_work,
              .desktop = desktop};

    // Stored jobs are resumed only in desktop mode, which cannot open a store in this build
    // (see open_store), so there is nothing to resume here.
    account_removal::start_account_worker(*core.account_worker, core);
    // Scheduling accounts at start is desktop work too: in migration mode it does nothing.
    co_return core;
}

}  // namespace quillmere::core::lib
