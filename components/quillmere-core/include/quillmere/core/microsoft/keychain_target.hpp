#pragma once

#include <string>
#include <string_view>

namespace quillmere::core::microsoft {

// Whose Microsoft grant an entry holds. Both identifiers are plain text and look alike, so
// callers name them (designated initialisers) rather than pass them by position: the sign-in
// that writes the grant and the provider factory that reads it must build the same name.
struct GrantOwner {
    std::string_view client_id;  // the application (client) identifier
    std::string_view user_id;    // the Microsoft user identifier of the account
};

// "quillmere/profile-{profile_key}/microsoft-{digest}/oauth-v1", the digest taken over
// client_id ":" user_id. The only place this name is made.
std::string keychain_target(std::string_view profile_key, const GrantOwner& owner);

}  // namespace quillmere::core::microsoft
