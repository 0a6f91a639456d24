#include "quillmere/os/browser.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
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

std::expected<void, BrowserError> open_in_browser(std::string_view url, const std::string& opener) {
    if (!is_launchable_url(url)) {
        return std::unexpected(BrowserError{
            BrowserError::Kind::InvalidUrl, 0,
            "Only absolute https URLs without spaces or control characters can be opened"});
    }
    std::string program = opener;
    std::string argument(url);
    std::vector<char*> argv{program.data(), argument.data(), nullptr};
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv.data(), environ);
    if (rc != 0) {
        auto error = os_error(rc, "Could not start the web browser (" + opener + ")");
        return std::unexpected(
            BrowserError{BrowserError::Kind::LaunchFailed, error.code, std::move(error.message)});
    }
    // Reaped off the caller's thread so that no zombie stays behind and nobody waits.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

}  // namespace quillmere::os
