#include "quillmere/core/google_oauth/transport.hpp"

#include <fmt/format.h>

#include <cctype>

#include "quillmere/contracts/support/ascii.hpp"
#include "quillmere/contracts/support/char_classes.hpp"
#include "quillmere/core/google_oauth/client_registration.hpp"

namespace quillmere::core::google_oauth {

namespace {

constexpr std::string_view kCouldNotContact = "Could not contact Google. Try again.";
constexpr std::string_view kUnavailable = "Google is temporarily unavailable. Try again later.";

using contracts::support::ascii_iequals;

bool throttling_status(long status) {
    return status == 429 || (status >= 500 && status <= 599);
}

// Every Google request: redirects handed back (never followed), no proxy, the transport's
// time-outs and the answer bound.
net::HttpRequest prepared(const GoogleTransport& transport, std::string method, std::string url,
                          std::vector<net::HttpHeader> headers, std::string body) {
    net::HttpRequest request;
    request.method = std::move(method);
    request.url = std::move(url);
    request.headers = std::move(headers);
    if (!body.empty())
        request.body = std::move(body);
    request.redirects = net::RedirectPolicy::off();
    request.connect_timeout = transport.connect_timeout;
    request.total_timeout = transport.request_timeout;
    request.max_response_bytes = kMaxGoogleAnswerBytes;
    request.proxy = net::ProxyMode::None;
    // A token request redeems a code or a refresh token: it goes out once.
    request.repeatable = false;
    return request;
}

}  // namespace

std::string form_encode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if (std::isalnum(c) != 0 || c == '*' || c == '-' || c == '.' || c == '_') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

std::string form_body(const std::vector<std::pair<std::string, std::string>>& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty())
            out.push_back('&');
        out += form_encode(name);
        out.push_back('=');
        out += form_encode(value);
    }
    return out;
}

std::optional<std::string_view> GoogleAnswer::header(std::string_view name) const {
    for (const net::HttpHeader& h : headers) {
        if (ascii_iequals(h.name, name))
            return std::string_view(h.value);
    }
    return std::nullopt;
}

runtime::Task<std::expected<GoogleAnswer, GoogleTransportFailure>> http_transport(
    const GoogleTransport& transport, GoogleRequest request) {
    if (request.method != "POST" || request.url != transport.endpoints.token)
        co_return std::unexpected(GoogleTransportFailure::Rejected);
    net::HttpRequest sent = prepared(transport, std::move(request.method), std::move(request.url),
                                     std::move(request.headers), std::move(request.body));
    net::HttpClient http = transport.http;
    auto answer = co_await http.send(std::move(sent));
    if (!answer) {
        if (answer.error().kind == net::NetErrorKind::TooLarge)
            co_return std::unexpected(GoogleTransportFailure::Rejected);
        co_return std::unexpected(GoogleTransportFailure::Network);
    }
    if (throttling_status(answer->status))
        co_return std::unexpected(GoogleTransportFailure::Throttled);
    if (answer->status >= 300 && answer->status <= 399)
        co_return std::unexpected(GoogleTransportFailure::Rejected);
    co_return GoogleAnswer{answer->status, std::move(answer->headers), std::move(answer->body)};
}

GoogleTokenError token_error_of(GoogleTransportFailure failure) {
    using Cause = GoogleTokenError::RequestFailed::Cause;
    switch (failure) {
        case GoogleTransportFailure::Network:
            return {GoogleTokenError::RequestFailed{Cause::CouldNotConnect}};
        case GoogleTransportFailure::Throttled:
            return {GoogleTokenError::RequestFailed{Cause::TemporarilyUnavailable}};
        case GoogleTransportFailure::Rejected:
            break;
    }
    return {GoogleTokenError::RequestFailed{Cause::Other}};
}

runtime::Task<std::expected<std::string, CoreError>> get_with_bearer(
    const GoogleTransport& transport, std::string url, os::Secret token) {
    const CoreError network = make_error(ErrorCode::Network, kCouldNotContact, true);
    // A token that cannot stand in a header line is never sent.
    if (contracts::support::has_ascii_control(token.bytes()))
        co_return std::unexpected(network);
    std::vector<net::HttpHeader> headers{{"Authorization", "Bearer " + std::string(token.bytes())}};
    net::HttpRequest request =
        prepared(transport, "GET", std::move(url), std::move(headers), std::string());
    request.repeatable = true;
    net::HttpClient http = transport.http;
    auto answer = co_await http.send(std::move(request));
    if (!answer) {
        if (answer.error().kind == net::NetErrorKind::TooLarge)
            co_return std::unexpected(invalid_configuration());
        co_return std::unexpected(network);
    }
    const long status = answer->status;
    if (status >= 200 && status <= 299)
        co_return std::move(answer->body);
    if (status == 401)
        co_return std::unexpected(
            make_error(ErrorCode::AuthRequired,
                       "Google access has expired or was revoked. Sign in again.", false));
    if (status == 403)
        co_return std::unexpected(make_error(ErrorCode::PermissionRequired,
                                             "Google did not allow access to this mailbox. Check "
                                             "permissions or contact your administrator.",
                                             false));
    if (throttling_status(status))
        co_return std::unexpected(make_error(ErrorCode::Throttled, kUnavailable, true));
    co_return std::unexpected(invalid_configuration());
}

}  // namespace quillmere::core::google_oauth
