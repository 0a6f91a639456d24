/*
 * Finds, reads and checks the registration of the desktop OAuth client, and builds the Google
 * endpoint configuration from environment variables. Registration text comes from a source such as
 * read_registration_setting and passes through load_client_registration, which accepts it only if
 * it fits the configuration in use. Failures found here share one general configuration error that
 * doesn't say which check failed. Having no registration at all is a normal result, kept apart
 * from having a bad one.
 */
#include "quillmere/core/google_oauth/client_registration.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <system_error>

#include "quillmere/contracts/json/codec.hpp"
#include "quillmere/net/url.hpp"

namespace quillmere::core::google_oauth {
namespace {

// The client record of Google's client file for an installed application.
struct Installed {
    std::string client_id;
    // Optional members may be missing from the file; load_client_registration checks them only
    // when they are present.
    std::optional<std::string> client_secret;
    std::optional<std::string> auth_uri;
    std::optional<std::string> token_uri;
};

// The client file: only `installed` is read, other members are skipped.
struct Download {
    Installed installed;
};

}  // namespace
}  // namespace quillmere::core::google_oauth

namespace quillmere::contracts::json {
template <>
struct Codec<core::google_oauth::Installed> {
    using I = core::google_oauth::Installed;
    static constexpr auto record = json::record<I>(
        "Installed", member("client_id", &I::client_id), member("client_secret", &I::client_secret),
        member("auth_uri", &I::auth_uri), member("token_uri", &I::token_uri));
};
template <>
struct Codec<core::google_oauth::Download> {
    using D = core::google_oauth::Download;
    static constexpr auto record = json::record<D>("Download", member("installed", &D::installed));
};
}  // namespace quillmere::contracts::json

namespace quillmere::core::google_oauth {
namespace {

bool client_id_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
}

// The id must be longer than the suffix, so that something stands in front of it. With a suffix of
// 30 bytes, an id equal to the suffix meets the minimum of 28 but still fails.
bool valid_client_id(std::string_view id, std::string_view suffix) {
    return id.size() >= 28 && id.size() <= 256 && id.size() > suffix.size() &&
           id.ends_with(suffix) && std::ranges::all_of(id, client_id_byte);
}

bool valid_client_secret(std::string_view secret) {
    return !secret.empty() && secret.size() <= 16384 &&
           std::ranges::all_of(secret, [](char c) { return c >= 0x21 && c <= 0x7E; });
}

// The outer value is an object with `installed`, or a one-element array whose element is the
// record itself: exactly the two forms of the one-member record Download.
std::expected<Installed, contracts::json::Error> read_document(std::string_view text) {
    auto download = contracts::json::from_json<Download>(text);
    if (!download) {
        return std::unexpected(std::move(download.error()));
    }
    return std::move(download->installed);
}

}  // namespace

CoreError invalid_configuration() {
    return protocol_error(kInvalidGoogleConfiguration);
}

// Checks the size before parsing, so the JSON reader never sees text above the bound. This also
// covers text taken directly from an environment variable, which read_registration_setting doesn't
// measure.
std::expected<GoogleDesktopRegistration, CoreError> load_client_registration(
    std::string_view text, const GoogleConfiguration& configuration) {
    if (text.size() > kMaxRegistrationBytes) {
        return std::unexpected(invalid_configuration());
    }
    auto installed = read_document(text);
    if (!installed) {
        return std::unexpected(invalid_configuration());
    }
    if (!valid_client_id(installed->client_id, configuration.client_id_suffix)) {
        return std::unexpected(invalid_configuration());
    }
    // A missing secret is accepted, but one that is present and empty is refused.
    if (installed->client_secret && !valid_client_secret(*installed->client_secret)) {
        return std::unexpected(invalid_configuration());
    }
    // The file's URLs are only compared, never used: the result carries just the id and secret,
    // and requests take their endpoints from the configuration. A client file made for other
    // endpoints is refused here.
    if (installed->auth_uri && *installed->auth_uri != configuration.authorization_v1() &&
        *installed->auth_uri != configuration.authorization_v2()) {
        return std::unexpected(invalid_configuration());
    }
    if (installed->token_uri && *installed->token_uri != configuration.token_endpoint()) {
        return std::unexpected(invalid_configuration());
    }
    return GoogleDesktopRegistration{std::move(installed->client_id),
                                     std::move(installed->client_secret)};
}

// Follows the XDG rule: XDG_CONFIG_HOME if set and not empty, otherwise .config under HOME. With
// neither, the path is empty, which the caller must treat as having no default file.
std::filesystem::path default_registration_file() {
    std::filesystem::path base;
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg != '\0') {
        base = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        base = std::filesystem::path(home) / ".config";
    } else {
        return {};
    }
    return base / kConfigurationDirectory / kRegistrationFileName;
}

