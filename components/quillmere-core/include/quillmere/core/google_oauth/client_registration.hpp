#pragma once

// The Google desktop client registration: which OAuth client the program is towards Google.
// The registration text comes from a setting read at start (environment or configuration
// file), never from the program itself; its secret is never logged or shown.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "quillmere/core/core_error.hpp"

namespace quillmere::core::google_oauth {

inline constexpr std::string_view kInvalidGoogleConfiguration =
    "Google sign-in configuration or response is invalid.";
inline constexpr std::size_t kMaxRegistrationBytes = 65536;

// Every Google address the sign-in uses. The defaults are Google's published values; tests
// point the origins at loopback servers.
struct GoogleConfiguration {
    std::string accounts_origin = "https://accounts.google.com";
    std::string oauth_origin = "https://oauth2.googleapis.com";
    std::string openid_origin = "https://openidconnect.googleapis.com";
    std::string gmail_origin = "https://gmail.googleapis.com";
    // The Calendar, People and Tasks interfaces of the Gmail provider.
    std::string calendar_origin = "https://www.googleapis.com";
    std::string people_origin = "https://people.googleapis.com";
    std::string tasks_origin = "https://tasks.googleapis.com";
    // Base of the Google API scope identifiers.
    std::string scope_base = "https://www.googleapis.com/";
    // The scope of full mailbox access: the root of Google's mail service.
    std::string full_mail_scope = "https://mail.google.com/";
    // The domain suffix of installed-application client identifiers (27 bytes).
    std::string client_id_suffix = ".apps.googleusercontent.com";
    // False only for a benchmark against a loopback fixture: Gmail calls are not spaced.
    bool gmail_pacing = true;

    std::string authorization_v1() const { return accounts_origin + "/o/oauth2/auth"; }
    std::string authorization_v2() const { return accounts_origin + "/o/oauth2/v2/auth"; }
    std::string token_endpoint() const { return oauth_origin + "/token"; }
};

// The validated registration. The secret is a setting of the installation, kept only here.
struct GoogleDesktopRegistration {
    std::string client_id;
    std::optional<std::string> client_secret;
};

// The one refusal of this module: {"Protocol", kInvalidGoogleConfiguration, false}.
CoreError invalid_configuration();

// Reads and checks a registration text (at most 65,536 bytes; an object whose member
// `installed` holds client_id, client_secret, auth_uri, token_uri, or a one-element array
// holding that record). Every refusal is invalid_configuration(); the reason is dropped.
std::expected<GoogleDesktopRegistration, CoreError> load_client_registration(
    std::string_view text, const GoogleConfiguration& configuration = {});

// Passes a success through; any failure becomes invalid_configuration().
template <class T, class E>
std::expected<T, CoreError> invalid_configuration_error(std::expected<T, E> result) {
    if (!result) {
        return std::unexpected(invalid_configuration());
    }
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*result);
    }
}

// Where the registration setting is read from at start.
inline constexpr std::string_view kRegistrationEnvironment = "QUILLMERE_GOOGLE_DESKTOP_CLIENT";
inline constexpr std::string_view kRegistrationFileEnvironment =
    "QUILLMERE_GOOGLE_DESKTOP_CLIENT_FILE";
inline constexpr std::string_view kRegistrationFileName = "google-desktop-client.json";
inline constexpr std::string_view kConfigurationDirectory = "com.tarvexo.workspace.migration";

// The registration text of this installation: the environment variable
// QUILLMERE_GOOGLE_DESKTOP_CLIENT (the JSON text itself), else the file named by
// QUILLMERE_GOOGLE_DESKTOP_CLIENT_FILE, else $XDG_CONFIG_HOME (default ~/.config)
// /com.tarvexo.workspace.migration/google-desktop-client.json. None when nothing is set and
// the default file does not exist; a file that cannot be read, or is larger than the bound,
// is invalid_configuration().
std::expected<std::optional<std::string>, CoreError> read_registration_setting();

// The default file location (for the documentation and for tests).
std::filesystem::path default_registration_file();

// Where a start reads the registration text from; read_registration_setting in the program.
using RegistrationSource = std::function<std::expected<std::optional<std::string>, CoreError>()>;

// Blocking. The registration a migration start hands to the core: the text `source` answers,
// checked by load_client_registration; null when there is no text (or no source), which turns
// Google sign-in off. A text that cannot be read or is refused is invalid_configuration().
std::expected<std::shared_ptr<const GoogleDesktopRegistration>, CoreError>
installation_registration(const RegistrationSource& source,
                          const GoogleConfiguration& configuration = {});

// The settings that point the four Google origins elsewhere (a test's loopback fixture); each
// unset or empty one keeps Google's own address.
inline constexpr std::string_view kAccountsOriginSetting = "QUILLMERE_GOOGLE_ACCOUNTS_ORIGIN";
inline constexpr std::string_view kOAuthOriginSetting = "QUILLMERE_GOOGLE_OAUTH_ORIGIN";
inline constexpr std::string_view kOpenIdOriginSetting = "QUILLMERE_GOOGLE_OPENID_ORIGIN";
inline constexpr std::string_view kGmailOriginSetting = "QUILLMERE_GOOGLE_GMAIL_ORIGIN";
inline constexpr std::string_view kCalendarOriginSetting = "QUILLMERE_GOOGLE_CALENDAR_ORIGIN";
inline constexpr std::string_view kPeopleOriginSetting = "QUILLMERE_GOOGLE_PEOPLE_ORIGIN";
inline constexpr std::string_view kTasksOriginSetting = "QUILLMERE_GOOGLE_TASKS_ORIGIN";

// "off" turns the Gmail pacing off; unset or empty keeps it.
inline constexpr std::string_view kGmailPacingSetting = "QUILLMERE_GOOGLE_GMAIL_PACING";

// The Google configuration of this start: the defaults, with each origin setting that is set.
// A setting that is not an https origin (scheme, host, optional port; nothing after them), or a
// pacing setting other than "off", is invalid_configuration().
std::expected<GoogleConfiguration, CoreError> configuration_from_environment();

using ConfigurationSource = std::function<std::expected<GoogleConfiguration, CoreError>()>;

}  // namespace quillmere::core::google_oauth
