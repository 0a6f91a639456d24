/*
 * Builds Google sign-in objects from a desktop registration, a keychain and a configuration, and
 * holds the scope rules they are judged by. The read-only and full variants differ only in their
 * scope list; both go through sign_in_with, which makes the transport first and hands it to
 * new_sign_in, where the profile key is checked. The token refresh code later uses scopes_cover on
 * stored and answered scopes and build_oauth_client for the client id, secret and parsed URLs.
 */
#include "quillmere/core/google_oauth/sign_in.hpp"

#include <algorithm>
#include <exception>

#include "quillmere/core/accounts/entry_names.hpp"

namespace quillmere::core::google_oauth {
namespace {

template <std::size_t N>
std::vector<std::string> scope_set(const std::array<std::string_view, N>& paths,
                                   const GoogleConfiguration& configuration) {
    std::vector<std::string> scopes;
    scopes.reserve(N);
    for (std::string_view path : paths) {
        // Only paths under "auth/" get the base in front: "auth/gmail.modify" becomes scope_base +
        // "auth/gmail.modify", while a bare name such as "email" is kept as it is.
        if (path.starts_with("auth/")) {
            scopes.push_back(configuration.scope_base + std::string(path));
        } else {
            scopes.emplace_back(path);
        }
    }
    return scopes;
}

// Exactly 64 lowercase hex digits; an uppercase "A" is refused, so one key cannot appear in two
// spellings.
bool valid_profile_key(std::string_view key) {
    return key.size() == 64 && std::ranges::all_of(key, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

std::expected<std::unique_ptr<GoogleSignIn>, CoreError> sign_in_with(
    GoogleDesktopRegistration registration, std::shared_ptr<Keychain> keychain,
    std::string profile_key, boost::asio::any_io_executor executor,
    const GoogleConfiguration& configuration, std::vector<std::string> scopes) {
    auto transport = new_google_transport(default_endpoints(configuration), std::move(executor));
    if (!transport) {
        return std::unexpected(std::move(transport.error()));
    }
    return new_sign_in(std::move(registration), std::move(*transport), std::move(scopes),
                       std::move(keychain), std::move(profile_key), configuration);
}

}  // namespace

std::vector<std::string> read_only_scopes(const GoogleConfiguration& configuration) {
    return scope_set(kReadOnlyScopePaths, configuration);
}

std::vector<std::string> full_scopes(const GoogleConfiguration& configuration) {
    return scope_set(kFullScopePaths, configuration);
}

// True when every required scope is granted directly or through a broader or equivalent one. Order
// and duplicates do not matter, and an empty required list is covered by any grant within the size
// limit.
bool scopes_cover(const std::vector<std::string>& granted, const std::vector<std::string>& required,
                  const GoogleConfiguration& configuration) {
    // The size is checked first because each required scope is searched for linearly in granted.
    if (granted.size() > kMaxGrantedScopes) {
        return false;
    }
    const std::string gmail_modify = configuration.scope_base + "auth/gmail.modify";
    const std::string userinfo_email = configuration.scope_base + "auth/userinfo.email";
    auto is_granted = [&](std::string_view scope) {
        return std::ranges::find(granted, scope) != granted.end();
    };
    return std::ranges::all_of(required, [&](const std::string& scope) {
        // The two substitutions work one way only: a grant of the full mail scope satisfies
        // gmail.modify, and userinfo.email satisfies "email", but a required full mail scope is
        // not met by gmail.modify.
        return is_granted(scope) ||
               (scope == gmail_modify && is_granted(configuration.full_mail_scope)) ||
               (scope == "email" && is_granted(userinfo_email));
    });
}

bool is_full_scope_set(const std::vector<std::string>& scopes,
                       const GoogleConfiguration& configuration) {
    // Vector equality also compares order, so the same scopes listed in another order give false.
    // Use scopes_cover to ask whether permissions suffice.
    return scopes == full_scopes(configuration);
}

GoogleEndpoints default_endpoints(const GoogleConfiguration& configuration) {
    // Filled by position: authorization, token, user info and mail profile must stay in the order
    // in which GoogleEndpoints declares them.
    return GoogleEndpoints{
        configuration.authorization_v2(),
        configuration.token_endpoint(),
        configuration.openid_origin + "/v1/userinfo",
        configuration.gmail_origin + "/gmail/v1/users/me/profile",
    };
}

std::expected<GoogleTransport, CoreError> new_google_transport(
    GoogleEndpoints endpoints, boost::asio::any_io_executor executor) {
    try {
        return GoogleTransport{std::move(endpoints), net::HttpClient(std::move(executor)),
                               kGoogleConnectTimeout, kGoogleRequestTimeout};
    } catch (const std::exception&) {
        return std::unexpected(invalid_configuration());
    }
}

std::expected<std::unique_ptr<GoogleSignIn>, CoreError> new_sign_in(
    GoogleDesktopRegistration registration, GoogleTransport transport,
    std::vector<std::string> scopes, std::shared_ptr<Keychain> keychain, std::string profile_key,
    GoogleConfiguration configuration) {
    // Refused before anything is built, because refresh_access_token later passes this key to
    // keychain_target to name the stored grant.
    if (!valid_profile_key(profile_key)) {
        return std::unexpected(invalid_configuration());
    }
    // Each sign-in gets its own GoogleTokenState. Callers that should share cached tokens and the
    // per-grant lock must therefore share this object, not build a second one.
    return std::make_unique<GoogleSignIn>(GoogleSignIn{
        std::move(registration),
        std::move(transport),
        std::move(scopes),
        std::move(profile_key),
        std::move(keychain),
        std::make_shared<oauth::GoogleTokenState>(),
        std::move(configuration),
    });
}

std::expected<std::unique_ptr<GoogleSignIn>, CoreError> new_read_only_sign_in(
    GoogleDesktopRegistration registration, std::shared_ptr<Keychain> keychain,
    std::string profile_key, boost::asio::any_io_executor executor,
    const GoogleConfiguration& configuration) {
    return sign_in_with(std::move(registration), std::move(keychain), std::move(profile_key),
                        std::move(executor), configuration, read_only_scopes(configuration));
}

std::expected<std::unique_ptr<GoogleSignIn>, CoreError> new_full_sign_in(
    GoogleDesktopRegistration registration, std::shared_ptr<Keychain> keychain,
    std::string profile_key, boost::asio::any_io_executor executor,
    const GoogleConfiguration& configuration) {
    return sign_in_with(std::move(registration), std::move(keychain), std::move(profile_key),
                        std::move(executor), configuration, full_scopes(configuration));
}

std::expected<std::optional<ReadOnlySignIn>, CoreError> read_only_scope_request(
    const GoogleDesktopRegistration* registration, const std::filesystem::path& store_dir,
    std::shared_ptr<Keychain> keychain, boost::asio::any_io_executor executor,
    const GoogleConfiguration& configuration) {
    if (registration == nullptr) {
        // No registration is a normal state, returned as an empty optional and not as an error;
        // the keychain and the executor are left unused.
        return std::optional<ReadOnlySignIn>();
    }
    // The registration is copied into the sign-in, so the caller's pointer has to stay valid only
    // for this call. The profile key comes from the store directory.
    auto sign_in =
        new_read_only_sign_in(*registration, std::move(keychain), accounts::profile_key(store_dir),
                              std::move(executor), configuration);
    if (!sign_in) {
        return std::unexpected(std::move(sign_in.error()));
    }
    return std::optional<ReadOnlySignIn>(
        ReadOnlySignIn{std::move(*sign_in), registration->client_id});
}

std::expected<OAuthClient, CoreError> build_oauth_client(const GoogleSignIn& sign_in) {
    auto authorization = net::Url::parse(sign_in.transport.endpoints.authorization);
    auto token = net::Url::parse(sign_in.transport.endpoints.token);
    // Both URLs must parse, even though a refresh uses only the token one.
    if (!authorization || !token) {
        return std::unexpected(invalid_configuration());
    }
    return OAuthClient{sign_in.registration.client_id, sign_in.registration.client_secret,
                       std::move(*authorization), std::move(*token)};
}

}  // namespace quillmere::core::google_oauth

namespace quillmere::core::google_accounts {

// Availability follows from the pointer alone: no request is sent and no stored grant is read.
contracts::ipc::GoogleAvailability google_availability(const google_oauth::GoogleSignIn* sign_in) {
    if (sign_in != nullptr) {
        return {true, std::nullopt};
    }
    return {false, std::string(google_oauth::kGoogleNotConfigured)};
}

}  // namespace quillmere::core::google_accounts

namespace quillmere::core::support {

// Two absent values are not equal here, unlike with the == of std::optional: nullopt against
// nullopt gives false, so a missing value never counts as a match.
bool optional_bytes_equal(const std::optional<std::string>& a,
                          const std::optional<std::string>& b) {
    return a.has_value() && b.has_value() && *a == *b;
}

}  // namespace quillmere::core::support
