#pragma once

// The two ways the Google sign-in talks to Google: the token transport, which sends only a POST
// to the one token address, and a GET with a bearer token for the identity reads. Neither
// follows a redirect (a code, a verifier, a refresh token or a bearer header must never travel
// on to another address), retries, or reads more than 65,536 bytes of an answer.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere/core/core_error.hpp"
#include "quillmere/core/google_oauth/sign_in.hpp"
#include "quillmere/core/google_oauth/token_error.hpp"
#include "quillmere/core/oauth/sign_in_call.hpp"
#include "quillmere/net/http.hpp"
#include "quillmere/os/secret.hpp"
#include "quillmere/runtime/task.hpp"

namespace quillmere::core::google_oauth {

inline constexpr std::size_t kMaxGoogleAnswerBytes = 65536;

// name=value pairs joined by "&", each side encoded as HTML forms do (oauth::form_encode).
std::string form_body(const std::vector<std::pair<std::string, std::string>>& pairs);

enum class GoogleTransportFailure {
    Network,    // not sent, or the answer not read whole (connection, TLS, time-out)
    Throttled,  // 429 or 500-599
    Rejected,   // not a request this transport sends, a 3xx, or a body over the bound
};

struct GoogleRequest {
    std::string method;
    std::string url;
    std::vector<net::HttpHeader> headers;
    std::string body;
};

struct GoogleAnswer {
    long status = 0;
    std::vector<net::HttpHeader> headers;
    std::string body;

    std::optional<std::string_view> header(std::string_view name) const;
};

// Sends a POST to exactly the transport's token address (anything else is Rejected before
// sending); every status but 3xx, 429 and 5xx is handed back with its headers and body.
runtime::Task<std::expected<GoogleAnswer, GoogleTransportFailure>> http_transport(
    const GoogleTransport& transport, GoogleRequest request);

// How a transport failure reads as a failed token request.
GoogleTokenError token_error_of(GoogleTransportFailure failure);

// GET `url` with "Authorization: Bearer <token>": the body of a 2xx answer, or the sign-in's
// fixed failures (401 AuthRequired, 403 PermissionRequired, 429/5xx Throttled, other status or
// an oversized body Protocol, not reached Network).
runtime::Task<std::expected<std::string, CoreError>> get_with_bearer(
    const GoogleTransport& transport, std::string url, os::Secret token);

}  // namespace quillmere::core::google_oauth
