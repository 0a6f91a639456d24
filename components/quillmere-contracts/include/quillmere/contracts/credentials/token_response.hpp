#pragma once

// The access-token response of an OAuth 2.0 token endpoint (RFC 6749 section 5.1), as the
// code exchange and the refresh read it. The tokens are secrets: no formatter, no debug text.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmere/contracts/json/error.hpp"

namespace quillmere::contracts::credentials {

struct TokenResponse {
    std::string access_token;
    std::string token_type;
    std::optional<std::uint64_t> expires_in;  // seconds
    std::optional<std::string> refresh_token;
    std::optional<std::string> scope;  // null and missing are both absent

    // access_token and token_type required, a repeated member refused, expires_in a
    // non-negative integer; other members are set aside unread.
    static std::expected<TokenResponse, json::Error> from_json(std::string_view text);

    // The scope text split at every single space, in order (two spaces in a row give an empty
    // name between them); nullopt when the endpoint named no scopes.
    std::optional<std::vector<std::string>> scope_names() const;
};

}  // namespace quillmere::contracts::credentials
