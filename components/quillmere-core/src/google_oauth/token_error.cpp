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
                return make_error("Network", "Could not contact Google. Try again.", true);
            case Cause::TemporarilyUnavailable:
                return make_error("Throttled",
                                  "Google is temporarily unavailable. Try again later.", true);
            case Cause::Other:
                break;
        }
        return protocol_error(kInvalid);
    }
    if (const auto* answer = std::get_if<GoogleTokenError::ErrorAnswer>(&error.value)) {
        const std::string& code = answer->code;
        if (code == "invalid_grant")
            return make_error("AuthRequired",
                              "Google access has expired or was revoked. Sign in again.", false);
        if (code == "access_denied" || code == "admin_policy_enforced")
            return make_error(
                "PermissionRequired",
                "Google access was denied. Check permissions or contact your administrator.",
                false);
        if (code == "server_error" || code == "temporarily_unavailable")
            return make_error("Network",
                              "Google sign-in is temporarily unavailable. Try again later.", true);
    }
    return protocol_error(kInvalid);
}

}  // namespace quillmere::core::google_oauth
