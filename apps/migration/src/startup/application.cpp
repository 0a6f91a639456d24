/*
 * Builds the migration program's parts in the order they depend on each other: the runtime, the
 * service started on it, the shared command states, and last the dispatcher that uses them. A
 * caller gets either a complete Application or the message of a failed service start.
 */
#include "quillmere/app/startup/application.hpp"

#include "quillmere/app/formats/content_formats.hpp"
#include "quillmere/app/ipc/account_discovery.hpp"
#include "quillmere/core/accounts/provider_factory.hpp"
#include "quillmere/core/views/discovery_settings.hpp"
#include "quillmere/os/secret_service_store.hpp"

namespace quillmere::app::startup {

// The shutdown runs in the destructor's body, so the members still exist while it runs. The check
// covers an Application destroyed before its runtime was made.
Application::~Application() {
    if (runtime_)
        runtime_->shutdown();
}

std::expected<std::unique_ptr<Application>, std::string> set_up(
    std::filesystem::path profile_dir, std::shared_ptr<ipc::SaveDialog> save_dialog) {
    std::unique_ptr<Application> app(new Application());
    // Two workers: the program's work is I/O on strands, and each further worker mostly adds
    // wake-ups between threads (measured: about half the CPU per small message).
    app->runtime_ = std::make_unique<runtime::Runtime>(runtime::Runtime::Options{2, 4});
    service::ServiceOptions options;
    options.profile_dir = std::move(profile_dir);
    options.credential_store = std::make_shared<os::SecretServiceStore>();
    options.provider_factory =
        core::accounts::default_provider_factory(core::accounts::AccountPurpose::Migration);
    options.formats = formats::make_content_formats();
    auto started = app->runtime_->block_on(
        service::MigrationService::start(*app->runtime_, std::move(options)));
    // Returning here destroys app, so the runtime created above is shut down before the caller
    // sees the message.
    if (!started)
        return std::unexpected(std::move(started.error().message));
    app->service_ = std::move(*started);
    app->states_ = std::make_shared<core::commands::ManagedStates>();
    app->states_->manage(app->service_);
    app->runtime_->spawn(service::MigrationService::run_scanner(app->service_));
    ipc::AppHandle handle;
    // A plain pointer: the Application keeps ownership of the runtime.
    handle.runtime = app->runtime_.get();
    handle.discovery = ipc::account_discovery(core::views::discovery_options_from_environment());
    if (save_dialog)
        handle.save_dialog = std::move(save_dialog);
    app->dispatcher_ = std::make_unique<ipc::Dispatcher>(std::move(handle), app->states_);
    return app;
}

}  // namespace quillmere::app::startup
