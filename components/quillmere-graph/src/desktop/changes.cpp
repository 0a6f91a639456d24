#include <curl/curl.h>

#include "provider_results.hpp"
#include "quillmere/graph/desktop.hpp"
#include "quillmere/graph/lib.hpp"

namespace quillmere::graph::desktop {
namespace {

using contracts::json::Value;
using WriteResult = std::expected<std::optional<Value>, ChangeFailure>;

std::unexpected<ChangeFailure> refused(cp::ProviderError error) {
    return std::unexpected(ChangeFailure{std::move(error), true});
}
std::unexpected<ChangeFailure> unknown(cp::ProviderError error) {
    return std::unexpected(ChangeFailure{std::move(error), false});
}

std::string_view method_name(Method method) {
    switch (method) {
        case Method::Patch:
            return "PATCH";
        case Method::Post:
            return "POST";
        case Method::Delete:
            return "DELETE";
    }
    return "POST";
}

// Visible ASCII and spaces only: anything else cannot travel in a header value.
bool header_safe(std::string_view text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c > 0x7E)
            return false;
    }
    return true;
}

// The request never reached the service: nothing was written.
bool never_sent(const net::NetError& error) {
    switch (error.kind) {
        case net::NetErrorKind::InvalidRequest:
        case net::NetErrorKind::Resolve:
        case net::NetErrorKind::Connect:
        case net::NetErrorKind::Certificate:
        case net::NetErrorKind::Dns:
            return true;
        default:
            return error.transport_code == CURLE_COULDNT_CONNECT;
    }
}

}  // namespace

runtime::Task<WriteResult> send_write(GraphProvider& provider, Method method, net::Url url,
                                      std::string body, std::string_view content_type,
                                      std::optional<std::string> change_key) {
    if (!provider.full_access())
        co_return refused(read_only());
    std::optional<std::string> if_match;
    if (change_key && !change_key->empty()) {
        if (!header_safe(*change_key) || change_key->find('"') != std::string::npos)
            co_return refused(lib::invalid_response_error());
        if_match = "W/\"" + *change_key + "\"";
    }
    auto token = co_await provider.tokens().access_token();
    if (!token)
        co_return refused(std::move(token.error()));

    net::HttpRequest request;
    request.method = std::string(method_name(method));
    request.url = url.href();
    request.headers = {{"Authorization", "Bearer " + *token},
                       {"Prefer", R"(IdType="ImmutableId")"}};
    if (!body.empty()) {
        request.headers.push_back({"Content-Type", std::string(content_type)});
        request.body = std::move(body);
    }
    if (if_match)
        request.headers.push_back({"If-Match", *if_match});
    request.redirects = net::RedirectPolicy::off();
    request.connect_timeout = kGraphConnectTimeout;
    request.total_timeout = kGraphRequestTimeout;
    request.max_response_bytes = lib::kJsonBodyLimit;
    request.repeatable = false;

    auto permit = co_await provider.in_flight().acquire();
    if (!permit)
        co_return refused(cp::ProviderError::protocol(kChangeUnconfirmed));
    auto response = co_await provider.http().send(std::move(request));
    permit = {};
    if (!response) {
        const bool definite = never_sent(response.error());
        co_return std::unexpected(
            ChangeFailure{cp::ProviderError::protocol(kChangeUnconfirmed), definite});
    }

    const long status = response->status;
    if (status >= 200 && status <= 299) {
        if (response->body.empty())
            co_return std::optional<Value>{};
        auto parsed = contracts::json::parse_value(response->body);
        if (!parsed)
            co_return unknown(lib::invalid_response_error());
        co_return std::optional<Value>(std::move(*parsed));
    }
    switch (status) {
        case 401:
            co_await provider.tokens().discard_token(std::move(*token));
            co_return refused(cp::ProviderError::auth(cp::AuthKind::SignInRequired));
        case 403:  // this message only
            co_return refused(lib::rejected_error(status, response->body));
        case 404:
            co_return refused(cp::ProviderError::not_found());
        case 409:
        case 412:
            co_return refused(cp::ProviderError::conflict());
        case 429: {
            const auto delay = lib::retry_delay(response->header("Retry-After"));
            co_return unknown(cp::ProviderError::throttled(
                std::chrono::duration_cast<std::chrono::milliseconds>(delay),
                cp::ThrottleDetail{.server = std::string(url.host()),
                                   .http_status = 429,
                                   .server_delay = response->header("Retry-After").has_value()}));
        }
        default:
            break;
    }
    auto error = cp::ProviderError::protocol(kChangeRejected);
    if (status < 500 && status != 408)
        co_return refused(std::move(error));
    co_return unknown(std::move(error));
}

