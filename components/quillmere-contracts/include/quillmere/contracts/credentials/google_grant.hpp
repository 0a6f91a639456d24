#pragma once

// A renewable Google browser sign-in, as kept in the system keychain. It holds a secret (the
// refresh token) and personal data: no formatter, no debug text, JSON only for the keychain.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/contracts/json/error.hpp"

namespace quillmere::contracts::credentials::google_oauth {

struct Grant {
    std::uint8_t version = 1;
    std::string issuer;
    std::string client_id;
    std::string subject;
    std::string email;
    std::vector<std::string> scopes;
    std::string refresh_token;

    // Strict: a member of another name is refused, naming it and the seven expected ones.
    static std::expected<Grant, json::Error> from_json(std::string_view text);
    // Compact text; version is always written as 1.
    std::string to_json() const;

    // 1 to 16,384 characters, each in 0x21..0x7E.
    static bool valid_refresh_token(std::string_view token);

    // What the current configuration and account expect of a grant before it is reused.
    struct Expectation {
        std::string_view issuer;
        std::string_view client_id;
        std::string_view subject;
        std::string_view email;
    };
    // Version 1, every expected text equal byte for byte, and a valid refresh token; any other
    // grant needs a new browser sign-in.
    bool reusable_for(const Expectation& expected) const;
};

}  // namespace quillmere::contracts::credentials::google_oauth
