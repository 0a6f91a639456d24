/*
 * Turns a failed token request into the CoreError the user sees. The error code chosen here also
 * steers the refresh: AuthRequired and PermissionRequired make refresh_locked revoke the grant in
 * its token state, while Network and Throttled leave it usable for another try. Moving a case
 * between these groups therefore changes more than its text.
 */
#include "quillmere/core/google_oauth/token_error.hpp"

namespace quillmere::core::google_oauth {

namespace {
constexpr std::string_view kInvalid = "Google sign-in configuration or response is invalid.";
}

CoreError map_error(GoogleTokenError error) {
    if (const auto* failed = std::get_if<GoogleTokenError::RequestFailed>(&error.value)) {
        using Cause = GoogleTokenError::RequestFailed::Cause;
        switch (failed->cause) {
            case Cause::CouldNotConnect:
                return make_error(ErrorCode::Network, "Could not contact Google. Try again.", true);
            case Cause::TemporarilyUnavailable:
                return make_error(ErrorCode::Throttled,
                                  "Google is temporarily unavailable. Try again later.", true);
            case Cause::Other:
                // Leaves the switch for the generic protocol error below it.
                break;
        }
        return protocol_error(kInvalid);
    }
    if (const auto* answer = std::get_if<GoogleTokenError::ErrorAnswer>(&error.value)) {
        // Only the code decides. The description and URI sent along with it are not used, so
        // server text does not reach the message, apart from the four fixed client codes that are
        // quoted below.
        const std::string& code = answer->code;
        if (code == "invalid_grant")
            return make_error(ErrorCode::AuthRequired,
                              "Google access has expired or was revoked. Sign in again.", false);
        if (code == "access_denied" || code == "admin_policy_enforced")
            return make_error(
                ErrorCode::PermissionRequired,
                "Google access was denied. Check permissions or contact your administrator.",
                false);
        // The app's registration is refused (disabled, deleted, not allowed this grant): every
        // item would fail the same way, and signing in again alone cannot help.
        if (code == "invalid_client" || code == "unauthorized_client" ||
            code == "disabled_client" || code == "deleted_client")
            return make_error(ErrorCode::AuthRequired,
                              "Google refused this app's sign-in (" + code +
                                  "). Signing in again cannot help: the app's Google registration "
                                  "must be enabled again, or ask your administrator.",
                              false);
        if (code == "server_error" || code == "temporarily_unavailable")
            return make_error(ErrorCode::Network,
                              "Google sign-in is temporarily unavailable. Try again later.", true);
    }
    // Reached by the Local alternative and by any code not listed above, for example
    // "invalid_request".
    return protocol_error(kInvalid);
}

}  // namespace quillmere::core::google_oauth
