#pragma once

// The user name and password of a password-based account, as kept in the system keychain.
// It holds a secret: it has no formatter, no stream operator and no debug text, and its JSON
// is written only for the keychain entry.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "quillmere/contracts/json/error.hpp"

namespace quillmere::contracts::credentials {

// Stored sign-in texts longer than this are not read at all.
inline constexpr std::size_t kMaxStoredTextBytes = 65536;

struct PasswordRecord {
    std::uint8_t version = 1;
    std::string username;
    std::string password;

    // The keychain text: one object (or an array of the three values in order); every member
    // required, other members ignored, version an integer 0..255.
    static std::expected<PasswordRecord, json::Error> from_json(std::string_view text);
    // Compact text; version is always written as 1.
    std::string to_json() const;
    // Version 1 with a non-empty user name and password.
    bool usable() const;
};

}  // namespace quillmere::contracts::credentials
