#include "transport/errors.hpp"

#include <algorithm>
#include <array>

#include "quillmere/contracts/support/ascii.hpp"
#include "quillmere/contracts/support/retry_after.hpp"
#include "quillmere/net/url.hpp"

namespace quillmere::jmap::transport {

using contracts::provider::AuthKind;
using contracts::provider::ThrottleDetail;

ProviderError map_method_error(const Json& error) {
    const Json* type = nullptr;
    if (error.is_object()) {
        auto it = error.find("type");
        if (it != error.end() && it->is_string())
            type = &*it;
    }
    if (type == nullptr)
        return ProviderError::protocol("JMAP server rejected the operation");
    const auto& t = type->get_ref<const std::string&>();
    if (t == "notFound" || t == "blobNotFound" || t == "accountNotFound")
        return ProviderError::not_found();
    if (t == "tooLarge")
        return ProviderError::too_large(kServerSizeLimit);
    if (t == "forbidden" || t == "accountReadOnly")
        return ProviderError::auth(AuthKind::PermissionDenied);
    if (t == "overQuota")
        return ProviderError::protocol("Account storage quota is exceeded");
    if (t == "serverFail" || t == "serverUnavailable")
        return ProviderError::network("Mail server could not complete the operation");
    if (t == "stateMismatch" || t == "alreadyExists" || t == "tooManyChanges" ||
        t == "cannotCalculateChanges")
        return ProviderError::conflict();
    if (t == "unknownMethod" || t == "unknownCapability" || t == "accountNotSupportedByMethod")
        return ProviderError::unsupported("JMAP server method");
    return ProviderError::protocol("JMAP server rejected the operation");
}

std::optional<std::string_view> header_value(const net::HttpResponse& response,
                                             std::string_view name) {
    return response.header(name);
}

namespace {

using contracts::support::ascii_icontains;

}  // namespace

ProviderResult<void> check_http_status(const net::HttpResponse& response, std::string_view url,
                                       std::chrono::system_clock::time_point now) {
    const long s = response.status;
    if (s >= 200 && s <= 299)
        return {};
    switch (s) {
        case 401:
            return std::unexpected(ProviderError::auth(AuthKind::SignInRequired));
        case 403:
            return std::unexpected(ProviderError::auth(AuthKind::PermissionDenied));
        case 404:
            return std::unexpected(ProviderError::not_found());
        case 409:
        case 412:
            return std::unexpected(ProviderError::conflict());
        case 413:
            return std::unexpected(ProviderError::too_large(kServerSizeLimit));
        case 429:
        case 503: {
            const auto retry = contracts::support::parse_retry_after(
                header_value(response, "Retry-After"), now, kDefaultThrottleDelay);
            ThrottleDetail detail;
            if (auto parsed = net::Url::parse(url); parsed && !parsed->host().empty())
                detail.server = std::string(parsed->host());
            detail.http_status = static_cast<std::uint16_t>(s);
            detail.server_delay = retry.from_server;
            // A rate-limit policy that names the upload quota (RateLimit-Policy: ...upload...).
            if (auto policy = header_value(response, "RateLimit-Policy"))
                detail.upload_quota = ascii_icontains(*policy, "upload");
            return std::unexpected(ProviderError::throttled(
                std::chrono::duration_cast<std::chrono::milliseconds>(retry.delay), detail));
        }
        default:
            break;
    }
    if (s >= 300 && s <= 399)
        return std::unexpected(
            ProviderError::protocol("JMAP redirect requires an explicitly configured endpoint"));
    if (s >= 500 && s <= 599)
        return std::unexpected(ProviderError::network("Mail server is temporarily unavailable"));
    return std::unexpected(ProviderError::protocol("Mail server rejected the request"));
}

ProviderError describe_http_failure(const net::NetError& error, std::uint64_t size_limit) {
    using K = net::NetErrorKind;
    switch (error.kind) {
        case K::Timeout:
            return ProviderError::network("Mail server request timed out");
        case K::Certificate:
        case K::Tls:
            return ProviderError::network(
                "Cannot establish a trusted HTTPS connection to the mail server");
        case K::Connect:
        case K::Resolve:
            return ProviderError::network("Could not connect to the mail server");
        case K::TooLarge:
            return ProviderError::too_large(size_limit);
        default:
            return ProviderError::network("Mail server connection failed");
    }
}

ProviderResult<void> check_set_result(const Json& answer, std::string_view success_member,
                                      std::string_view failure_member,
                                      std::optional<std::string_view> id,
                                      bool not_found_is_success) {
    if (!id)
        return {};
    const std::string key(*id);
    if (answer.is_object()) {
        auto failures = answer.find(std::string(failure_member));
        if (failures != answer.end() && failures->is_object()) {
            auto entry = failures->find(key);
            if (entry != failures->end()) {
                if (not_found_is_success && entry->is_object()) {
                    auto type = entry->find("type");
                    if (type != entry->end() && type->is_string() &&
                        type->get_ref<const std::string&>() == "notFound")
                        return {};
                }
                return std::unexpected(map_method_error(*entry));
            }
        }
        auto successes = answer.find(std::string(success_member));
        if (successes != answer.end()) {
            if (successes->is_array()) {
                for (const auto& item : *successes)
                    if (item.is_string() && item.get_ref<const std::string&>() == key)
                        return {};
            } else if (successes->is_object() && successes->contains(key)) {
                return {};
            }
        }
    }
    return std::unexpected(ProviderError::protocol("Server did not confirm all requested changes"));
}

ProviderResult<Json> require_method_response(std::optional<Json> arguments) {
    if (!arguments)
        return std::unexpected(ProviderError::protocol("JMAP response does not match the request"));
    return std::move(*arguments);
}

ProviderResult<std::string> require_result_field(const Json& value, std::string_view name) {
    if (value.is_object()) {
        auto it = value.find(std::string(name));
        if (it != value.end() && it->is_string())
            return it->get<std::string>();
    }
    return std::unexpected(ProviderError::protocol("JMAP result field is missing"));
}

}  // namespace quillmere::jmap::transport
