#include <curl/curl.h>

#include "quillmere/gmail/transport.hpp"

namespace quillmere::gmail::transport {

namespace {

constexpr std::chrono::seconds kRateLimitDelay{60};

// Header values go to the wire as given: a control character (tab aside) could end the line
// and start another header.
bool header_safe(std::string_view value) {
    for (const char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c < 0x20 && c != '\t') || c == 0x7F)
            return false;
    }
    return true;
}

enum class Refusal { RateLimited, NotEnabled, Denied };

// Google's error document: {"error": {"errors": [{"reason"}], "status"}}.
Refusal classify_forbidden(std::string_view body) {
    if (body.size() > kErrorBodyLimit)
        return Refusal::Denied;
    auto parsed = contracts::json::parse_value(body);
    if (!parsed || !parsed->is_object())
        return Refusal::Denied;
    const auto error = parsed->find("error");
    if (error == parsed->end() || !error->is_object())
        return Refusal::Denied;
    bool not_enabled = false;
    if (const auto errors = error->find("errors"); errors != error->end() && errors->is_array()) {
        for (const Json& entry : *errors) {
            if (!entry.is_object())
                continue;
            const auto reason = entry.find("reason");
            if (reason == entry.end() || !reason->is_string())
                continue;
            const auto& text = reason->get_ref<const std::string&>();
            // dailyLimitExceeded passes by waiting too; it is no permission refusal.
            if (text == "quotaExceeded" || text == "userRateLimitExceeded" ||
                text == "rateLimitExceeded" || text == "dailyLimitExceeded")
                return Refusal::RateLimited;
            if (text == "accessNotConfigured")
                not_enabled = true;
        }
    }
    if (const auto status = error->find("status");
        status != error->end() && status->is_string() &&
        status->get_ref<const std::string&>() == "RESOURCE_EXHAUSTED")
        return Refusal::RateLimited;
    return not_enabled ? Refusal::NotEnabled : Refusal::Denied;
}

// People answers a stale etag with 400 FAILED_PRECONDITION rather than 409 or 412.
bool stale_precondition(std::string_view body) {
    if (body.size() > kErrorBodyLimit)
        return false;
    auto parsed = contracts::json::parse_value(body);
    if (!parsed || !parsed->is_object())
        return false;
    const auto error = parsed->find("error");
    if (error == parsed->end() || !error->is_object())
        return false;
    const auto status = error->find("status");
    return status != error->end() && status->is_string() &&
           status->get_ref<const std::string&>() == "FAILED_PRECONDITION";
}

runtime::Task<ProviderError> throttled(GoogleTransport& transport, GoogleApi api,
                                       std::chrono::seconds delay) {
    if (api == GoogleApi::Gmail)
        co_await delay_next_request(transport, delay);
    co_return ProviderError::throttled(
        std::chrono::duration_cast<std::chrono::milliseconds>(delay));
}

// Step 4: reserve this call's start under pacing_lock. Abandoned while waiting, the reservation
// is never made.
runtime::Task<void> pace(GoogleTransport& transport, std::uint32_t units) {
    auto permit = co_await acquire_request_permit(transport.pacing_lock());
    co_await transport.clock().wait_until(transport.next_request_at());
    transport.next_request_at() = transport.clock().now() + units * kUnitSpacing;
}

}  // namespace

