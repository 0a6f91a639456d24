/*
 * Turns the ways a mail server can refuse a request into ProviderErrors, on two levels. For HTTP,
 * check_http_status and describe_http_failure hand the work to the net layer with kJmapService,
 * which holds the texts and status rows and points back to refusal_reason and note_upload_quota
 * for reading the response. For JMAP, check_set_result looks up one object in an answer and gives
 * its failure entry to map_method_error, which decides by the "type" string.
 */
#include "transport/errors.hpp"

#include <algorithm>
#include <array>

#include "quillmere/contracts/support/ascii.hpp"
#include "quillmere/contracts/support/retry_after.hpp"
#include "quillmere/net/url.hpp"
#include "wire/text_checks.hpp"

namespace quillmere::jmap::transport {

using contracts::provider::AuthKind;
using contracts::provider::ThrottleDetail;

namespace {

// "type: description" of a JMAP error, the description as the server gave it, bounded.
std::string described(const std::string& type, const Json& error) {
    // The bound covers type and description together. `error` has to be an object, which holds
    // here because map_method_error has already read the type from it.
    std::string reason = type;
    if (auto text = error.find("description"); text != error.end() && text->is_string())
        reason += ": " + text->get<std::string>();
    return wire::truncate_chars(reason, 200);
}

}  // namespace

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
    // The three become one error, so a caller cannot tell a missing account from a missing message
    // or blob.
    if (t == "notFound" || t == "blobNotFound" || t == "accountNotFound")
        return ProviderError::not_found();
    // A read-only account refuses every write; "forbidden" refuses this one object, and signing
    // in again would not change it.
    if (t == "accountReadOnly")
        return ProviderError::auth(AuthKind::PermissionDenied);
    if (t == "forbidden")
        return ProviderError::protocol(std::string(kRefusedItem) + " (" + described(t, error) +
                                       ")");
    if (t == "overQuota")
        return ProviderError::protocol("Account storage quota is exceeded");
    // The limits of one object: what was asked goes beyond what the server holds, the same way
    // at every attempt.
    if (t == "tooManyMailboxes")
        return ProviderError::protocol(
            "Mail server holds a message in fewer folders than it was asked to (" +
            described(t, error) + ")");
    if (t == "tooManyKeywords")
        return ProviderError::protocol(
            "Mail server holds fewer keywords on a message than it was asked to (" +
            described(t, error) + ")");
    if (t == "tooLarge")
        return ProviderError::protocol("Mail server refused it as too large (" +
                                       described(t, error) + ")");
    if (t == "requestTooLarge")
        return ProviderError::protocol(
            "Mail server takes fewer objects in one request than it was sent (" +
            described(t, error) + ")");
    // Too many objects of the kind created lately: it passes with time.
    if (t == "rateLimit")
        return ProviderError::throttled(kDefaultThrottleDelay);
    // Reported as a network error rather than a protocol one: the failure is the server's and says
    // nothing against the request.
    if (t == "serverFail" || t == "serverUnavailable")
        return ProviderError::network("Mail server could not complete the operation");
    // An anchor no longer in the query's results ends a paged listing as a refused state does.
    if (t == "stateMismatch" || t == "alreadyExists" || t == "tooManyChanges" ||
        t == "cannotCalculateChanges" || t == "anchorNotFound")
        return ProviderError::conflict();
    if (t == "unknownMethod" || t == "unknownCapability" || t == "accountNotSupportedByMethod")
        return ProviderError::unsupported("JMAP server method");
    // A type with no branch above still shows in the text: "invalidProperties" described as "bad
    // date" ends it with "(invalidProperties: bad date)".
    return ProviderError::protocol("JMAP server rejected the operation (" + described(t, error) +
                                   ")");
}

// The names repeat branches of map_method_error. A limit added there has to be added here too, or
// callers will not see it as one. An error without a string type counts as no limit.
bool is_limit_refusal(const Json& error) {
    if (!error.is_object())
        return false;
    auto type = error.find("type");
    if (type == error.end() || !type->is_string())
        return false;
    const auto& t = type->get_ref<const std::string&>();
    return t == "tooManyMailboxes" || t == "tooManyKeywords" || t == "tooLarge" ||
           t == "requestTooLarge" || t == "rateLimit" || t == "overQuota";
}

std::optional<std::string_view> header_value(const net::HttpResponse& response,
                                             std::string_view name) {
    return response.header(name);
}

