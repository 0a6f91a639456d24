/*
 * Builds the keychain entry name for a Google sign-in from the profile key and a SHA-256 digest of
 * client id, issuer and subject. The email must be valid but isn't part of the name, so a changed
 * address still leads to the same entry.
 */
#include "quillmere/core/google_oauth/keychain_target.hpp"

#include <fmt/format.h>

#include "quillmere/contracts/support/sha256.hpp"
#include "quillmere/core/google_accounts/identity_checks.hpp"
#include "quillmere/core/json/record_json.hpp"

namespace quillmere::core::google_oauth {

std::expected<std::string, CoreError> keychain_target(std::string_view profile_key,
                                                      std::string_view client_id,
                                                      const GoogleIdentity& identity) {
    if (auto checked =
            google_accounts::validate_subject_and_email(identity.subject, identity.email);
        !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    namespace support = contracts::support;
    // JSON quoting keeps the parts apart: "ab" with "c" and "a" with "bc" would be equal if simply
    // joined, but give different digests here.
    const std::string array =
        json::string_triple_to_json(client_id, kGoogleIssuer, identity.subject);
    return fmt::format("quillmere/profile-{}/google-{}/oauth-v1", profile_key,
                       support::hex_encode_digest(support::sha256(array)));
}

}  // namespace quillmere::core::google_oauth
