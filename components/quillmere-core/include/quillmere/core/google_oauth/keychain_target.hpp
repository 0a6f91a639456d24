#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "quillmere/core/core_error.hpp"

namespace quillmere::core::google_oauth {

// The issuer of Google's sign-in; a grant records it and its entry name is built from it.
inline constexpr std::string_view kGoogleIssuer = "https://accounts.google.com";

struct GoogleIdentity {
    std::string subject;
    std::string email;
};

inline constexpr std::string_view kInvalidGoogleIdentity = "Invalid Google identity";

// Passes the JSON text of a Google identity through; a failure to write it becomes
// {"Protocol", "Invalid Google identity", false}, its reason dropped.
template <class E>
std::expected<std::string, CoreError> invalid_identity_error(
    std::expected<std::string, E> written) {
    if (!written) {
        return std::unexpected(protocol_error(kInvalidGoogleIdentity));
    }
    return std::move(*written);
}

// "quillmere/profile-{profile_key}/google-{digest}/oauth-v1", the digest taken over the
// identity array [client_id, issuer, subject]. The identity is checked first.
std::expected<std::string, CoreError> keychain_target(std::string_view profile_key,
                                                      std::string_view client_id,
                                                      const GoogleIdentity& identity);

}  // namespace quillmere::core::google_oauth
