// What a command reaches of the application besides the migration service: the runtime its
// tasks run on, the save dialog and the server discovery. The desktop shell, the command driver
// and the tests each supply their own dialog; nothing here depends on a window toolkit.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>

#include "quillmere/contracts/ipc/answers.hpp"
#include "quillmere/contracts/model/account_kind.hpp"
#include "quillmere/core/core_error.hpp"
#include "quillmere/runtime/runtime.hpp"
#include "quillmere/runtime/task.hpp"

namespace quillmere::app::ipc {

// The user's answer to a save dialog.
struct SaveChoice {
    enum class Kind {
        Closed,     // the dialog went away without any answer
        Cancelled,  // the user dismissed it
        Chosen,     // `location` names the file: a path or a file: URL
    };
    Kind kind = Kind::Cancelled;
    std::string location;
};

class SaveDialog {
  public:
    virtual ~SaveDialog() = default;
    // Asks for a file to save to, suggesting `file_name`; must not block the calling task.
    virtual runtime::Task<SaveChoice> choose_file(std::string file_name) = 0;
};

using ProbeOutcome = std::expected<contracts::ipc::ProbeResult, core::CoreError>;

// Finds an account's server settings from its address; changes no stored data.
class Discovery {
  public:
    virtual ~Discovery() = default;
    // A Tarvexo Vadudozid account's settings, with its JMAP session URL; keeps its own
    // deadlines.
    virtual runtime::Task<ProbeOutcome> jmap_settings(std::string email) = 0;
    // A source account's settings; the endpoints may carry "imap_url", "pop3_url", "smtp_url"
    // and "ews_url". Every step ends by `deadline`, the caller's one budget; abandoning it
    // stops its pending network steps.
    virtual runtime::Task<ProbeOutcome> source_settings(
        std::string email, contracts::model::AccountKind kind,
        std::chrono::steady_clock::time_point deadline) = 0;
};

// Discovery of a build without it: every address is "could not be detected", which sends the
// user to the fields for entering the servers by hand.
std::shared_ptr<Discovery> unavailable_discovery();

// Never answers a file: for a program without a window.
std::shared_ptr<SaveDialog> no_save_dialog();

struct AppHandle {
    runtime::Runtime* runtime = nullptr;  // not owned; outlives every command
    std::shared_ptr<SaveDialog> save_dialog = no_save_dialog();
    std::shared_ptr<Discovery> discovery = unavailable_discovery();
};

}  // namespace quillmere::app::ipc
