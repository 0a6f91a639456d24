#pragma once

// What the Microsoft browser sign-in and its token source rely on: the client configuration of
// each mode, the availability answer, the HTTP client, the reading of token answers with the
// check of the granted Microsoft Graph permissions, and the loopback callback query.

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/contracts/ipc/answers.hpp"
#include "quillmere/core/core_error.hpp"
#include "quillmere/core/google_oauth/callback_query.hpp"
#include "quillmere/core/google_oauth/sign_in.hpp"
#include "quillmere/net/http_client.hpp"
#include "quillmere/runtime/task.hpp"

namespace quillmere::core::microsoft {

inline constexpr std::string_view kInvalidMicrosoftResponse =
    "Microsoft sign-in returned an invalid response";
inline constexpr std::string_view kPermissionsNotGranted =
    "Microsoft did not grant the requested permissions";
inline constexpr std::string_view kPermissionsBeyondReadOnly =
    "Microsoft granted more than this read-only sign-in asks for";
inline constexpr std::string_view kMicrosoftDesktopOnly =
    "Microsoft sign-in is currently available on desktop";

// Chosen by the core's mode: migration signs in read-only, desktop read-write.
enum class SignInMode { ReadOnly, ReadWrite };
inline SignInMode sign_in_mode(bool desktop) {
    return desktop ? SignInMode::ReadWrite : SignInMode::ReadOnly;
}

// Every Microsoft address and the client configuration texts of both modes. The addresses
// default to Microsoft's published values; tests point them at loopback servers. A client
// configuration is a pretty-printed JSON object whose one member is `client_id`, the public
// application identifier (a lower-case version 4 UUID).
struct MicrosoftConfiguration {
    std::string identity_origin = "https://login.microsoftonline.com";
    std::string graph_resource = "https://graph.microsoft.com/";
    // The Graph service root of API version v1.0 that providers and the sign-in talk to.
    std::string graph_root = "https://graph.microsoft.com/v1.0/";
    std::string read_only_client = "{\n  \"client_id\": \"\"\n}\n";
    std::string read_write_client = "{\n  \"client_id\": \"\"\n}\n";

    std::string authorization_endpoint() const {
        return identity_origin + "/organizations/oauth2/v2.0/authorize";
    }
    std::string token_endpoint() const {
        return identity_origin + "/organizations/oauth2/v2.0/token";
    }
};

// Settings read at service start: the read-only client identifier (a public value; none
// built in, so Microsoft sign-in stays unavailable until it is set), the identity platform's
// origin and the Graph service root, whose origin followed by "/" is the scope prefix. Unset
// or empty variables keep the built-in values.
inline constexpr const char* kClientIdSetting = "QUILLMERE_MICROSOFT_CLIENT_ID";
inline constexpr const char* kIdentityOriginSetting = "QUILLMERE_MICROSOFT_IDENTITY_ORIGIN";
inline constexpr const char* kGraphRootSetting = "QUILLMERE_MICROSOFT_GRAPH_ROOT";
MicrosoftConfiguration configuration_from_settings();

// A client configuration text naming `client_id` (JSON-escaped).
std::string client_config_text(std::string_view client_id);

// The client_id of the mode's configuration, or {"Protocol", kInvalidMicrosoftResponse}.
std::expected<std::string, CoreError> client_config(
    SignInMode mode, const MicrosoftConfiguration& configuration = {});

// The body of microsoft_availability.
contracts::ipc::GoogleAvailability microsoft_availability(
    SignInMode mode, const MicrosoftConfiguration& configuration = {});

inline constexpr std::chrono::seconds kMicrosoftConnectTimeout{10};
inline constexpr std::chrono::seconds kMicrosoftRequestTimeout{30};

// The sign-in's HTTP client; requests carry the two time-outs above.
std::expected<net::HttpClient, CoreError> new_http_client(boost::asio::any_io_executor executor);

// The permissions the sign-in asks for, each as the Graph resource address followed by the
// name, "offline_access" bare, joined by single spaces.
std::string requested_scope_text(SignInMode mode, const MicrosoftConfiguration& configuration = {});

struct MicrosoftTokenResponse {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::uint32_t expires_in = 0;  // 1 to 86,400 seconds
};

// A token answer, strictly: bearer type, the granted permissions of the mode ("Microsoft did
// not grant the requested permissions", code PermissionDenied), tokens without control
// characters, expires_in 1..86,400. Every other fault is kInvalidMicrosoftResponse.
std::expected<MicrosoftTokenResponse, CoreError> parse_token_response(
    std::string_view body, SignInMode mode, const MicrosoftConfiguration& configuration = {});

// As the Google callback, but the code may hold any character except controls and white space.
google_oauth::CallbackQuery parse_callback_query(std::string_view callback_url,
                                                 std::string_view expected_state);

// Immediate results of the token source when no network step is needed.
runtime::Task<std::string> token_ready(std::string access_token);
runtime::Task<void> no_wait();

}  // namespace quillmere::core::microsoft
