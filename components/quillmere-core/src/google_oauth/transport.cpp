/*
 * Sends the sign-in code's HTTP requests and sorts what can go wrong. http_transport carries token
 * requests and reports a GoogleTransportFailure, which token_error_of converts for map_error;
 * get_with_bearer carries requests that present an access token and returns a CoreError directly.
 * Both use the same limits from endpoint_of.
 */
#include "quillmere/core/google_oauth/transport.hpp"

#include "quillmere/contracts/support/ascii.hpp"
#include "quillmere/core/google_oauth/client_registration.hpp"
#include "quillmere/core/google_oauth/token_refresh.hpp"
#include "quillmere/net/service_call.hpp"

namespace quillmere::core::google_oauth {

namespace {

constexpr std::string_view kCouldNotContact = "Could not contact Google. Try again.";
constexpr std::string_view kUnavailable = "Google is temporarily unavailable. Try again later.";

using contracts::support::ascii_iequals;

// Every Google request: no proxy, the transport's time-outs and the answer bound.
oauth::SignInEndpoint endpoint_of(const GoogleTransport& transport) {
    return {kMaxGoogleAnswerBytes, transport.connect_timeout, transport.request_timeout,
            net::ProxyMode::None};
}

// Rejected ends as Cause::Other in token_error_of, so an oversized or redirected answer is not
// shown as a connection problem that invites another try.
constexpr oauth::SignInTexts<GoogleTransportFailure> kTokenFailures{
    .not_answered = GoogleTransportFailure::Network,
    .interrupted = GoogleTransportFailure::Network,
    .too_large = GoogleTransportFailure::Rejected,
    .busy = GoogleTransportFailure::Throttled,
    .redirected = GoogleTransportFailure::Rejected,
};

}  // namespace

std::string form_body(const std::vector<std::pair<std::string, std::string>>& pairs) {
    return oauth::form_body(oauth::FormPairs(pairs.begin(), pairs.end()));
}

// Names are compared without regard to ASCII case and the first match wins. The view points into
// this answer's headers and must not outlive it.
std::optional<std::string_view> GoogleAnswer::header(std::string_view name) const {
    for (const net::HttpHeader& h : headers) {
        if (ascii_iequals(h.name, name))
            return std::string_view(h.value);
    }
    return std::nullopt;
}

// The transport is held by reference across the co_await, so the caller must keep it alive until
// the task ends; refresh_locked does so through its share of the sign-in.
runtime::Task<std::expected<GoogleAnswer, GoogleTransportFailure>> http_transport(
    const GoogleTransport& transport, GoogleRequest request) {
    // Refuses anything but a POST to the configured token endpoint. The URL is compared as text,
    // and refresh_locked passes the href() of the parsed endpoint, so the configured one must be
    // written in the form href() gives.
    if (request.method != "POST" || request.url != transport.endpoints.token)
        co_return std::unexpected(GoogleTransportFailure::Rejected);
    // A token request redeems a code or a refresh token: it goes out once.
    net::HttpRequest sent = oauth::form_post(std::move(request.url), std::move(request.headers),
                                             std::move(request.body));
    // A copy, because the transport is const and may be serving other requests.
    net::HttpClient http = transport.http;
    auto answer =
        co_await oauth::send_sign_in_request(http, endpoint_of(transport), std::move(sent));
    if (!answer)
        co_return std::unexpected(kTokenFailures(answer.error()));
    // The status is passed on unjudged; read_token_answer decides what it means.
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
    // Rejected, and any value outside the enumeration, ends here.
    return {GoogleTokenError::RequestFailed{Cause::Other}};
}

runtime::Task<std::expected<std::string, CoreError>> get_with_bearer(
    const GoogleTransport& transport, std::string url, os::Secret token) {
    // The same five outcomes as kTokenFailures, already as user errors: no answer, an interruption
    // and a busy service are marked retryable.
    const oauth::SignInTexts<CoreError> failures{
        .not_answered = make_error(ErrorCode::Network, kCouldNotContact, true),
        .interrupted = make_error(ErrorCode::Network, kCouldNotContact, true),
        .too_large = invalid_configuration(),
        .busy = make_error(ErrorCode::Throttled, kUnavailable, true),
        .redirected = invalid_configuration(),
    };
    // A token that cannot stand in a header line is never sent.
    if (!net::header_safe(token.bytes()))
        co_return std::unexpected(failures.not_answered);
    net::HttpRequest request;
    request.url = std::move(url);
    request.headers = {{"Authorization", "Bearer " + std::string(token.bytes())}};
    net::HttpClient http = transport.http;
    auto answer =
        co_await oauth::send_sign_in_request(http, endpoint_of(transport), std::move(request));
    if (!answer)
        co_return std::unexpected(failures(answer.error()));
    // Only a success status releases the body. A refused token becomes access_expired(), the same
    // error as a missing grant, so map_authorization_error asks for a sign-in in both cases.
    switch (net::status_answer({}, answer->status)) {
        case net::StatusAnswer::Success:
            co_return std::move(answer->body);
        case net::StatusAnswer::SignInRequired:
            co_return std::unexpected(access_expired());
        case net::StatusAnswer::PermissionDenied:
            co_return std::unexpected(make_error(ErrorCode::PermissionRequired,
                                                 "Google did not allow access to this mailbox. "
                                                 "Check permissions or contact your "
                                                 "administrator.",
                                                 false));
        default:
            break;
    }
    // Every other status ends here, and its body is dropped.
    co_return std::unexpected(invalid_configuration());
}

}  // namespace quillmere::core::google_oauth
