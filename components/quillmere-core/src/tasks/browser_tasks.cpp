/*
 * Opens a provider's sign-in page in the user's browser, after checking that the address belongs
 * to that provider's configured origin. Both providers go through the same check and launch and
 * differ in the origin and error texts they supply. The asynchronous entry points run the launch
 * on the blocking pool, and the opener program can be named through an environment variable.
 */
#include "quillmere/core/tasks/browser_tasks.hpp"

#include <cstdlib>
#include <optional>

#include "quillmere/core/lib/blocking.hpp"
#include "quillmere/net/url.hpp"
#include "quillmere/os/browser.hpp"

namespace quillmere::core::tasks {

namespace {

// The URL as this program reads it, serialised again, when it is a sign-in page of the origin.
// Only that text is handed on: a browser that reads the raw input differently (a backslash
// before "@", say) then still opens the page that was checked.
std::optional<std::string> checked_sign_in_url(std::string_view url,
                                               std::string_view sign_in_origin) {
    if (!os::is_launchable_url(url)) {
        return std::nullopt;
    }
    // Both addresses must parse, and the page must be https, carry no user name or password and
    // share the origin. An address with a user name before the right host is therefore refused
    // although its host matches. The serialised form is tested for launching again because it can
    // differ from the raw text tested above.
    auto parsed = net::Url::parse(url);
    auto origin = net::Url::parse(sign_in_origin);
    if (!parsed || !origin || parsed->scheme() != "https" || !parsed->username().empty() ||
        !parsed->password().empty() || !parsed->same_origin(*origin) ||
        !os::is_launchable_url(parsed->href())) {
        return std::nullopt;
    }
    return parsed->href();
}

}  // namespace

std::string browser_opener_setting() {
    // The string copy supplies the terminating null that getenv needs and a string view does not
    // promise. It lives until the end of this statement.
    const char* named = std::getenv(std::string(kBrowserOpenerSetting).c_str());
    // A variable set to nothing counts as unset, so the opener is never an empty name.
    if (named == nullptr || *named == '\0') {
        return std::string(kDefaultOpener);
    }
    return named;
}

bool is_sign_in_url(std::string_view url, std::string_view sign_in_origin) {
    return checked_sign_in_url(url, sign_in_origin).has_value();
}

std::expected<void, CoreError> open_browser_at(std::string_view url,
                                               std::string_view sign_in_origin,
                                               std::string_view failure_text,
                                               const std::string& opener) {
    auto checked = checked_sign_in_url(url, sign_in_origin);
    if (!checked) {
        return std::unexpected(protocol_error(failure_text));
    }
    // A refused address and a failed launch give the same error text, so callers cannot tell them
    // apart by it.
    if (auto opened = os::open_in_browser(*checked, {.opener = opener}); !opened) {
        return std::unexpected(protocol_error(failure_text));
    }
    return {};
}

}  // namespace quillmere::core::tasks

namespace quillmere::core::google_oauth {

std::expected<void, CoreError> open_browser(std::string_view url,
                                            const GoogleConfiguration& configuration,
                                            const std::string& opener) {
    return tasks::open_browser_at(url, configuration.accounts_origin, kGoogleBrowserFailed, opener);
}

runtime::Task<std::expected<void, CoreError>> open_sign_in_page(runtime::BlockingPool& pool,
                                                                std::string url,
                                                                GoogleConfiguration configuration,
                                                                std::string opener) {
    // The job owns the address, configuration and opener, since open_browser takes them by
    // reference on a pool thread after this function has returned.
    return lib::core_call(
        pool,
        [url = std::move(url), configuration = std::move(configuration),
         opener = std::move(opener)] { return open_browser(url, configuration, opener); },
        tasks::kBrowserWorkerStopped);
}

}  // namespace quillmere::core::google_oauth

namespace quillmere::core::microsoft {

std::expected<void, CoreError> open_browser(std::string_view url,
                                            const MicrosoftConfiguration& configuration,
                                            const std::string& opener) {
    return tasks::open_browser_at(url, configuration.identity_origin, kMicrosoftBrowserFailed,
                                  opener);
}

runtime::Task<std::expected<void, CoreError>> open_sign_in_page(
    runtime::BlockingPool& pool, std::string url, MicrosoftConfiguration configuration,
    std::string opener) {
    // The last argument differs from the Google variant: this one reuses the invalid response text
    // instead of the browser worker text.
    return lib::core_call(
        pool,
        [url = std::move(url), configuration = std::move(configuration),
         opener = std::move(opener)] { return open_browser(url, configuration, opener); },
        kInvalidMicrosoftResponse);
}

}  // namespace quillmere::core::microsoft