namespace {

// At most one byte past the bound is read, so an oversized file is refused without reading it.
std::expected<std::string, CoreError> read_bounded(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return std::unexpected(invalid_configuration());
    }
    // The extra byte is what reveals an oversized file. If the bound were 100, a file of 100 bytes
    // would give a count of 100 and pass, while any longer one would give 101 and be refused.
    std::string text(kMaxRegistrationBytes + 1, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer sets the end and fail bits, which is the normal case here, so
    // only bad() counts as a read error.
    if (file.bad()) {
        return std::unexpected(invalid_configuration());
    }
    text.resize(static_cast<std::size_t>(file.gcount()));
    if (text.size() > kMaxRegistrationBytes) {
        return std::unexpected(invalid_configuration());
    }
    return text;
}

}  // namespace

// The first source that is set wins: the text variable, then the file variable, then the default
// file. An empty variable counts as unset. A file named by the variable that can't be read is an
// error and does not fall through to the default, so a mistyped path isn't silently replaced by
// another registration.
std::expected<std::optional<std::string>, CoreError> read_registration_setting() {
    if (const char* text = std::getenv(std::string(kRegistrationEnvironment).c_str());
        text != nullptr && *text != '\0') {
        return std::optional<std::string>(text);
    }
    if (const char* file = std::getenv(std::string(kRegistrationFileEnvironment).c_str());
        file != nullptr && *file != '\0') {
        auto text = read_bounded(file);
        if (!text) {
            return std::unexpected(std::move(text.error()));
        }
        return std::optional<std::string>(std::move(*text));
    }
    auto path = default_registration_file();
    std::error_code ignored;
    // The overload with an error code keeps exists from throwing. If the check itself fails, it
    // returns false and the default file counts as absent.
    if (path.empty() || !std::filesystem::exists(path, ignored)) {
        return std::optional<std::string>();
    }
    auto text = read_bounded(path);
    if (!text) {
        return std::unexpected(std::move(text.error()));
    }
    return std::optional<std::string>(std::move(*text));
}

// Has three results: a registration, a null pointer when none is set up, and an error when one is
// set up but can't be read or accepted. Callers must test the pointer even on success.
std::expected<std::shared_ptr<const GoogleDesktopRegistration>, CoreError>
installation_registration(const RegistrationSource& source,
                          const GoogleConfiguration& configuration) {
    using Shared = std::shared_ptr<const GoogleDesktopRegistration>;
    if (!source)
        return Shared();
    auto text = source();
    if (!text)
        return std::unexpected(std::move(text.error()));
    if (!*text)
        return Shared();
    auto registration = load_client_registration(**text, configuration);
    if (!registration)
        return std::unexpected(std::move(registration.error()));
    return std::make_shared<const GoogleDesktopRegistration>(std::move(*registration));
}

namespace {

// An https origin written as the URL reader writes it back, with nothing after the authority.
bool https_origin(std::string_view text) {
    auto url = net::Url::parse(text);
    return url && url->scheme() == "https" && !url->host().empty() &&
           url->href() == std::string(text) + "/" && url->origin() == text;
}

}  // namespace

std::expected<GoogleConfiguration, CoreError> configuration_from_environment() {
    GoogleConfiguration configuration;
    // Each entry pairs a variable name with a pointer into the local configuration, so the loop
    // below writes straight into the result. A new origin needs only a new entry here.
    const std::pair<std::string_view, std::string*> settings[] = {
        {kAccountsOriginSetting, &configuration.accounts_origin},
        {kOAuthOriginSetting, &configuration.oauth_origin},
        {kOpenIdOriginSetting, &configuration.openid_origin},
        {kGmailOriginSetting, &configuration.gmail_origin},
        {kCalendarOriginSetting, &configuration.calendar_origin},
        {kPeopleOriginSetting, &configuration.people_origin},
        {kTasksOriginSetting, &configuration.tasks_origin},
    };
    for (const auto& [name, origin] : settings) {
        const char* value = std::getenv(std::string(name).c_str());
        // Unset and empty variables leave the default origin in place.
        if (value == nullptr || *value == '\0')
            continue;
        // One bad origin fails the whole call, so a configuration with only some of its overrides
        // applied is never returned.
        if (!https_origin(value))
            return std::unexpected(invalid_configuration());
        *origin = value;
    }
    if (const char* pacing = std::getenv(std::string(kGmailPacingSetting).c_str());
        pacing != nullptr && *pacing != '\0') {
        // Only the exact word "off" is understood. Another value, such as "OFF" or "0", is an
        // error and is not ignored.
        if (std::string_view(pacing) != "off")
            return std::unexpected(invalid_configuration());
        configuration.gmail_pacing = false;
    }
    return configuration;
}

}  // namespace quillmere::core::google_oauth
