#include <curl/curl.h>
#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <limits>

#include "quillmere/contracts/support/char_classes.hpp"
#include "quillmere/contracts/support/retry_after.hpp"
#include "quillmere/graph/lib.hpp"

namespace quillmere::graph::lib {
namespace {

constexpr std::chrono::seconds kDefaultRetryDelay{60};
constexpr std::uint64_t kMaxRetryDelay = 4'294'967'295;

// The OData error code, when it is a token of letters, digits, "." and "_" (1 to 128 bytes).
std::optional<std::string> odata_error_code(std::string_view body) {
    auto parsed = contracts::json::parse_value(body.substr(0, kErrorBodyLimit));
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    auto error = parsed->find("error");
    if (error == parsed->end() || !error->is_object())
        return std::nullopt;
    auto code = error->find("code");
    if (code == error->end() || !code->is_string())
        return std::nullopt;
    const auto& text = code->get_ref<const std::string&>();
    if (text.empty() || text.size() > 128)
        return std::nullopt;
    for (unsigned char c : text) {
        if (std::isalnum(c) == 0 && c != '.' && c != '_')
            return std::nullopt;
    }
    return text;
}

cp::ProviderError transport_failure(const net::NetError& error, std::uint64_t limit) {
    if (error.kind == net::NetErrorKind::TooLarge)
        return cp::ProviderError::too_large(limit);
    // The answer's head arrived and its body stopped short.
    if (error.transport_code == CURLE_PARTIAL_FILE)
        return cp::ProviderError::network(kResponseInterrupted);
    return cp::ProviderError::network(kRequestFailed);
}

using contracts::support::has_control;

}  // namespace

cp::ProviderError rejected_error(long status, std::string_view body) {
    if (auto code = odata_error_code(body))
        return cp::ProviderError::protocol(
            fmt::format("Microsoft Graph rejected the request (HTTP {}, {})", status, *code));
    return cp::ProviderError::protocol(
        fmt::format("Microsoft Graph rejected the request (HTTP {})", status));
}

std::chrono::seconds retry_delay(std::optional<std::string_view> value,
                                 std::chrono::system_clock::time_point now) {
    if (!value || value->empty())
        return kDefaultRetryDelay;
    for (unsigned char c : *value) {
        if ((c < 0x20 || c > 0x7E) && c != '\t')
            return kDefaultRetryDelay;
    }
    // The HTTP-date form ("Wed, 16 Dec 2026 09:00:00 GMT") is read by the one shared reader.
    if (std::isalpha(static_cast<unsigned char>(value->front())) != 0)
        return contracts::support::parse_retry_after(value, now, kDefaultRetryDelay).delay;
    std::string_view digits = *value;
    if (digits.starts_with('+'))
        digits.remove_prefix(1);
    if (digits.empty())
        return kDefaultRetryDelay;
    std::uint64_t seconds = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return kDefaultRetryDelay;
    }
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    if (ec == std::errc::result_out_of_range) {
        seconds = kMaxRetryDelay;  // beyond 64 bits: still a count of seconds, and a long one
    } else if (ec != std::errc() || end != digits.data() + digits.size()) {
        return kDefaultRetryDelay;
    }
    if (seconds == 0)
        seconds = 1;
    if (seconds > kMaxRetryDelay)
        seconds = kMaxRetryDelay;
    return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

cp::ProviderResult<void> check_reference(const GraphProvider& provider, const RemoteRef& ref) {
    if (ref.account_id != provider.account_id() || ref.remote_id.empty() ||
        ref.remote_id.size() > kRemoteIdLimit)
        return std::unexpected(invalid_response_error());
    return {};
}

ProviderTask<std::string> send(GraphProvider& provider, net::Url url, std::uint64_t limit,
                               std::string_view prefer) {
    std::string preferences(kPreferHeader);
    if (!prefer.empty()) {
        preferences += ", ";
        preferences += prefer;
    }
    for (int attempt = 1; attempt <= 2; ++attempt) {
        auto token = co_await provider.tokens().access_token();
        if (!token)
            co_return std::unexpected(std::move(token.error()));

        net::HttpRequest request;
        request.method = "GET";
        request.url = url.href();
        request.headers = {{"Authorization", "Bearer " + *token}, {"Prefer", preferences}};
        request.redirects = net::RedirectPolicy::off();
        request.connect_timeout = kGraphConnectTimeout;
        request.total_timeout = kGraphRequestTimeout;
        request.max_response_bytes = limit;

        auto permit = co_await provider.in_flight().acquire();
        if (!permit)
            co_return std::unexpected(cp::ProviderError::network(kRequestFailed));
        auto response = co_await provider.http().send(std::move(request));
        permit = {};
        if (!response)
            co_return std::unexpected(transport_failure(response.error(), limit));

        const long status = response->status;
        if (status >= 200 && status <= 299)
            co_return std::move(response->body);
        if (status == 401) {
            co_await provider.tokens().discard_token(std::move(*token));
            if (attempt == 1)
                continue;
            co_return std::unexpected(cp::ProviderError::auth(cp::AuthKind::SignInRequired));
        }
        // A refusal of this one resource: signing in again cannot change it, and the rest of
        // the mailbox may well be readable.
        if (status == 403)
            co_return std::unexpected(rejected_error(status, response->body));
        if (status == 404)
            co_return std::unexpected(cp::ProviderError::not_found());
        if (status == 410)
            co_return std::unexpected(cp::ProviderError::conflict());
        if (status == 429 || status == 503) {
            const auto delay = retry_delay(response->header("Retry-After"));
            co_return std::unexpected(cp::ProviderError::throttled(
                std::chrono::duration_cast<std::chrono::milliseconds>(delay),
                cp::ThrottleDetail{.server = std::string(url.host()),
                                   .http_status = static_cast<std::uint16_t>(status),
                                   .server_delay = response->header("Retry-After").has_value()}));
        }
        if (status >= 500)
            co_return std::unexpected(cp::ProviderError::network(kServiceUnavailable));
        co_return std::unexpected(rejected_error(status, response->body));
    }
    co_return std::unexpected(cp::ProviderError::auth(cp::AuthKind::SignInRequired));
}

ProviderTask<contracts::json::Value> get_json(GraphProvider& provider, net::Url url,
                                              std::string_view prefer) {
    auto body = co_await send(provider, std::move(url), kJsonBodyLimit, prefer);
    if (!body)
        co_return std::unexpected(std::move(body.error()));
    auto parsed = contracts::json::parse_value(*body);
    if (!parsed)
        co_return std::unexpected(invalid_response_error());
    co_return std::move(*parsed);
}

ProviderTask<Me> get_me(GraphProvider& provider) {
    auto base = endpoint_url(provider, {"me"});
    if (!base)
        co_return std::unexpected(std::move(base.error()));
    auto url = with_query(*base, {{"$select", "id,mail,userPrincipalName"}});
    auto value = co_await get_json(provider, std::move(url));
    if (!value)
        co_return std::unexpected(std::move(value.error()));
    if (!value->is_object())
        co_return std::unexpected(invalid_response_error());
    auto id = value->find("id");
    if (id == value->end() || !id->is_string() || id->get_ref<const std::string&>().empty() ||
        id->get_ref<const std::string&>().size() > 128)
        co_return std::unexpected(invalid_response_error());
    const contracts::json::Value* address = nullptr;
    if (auto mail = value->find("mail");
        mail != value->end() && mail->is_string() && !mail->get_ref<const std::string&>().empty())
        address = &*mail;
    else if (auto upn = value->find("userPrincipalName"); upn != value->end() && upn->is_string())
        address = &*upn;
    if (address == nullptr)
        co_return std::unexpected(invalid_response_error());
    const auto& text = address->get_ref<const std::string&>();
    if (text.find('@') == std::string::npos || text.size() > 320 || has_control(text))
        co_return std::unexpected(invalid_response_error());
    co_return Me{id->get<std::string>(), text};
}

ProviderTask<contracts::json::Value> message_url(GraphProvider& provider, std::string message_id) {
    auto base = endpoint_url(provider, {"me", "messages", message_id});
    if (!base)
        co_return std::unexpected(std::move(base.error()));
    auto url = with_query(
        *base, {{"$select",
                 "id,changeKey,receivedDateTime,isRead,isDraft,flag,categories,parentFolderId"}});
    co_return co_await get_json(provider, std::move(url));
}

}  // namespace quillmere::graph::lib
