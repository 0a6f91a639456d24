#pragma once

// The requests a sign-in sends to its identity service itself: the token POST and a read with
// a fresh token. They never follow a redirect, go out once unless the request is repeatable,
// and read a bounded answer. Which status and which failure mean what is the service-call
// layer's; a sign-in keeps only its texts (a `SignInTexts`) and the statuses it reads itself.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quillmere/net/http.hpp"
#include "quillmere/net/http_client.hpp"
#include "quillmere/runtime/task.hpp"

namespace quillmere::core::oauth {

using FormPairs = std::vector<std::pair<std::string_view, std::string_view>>;

// application/x-www-form-urlencoded as HTML forms write it: ASCII letters, digits and "*-._"
// stay, a space becomes "+", every other byte is "%XY".
std::string form_encode(std::string_view text);
// name=value pairs joined by "&", each side encoded.
std::string form_body(const FormPairs& pairs);

// How one identity service is called.
struct SignInEndpoint {
    // The largest answer body read; exactly this many bytes are accepted.
    std::uint64_t body_limit = 0;
    std::chrono::milliseconds connect_timeout{};
    std::chrono::milliseconds total_timeout{};
    net::ProxyMode proxy = net::ProxyMode::FromEnvironment;
};

// Why a sign-in request has no answer to read.
enum class SignInFailure : std::uint8_t {
    NotAnswered,  // not sent, no answer, a time-out
    Interrupted,  // the answer's body stopped short
    TooLarge,     // the body passed the endpoint's limit
    Busy,         // 429 or 5xx: the service asks to come back later
    Redirected,   // 3xx: never followed
};

// What one sign-in says for each failure, in the error type its callers take.
template <class Error>
struct SignInTexts {
    Error not_answered;
    Error interrupted;
    Error too_large;
    Error busy;
    Error redirected;

    const Error& operator()(SignInFailure failure) const {
        switch (failure) {
            case SignInFailure::Interrupted:
                return interrupted;
            case SignInFailure::TooLarge:
                return too_large;
            case SignInFailure::Busy:
                return busy;
            case SignInFailure::Redirected:
                return redirected;
            case SignInFailure::NotAnswered:
                break;
        }
        return not_answered;
    }
};

// Sends `request` with the endpoint's bounds (its method, address, headers, body and
// `repeatable` as given). Every answer but a wait or a redirect comes back, 4xx included, for the
// caller to read its body.
runtime::Task<std::expected<net::HttpResponse, SignInFailure>> send_sign_in_request(
    net::HttpClient& http, const SignInEndpoint& endpoint, net::HttpRequest request);

// The POST of a form, sent once.
net::HttpRequest form_post(std::string url, std::vector<net::HttpHeader> headers, std::string form);

// The answer's status is a success (2xx).
bool succeeded(const net::HttpResponse& answer);

}  // namespace quillmere::core::oauth