namespace {

using contracts::support::ascii_icontains;

// The last part of a problem document's "type" ("urn:ietf:params:jmap:error:limit" -> "limit").
std::optional<std::string> problem_type(const net::HttpResponse& response) {
    // A body of exactly 8192 bytes is still parsed; a longer one gives no type, and neither does
    // one that is not JSON. None of this is an error, since the reason only adds to a failure
    // already known.
    if (response.body.empty() || response.body.size() > 8192)
        return std::nullopt;
    auto parsed = contracts::json::parse_value(response.body);
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    auto type = parsed->find("type");
    if (type == parsed->end() || !type->is_string())
        return std::nullopt;
    std::string_view text = type->get_ref<const std::string&>();
    // Without a colon the whole text is taken; "about:blank" gives "blank". `text` views into
    // `parsed`, which lives until the return.
    return net::reason_token(
        text.substr(text.rfind(':') == std::string_view::npos ? 0 : text.rfind(':') + 1));
}

// Why the server refused: its problem document's type, else the words of a plain-text body.
std::optional<std::string> refusal_reason(const net::HttpResponse& response) {
    if (auto type = problem_type(response))
        return type;
    // A substring test, so that "text/plain; charset=utf-8" matches too. An HTML error page gives
    // no reason, which keeps its markup out of the message.
    if (ascii_icontains(response.header("Content-Type").value_or(""), "text/plain"))
        return net::server_words(response);
    return std::nullopt;
}

// 503 is listed so that it carries a wait, as 429 does, instead of ending as a plain server
// failure.
constexpr net::StatusRow kJmapRows[] = {
    {413, 413, net::StatusAnswer::TooLarge},
    {503, 503, net::StatusAnswer::Throttled},
};

}  // namespace

// Without the header `detail` stays as it was; with it, the flag is set either way, so a policy
// that does not name uploads clears it.
void note_upload_quota(const net::HttpResponse& response, ThrottleDetail& detail) {
    // A rate-limit policy that names the upload quota (RateLimit-Policy: ...upload...).
    if (auto policy = response.header("RateLimit-Policy"))
        detail.upload_quota = contracts::support::ascii_icontains(*policy, "upload");
}

// The header's extern declaration gives this const object external linkage; without it other
// sources could not link to it. The designated initializers have to keep the member order of
// ServiceProfile.
const net::ServiceProfile kJmapService{
    .rows = kJmapRows,
    .transport = {.failed = "Mail server connection failed",
                  .timed_out = "Mail server request timed out",
                  .tls_failed = "Cannot establish a trusted HTTPS connection to the mail server",
                  .connect_failed = "Could not connect to the mail server"},
    .retry = {.fallback = kDefaultThrottleDelay},
    .unavailable = "Mail server is temporarily unavailable",
    .rejected = "Mail server rejected the request",
    .redirect = "JMAP redirect requires an explicitly configured endpoint",
    .refused = kRefusedItem,
    .size_limit = kServerSizeLimit,
    .reason = &refusal_reason,
    .throttle_detail = &note_upload_quota,
};

ProviderResult<void> check_http_status(const net::HttpResponse& response, std::string_view url,
                                       net::RequestScope scope,
                                       std::chrono::system_clock::time_point now) {
    return net::check_status(kJmapService, response, url, scope, now);
}

ProviderError describe_http_failure(const net::NetError& error, std::uint64_t size_limit) {
    return net::transport_error(kJmapService.transport, error, size_limit);
}

// Failures are read before successes, so an id listed in both counts as failed. With
// `not_found_is_success`, a "notFound" entry passes at once, which suits a deletion whose object
// is already gone.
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
            // The success member may be a list of ids, as in ["M1"], or an object keyed by id, as
            // in {"M1": null}. In the object only the key counts, so a null value still confirms
            // the change.
            if (successes->is_array()) {
                for (const auto& item : *successes)
                    if (item.is_string() && item.get_ref<const std::string&>() == key)
                        return {};
            } else if (successes->is_object() && successes->contains(key)) {
                return {};
            }
        }
    }
    // Silence is not success: an id in neither member, or an answer that is not an object, ends
    // here.
    return std::unexpected(ProviderError::protocol("Server did not confirm all requested changes"));
}

ProviderResult<Json> require_method_response(std::optional<Json> arguments) {
    if (!arguments)
        return std::unexpected(ProviderError::protocol("JMAP response does not match the request"));
    // Moved out of the by-value parameter, so the JSON tree is not copied.
    return std::move(*arguments);
}

ProviderResult<std::string> require_result_field(const Json& value, std::string_view name) {
    if (value.is_object()) {
        auto it = value.find(std::string(name));
        // An empty string passes, while a number is refused and not converted.
        if (it != value.end() && it->is_string())
            return it->get<std::string>();
    }
    return std::unexpected(ProviderError::protocol("JMAP result field is missing"));
}

}  // namespace quillmere::jmap::transport
