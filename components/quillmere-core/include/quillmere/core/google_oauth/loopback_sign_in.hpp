#pragma once

// The Google browser sign-in after the browser opened: the authorization request it opened,
// and the run that waits for the loopback callback, redeems the code, proves at Google which
// person and mailbox it reached, and only then stores the grant.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quillmere/core/core_error.hpp"
#include "quillmere/core/google_oauth/keychain_target.hpp"
#include "quillmere/core/google_oauth/sign_in.hpp"
#include "quillmere/core/oauth/loopback_listener.hpp"
#include "quillmere/os/secret.hpp"
#include "quillmere/runtime/blocking_pool.hpp"
#include "quillmere/runtime/task.hpp"

namespace quillmere::core::google_oauth {

inline constexpr std::string_view kNeedsLocalCallback = "Google sign-in needs a local callback";
inline constexpr std::string_view kNotAuthorized =
    "Google sign-in was not authorized. No account was changed.";
inline constexpr std::string_view kEmailNotVerified =
    "Google did not verify this account's email address.";
inline constexpr std::string_view kMailboxDoesNotMatch =
    "Google account and Gmail mailbox do not match.";
inline constexpr std::string_view kOtherPersonRetained =
    "Google signed in to a different account. The existing sign-in was retained.";
inline constexpr std::string_view kChooseExistingAddress =
    "Google signed in to a different account. Choose the existing account's email address.";
inline constexpr std::string_view kNoReusableSignIn =
    "Google did not return a reusable sign-in. Start sign-in again and grant access.";

// The authorization request the browser opens. The extra pairs follow the fixed ones in the
// order they were pushed.
struct AuthorizationRequest {
    std::string authorization_endpoint;
    std::string client_id;
    std::string redirect_uri;
    std::string state;
    std::string code_challenge;
    std::vector<std::string> scopes;
    std::vector<std::pair<std::string, std::string>> extra;
};

AuthorizationRequest& push_auth_param(AuthorizationRequest& request, std::string name,
                                      std::string value);
AuthorizationRequest& push_login_hint(AuthorizationRequest& request, std::string address);

// response_type, client_id, state, code_challenge, code_challenge_method, redirect_uri, scope
// (left out when empty), then the extra pairs; form-urlencoded.
std::string authorization_url(const AuthorizationRequest& request);

struct LoopbackSignIn {
    // None when there is no local callback: the run ends at once, before any request.
    oauth::LoopbackListener* listener = nullptr;
    std::string redirect_uri;
    os::Secret state;
    os::Secret verifier;
    // The person of the account signed in again, compared byte for byte.
    std::optional<GoogleIdentity> expected;
    // The stored address of the account signed in again, compared without regard to ASCII
    // case. Checked with the identity, so a sign-in that reached another mailbox writes and
    // deletes nothing.
    std::optional<std::string> account_email;
    std::vector<std::string> requested_scopes;
    std::uint64_t start_generation = 0;
};

// Waits for the callback, redeems the code (at most one token, one userinfo and one profile
// request; nothing retried), checks the answer and the identity, then stores the grant under
// its entry name and caches the access token, unless a credential change happened since
// `start_generation`. Nothing is stored when any step fails.
runtime::Task<std::expected<GoogleIdentity, CoreError>> run_loopback_sign_in(
    LoopbackSignIn attempt, std::shared_ptr<GoogleSignIn> sign_in, runtime::BlockingPool& pool);

}  // namespace quillmere::core::google_oauth
