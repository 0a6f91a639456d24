#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quillmere::os {

struct BrowserError {
    enum class Kind {
        InvalidUrl,    // not an absolute https: URL, or it holds spaces or control characters
        LaunchFailed,  // the opener could not be started; see `code`
    };
    Kind kind;
    int code = 0;
    std::string message;
};

// True for an absolute https: URL with a host and no spaces or control characters.
bool is_launchable_url(std::string_view url);

// Opens `url` in the user's default browser through `opener` (xdg-open, looked up in PATH),
// started with an argument vector, never through a shell. Returns once the opener has been
// started; it is reaped in the background, so the caller never waits for the browser.
std::expected<void, BrowserError> open_in_browser(std::string_view url,
                                                  const std::string& opener = "xdg-open");

}  // namespace quillmere::os
