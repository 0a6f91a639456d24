/*
 * Performs the authenticated GET requests to Microsoft Graph and turns their failures into
 * provider errors. send does the work: it consults the provider's hold, obtains a token, takes an
 * in-flight permit, sends, and then judges the status against kGraphRead. get_json parses the body
 * it returns, and get_me and get_message build on get_json. For item requests send also calls
 * get_me, to tell a refused item from a refused sign-in, so the two depend on each other.
 */
#include <fmt/format.h>

#include <memory>
#include <utility>

#include "quillmere/contracts/support/char_classes.hpp"
#include "quillmere/contracts/support/retry_after.hpp"
#include "quillmere/graph/lib.hpp"
#include "quillmere/net/service_call.hpp"

namespace quillmere::graph::lib {

// Reads the "code" string inside the "error" object. Any other shape gives nullopt rather than an
// error, since this runs while a failure is already being reported. A body longer than
// kErrorBodyLimit is cut before parsing, so its JSON is normally incomplete and yields no code.
std::optional<std::string> odata_error_code(const net::HttpResponse& response) {
    auto parsed =
        contracts::json::parse_value(std::string_view(response.body).substr(0, kErrorBodyLimit));
    if (!parsed || !parsed->is_object())
        return std::nullopt;
    auto error = parsed->find("error");
    if (error == parsed->end() || !error->is_object())
        return std::nullopt;
    auto code = error->find("code");
    if (code == error->end() || !code->is_string())
        return std::nullopt;
    return net::reason_token(code->get_ref<const std::string&>(), 128, "._");
}

namespace {

// A read refused for this one resource (403), or for any reason but an outage, a throttle, a
// missing item or a gone change token, is "rejected" with the service's code; a 401 is asked
// once more by the bearer loop.
constexpr net::StatusRow kReadRows[] = {
    {300, 399, net::StatusAnswer::Refused},     {403, 403, net::StatusAnswer::Refused},
    {409, 409, net::StatusAnswer::Refused},     {410, 410, net::StatusAnswer::Conflict},
    {412, 412, net::StatusAnswer::Refused},     {503, 503, net::StatusAnswer::Throttled},
    {600, 999, net::StatusAnswer::Unavailable},
};

const net::ServiceProfile kGraphRead{
    .rows = kReadRows,
    .otherwise = net::StatusAnswer::Refused,
    .transport = {.failed = kRequestFailed, .interrupted = kResponseInterrupted},
    .retry = kGraphRetry,
    .unavailable = kServiceUnavailable,
    .rejected = kRequestFailed,
    .refused = "Microsoft Graph rejected the request",
    .reason = &odata_error_code,
};

using contracts::support::has_control;

}  // namespace

// Wraps a bare status and body in a response, so that the error is built by the same profile that
// send uses. No headers are filled in.
cp::ProviderError rejected_error(long status, std::string_view body) {
    net::HttpResponse response;
    response.status = status;
    response.body = std::string(body.substr(0, kErrorBodyLimit));
    return net::refused_error(kGraphRead, response);
}

// A reference is usable only with this provider's account and with a remote id of 1 to
// kRemoteIdLimit bytes.
cp::ProviderResult<void> check_reference(const GraphProvider& provider, const RemoteRef& ref) {
    if (ref.account_id != provider.account_id() || ref.remote_id.empty() ||
        ref.remote_id.size() > kRemoteIdLimit)
        return std::unexpected(invalid_response_error());
    return {};
}

// Both callbacks hold the provider by reference, so it must outlive the returned object.
net::BearerTokens bearer_tokens(GraphProvider& provider) {
    return {
        .access_token = [&provider] { return provider.tokens().access_token(); },
        .drop_token =
            [&provider](std::string rejected) {
                return provider.tokens().discard_token(std::move(rejected));
            },
    };
}

namespace {

// Gives back the first refused token only: the renewed one stays for the probe of the account's
// own endpoint, which gives it back itself when refused there too.
runtime::Task<void> discard_first(GraphProvider& provider, std::shared_ptr<bool> discarded,
                                  std::string rejected) {
    // exchange returns the old value: the first call sees false and discards its token, and every
    // later call sees true and leaves the token in place.
    if (std::exchange(*discarded, true))
        co_return;
    co_await provider.tokens().discard_token(std::move(rejected));
}

}  // namespace

ProviderTask<std::string> send(GraphProvider& provider, net::Url url, std::uint64_t limit,
                               std::string_view prefer, net::RequestScope scope) {
    // The header starts with the fixed preferences and the caller's follow after a comma, so both
    // travel in a single Prefer line.
    std::string preferences(kPreferHeader);
    if (!prefer.empty()) {
        preferences += ", ";
        preferences += prefer;
    }
    // While a hold is in force the stored error is returned at once, before any token or permit is
    // asked for.
    if (auto held = provider.hold().held())
        co_return std::unexpected(std::move(*held));
    auto tokens = bearer_tokens(provider);
    if (scope == net::RequestScope::Item)
        tokens.drop_token = [&provider,
                             discarded = std::make_shared<bool>(false)](std::string rejected) {
            return discard_first(provider, discarded, std::move(rejected));
        };
    auto response = co_await net::send_with_bearer(
        tokens, true, cp::ProviderError::network(kRequestFailed),
        [&](std::string authorization) -> ProviderTask<net::HttpResponse> {
            // Built anew for each attempt, because the authorization differs after a renewal and
            // the request is moved into the client. preferences is therefore copied, not moved.
            net::HttpRequest request;
            request.method = "GET";
            request.url = url.href();
            request.headers = {{"Authorization", std::move(authorization)},
                               {"Prefer", preferences}};
            // Redirects are not followed; a 3xx answer comes back as a status, and kReadRows
            // counts it as refused.
            request.redirects = net::RedirectPolicy::off();
            request.connect_timeout = kGraphConnectTimeout;
            request.total_timeout = kGraphRequestTimeout;
            request.max_response_bytes = limit;
            auto permit = co_await provider.in_flight().acquire();
            if (!permit)
                co_return std::unexpected(cp::ProviderError::network(kRequestFailed));
            auto sent = co_await provider.http().send(std::move(request));
            // Gives the permit back as soon as the exchange is over, on success and on failure
            // alike.
            permit = {};
            if (!sent)
                co_return std::unexpected(
                    net::transport_error(kGraphRead.transport, sent.error(), limit));
            co_return std::move(*sent);
        });
    if (!response) {
        // The hold is told of the error before it is returned, since it decides whether later
        // requests are stopped.
        provider.hold().note(response.error());
        co_return std::unexpected(std::move(response.error()));
    }
    // A renewed token refused again for one item while the account's own endpoint takes it:
    // the item is refused, not the sign-in, and nothing holds the account's other requests.
    // Only that endpoint's own refusal is the sign-in's; any other failure of it says nothing
    // yet and is answered as it is.
    if (response->status == 401 && scope == net::RequestScope::Item) {
        auto me = co_await get_me(provider);
        if (me)
            co_return std::unexpected(net::refused_error(kGraphRead, *response));
        // An Auth error from the probe falls through to the status check below, which then treats
        // the original 401 as the account's and reports it to the hold.
        if (me.error().kind() != cp::ProviderError::Kind::Auth)
            co_return std::unexpected(std::move(me.error()));
    }
    if (auto status = net::check_status(kGraphRead, *response, url.href()); !status) {
        provider.hold().note(status.error());
        co_return std::unexpected(std::move(status.error()));
    }
    co_return std::move(response->body);
}

// Every failure of send passes through unchanged; only a body that is not JSON becomes an invalid
// response. The value may be of any JSON type, so callers check for an object themselves.
ProviderTask<contracts::json::Value> get_json(GraphProvider& provider, net::Url url,
                                              std::string_view prefer, net::RequestScope scope) {
    auto body = co_await send(provider, std::move(url), kJsonBodyLimit, prefer, scope);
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
    // The id must be a string of 1 to 128 bytes.
    if (id == value->end() || !id->is_string() || id->get_ref<const std::string&>().empty() ||
        id->get_ref<const std::string&>().size() > 128)
        co_return std::unexpected(invalid_response_error());
    const contracts::json::Value* address = nullptr;
    // mail is preferred; when it is missing, null or empty, userPrincipalName is used instead. An
    // empty userPrincipalName is still picked here and then fails the test for "@" below.
    if (auto mail = value->find("mail");
        mail != value->end() && mail->is_string() && !mail->get_ref<const std::string&>().empty())
        address = &*mail;
    else if (auto upn = value->find("userPrincipalName"); upn != value->end() && upn->is_string())
        address = &*upn;
    if (address == nullptr)
        co_return std::unexpected(invalid_response_error());
    const auto& text = address->get_ref<const std::string&>();
    // A plausibility check rather than full address parsing: an "@" somewhere, at most 320 bytes
    // and no control characters.
    if (text.find('@') == std::string::npos || text.size() > 320 || has_control(text))
        co_return std::unexpected(invalid_response_error());
    co_return Me{id->get<std::string>(), text};
}

ProviderTask<contracts::json::Value> get_message(GraphProvider& provider, std::string message_id,
                                                 std::string_view fields) {
    // The id is one path segment, so a "/" within it is sent as "%2F" and cannot split the path.
    auto base = endpoint_url(provider, {"me", "messages", message_id});
    if (!base)
        co_return std::unexpected(std::move(base.error()));
    auto url = with_query(*base, {{"$select", fields}});
    // Item scope makes a repeated 401 count against this message when get_me still succeeds.
    co_return co_await get_json(provider, std::move(url), {}, net::RequestScope::Item);
}

// Returns the message's JSON, limited to the fields that describe its state and folder, not a URL.
ProviderTask<contracts::json::Value> message_url(GraphProvider& provider, std::string message_id) {
    co_return co_await get_message(
        provider, std::move(message_id),
        "id,changeKey,receivedDateTime,isRead,isDraft,flag,categories,parentFolderId");
}

}  // namespace quillmere::graph::lib
