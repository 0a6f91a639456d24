/*
 * Sends changes to Microsoft Graph and sorts each failure by whether the change certainly did not
 * happen. send_write makes the exchange and sets that mark, send_change_settled builds the address
 * and JSON text for it, and send_change passes on the result without the mark. The two mail
 * functions check their references first and then move messages one at a time through send_change.
 * Deleting means moving to the deleted items folder, whose id is looked up beforehand.
 */
#include "provider_results.hpp"
#include "quillmere/graph/desktop.hpp"
#include "quillmere/graph/lib.hpp"
#include "quillmere/net/service_call.hpp"

namespace quillmere::graph::desktop {
namespace {

using contracts::json::Value;
using WriteResult = std::expected<std::optional<Value>, ChangeFailure>;

// The true marks the failure as definite: nothing was written. save_event relies on it when it
// frees a creation key for another attempt, so it must not be used once the change may have been
// made.
std::unexpected<ChangeFailure> refused(cp::ProviderError error) {
    return std::unexpected(ChangeFailure{std::move(error), true});
}
// For failures after which the change may still have taken effect.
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

// A change refused for this message only (403) is rejected with the service's code; an outage
// or any status but the common ones leaves the change unconfirmed.
constexpr net::StatusRow kWriteRows[] = {
    {300, 399, net::StatusAnswer::Rejected},
    {403, 403, net::StatusAnswer::Refused},
    {500, 599, net::StatusAnswer::Rejected},
};

// Serves to turn an unsuccessful answer into an error. Whether that error is definite is decided
// separately in send_write, from the status alone.
const net::ServiceProfile kGraphWrite{
    .rows = kWriteRows,
    .retry = lib::kGraphRetry,
    .rejected = kChangeRejected,
    .refused = "Microsoft Graph rejected the request",
    .reason = &lib::odata_error_code,
};

}  // namespace

runtime::Task<WriteResult> send_write(GraphProvider& provider, Method method, net::Url url,
                                      std::string body, std::string_view content_type,
                                      std::optional<std::string> change_key) {
    if (!provider.full_access())
        co_return refused(read_only());
    std::optional<std::string> if_match;
    // An empty change key is treated like none: no If-Match goes out and the write is
    // unconditional.
    if (change_key && !change_key->empty()) {
        // The key is placed between quotes in a header, so a quote or an unprintable character in
        // it would spoil the header. The key abc becomes W/"abc".
        if (!net::printable_header_value(*change_key) || change_key->find('"') != std::string::npos)
            co_return refused(lib::invalid_response_error());
        if_match = "W/\"" + *change_key + "\"";
    }
    const auto tokens = lib::bearer_tokens(provider);
    // Set when the exchange itself failed: whether anything reached the service decides.
    std::optional<net::NetError> lost;
    auto response = co_await net::send_with_bearer(
        tokens, false, cp::ProviderError::protocol(kChangeUnconfirmed),
        [&](std::string authorization) -> cp::ProviderTask<net::HttpResponse> {
            net::HttpRequest request;
            request.method = std::string(method_name(method));
            request.url = url.href();
            // The Prefer header asks Graph for immutable ids, which stay the same when an item
            // moves to another folder of the mailbox.
            request.headers = {{"Authorization", std::move(authorization)},
                               {"Prefer", R"(IdType="ImmutableId")"}};
            // A change without a body also goes without a content type.
            if (!body.empty()) {
                request.headers.push_back({"Content-Type", std::string(content_type)});
                request.body = std::move(body);
            }
            if (if_match)
                request.headers.push_back({"If-Match", *if_match});
            // A redirect comes back as an ordinary status and ends as a refusal, so the write is
            // not carried to another address.
            request.redirects = net::RedirectPolicy::off();
            request.connect_timeout = kGraphConnectTimeout;
            request.total_timeout = kGraphRequestTimeout;
            request.max_response_bytes = lib::kJsonBodyLimit;
            // Marks the request as one that must not be repeated, because a second sending could
            // make the same change twice.
            request.repeatable = false;

            // If no permit is given, nothing was sent. lost stays empty, so this ends as a
            // definite refusal below.
            auto permit = co_await provider.in_flight().acquire();
            if (!permit)
                co_return std::unexpected(cp::ProviderError::protocol(kChangeUnconfirmed));
            auto sent = co_await provider.http().send(std::move(request));
            // Gives the slot back as soon as the exchange is over, whether it succeeded or not.
            permit = {};
            if (!sent) {
                lost = sent.error();
                co_return std::unexpected(cp::ProviderError::protocol(kChangeUnconfirmed));
            }
            co_return std::move(*sent);
        });
    // A failed exchange is definite only if never_sent says so for the stored network error. A
    // connection lost after sending may have left a finished change behind.
    if (!response && lost)
        co_return std::unexpected(
            ChangeFailure{cp::ProviderError::protocol(kChangeUnconfirmed), net::never_sent(*lost)});
    // With lost empty the failure did not come from the exchange itself, for instance when no
    // permit was given, and it counts as definite.
    if (!response)
        co_return refused(std::move(response.error()));

    const long status = response->status;
    if (status >= 200 && status <= 299) {
        // Success without content, such as a 204, gives an empty optional. Callers that need an id
        // have to test for it.
        if (response->body.empty())
            co_return std::optional<Value>{};
        auto parsed = contracts::json::parse_value(response->body);
        // The status already reported success, so an unreadable body must not be taken for a
        // refusal.
        if (!parsed)
            co_return unknown(lib::invalid_response_error());
        co_return std::optional<Value>(std::move(*parsed));
    }
    // Taking the error without a test relies on check_status failing for each status that gets
    // past the success branch.
    auto error = net::check_status(kGraphWrite, *response, url.href()).error();
    // An answer below 500 says nothing was written, unless it asked to wait (429) or came from
    // a time-out (408).
    if (status < 500 && status != 408 && status != 429)
        co_return refused(std::move(error));
    // So 404 and 412, the answer to an outdated If-Match, are definite, while 408, 429 and 503 end
    // here as unknown.
    co_return unknown(std::move(error));
}

runtime::Task<WriteResult> send_change_settled(GraphProvider& provider, Method method,
                                               std::vector<std::string> segments,
                                               std::optional<Value> body,
                                               std::optional<std::string> change_key) {
    if (!provider.full_access())
        co_return refused(read_only());
    // The views point into segments, which lives in the coroutine's own frame and must not change
    // until the address is built.
    std::vector<std::string_view> views(segments.begin(), segments.end());
    auto url = lib::endpoint_url(provider, views);
    // Nothing has been sent at this point, so the failure is definite.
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
    // Only the error is passed on. A caller that has to know whether the change may have happened
    // needs send_change_settled.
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
    // The whole list is checked before the first move, so one unusable reference stops the call
    // while nothing has moved yet.
    for (const auto& message : messages) {
        if (auto usable = lib::check_reference(provider, message); !usable)
            co_return std::unexpected(std::move(usable.error()));
    }
    std::vector<RemoteRef> moved;
    // Each move is a request of its own and the first failure ends the call. If the second of
    // three fails, the first has already moved and the third is not tried. An empty list gives an
    // empty result without a request.
    for (const auto& message : messages) {
        // Only success counts here, as the value is not used again. A failure stops the call
        // before this message is posted.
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
        // The new reference takes its id from the answer, not from the old reference, and results
        // keep the order of the input.
        auto id = lib::json_str_field(**answer, "id");
        if (!id)
            co_return std::unexpected(std::move(id.error()));
        RemoteRef ref{provider.account_id(), std::move(*id), std::nullopt};
        // Unlike the id, the change key is optional; without it the reference has no revision.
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
    // Refused before any request, so messages are not quietly moved when the caller asked for
    // permanent deletion.
    if (permanently)
        co_return std::unexpected(cp::ProviderError::unsupported(kPermanentDeletion));
    for (const auto& message : messages) {
        if (auto usable = lib::check_reference(provider, message); !usable)
            co_return std::unexpected(std::move(usable.error()));
    }
    auto base = lib::endpoint_url(provider, {"me", "mailFolders", "deleteditems"});
    if (!base)
        co_return std::unexpected(std::move(base.error()));
    // The folder is addressed by its well-known name, and only its real id is fetched, since
    // move_message needs a reference with an id as its target.
    auto url = lib::with_query(*base, {{"$select", "id"}});
    auto folder = co_await lib::get_json(provider, std::move(url));
    if (!folder)
        co_return std::unexpected(std::move(folder.error()));
    auto id = lib::json_str_field(*folder, "id");
    // An overlong id is rejected here, before it becomes the target of a move.
    if (!id || id->size() > lib::kRemoteIdLimit)
        co_return std::unexpected(lib::invalid_response_error());
    RemoteRef target{provider.account_id(), std::move(*id), std::nullopt};
    co_return co_await move_message(provider, std::move(messages), std::move(target));
}

}  // namespace quillmere::graph::desktop
