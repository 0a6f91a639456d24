/*
 * Turns HTTP answers and transport failures into the ServiceError values callers see, guided by a
 * ServiceProfile for each service. check_status looks up the meaning of a status, then builds the
 * matching error, with the server's own words and delay when it throttles. Other parts check
 * header text, body sizes and page links before they are used, and send_with_bearer wraps a
 * request with its token handling.
 */
#include "quillmere/net/service_call.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>

#include "quillmere/contracts/support/ascii.hpp"
#include "quillmere/contracts/support/char_classes.hpp"

namespace quillmere::net {

namespace cp = contracts::provider;

// Refuses control bytes except tab, so a CR or LF can't end the header line early. Bytes from 0x80
// up pass. The cast matters where char is signed: 0xE9 would be negative there and count as below
// 0x20.
bool header_safe(std::string_view value) {
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            return false;
    }
    return true;
}

// Stricter than header_safe: bytes above 0x7E fail as well. An empty value passes.
bool printable_header_value(std::string_view value) {
    return std::all_of(value.begin(), value.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c == '\t' || (c >= 0x20 && c <= 0x7E);
    });
}

// Accepts a code whole or not at all: one that is too long or holds a character outside ASCII
// letters, digits and marks is dropped, not shortened.
std::optional<std::string> reason_token(std::string_view code, std::size_t longest,
                                        std::string_view marks) {
    if (code.empty() || code.size() > longest)
        return std::nullopt;
    for (const char ch : code) {
        const auto c = static_cast<unsigned char>(ch);
        const bool alnum =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum && marks.find(ch) == std::string_view::npos)
            return std::nullopt;
    }
    return std::string(code);
}

std::optional<std::string> printable_header(const HttpResponse& response, std::string_view name) {
    auto value = response.header(name);
    if (!value || !printable_header_value(*value))
        return std::nullopt;
    return std::string(*value);
}

