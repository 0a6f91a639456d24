#include "quillmere/core/microsoft/keychain_target.hpp"

#include <fmt/format.h>

#include "quillmere/contracts/support/sha256.hpp"

namespace quillmere::core::microsoft {

std::string keychain_target(std::string_view profile_key, const GrantOwner& owner) {
    namespace support = contracts::support;
    std::string joined;
    joined.reserve(owner.client_id.size() + 1 + owner.user_id.size());
    joined.append(owner.client_id).append(":").append(owner.user_id);
    return fmt::format("quillmere/profile-{}/microsoft-{}/oauth-v1", profile_key,
                       support::hex_encode_digest(support::sha256(joined)));
}

}  // namespace quillmere::core::microsoft
