#pragma once

// Reading a Google token answer, accepting it, and the refresh that hands the Gmail requests a
// valid access token for one stored account: a fresh cached token, or one redeemed from the
// account's stored grant under that grant's lock. A grant Google refused (or that lost a
// required permission) is marked as needing a new sign-in and is never sent again.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/contracts/credentials/token_response.hpp"
#include "quillmere/core/core_error.hpp"
#include "quillmere/core/google_oauth/keychain_target.hpp"
#include "quillmere/core/google_oauth/sign_in.hpp"
#include "quillmere/core/google_oauth/token_error.hpp"
#include "quillmere/core/google_oauth/transport.hpp"
#include "quillmere/core/oauth/token_state.hpp"
#include "quillmere/os/secret.hpp"
#include "quillmere/runtime/blocking_pool.hpp"
#include "quillmere/runtime/task.hpp"

namespace quillmere::core::google_oauth {

inline constexpr std::string_view kAccessExpired =
    "Google access has expired or was revoked. Sign in again.";
inline constexpr std::string_view kGrantDoesNotMatch =
    "Stored Google sign-in does not match this account. Sign in again.";
inline constexpr std::string_view kPermissionsNotConfirmed =
    "Google did not confirm the required permissions.";
inline constexpr std::string_view kMailPermissionMissing =
    "Google mail permission was not granted. Sign in again to enable mail.";
inline constexpr std::string_view kAuthorizationUnavailable =
    "Google authorization is temporarily unavailable";
// Longest stored grant record read back, in bytes.
inline constexpr std::size_t kMaxGrantRecordBytes = 65536;

CoreError access_expired();

// The answer of the token endpoint: a status other than 200 must carry a readable OAuth error
// (its code is the failure); a 200 must be JSON (by its content type, when it names one), not
// empty, and a token response with access_token and token_type. Anything else is Local.
std::expected<contracts::credentials::TokenResponse, GoogleTokenError> read_token_answer(
    const GoogleAnswer& answer);

// POSTs the form to the token address (it goes out once) and reads the answer as above.
runtime::Task<std::expected<contracts::credentials::TokenResponse, GoogleTokenError>> request_token(
    const GoogleTransport& transport, std::string token_url, std::string form);

struct AcceptedToken {
    oauth::FreshToken token;
    std::vector<std::string> scopes;  // granted, in the answer's order
};

// The granted scopes are the answer's, or `stored` when the answer names none (no stored list:
// PermissionRequired "did not confirm"); they must cover `required` (else PermissionRequired
// "mail permission"); the type must be bearer, expires_in 61 to 86,400 and the access token 1
// to 16,384 visible ASCII bytes (else Protocol).
std::expected<AcceptedToken, CoreError> accept_token_response(
    const contracts::credentials::TokenResponse& response, const std::vector<std::string>* stored,
    const std::vector<std::string>& required, const GoogleConfiguration& configuration = {});

// The access token of the account with `identity` (its stored subject and e-mail). The grant's
// lock is held from the cache check to the end, keychain reads and writes included; a
// keychain job already started keeps it until the job ends.
runtime::Task<std::expected<os::Secret, CoreError>> refresh_access_token(
    std::shared_ptr<GoogleSignIn> sign_in, runtime::BlockingPool& pool, GoogleIdentity identity);

// What a Gmail request sees of a failed refresh: a sign-in failure is "Sign in required", another
// retryable failure a network error, anything else a protocol error with the message.
ProviderError map_authorization_error(const CoreError& error);

}  // namespace quillmere::core::google_oauth
