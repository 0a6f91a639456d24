// tarvexo-migration-driver --profile DIR [--save-to DIR] [--test-activity]: the program's service
// and commands on a profile of the caller's choice, driven by JSON lines (see json_lines.hpp).
// Secrets come only on standard input, never on the command line.
//
// With --test-activity a line {"run_activity": {"run": ID, "kind": "checking" | "verifying" |
// null, "total": N, "done": N}} plays the engine's part in what the run's current attempt is
// doing (kind null ends it); such a line has no answer. Page tests use it to show a step that
// lasts no longer than the engine takes; the program has no such line.
#include <fmt/format.h>

#include <cstdio>
#include <functional>
#include <iostream>
#include <optional>
#include <streambuf>
#include <string>
#include <string_view>

#include "quillmere/app/ipc/json_lines.hpp"
#include "quillmere/app/startup/application.hpp"
#include "quillmere/contracts/json/value.hpp"
#include "quillmere/runtime/large_buffers.hpp"

namespace startup = quillmere::app::startup;

namespace {

using quillmere::migration::engine::RunActivity;

// The lines of `in`, less those `take` keeps for itself.
class LineFilter final : public std::streambuf {
  public:
    LineFilter(std::istream& in, std::function<bool(const std::string&)> take)
        : in_(in), take_(std::move(take)) {}

  protected:
    int_type underflow() override {
        while (std::getline(in_, line_)) {
            if (take_(line_))
                continue;
            line_ += '\n';
            setg(line_.data(), line_.data(), line_.data() + line_.size());
            return traits_type::to_int_type(line_.front());
        }
        return traits_type::eof();
    }

  private:
    std::istream& in_;
    std::function<bool(const std::string&)> take_;
    std::string line_;
};

// True when the line was a run_activity line (done or refused on standard error).
bool play_activity(const startup::Application& app, const std::string& line) {
    if (line.find("\"run_activity\"") == std::string::npos)
        return false;
    auto request = quillmere::contracts::json::parse_value(line);
    if (!request || !request->is_object() || !request->contains("run_activity"))
        return false;
    const auto& step = (*request)["run_activity"];
    try {
        auto run = step.value("run", std::string());
        auto activity = app.service()->activity(run);
        if (!activity) {
            fmt::print(stderr, "run_activity: no attempt of run {} is under way\n", run);
            return true;
        }
        const auto kind = step.value("kind", quillmere::contracts::json::Value());
        if (kind.is_null()) {
            activity->end();
            return true;
        }
        activity->begin(
            kind == "verifying" ? RunActivity::Kind::Verifying : RunActivity::Kind::Checking,
            step.value("total", std::uint64_t{0}));
        if (auto done = step.value("done", std::uint64_t{0}); done > 0)
            activity->advance(done);
    } catch (const std::exception& refused) {
        // The tree's own reading throws on a member of another type.
        fmt::print(stderr, "run_activity: {}\n", refused.what());
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    quillmere::runtime::return_large_buffers();
    std::optional<std::filesystem::path> profile;
    std::optional<std::filesystem::path> save_to;
    bool test_activity = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view option = argv[i];
        if ((option == "--profile" || option == "--save-to") && i + 1 < argc) {
            (option == "--profile" ? profile : save_to) = std::filesystem::path(argv[++i]);
            continue;
        }
        if (option == "--test-activity") {
            test_activity = true;
            continue;
        }
        fmt::print(stderr, "unknown option {}\n", option);
        profile.reset();
        break;
    }
    if (!profile) {
        std::fputs(
            "usage: tarvexo-migration-driver --profile DIR [--save-to DIR] [--test-activity]\n",
            stderr);
        return 2;
    }
    auto app = startup::set_up(*profile, quillmere::app::ipc::folder_save_dialog(save_to));
    if (!app) {
        fmt::print(stderr, "{}{}\n", startup::kSetupFailed, app.error());
        return startup::kStopExitCode;
    }
    if (!test_activity) {
        quillmere::app::ipc::serve_lines((*app)->dispatcher(), std::cin, std::cout);
        return 0;
    }
    LineFilter filter(std::cin,
                      [&app](const std::string& line) { return play_activity(**app, line); });
    std::istream requests(&filter);
    quillmere::app::ipc::serve_lines((*app)->dispatcher(), requests, std::cout);
    return 0;
}
