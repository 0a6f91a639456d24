#include "quillmere/os/browser.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "quillmere/os/os_error.hpp"

extern char** environ;

namespace quillmere::os {
namespace {

bool starts_with_https(std::string_view url) {
    constexpr std::string_view kScheme = "https://";
    if (url.size() < kScheme.size())
        return false;
    for (std::size_t i = 0; i < kScheme.size(); ++i) {
        char c = url[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != kScheme[i])
            return false;
    }
    return true;
}

bool kept_for_opener(std::string_view entry) {
    const std::size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0)
        return false;
    const std::string_view name = entry.substr(0, eq);
    for (std::string_view kept : kOpenerEnvironment) {
        if (kept.ends_with('_') ? name.starts_with(kept) : name == kept)
            return true;
    }
    return false;
}

// The opener's exit status, handed over by the thread that reaps it.
struct Reaped {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<int> status;
};

class SpawnActions {
  public:
    SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
    ~SpawnActions() {
        if (ok_)
            ::posix_spawn_file_actions_destroy(&actions_);
    }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;

    // Every descriptor from 3 up is closed in the child, inheritable or not.
    int close_from_3() {
        return ok_ ? ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3) : ENOMEM;
    }
    const posix_spawn_file_actions_t* get() const { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_{};
    bool ok_ = false;
};

BrowserError launch_failed(int code, const std::string& opener) {
    auto error = os_error(code, "Could not start the web browser (" + opener + ")");
    return BrowserError{BrowserError::Kind::LaunchFailed, error.code, std::move(error.message)};
}

}  // namespace

bool is_launchable_url(std::string_view url) {
    if (!starts_with_https(url))
        return false;
    for (const char c : url) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7f)
            return false;
    }
    // A host must follow the scheme.
    const std::string_view rest = url.substr(8);
    return !rest.empty() && rest.front() != '/' && rest.front() != '?' && rest.front() != '#';
}

std::expected<void, BrowserError> open_in_browser(std::string_view url,
                                                  const BrowserLaunch& launch) {
    if (!is_launchable_url(url)) {
        return std::unexpected(BrowserError{
            BrowserError::Kind::InvalidUrl, 0,
            "Only absolute https URLs without spaces or control characters can be opened"});
    }
    std::string program = launch.opener;
    std::string argument(url);
    std::vector<char*> argv{program.data(), argument.data(), nullptr};
    std::vector<char*> envp;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (kept_for_opener(*entry))
            envp.push_back(*entry);
    }
    envp.push_back(nullptr);

    SpawnActions actions;
    if (const int rc = actions.close_from_3(); rc != 0)
        return std::unexpected(launch_failed(rc, launch.opener));
    pid_t pid = -1;
    const int rc =
        ::posix_spawnp(&pid, program.c_str(), actions.get(), nullptr, argv.data(), envp.data());
    if (rc != 0)
        return std::unexpected(launch_failed(rc, launch.opener));

    // Reaped off the caller's thread so that no zombie stays behind whether or not the caller
    // is still waiting.
    auto reaped = std::make_shared<Reaped>();
    std::thread([pid, reaped] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        std::lock_guard lock(reaped->mutex);
        reaped->status = status;
        reaped->done.notify_all();
    }).detach();

    std::unique_lock lock(reaped->mutex);
    if (!reaped->done.wait_for(lock, launch.exit_wait, [&] { return reaped->status.has_value(); }))
        return {};
    const int status = *reaped->status;
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return {};
    const bool exited = WIFEXITED(status);
    const int code = exited ? WEXITSTATUS(status) : WTERMSIG(status);
    return std::unexpected(BrowserError{BrowserError::Kind::OpenerFailed, code,
                                        "The web browser opener (" + launch.opener + ") " +
                                            (exited ? "ended with status " : "ended by signal ") +
                                            std::to_string(code)});
}

}  // namespace quillmere::os
