#pragma once

// The one way a provider calls an HTTP service: what every service shares (header safety, the
// bearer token and its one refresh after a 401, body limits, Retry-After, the common status
// rows, continuation links) is here; what a service says in its own words, and the statuses it
// answers its own way, is its `ServiceProfile`.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quillmere/contracts/json/value.hpp"
#include "quillmere/contracts/provider/provider_error.hpp"
#include "quillmere/contracts/provider/provider_task.hpp"
#include "quillmere/contracts/support/retry_after.hpp"
#include "quillmere/net/http.hpp"
#include "quillmere/net/net_error.hpp"
#include "quillmere/net/url.hpp"
#include "quillmere/runtime/task.hpp"

namespace quillmere::net {

using ServiceError = contracts::provider::ProviderError;
template <class T>
using ServiceResult = contracts::provider::ProviderResult<T>;
template <class T>
using ServiceTask = contracts::provider::ProviderTask<T>;

// Header values go to the wire as given: a control character (tab aside) could end the line and
// start another header.
bool header_safe(std::string_view value);

// A code a service named in its error answer, fit to show in a message: 1 to `longest` bytes,
// each an ASCII letter, a digit or one of `marks`. None for anything else.
std::optional<std::string> reason_token(std::string_view code, std::size_t longest = 64,
                                        std::string_view marks = "-_.");

// A header value the system takes in: tab and 0x20..0x7E only. Stricter than header_safe, which
// lets a value out with other bytes above 0x7F: what is read is kept as text, so it stays ASCII.
bool printable_header_value(std::string_view value);
// The first value of a response header when it is printable_header_value.
std::optional<std::string> printable_header(const HttpResponse& response, std::string_view name);

// How a service's Retry-After is read: the value itself by the one reader
// (contracts::support::parse_retry_after, seconds or an HTTP date), within these bounds.
struct RetryRule {
    // When the header is absent, empty, unreadable or holds a control character.
    std::chrono::seconds fallback{60};
    // The longest delay taken from the server; none: the reader's own bound.
    std::optional<std::chrono::seconds> longest{};
    // "+5" read as 5 seconds.
    bool plus_sign = false;
    // The value exactly as sent: white space around it makes it unreadable.
    bool exact = false;
};

// A count of seconds too long for any integer is read as the reader's longest delay.
contracts::support::RetryAfter retry_after(
    std::optional<std::string_view> value, const RetryRule& rule,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// What a failed exchange says. An empty text stands for `failed`.
struct TransportTexts {
    std::string_view failed{};
    std::string_view timed_out{};
    std::string_view tls_failed{};
    std::string_view connect_failed{};
    // The answer's head arrived and its body stopped short.
    std::string_view interrupted{};
};

// The kinds of failed exchange that services tell apart.
enum class TransportFailure : std::uint8_t {
    Failed,
    TimedOut,
    TlsFailed,
    ConnectFailed,
    Interrupted,
    TooLarge,
};

TransportFailure transport_failure(const NetError& error);

// Network with the text of the failure's kind; TooLarge with `limit` when the body passed it.
ServiceError transport_error(const TransportTexts& texts, const NetError& error,
                             std::uint64_t limit);

// TooLarge with `limit` when the answer declares (Content-Length) or holds more than `limit`.
ServiceResult<void> check_body_size(const HttpResponse& response, std::uint64_t limit);

// The body of a successful answer as it arrives, for HttpRequest::body_sink: every chunk is
// counted in `counted` (when set) before the limit is checked, and kept while within `limit`.
struct BodySink {
    std::uint64_t limit = 0;
    std::shared_ptr<std::atomic<std::uint64_t>> counted;
    std::string bytes{};
    bool too_large = false;

    // Takes the next chunk; false once the body has passed its limit (the chunk is not kept).
    bool take(std::string_view chunk);
};

// What a status answer means, whatever the service.
enum class StatusAnswer : std::uint8_t {
    Success,
    SignInRequired,      // Auth "Sign in required"
    AccessTokenExpired,  // Auth "Access token expired"
    PermissionDenied,    // Auth "Permission denied" (Refused for a request on one item)
    Refused,             // Protocol: the profile's `refused` text, the status and the reason
    NotFound,
    Conflict,
    Throttled,    // with the answer's Retry-After
    Unavailable,  // Network with the profile's `unavailable` text
    Rejected,     // Protocol with the profile's `rejected` text
    Redirect,     // Protocol with the profile's `redirect` text
    TooLarge,     // with the profile's `size_limit`
    Own,          // the profile's `own` answer
};

struct StatusRow {
    long first = 0;
    long last = 0;
    StatusAnswer answer = StatusAnswer::Rejected;
};

// The rows every service shares; a profile's own rows are read before them, and a status no row
// names is the profile's `otherwise`.
inline constexpr StatusRow kCommonStatusRows[] = {
    {200, 299, StatusAnswer::Success},        {300, 399, StatusAnswer::Redirect},
    {401, 401, StatusAnswer::SignInRequired}, {403, 403, StatusAnswer::PermissionDenied},
    {404, 404, StatusAnswer::NotFound},       {409, 409, StatusAnswer::Conflict},
    {412, 412, StatusAnswer::Conflict},       {429, 429, StatusAnswer::Throttled},
    {500, 599, StatusAnswer::Unavailable},
};

// Whom a request concerns: a refusal (403) of one item's request fails that item, a refusal of
// anything else holds for the whole account.
enum class RequestScope : std::uint8_t { Account, Item };

struct ServiceProfile {
    // The service's own rows, read before kCommonStatusRows.
    std::span<const StatusRow> rows{};
    // The answer of a status no row names.
    StatusAnswer otherwise = StatusAnswer::Rejected;
    TransportTexts transport{};
    RetryRule retry{};
    std::string_view unavailable{};
    std::string_view rejected{};
    // Empty: `rejected`.
    std::string_view redirect{};
    // Followed by " (HTTP <status>)", or " (HTTP <status>, <reason>)" when `reason` names one.
    std::string_view refused{};
    std::uint64_t size_limit = 0;
    // The service's reason of a refusal, read from the answer (an error code), when it names one;
    // the service's hook finds the code and reason_token keeps it fit to show.
    std::optional<std::string> (*reason)(const HttpResponse& response) = nullptr;
    // The answer of an Own row.
    ServiceError (*own)(const HttpResponse& response) = nullptr;
    // The Retry-After value of an answer, when the service picks it its own way; null: the
    // first Retry-After field.
    std::optional<std::string> (*retry_after_value)(const HttpResponse& response) = nullptr;
    // Adds what only this service tells about a throttling refusal.
    void (*throttle_detail)(const HttpResponse& response,
                            contracts::provider::ThrottleDetail& detail) = nullptr;
};

// The answer of the first row, the profile's own first, that holds `status`.
StatusAnswer status_answer(const ServiceProfile& profile, long status);

// The Refused error of an answer.
ServiceError refused_error(const ServiceProfile& profile, const HttpResponse& response);

// What the server said with an answer, shown as the user may read it (at most 200 bytes): a
// JSON problem body's "detail", "title", "description" or "error"."message"; else the first
// line of a text/plain body; else the status line's reason text. Nothing from an HTML or binary
// body.
std::optional<std::string> server_words(const HttpResponse& response);

// Throttled with the delay of the answer's Retry-After; the detail names the host of `url`, the
// status, whether the delay was the server's and the server's words.
ServiceError throttled_error(
    const ServiceProfile& profile, const HttpResponse& response, std::string_view url,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Nothing for a success; else the error of the status's row. `url` is the request's.
ServiceResult<void> check_status(
    const ServiceProfile& profile, const HttpResponse& response, std::string_view url,
    RequestScope scope = RequestScope::Account,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Bearer tokens of one account. Tokens are secrets: never logged, never in an error text.
struct BearerTokens {
    // The token to send now, or the failure that ends the call unchanged.
    std::function<ServiceTask<std::string>()> access_token;
    // The service answered `rejected` with 401.
    std::function<runtime::Task<void>(std::string rejected)> drop_token;
};

// One attempt of an exchange, its Authorization header value given ("Bearer <token>").
using BearerAttempt = std::function<ServiceTask<HttpResponse>(std::string authorization)>;

// Sends with a bearer token. An answer 401 drops the token; when `repeat_after_401` (a read),
// the request goes once more with a new token. The last answer comes back whatever its status,
// so that the profile's rows map it; a token that is not header_safe fails with `unsafe_token`.
ServiceTask<HttpResponse> send_with_bearer(const BearerTokens& tokens, bool repeat_after_401,
                                           ServiceError unsafe_token, BearerAttempt attempt);

// Where a service may send the next request of a listing.
struct LinkRule {
    // The link's origin must be this one's.
    Url origin{};
    std::size_t max_size = 32'768;
    // Of a link that breaks the rule or is no string.
    ServiceError invalid;
};

// A continuation link accepted as the next request: on the rule's origin, without user
// information or fragment, within its size.
ServiceResult<Url> check_link(const LinkRule& rule, std::string_view link);

// The link under `member` of a JSON page: none when the page has no such member.
ServiceResult<std::optional<Url>> next_page_link(const LinkRule& rule,
                                                 const contracts::json::Value& page,
                                                 std::string_view member);

}  // namespace quillmere::net
