/*
 * Builds form-encoded sign-in requests, sends them under fixed limits and sorts the answers.
 * Transport failures, throttling, unavailability and redirects become a SignInFailure. Other
 * answers come back whole, error statuses included, so a caller still has to ask whether the
 * request succeeded before it reads a grant from the body.
 */
#include "quillmere/core/oauth/sign_in_call.hpp"

#include <fmt/format.h>

#include "quillmere/net/service_call.hpp"

namespace quillmere::core::oauth {

namespace {

// A sign-in has no rows of its own: the common ones tell a wait and a redirect.
const net::ServiceProfile kSignInService{};

constexpr bool kept_in_form(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
           c == '-' || c == '.' || c == '_';
}

}  // namespace

// Works byte by byte: "a b+c" becomes "a+b%2Bc", so a real plus sign stays distinct from a space.
// The cast to unsigned char keeps bytes from 0x80 up at two hex digits.
std::string form_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (kept_in_form(c))
            out.push_back(c);
        else if (c == ' ')
            out.push_back('+');
        else
            out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
    return out;
}

std::string form_body(const FormPairs& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        // Even a pair with empty name and value writes "=", so an empty string here can only mean
        // the first pair.
        if (!out.empty())
            out.push_back('&');
        out += form_encode(name);
        out.push_back('=');
        out += form_encode(value);
    }
    return out;
}

// Overwrites the redirect, timeout, size and proxy settings of the request with those of the
// endpoint, so values set by the caller do not count.
runtime::Task<std::expected<net::HttpResponse, SignInFailure>> send_sign_in_request(
    net::HttpClient& http, const SignInEndpoint& endpoint, net::HttpRequest request) {
    // A code, a verifier, a refresh token or a bearer header must never travel on to another
    // address.
    request.redirects = net::RedirectPolicy::off();
    request.connect_timeout = endpoint.connect_timeout;
    request.total_timeout = endpoint.total_timeout;
    request.max_response_bytes = endpoint.body_limit;
    request.proxy = endpoint.proxy;
    auto answer = co_await http.send(std::move(request));
    if (!answer) {
        switch (net::transport_failure(answer.error())) {
            case net::TransportFailure::TooLarge:
                co_return std::unexpected(SignInFailure::TooLarge);
            case net::TransportFailure::Interrupted:
                co_return std::unexpected(SignInFailure::Interrupted);
            default:
                break;
        }
        co_return std::unexpected(SignInFailure::NotAnswered);
    }
    switch (net::status_answer(kSignInService, answer->status)) {
        case net::StatusAnswer::Throttled:
        case net::StatusAnswer::Unavailable:
            co_return std::unexpected(SignInFailure::Busy);
        case net::StatusAnswer::Redirect:
            co_return std::unexpected(SignInFailure::Redirected);
        default:
            break;
    }
    // Refusals such as a 400 arrive here too, with the body that explains them.
    co_return std::move(*answer);
}

net::HttpRequest form_post(std::string url, std::vector<net::HttpHeader> headers,
                           std::string form) {
    net::HttpRequest request;
    request.method = "POST";
    request.url = std::move(url);
    request.headers = std::move(headers);
    request.body = std::move(form);
    // A grant is redeemed once: a lost answer is not sent again behind the caller's back.
    request.repeatable = false;
    return request;
}

bool succeeded(const net::HttpResponse& answer) {
    return net::status_answer(kSignInService, answer.status) == net::StatusAnswer::Success;
}

}  // namespace quillmere::core::oauth
