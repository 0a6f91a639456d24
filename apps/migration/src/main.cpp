// Program entry: writes the front-end's bindings and ends, or starts the migration service on
// the user's profile. The desktop window is not part of this build; until it is, the program
// serves the commands as JSON lines on standard input and output (see the README).
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string_view>

#include "quillmere/app/ipc/json_lines.hpp"
#include "quillmere/app/startup/application.hpp"
#include "quillmere/contracts/registry/bindings.hpp"
#include "quillmere/os/profile_dir.hpp"

namespace startup = quillmere::app::startup;

namespace {

bool has_display() {
    for (const char* name : {"WAYLAND_DISPLAY", "DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && *value != '\0')
            return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    // Only the first argument is looked at, and the second in the export mode.
    if (argc >= 3 && std::string_view(argv[1]) == startup::kExportOption) {
        auto written = quillmere::contracts::registry::export_bindings(argv[2]);
        if (!written) {
            fmt::print(stderr, "{}: {}\n", startup::kExportFailed, written.error());
            return startup::kStopExitCode;
        }
        return 0;
    }

    auto profile = quillmere::os::profile_dir();
    if (!profile) {
        fmt::print(stderr, "{}{}\n", startup::kSetupFailed, startup::kUnknownPath);
        return startup::kStopExitCode;
    }
    auto app = startup::set_up(*profile, nullptr);
    if (!app) {
        fmt::print(stderr, "{}{}\n", startup::kSetupFailed, app.error());
        return startup::kStopExitCode;
    }
    if (has_display()) {
        std::fputs(
            "Tarvexo Vadudozid Migration: the desktop window is not part of this build yet.\n",
            stderr);
    } else {
        std::fputs(
            "Tarvexo Vadudozid Migration: the desktop window needs a display, and none is "
            "set (DISPLAY, WAYLAND_DISPLAY).\n",
            stderr);
    }
    fmt::print(stderr,
               "The migration service is running on {}.\nSend commands as JSON lines on standard "
               "input; end with Ctrl-D.\n",
               profile->string());
    quillmere::app::ipc::serve_lines((*app)->dispatcher(), std::cin, std::cout);
    return 0;
}
