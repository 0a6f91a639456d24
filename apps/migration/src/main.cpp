// Program entry: writes the front-end's bindings and ends, or opens the window "main" and
// starts the migration service on the user's profile behind it.
#include <fmt/format.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <deque>
#include <memory>
#include <string_view>
#include <tuple>

#include "quillmere/app/shell/context.hpp"
#include "quillmere/app/shell/main_window.hpp"
#include "quillmere/app/shell/save_dialog.hpp"
#include "quillmere/app/startup/application.hpp"
#include "quillmere/contracts/registry/bindings.hpp"
#include "quillmere/os/profile_dir.hpp"
#include "quillmere/runtime/large_buffers.hpp"

namespace shell = quillmere::app::shell;
namespace startup = quillmere::app::startup;

namespace {

constexpr std::string_view kCouldNotStart = "Tarvexo Vadudozid Migration could not start";

// Calls made before the service is up wait here; set-up runs on the main thread, so in practice
// the page's first calls arrive after it.
struct Program {
    // Null until set_up has finished; the invoke callback in main takes null as the sign to queue
    // a call.
    std::unique_ptr<startup::Application> app;
    std::unique_ptr<shell::MainWindow> window;
    std::deque<std::tuple<std::string, std::string, shell::Deliver>> waiting;
};

void dispatch(Program& program, std::string command, std::string args, shell::Deliver deliver) {
    using quillmere::contracts::ipc::Payload;
    program.app->dispatcher().call(std::move(command), Payload::from_text(args),
                                   std::move(deliver));
}

// _Exit runs no destructors or exit handlers and need not flush stdio, hence the flush by hand.
// Usable from any depth, as nothing has to be unwound.
[[noreturn]] void stop(std::string_view message) {
    fmt::print(stderr, "{}\n", message);
    std::fflush(stderr);
    std::_Exit(startup::kStopExitCode);
}

gboolean set_up(gpointer data) {
    auto* program = static_cast<Program*>(data);
    auto profile = quillmere::os::profile_dir();
    if (!profile)
        stop(fmt::format("{}{}", startup::kSetupFailed, startup::kUnknownPath));
    // The parent window is looked up each time the dialog asks for it, not captured once, because
    // main destroys the window before the application.
    auto dialog = std::make_shared<shell::NativeSaveDialog>(
        [program] { return program->window ? program->window->window() : nullptr; });
    auto app = startup::set_up(*profile, dialog);
    if (!app)
        stop(fmt::format("{}{}", startup::kSetupFailed, app.error()));
    program->app = std::move(*app);
    // The application is stored before this loop because dispatch goes through it. Calls leave the
    // queue in the order they came, each removed before it is dispatched.
    while (!program->waiting.empty()) {
        auto [command, args, deliver] = std::move(program->waiting.front());
        program->waiting.pop_front();
        dispatch(*program, std::move(command), std::move(args), std::move(deliver));
    }
    // Removes the idle source; otherwise GLib would run the whole set-up again.
    return G_SOURCE_REMOVE;
}

}  // namespace

// The export mode comes before any GTK call, so it needs no display. It takes the option and a
// path: with the option alone argc is 2 and the program goes on to open its window.
int main(int argc, char** argv) {
    quillmere::runtime::return_large_buffers();
    // Only the first argument is looked at, and the second in the export mode.
    if (argc >= 3 && std::string_view(argv[1]) == startup::kExportOption) {
        auto written = quillmere::contracts::registry::export_bindings(argv[2]);
        if (!written) {
            fmt::print(stderr, "{}: {}\n", startup::kExportFailed, written.error());
            return startup::kStopExitCode;
        }
        return 0;
    }

    auto context = shell::build_context_on_large_stack(shell::program_assets());
    if (!context) {
        if (context.error().failure == shell::ContextFailure::thread)
            stop(fmt::format("{}: {}", shell::kThreadFailed, context.error().detail));
        stop(fmt::format("{}: {}", shell::kContextFailed, context.error().detail));
    }

    const std::string name(shell::kProductName), id(shell::kIdentifier);
    // Set ahead of gtk_init_with_args, whose option parsing would otherwise take the program name
    // from argv[0].
    g_set_prgname(id.c_str());
    g_set_application_name(name.c_str());
    GError* error = nullptr;
    if (!gtk_init_with_args(&argc, &argv, nullptr, nullptr, nullptr, &error)) {
        // GTK can return false with error unset, as when no display can be opened, so a text of
        // our own stands in.
        const std::string detail =
            error != nullptr && error->message != nullptr ? error->message : "cannot open display";
        if (error != nullptr)
            g_error_free(error);
        stop(fmt::format("{}: {}", kCouldNotStart, detail));
    }

    // Lives on main's stack while the invoke callback, the idle source and the save dialog hold
    // its address. That holds because main stays in gtk_main until the window closes and tears
    // both owners down before it returns.
    Program program;
    shell::Invoke invoke = [&program](std::string command, std::string args,
                                      shell::Deliver deliver) {
        // Tests the application, not the window: the page may call as soon as it is shown, while
        // set_up still waits for the main loop to go idle.
        if (!program.app) {
            program.waiting.emplace_back(std::move(command), std::move(args), std::move(deliver));
            return;
        }
        dispatch(program, std::move(command), std::move(args), std::move(deliver));
    };
    program.window = std::make_unique<shell::MainWindow>(*context, std::move(invoke));
    program.window->on_closed([] { gtk_main_quit(); });
    program.window->show();
    // Set-up once the window is on screen: a second instance shows its window before it ends.
    g_idle_add_full(G_PRIORITY_LOW, set_up, &program, nullptr);
    gtk_main();
    // The window owns the callback that reaches into the application, so it goes first.
    program.window.reset();
    program.app.reset();
    return 0;
}
