// tarvexo-migration-driver --profile DIR [--save-to DIR]: the program's service and commands
// on a profile of the caller's choice, driven by JSON lines (see json_lines.hpp). Secrets come
// only on standard input, never on the command line.
#include <fmt/format.h>

#include <cstdio>
#include <iostream>
#include <optional>
#include <string_view>

#include "quillmere/app/ipc/json_lines.hpp"
#include "quillmere/app/startup/application.hpp"
#include "quillmere/runtime/large_buffers.hpp"

namespace startup = quillmere::app::startup;

int main(int argc, char** argv) {
    quillmere::runtime::return_large_buffers();
    std::optional<std::filesystem::path> profile;
    std::optional<std::filesystem::path> save_to;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if ((option == "--profile" || option == "--save-to") && i + 1 < argc) {
            (option == "--profile" ? profile : save_to) = std::filesystem::path(argv[++i]);
            continue;
        }
        fmt::print(stderr, "unknown option {}\n", option);
        profile.reset();
        break;
    }
    if (!profile) {
        std::fputs("usage: tarvexo-migration-driver --profile DIR [--save-to DIR]\n", stderr);
        return 2;
    }
    auto app = startup::set_up(*profile, quillmere::app::ipc::folder_save_dialog(save_to));
    if (!app) {
        fmt::print(stderr, "{}{}\n", startup::kSetupFailed, app.error());
        return startup::kStopExitCode;
    }
    quillmere::app::ipc::serve_lines((*app)->dispatcher(), std::cin, std::cout);
    return 0;
}
