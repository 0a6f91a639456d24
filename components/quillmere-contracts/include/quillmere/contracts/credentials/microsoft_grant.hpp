#pragma once

// A renewable Microsoft sign-in, as kept in the system keychain. It holds a secret (the refresh
// token) and personal data: no formatter, no debug text, JSON only for the keychain.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "quillmere/contracts/json/error.hpp"

namespace quillmere::contracts::credentials::microsoft {

struct Grant {
    std::uint8_t version = 1;
    std::string client;
    std::string user;
    std::string email;
    std::string refresh;

    // Lenient: members of other names are ignored.
    static std::expected<Grant, json::Error> from_json(std::string_view text);
    // Compact text with the version the grant carries.
    std::string to_json() const;
    // Only version 1 is reused, and only for the same client and user.
    bool reusable_for(std::string_view client_id, std::string_view user_id) const;
};

}  // namespace quillmere::contracts::credentials::microsoft
