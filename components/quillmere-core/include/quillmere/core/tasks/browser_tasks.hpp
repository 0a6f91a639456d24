#pragma once

// Opening a sign-in page in the user's browser, on the blocking pool. Only absolute https: URLs
// of the configured sign-in origin are handed on, and the browser is started with an argument
// vector, never through a shell, so a page address cannot become a command.

#include <expected>
#include <string>
#include <string_view>

#include "quillmere/core/core_error.hpp"
#include "quillmere/core/google_oauth/client_registration.hpp"
#include "quillmere/core/microsoft/sign_in_config.hpp"
#include "quillmere/runtime/blocking_pool.hpp"
#include "quillmere/runtime/task.hpp"

namespace quillmere::core::tasks {

inline constexpr std::string_view kBrowserWorkerStopped = "Browser worker stopped";
inline constexpr std::string_view kDefaultOpener = "xdg-open";
inline constexpr std::string_view kBrowserOpenerSetting = "QUILLMERE_BROWSER_OPENER";

// The program that opens sign-in pages: QUILLMERE_BROWSER_OPENER, or xdg-open when that is
// unset or empty. Read once at start; the program is started with an argument vector.
std::string browser_opener_setting();

// An absolute https: URL without user information, spaces or control characters, whose
// origin (scheme, host, port) is that of `sign_in_origin`.
bool is_sign_in_url(std::string_view url, std::string_view sign_in_origin);

// Starts `opener` (os::open_in_browser) with the URL as parsed and serialised again, once the
// URL passed is_sign_in_url; otherwise, or when the opener cannot be started or ends with a
// status other than 0 within its wait: {"Protocol", failure_text, false}.
std::expected<void, CoreError> open_browser_at(std::string_view url,
                                               std::string_view sign_in_origin,
                                               std::string_view failure_text,
                                               const std::string& opener);

}  // namespace quillmere::core::tasks

namespace quillmere::core::google_oauth {

inline constexpr std::string_view kGoogleBrowserFailed =
    "Could not open Google sign-in in your browser";

std::expected<void, CoreError> open_browser(
    std::string_view url, const GoogleConfiguration& configuration = {},
    const std::string& opener = std::string(tasks::kDefaultOpener));

// A lost task is {"Protocol", "Browser worker stopped"}.
runtime::Task<std::expected<void, CoreError>> open_sign_in_page(
    runtime::BlockingPool& pool, std::string url, GoogleConfiguration configuration = {},
    std::string opener = std::string(tasks::kDefaultOpener));

}  // namespace quillmere::core::google_oauth

namespace quillmere::core::microsoft {

inline constexpr std::string_view kMicrosoftBrowserFailed =
    "Could not open Microsoft sign-in in your browser";

std::expected<void, CoreError> open_browser(
    std::string_view url, const MicrosoftConfiguration& configuration = {},
    const std::string& opener = std::string(tasks::kDefaultOpener));

// A lost task is {"Protocol", "Microsoft sign-in returned an invalid response"}.
runtime::Task<std::expected<void, CoreError>> open_sign_in_page(
    runtime::BlockingPool& pool, std::string url, MicrosoftConfiguration configuration = {},
    std::string opener = std::string(tasks::kDefaultOpener));

}  // namespace quillmere::core::microsoft
