#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace quillmere::os {

struct BrowserError {
    enum class Kind {
        InvalidUrl,    // not an absolute https: URL, or it holds spaces or control characters
        LaunchFailed,  // the opener could not be started; `code` is the errno
        OpenerFailed,  // the opener ended unsuccessfully; `code` is its exit status or signal
    };
    Kind kind;
    int code = 0;
    std::string message;
};

// True for an absolute https: URL with a host and no spaces or control characters.
bool is_launchable_url(std::string_view url);

// The environment variables an opener keeps (names, or prefixes ending in '_'): what finding
// the desktop session and its default browser needs, nothing of this program's settings.
inline constexpr std::string_view kOpenerEnvironment[] = {
    "PATH",
    "HOME",
    "USER",
    "LOGNAME",
    "LANG",
    "LANGUAGE",
    "LC_",
    "DISPLAY",
    "WAYLAND_DISPLAY",
    "XAUTHORITY",
    "XDG_",
    "DBUS_SESSION_BUS_ADDRESS",
    "DESKTOP_SESSION",
    "KDE_FULL_SESSION",
    "KDE_SESSION_VERSION",
    "GNOME_DESKTOP_SESSION_ID",
    "MATE_DESKTOP_SESSION_ID",
    "BROWSER",
    "TMPDIR",
};

struct BrowserLaunch {
    // Looked up in PATH unless it holds a '/'.
    std::string opener = "xdg-open";
    // How long the opener is waited for. One that ends within it must end with status 0; one
    // still running then (an opener that stays with the browser it started) counts as opened
    // and is reaped in the background.
    std::chrono::milliseconds exit_wait{3000};
};

// Opens `url` in the user's default browser through the opener, started with an argument
// vector (never through a shell), the environment cut down to kOpenerEnvironment, and no open
// descriptor but 0, 1 and 2. Blocks for at most `exit_wait`.
std::expected<void, BrowserError> open_in_browser(std::string_view url,
                                                  const BrowserLaunch& launch = {});

}  // namespace quillmere::os
