#pragma once

// Everything the Google browser sign-in needs before the browser opens: the scope sets, the
// endpoint set with its HTTP client, and the sign-in context that bundles them with the
// registration and the profile key.

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere/contracts/ipc/answers.hpp"
#include "quillmere/core/core_error.hpp"
#include "quillmere/core/google_oauth/client_registration.hpp"
#include "quillmere/core/keychain/keychain.hpp"
#include "quillmere/core/oauth/token_state.hpp"
#include "quillmere/net/http_client.hpp"
#include "quillmere/net/url.hpp"

namespace quillmere::core::google_oauth {

// A sign-in that overlapped a credential change stores nothing.
inline constexpr std::string_view kCancelledByCredentialChange =
    "Google sign-in was cancelled by a credential change. Start again.";
inline CoreError cancelled_by_credential_change() {
    return make_error(ErrorCode::Cancelled, kCancelledByCredentialChange, false);
}

inline constexpr std::string_view kGoogleNotConfigured =
    "Google sign-in is not configured in this build.";

// Paths under the scope base address; "openid" and "email" stand as they are.
inline constexpr std::array<std::string_view, 7> kReadOnlyScopePaths = {
    "openid",
    "email",
    "auth/gmail.readonly",
    "auth/calendar.calendarlist.readonly",
    "auth/calendar.events.readonly",
    "auth/contacts.readonly",
    "auth/tasks.readonly",
};
inline constexpr std::array<std::string_view, 7> kFullScopePaths = {
    "openid",
    "email",
    "auth/gmail.modify",
    "auth/calendar.calendarlist.readonly",
    "auth/calendar.events",
    "auth/contacts",
    "auth/tasks",
};

// The seven scope identifiers of a set, in order.
std::vector<std::string> read_only_scopes(const GoogleConfiguration& configuration = {});
std::vector<std::string> full_scopes(const GoogleConfiguration& configuration = {});

inline constexpr std::size_t kMaxGrantedScopes = 32;

// Whether the granted scopes cover the required ones: at most 32 granted, and each required
// scope granted byte for byte, where full mailbox access also covers Gmail modify and the
// userinfo email scope also covers "email". Nothing required is always covered.
bool scopes_cover(const std::vector<std::string>& granted, const std::vector<std::string>& required,
                  const GoogleConfiguration& configuration = {});

// True exactly for the seven full scopes in their order.
bool is_full_scope_set(const std::vector<std::string>& scopes,
                       const GoogleConfiguration& configuration = {});

struct GoogleEndpoints {
    std::string authorization;  // {accounts}/o/oauth2/v2/auth
    std::string token;          // {oauth}/token
    std::string userinfo;       // {openid}/v1/userinfo
    std::string gmail_profile;  // {gmail}/gmail/v1/users/me/profile
};

GoogleEndpoints default_endpoints(const GoogleConfiguration& configuration = {});

inline constexpr std::chrono::seconds kGoogleConnectTimeout{10};
inline constexpr std::chrono::seconds kGoogleRequestTimeout{30};

// The endpoint set with the HTTP client its requests go through; every request is sent with
// the connect and whole-request time-outs given here.
struct GoogleTransport {
    GoogleEndpoints endpoints;
    net::HttpClient http;
    std::chrono::milliseconds connect_timeout = kGoogleConnectTimeout;
    std::chrono::milliseconds request_timeout = kGoogleRequestTimeout;
};

std::expected<GoogleTransport, CoreError> new_google_transport(
    GoogleEndpoints endpoints, boost::asio::any_io_executor executor);

// The sign-in context, owned by the core and shared by the sign-in flow and the token
// refresher. Holds the registration (with its secret): never formatted or logged.
struct GoogleSignIn {
    GoogleDesktopRegistration registration;
    GoogleTransport transport;
    std::vector<std::string> scopes;
    std::string profile_key;
    std::shared_ptr<Keychain> keychain;  // the shared handle given by the caller
    // The core's token state once core start has installed the context; a context of its own
    // until then.
    std::shared_ptr<oauth::GoogleTokenState> tokens = std::make_shared<oauth::GoogleTokenState>();
    // The addresses and scope texts the context was built with.
    GoogleConfiguration configuration;
    // How long a browser sign-in may take, browser start included.
    std::chrono::milliseconds sign_in_limit = std::chrono::seconds(300);
};

// The profile key must be 64 characters of 0-9 and a-f.
std::expected<std::unique_ptr<GoogleSignIn>, CoreError> new_sign_in(
    GoogleDesktopRegistration registration, GoogleTransport transport,
    std::vector<std::string> scopes, std::shared_ptr<Keychain> keychain, std::string profile_key,
    GoogleConfiguration configuration = {});

// default_endpoints, new_google_transport, then new_sign_in with the read-only or full set.
std::expected<std::unique_ptr<GoogleSignIn>, CoreError> new_read_only_sign_in(
    GoogleDesktopRegistration registration, std::shared_ptr<Keychain> keychain,
    std::string profile_key, boost::asio::any_io_executor executor,
    const GoogleConfiguration& configuration = {});
std::expected<std::unique_ptr<GoogleSignIn>, CoreError> new_full_sign_in(
    GoogleDesktopRegistration registration, std::shared_ptr<Keychain> keychain,
    std::string profile_key, boost::asio::any_io_executor executor,
    const GoogleConfiguration& configuration = {});

struct ReadOnlySignIn {
    std::unique_ptr<GoogleSignIn> sign_in;
    std::string client_id;
};

// Core start: nothing without a registration; otherwise the read-only context for the profile
// key of `store_dir`, paired with the registration's client_id. Its error passes unchanged.
std::expected<std::optional<ReadOnlySignIn>, CoreError> read_only_scope_request(
    const GoogleDesktopRegistration* registration, const std::filesystem::path& store_dir,
    std::shared_ptr<Keychain> keychain, boost::asio::any_io_executor executor,
    const GoogleConfiguration& configuration = {});

// What the OAuth 2.0 exchange needs of the context.
struct OAuthClient {
    std::string client_id;
    std::optional<std::string> client_secret;
    net::Url authorization;
    net::Url token;
};

std::expected<OAuthClient, CoreError> build_oauth_client(const GoogleSignIn& sign_in);

}  // namespace quillmere::core::google_oauth

namespace quillmere::core::google_accounts {

// The body of google_availability: available exactly when the core holds a sign-in context.
contracts::ipc::GoogleAvailability google_availability(const google_oauth::GoogleSignIn* sign_in);

}  // namespace quillmere::core::google_accounts

namespace quillmere::core::support {

// True only when both are present and equal byte for byte.
bool optional_bytes_equal(const std::optional<std::string>& a, const std::optional<std::string>& b);

}  // namespace quillmere::core::support
