#pragma once

// The POST to the identity platform's token endpoint, shared by the sign-in (authorization
// code) and the token source (refresh token). How an answer reaches the user is each caller's
// business: the sign-in tells it as a CoreError, the token source as a ProviderError.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere/core/microsoft/sign_in_config.hpp"
#include "quillmere/core/oauth/sign_in_call.hpp"
#include "quillmere/net/http_client.hpp"
#include "quillmere/runtime/task.hpp"

namespace quillmere::core::microsoft::detail {

// The token endpoint's answer is read whole, up to 131,072 bytes.
inline constexpr oauth::SignInEndpoint kTokenEndpoint{
    .body_limit = 131'072,
    .connect_timeout = kMicrosoftConnectTimeout,
    .total_timeout = kMicrosoftRequestTimeout,
};

runtime::Task<std::expected<net::HttpResponse, oauth::SignInFailure>> post_token_form(
    net::HttpClient& http, std::string url, std::string form);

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
