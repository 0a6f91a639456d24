#pragma once

// The POST to the identity platform's token endpoint, shared by the sign-in (authorization
// code) and the token source (refresh token). The whole answer is read, up to 131,072 bytes,
// before its status is looked at; how a status reaches the user is each caller's business.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere/core/microsoft/sign_in_config.hpp"
#include "quillmere/net/http_client.hpp"
#include "quillmere/runtime/task.hpp"

namespace quillmere::core::microsoft::detail {

inline constexpr std::uint64_t kTokenBodyLimit = 131'072;

using FormPairs = std::vector<std::pair<std::string_view, std::string_view>>;

// application/x-www-form-urlencoded: letters, digits and "*-._" kept, space as "+", every
// other byte as %XX in upper case; pairs joined by "&".
std::string form_encode(const FormPairs& pairs);

struct TokenAnswer {
    long status = 0;
    std::string body;
};

enum class TokenPostFailure {
    NotAnswered,  // not sent, no answer, a time-out
    TooLarge,     // the body passed 131,072 bytes
    Interrupted,  // the body stream broke
};

runtime::Task<std::expected<TokenAnswer, TokenPostFailure>> post_token_form(net::HttpClient& http,
                                                                            std::string url,
                                                                            std::string form);

// The refresh token of a 2xx token answer, when it carries a usable one, whatever else the
// answer holds.
std::optional<std::string> rotated_refresh_token(std::string_view body);

// The OAuth error of an answer when it says the request or the client registration is wrong,
// not the grant (`invalid_client`, `unauthorized_client`, `invalid_request`,
// `unsupported_grant_type`): signing in again cannot mend them.
std::optional<std::string> configuration_error(std::string_view body);

// What the user is told for such an error.
std::string registration_refused_text(std::string_view code);

}  // namespace quillmere::core::microsoft::detail