// Without a usable value the result is the rule's fallback with from_server false, which tells
// callers that the server did not choose the delay.
contracts::support::RetryAfter retry_after(std::optional<std::string_view> value,
                                           const RetryRule& rule,
                                           std::chrono::system_clock::time_point now) {
    const contracts::support::RetryAfter fallback{rule.fallback, false};
    if (!value || !printable_header_value(*value))
        return fallback;
    std::string_view text = *value;
    // A plus sign is removed only before a digit: "+30" is read as "30", while "+-3" goes to the
    // parser unchanged.
    if (rule.plus_sign && text.starts_with('+') && text.size() > 1 && text[1] >= '0' &&
        text[1] <= '9')
        text.remove_prefix(1);
    if (rule.exact && (text.empty() || text.front() == ' ' || text.front() == '\t' ||
                       text.back() == ' ' || text.back() == '\t'))
        return fallback;
    auto read = contracts::support::parse_retry_after(text, now, rule.fallback);
    // A value of digits only that the parser did not take still counts as the server's wish for a
    // long wait. It becomes 2^32 - 1 seconds, about 136 years, instead of the possibly much
    // shorter fallback.
    const bool digits =
        !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
    if (!read.from_server && digits)
        read = {std::chrono::seconds(4'294'967'295), true};
    // The cap applies to delays from the server only; the fallback is left as the rule gives it.
    if (read.from_server && rule.longest)
        read.delay = std::min(read.delay, *rule.longest);
    return read;
}

TransportFailure transport_failure(const NetError& error) {
    using K = NetErrorKind;
    switch (error.kind) {
        case K::TooLarge:
            return TransportFailure::TooLarge;
        case K::Timeout:
            return TransportFailure::TimedOut;
        case K::Certificate:
        case K::Tls:
            return TransportFailure::TlsFailed;
        case K::Connect:
        case K::Resolve:
            return TransportFailure::ConnectFailed;
        default:
            break;
    }
    // A transfer cut short is told apart by its libcurl code, and only after the kinds above have
    // had their turn.
    if (error.transport_code == CURLE_PARTIAL_FILE)
        return TransportFailure::Interrupted;
    return TransportFailure::Failed;
}

// The limit matters only for TooLarge. A text left empty in texts is replaced by the general
// failed text.
ServiceError transport_error(const TransportTexts& texts, const NetError& error,
                             std::uint64_t limit) {
    auto text = [&](std::string_view chosen) {
        return ServiceError::network(chosen.empty() ? texts.failed : chosen);
    };
    switch (transport_failure(error)) {
        case TransportFailure::TooLarge:
            return ServiceError::too_large(limit);
        case TransportFailure::TimedOut:
            return text(texts.timed_out);
        case TransportFailure::TlsFailed:
            return text(texts.tls_failed);
        case TransportFailure::ConnectFailed:
            return text(texts.connect_failed);
        case TransportFailure::Interrupted:
            return text(texts.interrupted);
        case TransportFailure::Failed:
            break;
    }
    return text(texts.failed);
}

ServiceResult<void> check_body_size(const HttpResponse& response, std::uint64_t limit) {
    if (auto length = response.header("Content-Length")) {
        std::uint64_t declared = 0;
        // At most 19 digits are read, and the largest such number, just under 10^19, fits in 64
        // bits, so declared can't overflow. A longer or malformed length is ignored, which leaves
        // the check of the real body size below. A size equal to the limit passes.
        bool digits = !length->empty() && length->size() < 20;
        for (char c : *length) {
            digits = digits && c >= '0' && c <= '9';
            if (digits)
                declared = declared * 10 + static_cast<std::uint64_t>(c - '0');
        }
        if (digits && declared > limit)
            return std::unexpected(ServiceError::too_large(limit));
    }
    if (response.body.size() > limit)
        return std::unexpected(ServiceError::too_large(limit));
    return {};
}

// A chunk is counted even when it is refused, and it is kept whole or not at all. With a limit of
// 10 and 8 bytes held, a chunk of 3 is refused and the 8 stay. too_large then remains set, so a
// later chunk of 1 is refused too.
bool BodySink::take(std::string_view chunk) {
    if (counted)
        counted->fetch_add(chunk.size(), std::memory_order_relaxed);
    if (too_large || bytes.size() + chunk.size() > limit) {
        too_large = true;
        return false;
    }
    bytes.append(chunk);
    return true;
}

// The profile's rows come before the common ones, so a service can override a shared meaning.
// Within a table the first matching row wins, and both ends of its range are included.
StatusAnswer status_answer(const ServiceProfile& profile, long status) {
    for (const auto& row : profile.rows)
        if (status >= row.first && status <= row.last)
            return row.answer;
    for (const auto& row : kCommonStatusRows)
        if (status >= row.first && status <= row.last)
            return row.answer;
    return profile.otherwise;
}

ServiceError refused_error(const ServiceProfile& profile, const HttpResponse& response) {
    std::optional<std::string> reason;
    if (profile.reason != nullptr)
        reason = profile.reason(response);
    // The service's own refusal of this request: shown in its words, not as bad data.
    if (reason)
        return ServiceError::refused(
            fmt::format("{} (HTTP {}, {})", profile.refused, response.status, *reason));
    return ServiceError::refused(fmt::format("{} (HTTP {})", profile.refused, response.status));
}

namespace {

constexpr std::size_t kWordsLongest = 200;
// A problem body larger than this is not read for its words.
constexpr std::size_t kWordsBodyLimit = 64 * 1024;

// Gives nullopt for empty text so that callers can move on to their next source.
std::optional<std::string> shown_words(std::string_view text) {
    auto shown = contracts::support::shown_text(text, kWordsLongest);
    if (shown.empty())
        return std::nullopt;
    return shown;
}

// Takes the first of detail, title and description that yields words, so an empty detail does not
// hide a title. The message inside an error object is tried last.
std::optional<std::string> json_words(std::string_view body) {
    if (body.size() > kWordsBodyLimit)
        return std::nullopt;
    auto parsed = contracts::json::parse_value(body);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    auto member = [](const contracts::json::Value& object,
                     const char* name) -> std::optional<std::string> {
        const auto found = object.find(name);
        if (found == object.end() || !found->is_string())
            return std::nullopt;
        return shown_words(found->get_ref<const std::string&>());
    };
    for (const char* name : {"detail", "title", "description"})
        if (auto words = member(*parsed, name))
            return words;
    if (const auto error = parsed->find("error"); error != parsed->end() && error->is_object())
        return member(*error, "message");
    return std::nullopt;
}

// Takes the first line that is not blank, and nothing from a body with a NUL byte. Without a line
// break, find gives npos and the min cuts the text at kWordsBodyLimit.
std::optional<std::string> text_words(std::string_view body) {
    if (body.find('\0') != std::string_view::npos)
        return std::nullopt;
    const auto start = body.find_first_not_of(" \t\r\n");
    if (start == std::string_view::npos)
        return std::nullopt;
    body.remove_prefix(start);
    return shown_words(body.substr(0, std::min(body.find('\n'), kWordsBodyLimit)));
}

}  // namespace

// Only the media type before the semicolon is compared, so "application/problem+json;
// charset=utf-8" is read as JSON. Other types, and bodies without usable words, fall back to the
// reason phrase.
std::optional<std::string> server_words(const HttpResponse& response) {
    namespace su = contracts::support;
    const std::string_view type = response.header("Content-Type").value_or("");
    const std::string_view essence = type.substr(0, type.find(';'));
    std::optional<std::string> words;
    if (su::ascii_icontains(essence, "json"))
        words = json_words(response.body);
    else if (su::ascii_icontains(essence, "text/plain"))
        words = text_words(response.body);
    if (words)
        return words;
    return shown_words(response.reason);
}

ServiceError throttled_error(const ServiceProfile& profile, const HttpResponse& response,
                             std::string_view url, std::chrono::system_clock::time_point now) {
    std::optional<std::string> picked;
    // A profile with its own reader replaces the Retry-After header altogether: when that reader
    // finds nothing, the header is not consulted and the rule's fallback applies.
    if (profile.retry_after_value != nullptr)
        picked = profile.retry_after_value(response);
    else if (auto value = response.header("Retry-After"))
        picked = std::string(*value);
    const auto delay = retry_after(picked, profile.retry, now);
    cp::ThrottleDetail detail;
    if (auto parsed = Url::parse(url); parsed && !parsed->host().empty())
        detail.server = std::string(parsed->host());
    detail.http_status = static_cast<std::uint16_t>(response.status);
    detail.server_delay = delay.from_server;
    detail.words = server_words(response);
    // The profile's hook runs last, when the common fields are already filled in.
    if (profile.throttle_detail != nullptr)
        profile.throttle_detail(response, detail);
    return ServiceError::throttled(
        std::chrono::duration_cast<std::chrono::milliseconds>(delay.delay), std::move(detail));
}

ServiceResult<void> check_status(const ServiceProfile& profile, const HttpResponse& response,
                                 std::string_view url, RequestScope scope,
                                 std::chrono::system_clock::time_point now) {
    auto fail = [](ServiceError error) { return std::unexpected(std::move(error)); };
    switch (status_answer(profile, response.status)) {
        case StatusAnswer::Success:
            return {};
        case StatusAnswer::SignInRequired:
            return fail(ServiceError::auth(cp::AuthKind::SignInRequired));
        case StatusAnswer::AccessTokenExpired:
            return fail(ServiceError::auth(cp::AuthKind::AccessTokenExpired));
        case StatusAnswer::PermissionDenied:
            // When the request concerned a single item, the denial is reported as a refusal of
            // that request, not as an auth error.
            if (scope == RequestScope::Item)
                return fail(refused_error(profile, response));
            return fail(ServiceError::auth(cp::AuthKind::PermissionDenied));
        case StatusAnswer::Refused:
            return fail(refused_error(profile, response));
        case StatusAnswer::NotFound:
            return fail(ServiceError::not_found());
        case StatusAnswer::Conflict:
            return fail(ServiceError::conflict());
        case StatusAnswer::Throttled:
            return fail(throttled_error(profile, response, url, now));
        case StatusAnswer::Unavailable:
            return fail(ServiceError::network(profile.unavailable));
        case StatusAnswer::Redirect:
            return fail(ServiceError::protocol(profile.redirect.empty() ? profile.rejected
                                                                        : profile.redirect));
        case StatusAnswer::TooLarge:
            return fail(ServiceError::too_large(profile.size_limit));
        case StatusAnswer::Own:
            // Without a handler of its own, the profile's Own status ends in the same protocol
            // error as Rejected.
            if (profile.own != nullptr)
                return fail(profile.own(response));
            break;
        case StatusAnswer::Rejected:
            break;
    }
    return fail(ServiceError::protocol(profile.rejected));
}

// Makes at most two attempts. Only a 401 leads to a second, and only if repeat_after_401 allows
// it; a 401 that remains is returned as a response, so the caller still has to check the status.
ServiceTask<HttpResponse> send_with_bearer(const BearerTokens& tokens, bool repeat_after_401,
                                           ServiceError unsafe_token, BearerAttempt attempt) {
    for (int round = 0;; ++round) {
        auto token = co_await tokens.access_token();
        if (!token)
            co_return std::unexpected(std::move(token.error()));
        if (!header_safe(*token))
            co_return std::unexpected(std::move(unsafe_token));
        auto response = co_await attempt("Bearer " + *token);
        if (!response || response->status != 401)
            co_return response;
        // The refused token is dropped even when no repeat follows. This has to come before the
        // next round asks for a token again.
        co_await tokens.drop_token(std::move(*token));
        if (round == 0 && repeat_after_401)
            continue;
        co_return response;
    }
}

// The size is checked before parsing. A link must stay on the rule's origin and carry no user
// name, password or fragment; each failure gives the same error, rule.invalid.
ServiceResult<Url> check_link(const LinkRule& rule, std::string_view link) {
    if (link.size() > rule.max_size)
        return std::unexpected(rule.invalid);
    auto parsed = Url::parse(link);
    if (!parsed || !parsed->same_origin(rule.origin) || !parsed->username().empty() ||
        !parsed->password().empty() || parsed->fragment())
        return std::unexpected(rule.invalid);
    return std::move(*parsed);
}

// A missing member means there is no further page and gives an empty optional, not an error. A
// member that is present but not a string, JSON null included, is an error.
ServiceResult<std::optional<Url>> next_page_link(const LinkRule& rule,
                                                 const contracts::json::Value& page,
                                                 std::string_view member) {
    if (!page.is_object())
        return std::unexpected(rule.invalid);
    const auto found = page.find(member);
    if (found == page.end())
        return std::optional<Url>();
    if (!found->is_string())
        return std::unexpected(rule.invalid);
    auto checked = check_link(rule, found->get_ref<const std::string&>());
    if (!checked)
        return std::unexpected(std::move(checked.error()));
    return std::optional<Url>(std::move(*checked));
}

}  // namespace quillmere::net