ProviderTask<Json> send_request(GoogleTransport& transport, GoogleApi api, std::string method,
                                std::vector<std::string> path, QueryPairs query,
                                std::optional<Json> body, std::optional<std::string> if_match) {
    auto url = build_url(transport.origins(), api, path, query);
    if (!url)
        co_return std::unexpected(std::move(url.error()));
    std::optional<std::string> payload;
    if (body) {
        try {
            payload.emplace();
            payload->reserve(128);
            *payload = contracts::json::to_text(*body);
        } catch (const std::exception&) {
            co_return std::unexpected(ProviderError::protocol(kInvalidRequest));
        }
    }
    const bool gmail = api == GoogleApi::Gmail;
    const std::uint64_t limit = gmail ? kGmailBodyLimit : kOtherBodyLimit;
    const std::uint32_t units = gmail ? quota_units(method, path) : 0;

    for (int attempt = 0; attempt < 2; ++attempt) {
        if (gmail)
            co_await pace(transport, units);
        auto token = co_await transport.token_source().access_token();
        if (!token)
            co_return std::unexpected(std::move(token.error()));
        if (!header_safe(*token) || (if_match && !header_safe(*if_match)))
            co_return std::unexpected(ProviderError::network(kRequestFailed));

        net::HttpRequest request;
        request.method = method;
        request.url = *url;
        request.headers.push_back({"Authorization", "Bearer " + *token});
        if (payload) {
            request.headers.push_back({"Content-Type", "application/json"});
            request.body = *payload;
        }
        if (if_match)
            request.headers.push_back({"If-Match", *if_match});
        request.redirects = net::RedirectPolicy::off();
        request.proxy = net::ProxyMode::None;
        request.connect_timeout = kConnectTimeout;
        request.total_timeout = kRequestTimeout;
        request.max_response_bytes = limit;
        // A write whose answer was lost is settled by its caller, never sent again here.
        request.repeatable = method == "GET";
        auto arrived = std::make_shared<std::atomic<std::uint64_t>>(0);
        request.received_bytes = arrived;
        auto collected = std::make_shared<ResponseBody>();
        collected->transport = &transport;
        collected->limit = limit;
        request.body_sink = [collected](std::string_view chunk) {
            read_response_body(*collected, chunk);
        };

        auto response = co_await transport.client().send(std::move(request));
        if (!response) {
            const net::NetError& error = response.error();
            if (error.kind == net::NetErrorKind::TooLarge) {
                // The chunk the client refused at the limit was counted by no sink.
                const std::uint64_t seen = arrived->load();
                const std::uint64_t kept = collected->bytes.size();
                if (kept > 0 && seen > kept)
                    transport.count_received(seen - kept);
                co_return std::unexpected(ProviderError::too_large(limit));
            }
            if (!collected->bytes.empty() || error.transport_code == CURLE_PARTIAL_FILE)
                co_return std::unexpected(ProviderError::network(kIncompleteResponse));
            co_return std::unexpected(ProviderError::network(kRequestFailed));
        }

        const long status = response->status;
        if (status >= 200 && status <= 299) {
            if (collected->too_large)
                co_return std::unexpected(ProviderError::too_large(limit));
            if (collected->bytes.empty())
                co_return Json(nullptr);
            auto parsed = contracts::json::parse_value(collected->bytes);
            if (!parsed)
                co_return std::unexpected(ProviderError::protocol(kInvalidJson));
            co_return std::move(*parsed);
        }
        if (status == 401) {
            co_await transport.token_source().reject_token(std::move(*token));
            if (attempt == 0 && method == "GET")
                continue;
            co_return std::unexpected(ProviderError::auth(cp::AuthKind::AccessTokenExpired));
        }
        if (status == 403) {
            switch (classify_forbidden(response->body)) {
                case Refusal::RateLimited:
                    co_return std::unexpected(co_await throttled(transport, api, kRateLimitDelay));
                case Refusal::NotEnabled:
                    co_return std::unexpected(ProviderError::protocol(kNotEnabled));
                case Refusal::Denied:
                    co_return std::unexpected(ProviderError::auth(cp::AuthKind::PermissionDenied));
            }
        }
        if (status == 404 || status == 410)
            co_return std::unexpected(ProviderError::not_found());
        if (status == 409 || status == 412 ||
            (status == 400 && api == GoogleApi::People && stale_precondition(response->body)))
            co_return std::unexpected(ProviderError::conflict());
        if (status == 429 || (status >= 500 && status <= 599)) {
            const auto delay = retry_after_delay(response->header("Retry-After"));
            co_return std::unexpected(co_await throttled(transport, api, delay));
        }
        co_return std::unexpected(ProviderError::protocol(kRejected));
    }
    co_return std::unexpected(ProviderError::auth(cp::AuthKind::AccessTokenExpired));
}

}  // namespace quillmere::gmail::transport
