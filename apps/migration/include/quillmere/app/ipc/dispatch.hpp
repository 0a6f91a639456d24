// The one dispatch of the 17 IPC commands: a command name and its payload in, exactly one
// answer out (compact JSON text, or the rejection value). The desktop bridge, the command
// driver and the tests all call it; it needs no window.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "quillmere/app/ipc/app_handle.hpp"
#include "quillmere/app/service/migration_service.hpp"
#include "quillmere/contracts/ipc/arguments.hpp"
#include "quillmere/contracts/ipc/rejection.hpp"
#include "quillmere/core/commands/command_future.hpp"

namespace quillmere::app::ipc {

using contracts::ipc::InvokeAnswer;
using contracts::ipc::Payload;

// "Command {name} not found", as a JSON string.
contracts::ipc::Rejection command_not_found(std::string_view name);

class Dispatcher {
  public:
    // `states` is where the set-up hook registers the migration service; until it does, every
    // command that needs it is refused with the state text.
    Dispatcher(AppHandle app, std::shared_ptr<core::commands::ManagedStates> states);

    // Handles a call of one of the 17 commands and answers it through `responder` exactly once:
    // the three immediate commands before this returns, every other one from a task of its
    // own. False, with nothing answered, for any other name.
    bool invoke(std::string command, Payload payload, core::commands::Responder responder) const;

    // invoke, answering an unknown name with command_not_found.
    void call(std::string command, Payload payload,
              std::function<void(InvokeAnswer)> deliver) const;

    const AppHandle& app() const { return app_; }

  private:
    AppHandle app_;
    std::shared_ptr<core::commands::ManagedStates> states_;
};

}  // namespace quillmere::app::ipc
