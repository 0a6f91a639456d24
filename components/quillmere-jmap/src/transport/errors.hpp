#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "quillmere/contracts/json/value.hpp"
#include "quillmere/contracts/provider/provider_error.hpp"
#include "quillmere/contracts/provider/provider_task.hpp"
#include "quillmere/net/http.hpp"
#include "quillmere/net/net_error.hpp"
#include "quillmere/net/service_call.hpp"

namespace quillmere::jmap::transport {

using contracts::provider::ProviderError;
using contracts::provider::ProviderResult;
using Json = contracts::json::Value;

// What a server "tooLarge" or 413 names when it gives no limit of its own.
inline constexpr std::uint64_t kServerSizeLimit = 104'857'600;
inline constexpr std::chrono::seconds kDefaultThrottleDelay{60};

inline std::unexpected<ProviderError> protocol_failure(std::string_view text) {
    return std::unexpected(ProviderError::protocol(text));
}

// The ProviderError of a JMAP method-level error or SetError, by its "type". A "forbidden"
// refuses that one object: Protocol kRefusedItem with the type and the server's description.
// A limit the object goes beyond (too many mailboxes or keywords, too large) has a text of its
// own with the server's description; "rateLimit" waits.
ProviderError map_method_error(const Json& error);

// Whether the error is one of the server's limits (tooManyMailboxes, tooManyKeywords, tooLarge,
// requestTooLarge, rateLimit, overQuota), whose text says so whatever was refused.
bool is_limit_refusal(const Json& error);

inline constexpr std::string_view kRefusedItem = "Mail server refused this item";

// The status rows and texts of the JMAP API and its blob and event endpoints.
extern const net::ServiceProfile kJmapService;

// Of a throttling answer: whether its rate-limit policy names the upload quota.
void note_upload_quota(const net::HttpResponse& response,
                       contracts::provider::ThrottleDetail& detail);

// 2xx passes; everything else becomes its error. 429 and 503 are Throttled with the server's
// Retry-After (from `now`), the host of `url`, and whether an upload quota was named. A 403 of
// a request on one item (a blob) fails that item with kRefusedItem; any other holds for the
// account.
ProviderResult<void> check_http_status(
    const net::HttpResponse& response, std::string_view url,
    net::RequestScope scope = net::RequestScope::Account,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// A request that got no usable response.
ProviderError describe_http_failure(const net::NetError& error, std::uint64_t size_limit);

// First value of a header, names compared without regard to case.
std::optional<std::string_view> header_value(const net::HttpResponse& response,
                                             std::string_view name);

// Whether a /set answer did what was asked for one object (see the table of uses in the mail
// provider). No identifier: success.
ProviderResult<void> check_set_result(const Json& answer, std::string_view success_member,
                                      std::string_view failure_member,
                                      std::optional<std::string_view> id,
                                      bool not_found_is_success);

// Nothing -> Protocol "JMAP response does not match the request".
ProviderResult<Json> require_method_response(std::optional<Json> arguments);

// The member's string, or Protocol "JMAP result field is missing".
ProviderResult<std::string> require_result_field(const Json& value, std::string_view name);

}  // namespace quillmere::jmap::transport
