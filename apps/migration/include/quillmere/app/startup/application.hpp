// The program's start, shared by the program and the command driver: the runtime, the
// migration service on a profile registered as managed state, its scanner, and the dispatch
// of the commands.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "quillmere/app/ipc/dispatch.hpp"
#include "quillmere/app/service/migration_service.hpp"
#include "quillmere/core/commands/command_future.hpp"
#include "quillmere/runtime/runtime.hpp"

namespace quillmere::app::startup {

inline constexpr std::string_view kExportOption = "--export-bindings";
inline constexpr std::string_view kExportFailed = "Export migration bindings";
inline constexpr std::string_view kSetupFailed =
    "Failed to setup app: error encountered during setup hook: ";
inline constexpr std::string_view kUnknownPath = "unknown path";
// The exit code of every start-up stop.
inline constexpr int kStopExitCode = 101;

class Application {
  public:
    ~Application();  // stops the runtime before the service goes
    const ipc::Dispatcher& dispatcher() const { return *dispatcher_; }
    const service::MigrationService::Handle& service() const { return service_; }

  private:
    friend std::expected<std::unique_ptr<Application>, std::string> set_up(
        std::filesystem::path, std::shared_ptr<ipc::SaveDialog>);
    Application() = default;
    std::unique_ptr<runtime::Runtime> runtime_;
    service::MigrationService::Handle service_;
    std::shared_ptr<core::commands::ManagedStates> states_;
    std::unique_ptr<ipc::Dispatcher> dispatcher_;
};

// Starts the migration service on `profile_dir` (created when missing) with the system's
// keyring and the provider factory of this build, registers it, starts its scanner and builds
// the dispatch. The error is the start's message, e.g. that the profile is in use.
std::expected<std::unique_ptr<Application>, std::string> set_up(
    std::filesystem::path profile_dir, std::shared_ptr<ipc::SaveDialog> save_dialog);

}  // namespace quillmere::app::startup