runtime::Task<WriteResult> send_change_settled(GraphProvider& provider, Method method,
                                               std::vector<std::string> segments,
                                               std::optional<Value> body,
                                               std::optional<std::string> change_key) {
    if (!provider.full_access())
        co_return refused(read_only());
    std::vector<std::string_view> views(segments.begin(), segments.end());
    auto url = lib::endpoint_url(provider, views);
    if (!url)
        co_return refused(std::move(url.error()));
    std::string text = body ? contracts::json::to_text(*body) : std::string();
    co_return co_await send_write(provider, method, std::move(*url), std::move(text),
                                  "application/json", std::move(change_key));
}

ProviderTask<std::optional<Value>> send_change(GraphProvider& provider, Method method,
                                               std::vector<std::string> segments,
                                               std::optional<Value> body,
                                               std::optional<std::string> change_key) {
    auto result = co_await send_change_settled(provider, method, std::move(segments),
                                               std::move(body), std::move(change_key));
    if (!result)
        co_return std::unexpected(std::move(result.error().error));
    co_return std::move(*result);
}

ProviderTask<std::vector<RemoteRef>> move_message(GraphProvider& provider,
                                                  std::vector<RemoteRef> messages,
                                                  RemoteRef target) {
    if (!provider.full_access())
        co_return std::unexpected(read_only());
    if (auto usable = lib::check_reference(provider, target); !usable)
        co_return std::unexpected(std::move(usable.error()));
    for (const auto& message : messages) {
        if (auto usable = lib::check_reference(provider, message); !usable)
            co_return std::unexpected(std::move(usable.error()));
    }
    std::vector<RemoteRef> moved;
    for (const auto& message : messages) {
        auto state = co_await lib::message_url(provider, message.remote_id);
        if (!state)
            co_return std::unexpected(std::move(state.error()));
        Value body = Value::object();
        body["destinationId"] = target.remote_id;
        std::vector<std::string> segments{"me", "messages", message.remote_id, "move"};
        auto answer = co_await send_change(provider, Method::Post, std::move(segments),
                                           std::move(body), std::nullopt);
        if (!answer)
            co_return std::unexpected(std::move(answer.error()));
        if (!*answer)
            co_return std::unexpected(lib::invalid_response_error());
        auto id = lib::json_str_field(**answer, "id");
        if (!id)
            co_return std::unexpected(std::move(id.error()));
        RemoteRef ref{provider.account_id(), std::move(*id), std::nullopt};
        if (auto key = lib::json_str_field(**answer, "changeKey"))
            ref.remote_rev = std::move(*key);
        moved.push_back(std::move(ref));
    }
    co_return moved;
}

ProviderTask<std::vector<RemoteRef>> move_to_deleted_items(GraphProvider& provider,
                                                           std::vector<RemoteRef> messages,
                                                           bool permanently) {
    if (!provider.full_access())
        co_return std::unexpected(read_only());
    if (permanently)
        co_return std::unexpected(cp::ProviderError::unsupported(kPermanentDeletion));
    for (const auto& message : messages) {
        if (auto usable = lib::check_reference(provider, message); !usable)
            co_return std::unexpected(std::move(usable.error()));
    }
    auto base = lib::endpoint_url(provider, {"me", "mailFolders", "deleteditems"});
    if (!base)
        co_return std::unexpected(std::move(base.error()));
    auto url = lib::with_query(*base, {{"$select", "id"}});
    auto folder = co_await lib::get_json(provider, std::move(url));
    if (!folder)
        co_return std::unexpected(std::move(folder.error()));
    auto id = lib::json_str_field(*folder, "id");
    if (!id || id->size() > lib::kRemoteIdLimit)
        co_return std::unexpected(lib::invalid_response_error());
    RemoteRef target{provider.account_id(), std::move(*id), std::nullopt};
    co_return co_await move_message(provider, std::move(messages), std::move(target));
}

}  // namespace quillmere::graph::desktop
