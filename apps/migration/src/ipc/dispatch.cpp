#include "quillmere/app/ipc/dispatch.hpp"

#include <fmt/format.h>

#include <utility>

#include "quillmere/app/commands/commands.hpp"
#include "quillmere/contracts/json/codec.hpp"
#include "quillmere/contracts/json/writer.hpp"
#include "quillmere/contracts/migration/records_json.hpp"
#include "quillmere/contracts/model/account_codecs.hpp"
#include "quillmere/core/accounts/setup_attempts.hpp"
#include "quillmere/core/commands/command_arguments.hpp"
#include "quillmere/core/google_oauth/sign_in.hpp"
#include "quillmere/core/microsoft/sign_in_config.hpp"

namespace quillmere::app::ipc {

namespace {

using core::commands::InvokeMessage;
using core::commands::Responder;
using service::MigrationService;
using Arguments = core::commands::CommandArguments<MigrationService>;

// Awaits a command function and writes its value, or its CoreError as the rejection object.
template <class T, class Write>
runtime::Task<InvokeAnswer> answered(CommandTask<T> command, Write write) {
    auto result = co_await std::move(command);
    co_return contracts::ipc::answer(std::move(result), write);
}

std::string write_accounts(const std::vector<Account>& accounts) {
    return contracts::json::to_json(accounts);
}
std::string write_account(const Account& account) {
    return contracts::json::to_json(account);
}
std::string write_bool(const bool& value) {
    return value ? "true" : "false";
}
std::string write_probe(const contracts::ipc::ProbeResult& result) {
    return contracts::ipc::write_probe_result(result);
}
std::string write_view(const migration::model::RunView& view) {
    return contracts::migration::write_run_view(view);
}
std::string write_views(const std::vector<migration::model::RunView>& views) {
    return contracts::migration::write_run_views(views);
}
std::string write_catalog(const migration::model::Catalog& catalog) {
    return contracts::migration::write_catalog(catalog);
}
std::string write_report(const migration::model::Report& report) {
    return contracts::migration::write_report(report);
}

template <class Read, class Run>
void spawn_future(runtime::Runtime& runtime, InvokeMessage message, Responder responder, Read read,
                  Run run) {
    runtime.spawn(core::commands::command_future(std::move(message), std::move(responder),
                                                 std::move(read), std::move(run)));
}

}  // namespace

contracts::ipc::Rejection command_not_found(std::string_view name) {
    std::string value;
    contracts::json::append_string(value, fmt::format("Command {} not found", name));
    return contracts::ipc::Rejection{contracts::ipc::RejectionKind::argument_failure,
                                     std::move(value)};
}

Dispatcher::Dispatcher(AppHandle app, std::shared_ptr<core::commands::ManagedStates> states)
    : app_(std::move(app)), states_(std::move(states)) {}

bool Dispatcher::invoke(std::string command, Payload payload, Responder responder) const {
    using namespace core::commands;
    InvokeMessage message{std::move(command), std::move(payload)};
    const std::string_view name = message.command;
    const ManagedStates& states = *states_;
    runtime::Runtime& rt = *app_.runtime;
    const AppHandle app = app_;

    // Immediate commands: answered here, on the delivering thread.
    if (name == "account_cancel_setup") {
        auto values = read_all(message, state<MigrationService>(states), text("attemptId"));
        if (!values) {
            responder.respond(std::unexpected(std::move(values.error())));
            return true;
        }
        auto& [service, attempt] = *values;
        auto cancelled =
            core::account_setup::cancel_setup_attempt(*service->core().setup_attempts, attempt);
        responder.respond(contracts::ipc::answer(std::move(cancelled), write_bool));
        return true;
    }
    if (name == "google_availability" || name == "microsoft_availability") {
        auto values = read_all(message, state<MigrationService>(states));
        if (!values) {
            responder.respond(std::unexpected(std::move(values.error())));
            return true;
        }
        const core::lib::Core& service_core = std::get<0>(*values)->core();
        contracts::ipc::GoogleAvailability availability;
        if (name == "google_availability") {
            availability = core::google_accounts::google_availability(
                service_core.credentials ? service_core.credentials->google_sign_in.get()
                                         : nullptr);
        } else {
            availability = core::microsoft::microsoft_availability(
                core::microsoft::sign_in_mode(service_core.desktop), *service_core.microsoft);
        }
        responder.respond(contracts::ipc::google_availability_json(availability));
        return true;
    }

    // Task commands: the arguments are read when the task first runs.
    auto read = [states = states_](auto reader) {
        return [states, reader](const InvokeMessage& m) { return (Arguments{*states}.*reader)(m); };
    };
    if (name == "accounts_list") {
        spawn_future(
            rt, std::move(message), std::move(responder), read(&Arguments::accounts_list),
            [](ServiceHandle s) { return answered(accounts_list(std::move(s)), write_accounts); });
    } else if (name == "account_probe") {
        spawn_future(rt, std::move(message), std::move(responder), read(&Arguments::account_probe),
                     [app](std::string email) {
                         return answered(account_probe(app, std::move(email)), write_probe);
                     });
    } else if (name == "account_probe_source") {
        spawn_future(
            rt, std::move(message), std::move(responder), read(&Arguments::account_probe_source),
            [app](std::string email, AccountKind kind) {
                return answered(account_probe_source(app, std::move(email), kind), write_probe);
            });
    } else if (name == "account_add") {
        spawn_future(rt, std::move(message), std::move(responder), read(&Arguments::account_add),
                     [](ServiceHandle s, AccountSettings settings, Credentials credentials,
                        bool destination, std::optional<std::string> attempt) {
                         return answered(
                             account_add(std::move(s), std::move(settings), std::move(credentials),
                                         destination, std::move(attempt)),
                             write_account);
                     });
    } else if (name == "account_connect") {
        spawn_future(
            rt, std::move(message), std::move(responder), read(&Arguments::account_connect),
            [](ServiceHandle s, LocalId id, std::optional<Credentials> credentials,
               std::optional<std::string> attempt) {
                return answered(
                    account_connect(std::move(s), id, std::move(credentials), std::move(attempt)),
                    write_account);
            });
    } else if (name == "account_google" || name == "account_microsoft") {
        const bool google = name == "account_google";
        auto reader = [states_ = states_](const InvokeMessage& m) {
            return read_all(m, state<MigrationService>(*states_),
                            core::commands::detail::optional<LocalId>(
                                "id", &contracts::ipc::arg_optional_local_id),
                            optional_text("email"));
        };
        spawn_future(
            rt, std::move(message), std::move(responder), std::move(reader),
            [google](ServiceHandle s, std::optional<LocalId> id, std::optional<std::string> email) {
                return google ? answered(account_google(std::move(s), id, std::move(email)),
                                         write_account)
                              : answered(account_microsoft(std::move(s), id, std::move(email)),
                                         write_account);
            });
    } else if (name == "migration_catalog") {
        spawn_future(
            rt, std::move(message), std::move(responder), read(&Arguments::migration_catalog),
            [](ServiceHandle s, LocalId source, LocalId target) {
                return answered(migration_catalog(std::move(s), source, target), write_catalog);
            });
    } else if (name == "migration_start") {
        spawn_future(rt, std::move(message), std::move(responder),
                     read(&Arguments::migration_start),
                     [](ServiceHandle s, LocalId source, LocalId target,
                        std::vector<migration::model::Selection> selections) {
                         return answered(
                             migration_start(std::move(s), source, target, std::move(selections)),
                             write_view);
                     });
    } else if (name == "migration_runs") {
        spawn_future(
            rt, std::move(message), std::move(responder), read(&Arguments::migration_runs),
            [](ServiceHandle s) { return answered(migration_runs(std::move(s)), write_views); });
    } else if (name == "migration_status" || name == "migration_report" ||
               name == "export_report") {
        // Run ids are read as row ids and go on in their canonical text, so "05" names run 5
        // and can never start a second run task; " 5" is refused like any malformed id.
        auto reader = [states_ = states_](const InvokeMessage& m) {
            return read_all(m, state<MigrationService>(*states_), local_id("id"));
        };
        const std::string which(name);
        spawn_future(
            rt, std::move(message), std::move(responder), std::move(reader),
            [which, app](ServiceHandle s, LocalId id) -> runtime::Task<InvokeAnswer> {
                if (which == "migration_status")
                    return answered(migration_status(std::move(s), id.to_string()), write_view);
                if (which == "migration_report")
                    return answered(migration_report(std::move(s), id.to_string()), write_report);
                return answered(export_report(app, std::move(s), id.to_string()), write_bool);
            });
    } else if (name == "migration_control") {
        // The run id as above.
        auto reader = [states_ = states_](const InvokeMessage& m) {
            return read_all(m, state<MigrationService>(*states_), local_id("id"), text("action"));
        };
        spawn_future(rt, std::move(message), std::move(responder), std::move(reader),
                     [](ServiceHandle s, LocalId id, std::string action) {
                         return answered(
                             migration_control(std::move(s), id.to_string(), std::move(action)),
                             write_view);
                     });
    } else {
        return false;
    }
    return true;
}

void Dispatcher::call(std::string command, Payload payload,
                      std::function<void(InvokeAnswer)> deliver) const {
    const std::string name = command;
    core::commands::Responder responder(std::move(deliver));
    if (!invoke(std::move(command), std::move(payload), responder))
        responder.respond(std::unexpected(command_not_found(name)));
}

}  // namespace quillmere::app::ipc
