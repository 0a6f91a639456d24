#include "transport/client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <random>

#include "quillmere/contracts/json/value.hpp"
#include "quillmere/contracts/support/base64.hpp"
#include "quillmere/runtime/lanes.hpp"
#include "quillmere/runtime/timeout.hpp"
#include "transport/endpoints.hpp"
#include "wire/session_records.hpp"

namespace quillmere::jmap::transport {

namespace {

constexpr unsigned kMaxSessionRedirects = 3;
constexpr std::string_view kRedirectRefused =
    "JMAP redirect requires an explicitly configured endpoint";
constexpr std::string_view kOtherOrigin = "JMAP endpoints must keep the session's origin";

// A template or URL of the session resource made absolute against the session URL. Templates
// are resolved by text: their braces must reach the expansion unchanged.
std::string resolve_against(const net::Url& base, const std::string& text) {
    if (text.starts_with("https://") || text.starts_with("http://"))
        return text;
    if (text.starts_with("//"))
        return std::string(base.scheme()) + ":" + text;
    if (text.starts_with("/"))
        return base.origin() + text;
    const std::string& href = base.href();
    const auto query = href.find_first_of("?#");
    const auto cut = href.rfind('/', query == std::string::npos ? href.size() : query);
    return href.substr(0, cut + 1) + text;
}

// One exchange with the server: the request with the session's credentials and time-outs, sent,
// a failure described, the answer's body counted (also what went to the request's sink), its
// status checked for `scope` and its size within `limit`.
struct Exchanged {
    // The answer when it passed its checks.
    ProviderResult<net::HttpResponse> response;
    // The request failed before the server could have seen it.
    bool never_sent = false;
    // It waited for nothing: a pause the server asked for still held the session.
    bool held = false;
    // No connection was made, or it closed before any answer came.
    bool connect_refused = false;
    // Of the answer, when one came (the status 0 otherwise).
    long status = 0;
    // What a refusing answer's body says, when it reads as a short line of text.
    std::string refusal_words;
    std::uint64_t body_bytes = 0;
};

// The first line of a refusing answer's body when it is short printable text, as a proxy's
// "Too many connections"; empty for a document, markup or anything else.
std::string refusal_words(const net::HttpResponse& response) {
    std::string_view body = response.body;
    body = body.substr(0, body.find_first_of("\r\n"));
    while (!body.empty() && body.back() == ' ')
        body.remove_suffix(1);
    if (body.empty() || body.size() > 120 || body.front() == '{' || body.front() == '<' ||
        !net::printable_header_value(body))
        return {};
    return std::string(body);
}

struct Exchange {
    std::string method;
    std::string url;
    std::chrono::milliseconds timeout{};
    // Largest body of the answer.
    std::uint64_t limit = kMaxJsonBody;
    net::RequestScope scope = net::RequestScope::Account;
    // Headers, body, sink, redirect policy and repeatability; the rest is set by exchange.
    net::HttpRequest request{};
    // A throttling answer (429, 503) is waited out and the request sent again, alone; false
    // where the caller settles it (a call that creates, an upload with its own rounds).
    bool again_when_throttled = true;
};

// Waits for one request, a pause the session holds or a throttling answer, before its refusal
// is the caller's.
constexpr int kThrottledWaits = 5;

// Whether a throttling refusal's pause is the server's own (Retry-After), not our default.
bool asked_pause(const ProviderError& error) {
    const auto* throttled = error.get_if<ProviderError::Throttled>();
    return throttled != nullptr && throttled->detail && throttled->detail->server_delay;
}

// What the `waited`-th wait of a throttled request is, when the transport waits: the refusal
// wait doubled with each, at least the pause the server asked for. None when it is no throttle
// or the server asked longer than the longest wait: that pause is the caller's.
std::optional<std::chrono::milliseconds> throttle_wait(const ProviderError& error,
                                                       const TransportOptions& options,
                                                       int waited) {
    const auto* throttled = error.get_if<ProviderError::Throttled>();
    if (throttled == nullptr)
        return std::nullopt;
    const bool asked = asked_pause(error);
    if (asked && throttled->retry_after > options.longest_refusal_wait)
        return std::nullopt;
    const auto grown =
        std::min(options.refusal_wait * (1 << std::min(waited, 20)), options.longest_refusal_wait);
    return asked ? std::max(throttled->retry_after, grown) : grown;
}

runtime::Task<Exchanged> exchange(const JmapSession& session, Exchange call) {
    net::HttpRequest& prepared = call.request;
    prepared.method = std::move(call.method);
    prepared.url = call.url;
    prepared.connect_timeout = session.options.connect_timeout;
    prepared.total_timeout = call.timeout;
    prepared.max_response_bytes = call.limit;
    authorize_request(prepared, session.credentials);
    auto sunk = std::make_shared<std::uint64_t>(0);
    if (prepared.body_sink)
        prepared.body_sink = [sunk, sink = std::move(prepared.body_sink)](std::string_view chunk) {
            *sunk += chunk.size();
            sink(chunk);
        };
    for (int waited = 0;; ++waited) {
        Exchanged out;
        if (auto held = session.hold->held()) {
            // Another request's pause: waited out, within the same bounds as one's own.
            const auto* pause = held->get_if<ProviderError::Throttled>();
            if (pause != nullptr && pause->retry_after <= session.options.longest_refusal_wait &&
                waited < kThrottledWaits) {
                co_await runtime::sleep(jittered(pause->retry_after));
                continue;
            }
            out.never_sent = true;
            out.held = true;
            out.response = std::unexpected(std::move(*held));
            co_return out;
        }
        // Each try sends a copy: the request may go again.
        net::HttpRequest request = prepared;
        auto response = co_await session.http->send(std::move(request));
        if (!response) {
            out.never_sent = net::never_sent(response.error());
            out.connect_refused = response.error().kind == net::NetErrorKind::Connect ||
                                  net::dropped_unanswered(response.error());
            // Only the session resource follows redirects, and only on its own origin.
            out.response =
                response.error().kind == net::NetErrorKind::Redirect
                    ? protocol_failure(kRedirectRefused)
                    : std::unexpected(describe_http_failure(response.error(), call.limit));
            co_return out;
        }
        out.status = response->status;
        out.body_bytes = response->body.size() + *sunk;
        if (session.received_bytes)
            session.received_bytes->fetch_add(out.body_bytes, std::memory_order_relaxed);
        // The status first: an error answer is judged by it, whatever its body's size.
        if (auto status = check_http_status(*response, call.url, call.scope); !status) {
            // A pause the server asked for holds the session's other requests; ours (no
            // Retry-After) is this request's alone.
            if (status.error().get_if<ProviderError::Throttled>() == nullptr ||
                asked_pause(status.error()))
                session.hold->note(status.error());
            if (auto wait = throttle_wait(status.error(), session.options, waited);
                wait && call.again_when_throttled && waited < kThrottledWaits) {
                co_await runtime::sleep(jittered(*wait));
                continue;
            }
            out.refusal_words = refusal_words(*response);
            out.response = std::unexpected(status.error());
            co_return out;
        }
        if (auto size = net::check_body_size(*response, call.limit); !size) {
            out.response = std::unexpected(size.error());
            co_return out;
        }
        if (*sunk > call.limit) {
            out.response = std::unexpected(ProviderError::too_large(call.limit));
            co_return out;
        }
        out.response = std::move(*response);
        co_return out;
    }
}

ProviderResult<Json> parse_json(const net::HttpResponse& response) {
    auto value = contracts::json::parse_value(response.body);
    if (!value)
        return protocol_failure("Server returned invalid JSON");
    return std::move(*value);
}

ProviderResult<Json> json_answer(Exchanged exchanged) {
    if (!exchanged.response)
        return std::unexpected(std::move(exchanged.response.error()));
    return parse_json(*exchanged.response);
}

// A blob's size comes from the server: what a download reserves ahead is bounded apart.
constexpr std::uint64_t kLargestDownloadReserve = 128ULL * 1024 * 1024;

TemplateParams upload_params(const JmapSession& session) {
    return {{"accountId", session.account_id}};
}
TemplateParams download_params(const JmapSession& session, std::string blob_id, std::string name,
                               std::string type) {
    return {{"accountId", session.account_id},
            {"blobId", std::move(blob_id)},
            {"name", std::move(name)},
            {"type", std::move(type)}};
}
TemplateParams event_params() {
    return {{"types", "*"}, {"closeafter", "state"}, {"ping", "0"}};
}

// The three templates with the values of a real request, for the session-time origin check.
std::vector<std::pair<std::string, TemplateParams>> template_samples(const JmapSession& session) {
    return {{session.upload_template, upload_params(session)},
            {session.download_template,
             download_params(session, "blob", "message.eml", "message/rfc822")},
            {session.event_source_template, event_params()}};
}

// An expanded template, checked again before anything is sent to it.
ProviderResult<net::Url> session_endpoint(const JmapSession& session, std::string_view url_template,
                                          const TemplateParams& params) {
    auto url = expand_url_template(url_template, params);
    if (!url)
        return url;
    if (!url->same_origin(session.api_url))
        return protocol_failure(kOtherOrigin);
    return url;
}

// Whether an answer that failed still says what the server did: a method-level error other
// than a server failure means the call was not carried out.
bool is_definite_method_error(const Json& response, std::string_view call_id) {
    if (!response.is_object() || !response.contains("methodResponses") ||
        !response.at("methodResponses").is_array())
        return false;
    for (const auto& entry : response.at("methodResponses")) {
        if (!entry.is_array() || entry.size() != 3 || !entry[0].is_string() ||
            entry[0].get_ref<const std::string&>() != "error" || !entry[2].is_string() ||
            entry[2].get_ref<const std::string&>() != call_id)
            continue;
        const Json& error = entry[1];
        if (!error.is_object() || !error.contains("type") || !error.at("type").is_string())
            return false;
        const auto& type = error.at("type").get_ref<const std::string&>();
        return type != "serverFail" && type != "serverPartialFail" && type != "serverUnavailable";
    }
    return false;
}

std::string call_name(std::size_t index) {
    return fmt::format("qm{}", index);
}

}  // namespace

std::chrono::milliseconds jittered(std::chrono::milliseconds wait) {
    thread_local std::minstd_rand bits{std::random_device{}()};
    const auto spread = static_cast<std::uint64_t>(std::max<std::int64_t>(wait.count() / 4, 0));
    return wait + std::chrono::milliseconds(static_cast<std::int64_t>(bits() % (spread + 1)));
}

bool has_capability(const JmapSession& session, std::string_view capability) {
    return session.capabilities.contains(std::string(capability));
}

void authorize_request(net::HttpRequest& request,
                       const contracts::support::Credentials& credentials) {
    if (const auto* password = credentials.as_password()) {
        request.headers.push_back(
            {"Authorization", "Basic " + contracts::support::base64_encode(
                                             password->username + ":" + password->password)});
    } else if (const auto* bearer = credentials.as_bearer()) {
        request.headers.push_back({"Authorization", "Bearer " + bearer->access_token});
    }
}

ProviderResult<Json> read_json_body(const net::HttpResponse& response, std::string_view url,
                                    std::uint64_t limit) {
    if (auto status = check_http_status(response, url); !status)
        return std::unexpected(status.error());
    if (auto size = net::check_body_size(response, limit); !size)
        return std::unexpected(size.error());
    return parse_json(response);
}

ProviderTask<SessionHandle> fetch_session(std::shared_ptr<net::HttpClient> http,
                                          std::string session_url,
                                          contracts::support::Credentials credentials,
                                          TransportOptions options,
                                          std::shared_ptr<std::atomic<std::uint64_t>> counter) {
    auto endpoint = parse_https_endpoint(session_url);
    if (!endpoint)
        co_return std::unexpected(endpoint.error());
    auto session = std::make_shared<JmapSession>();
    session->session_url = endpoint->href();
    session->http = std::move(http);
    session->credentials = std::move(credentials);
    session->options = options;
    session->received_bytes = std::move(counter);

    Exchange call{.method = "GET", .url = session->session_url, .timeout = options.call_timeout};
    call.request.headers.push_back({"Accept", "application/json"});
    // The session resource alone may move (a well-known address answers with a redirect): a few
    // hops on its own origin over HTTPS, so that the credentials never leave that origin.
    call.request.redirects = net::RedirectPolicy::follow(kMaxSessionRedirects, true);
    auto exchanged = co_await exchange(*session, std::move(call));
    if (!exchanged.response)
        co_return std::unexpected(std::move(exchanged.response.error()));
    auto reached = parse_https_endpoint(exchanged.response->final_url);
    if (!reached || !reached->same_origin(*endpoint))
        co_return protocol_failure(kRedirectRefused);
    endpoint = std::move(reached);
    session->session_url = endpoint->href();
    auto body = parse_json(*exchanged.response);
    if (!body)
        co_return std::unexpected(body.error());
    auto wire = wire::decode_session(*body);
    if (!wire)
        co_return protocol_failure("Malformed JMAP session");

    if (!wire->capabilities.contains(std::string(kCoreCapability)) ||
        !wire->capabilities.contains(std::string(kMailCapability)))
        co_return std::unexpected(ProviderError::unsupported("JMAP mail"));
    auto primary = wire->primary_accounts.find(std::string(kMailCapability));
    if (primary == wire->primary_accounts.end())
        co_return protocol_failure("JMAP session has no mail account");
    auto account = wire->accounts.find(primary->second);
    if (account == wire->accounts.end())
        co_return protocol_failure("JMAP session has no mail account");
    session->account_id = primary->second;
    session->read_only = account->second.is_read_only;
    for (const auto& [name, value] : wire->capabilities)
        session->capabilities.insert(name);

    const Json& core = wire->capabilities.at(std::string(kCoreCapability));
    const std::pair<const char*, std::uint64_t*> limits[] = {
        {"maxSizeUpload", &session->limits.max_size_upload},
        {"maxSizeRequest", &session->limits.max_size_request},
        {"maxObjectsInGet", &session->limits.max_objects_in_get},
        {"maxObjectsInSet", &session->limits.max_objects_in_set},
        {"maxCallsInRequest", &session->limits.max_calls_in_request},
    };
    for (const auto& [name, slot] : limits) {
        auto limit = check_server_limits(core, name);
        if (!limit)
            co_return std::unexpected(limit.error());
        *slot = *limit;
    }
    if (auto uploads = check_server_limits(core, "maxConcurrentUpload"))
        session->limits.max_concurrent_upload = *uploads;
    session->uploads = std::make_shared<ParallelUploads>(static_cast<std::size_t>(
        std::min<std::uint64_t>(session->limits.max_concurrent_upload, runtime::kMostLanes)));
    // What one message and one mailbox may hold, as the mail account's capability says.
    if (auto mail = account->second.account_capabilities.find(std::string(kMailCapability));
        mail != account->second.account_capabilities.end()) {
        const std::pair<const char*, std::optional<std::uint64_t>*> of_mail[] = {
            {"maxMailboxesPerEmail", &session->limits.max_mailboxes_per_email},
            {"maxKeywordsPerEmail", &session->limits.max_keywords_per_email},
            {"maxSizeMailboxName", &session->limits.max_size_mailbox_name},
            {"maxSizeAttachmentsPerEmail", &session->limits.max_size_attachments_per_email},
        };
        for (const auto& [name, slot] : of_mail)
            if (auto limit = check_server_limits(mail->second, name))
                *slot = *limit;
    }

    auto api = parse_https_endpoint(resolve_against(*endpoint, wire->api_url));
    if (!api)
        co_return std::unexpected(api.error());
    if (!api->same_origin(*endpoint))
        co_return protocol_failure(kOtherOrigin);
    session->api_url = *api;
    session->upload_template = resolve_against(*endpoint, wire->upload_url);
    session->download_template = resolve_against(*endpoint, wire->download_url);
    session->event_source_template = resolve_against(*endpoint, wire->event_source_url);
    // Every request carries the credentials: no template may lead to another origin. A template
    // that does not expand is refused when it is used.
    for (const auto& [text, params] : template_samples(*session))
        if (auto sample = expand_url_template(text, params);
            sample && !sample->same_origin(*endpoint))
            co_return protocol_failure(kOtherOrigin);
    session->state = wire->state;
    if (auto name = body->find("username"); name != body->end() && name->is_string())
        session->username = name->get<std::string>();
    co_return SessionHandle(std::move(session));
}

ProviderResult<Json> take_method_response(const Json& response, std::string_view method,
                                          std::string_view account_id, std::string_view call_id) {
    if (!response.is_object() || !response.contains("methodResponses") ||
        !response.at("methodResponses").is_array())
        return protocol_failure("Malformed JMAP method response");
    std::optional<Json> found;
    for (const auto& entry : response.at("methodResponses")) {
        if (!entry.is_array() || entry.size() != 3)
            return protocol_failure("Malformed JMAP method response");
        if (!entry[2].is_string() || entry[2].get_ref<const std::string&>() != call_id)
            continue;
        if (!entry[0].is_string())
            return protocol_failure("Malformed JMAP method response");
        const auto& name = entry[0].get_ref<const std::string&>();
        if (name == "error")
            return std::unexpected(map_method_error(entry[1]));
        if (name != method)
            continue;
        if (found)
            return protocol_failure("Duplicate JMAP method response");
        found = entry[1];
    }
    auto arguments = require_method_response(std::move(found));
    if (!arguments)
        return arguments;
    if (!arguments->is_object())
        return protocol_failure("Malformed JMAP result");
    auto account = arguments->find("accountId");
    if (account != arguments->end() &&
        (!account->is_string() || account->get_ref<const std::string&>() != account_id))
        return protocol_failure("JMAP response belongs to another account");
    return arguments;
}

runtime::Task<RequestOutcome> send_methods(SessionHandle session, std::vector<MethodCall> calls,
                                           std::vector<std::string> capabilities, CallMark mark) {
    RequestOutcome outcome;
    if (calls.empty() || calls.size() > session->limits.max_calls_in_request) {
        outcome.response = protocol_failure("Too many JMAP method calls in one request");
        co_return outcome;
    }
    Json using_list = Json::array({std::string(kCoreCapability), std::string(kMailCapability)});
    for (const auto& capability : capabilities) {
        if (!has_capability(*session, capability)) {
            outcome.response =
                std::unexpected(ProviderError::unsupported("JMAP method capability"));
            co_return outcome;
        }
        bool listed = false;
        for (const auto& u : using_list)
            listed = listed || u.get_ref<const std::string&>() == capability;
        if (!listed)
            using_list.push_back(capability);
    }
    Json method_calls = Json::array();
    for (std::size_t i = 0; i < calls.size(); ++i) {
        calls[i].arguments["accountId"] = session->account_id;
        method_calls.push_back(
            Json::array({std::move(calls[i].name), std::move(calls[i].arguments), call_name(i)}));
    }
    Json body = Json::object();
    body["using"] = std::move(using_list);
    body["methodCalls"] = std::move(method_calls);
    std::string text = contracts::json::to_text(body);
    if (text.size() > session->limits.max_size_request) {
        outcome.response =
            std::unexpected(ProviderError::too_large(session->limits.max_size_request));
        co_return outcome;
    }

    Exchange call{
        .method = "POST", .url = session->api_url.href(), .timeout = session->options.call_timeout};
    call.request.headers.push_back({"Content-Type", "application/json"});
    call.request.headers.push_back({"Accept", "application/json"});
    call.request.body = std::move(text);
    call.request.repeatable = mark == CallMark::Repeatable;
    // A call that creates may have been carried out by a server that answered 503: its caller
    // settles that before it goes again.
    call.again_when_throttled = mark == CallMark::Repeatable;
    auto exchanged = co_await exchange(*session, std::move(call));
    outcome.body_bytes = exchanged.body_bytes;
    const long status = exchanged.status;
    const bool nothing_sent = exchanged.never_sent;
    outcome.response = json_answer(std::move(exchanged));
    if (!outcome.response)
        outcome.outcome_known = status == 0 ? nothing_sent : status < 500 && status >= 300;
    co_return outcome;
}

CallOutcome method_outcome(const Json& response, std::string_view method,
                           std::string_view account_id, std::size_t index) {
    CallOutcome outcome;
    const std::string id = call_name(index);
    outcome.answer = take_method_response(response, method, account_id, id);
    if (!outcome.answer)
        outcome.outcome_known = is_definite_method_error(response, id);
    return outcome;
}

runtime::Task<CallOutcome> send_method(SessionHandle session, std::string name,
                                       std::vector<std::string> capabilities, Json arguments,
                                       CallMark mark) {
    std::vector<MethodCall> calls;
    calls.push_back(MethodCall{name, std::move(arguments)});
    auto sent = co_await send_methods(session, std::move(calls), std::move(capabilities), mark);
    CallOutcome outcome;
    if (!sent.response) {
        outcome.answer = std::unexpected(std::move(sent.response.error()));
        outcome.outcome_known = sent.outcome_known;
        outcome.body_bytes = sent.body_bytes;
        co_return outcome;
    }
    outcome = method_outcome(*sent.response, name, session->account_id, 0);
    outcome.body_bytes = sent.body_bytes;
    co_return outcome;
}

ProviderTask<Json> call_method(SessionHandle session, std::string name,
                               std::vector<std::string> capabilities, Json arguments,
                               CallMark mark) {
    auto outcome = co_await send_method(std::move(session), std::move(name),
                                        std::move(capabilities), std::move(arguments), mark);
    co_return std::move(outcome.answer);
}

namespace {

// try_upload of `body`, `size` bytes long. `content`: the body's reader, whose failure names
// what stopped the upload.
runtime::Task<UploadAttempt> upload_body(SessionHandle session, net::HttpBody body,
                                         std::uint64_t size, std::string type,
                                         const contracts::support::ContentReader* content) {
    UploadAttempt out;
    if (size > session->limits.max_size_upload) {
        out.blob = std::unexpected(ProviderError::too_large(session->limits.max_size_upload, size));
        co_return out;
    }
    auto url = session_endpoint(*session, session->upload_template, upload_params(*session));
    if (!url) {
        out.blob = std::unexpected(url.error());
        co_return out;
    }
    Exchange call{
        .method = "POST", .url = url->href(), .timeout = session->options.transfer_timeout};
    call.request.headers.push_back({"Content-Type", type});
    call.request.body = std::move(body);
    call.again_when_throttled = false;
    auto exchanged = co_await exchange(*session, std::move(call));
    // Content that could not be read is the message's fault, not the connection's: it fails
    // the same way on every try.
    if (content != nullptr && !content->failure().empty()) {
        out.blob = protocol_failure(content->failure());
        co_return out;
    }
    if (exchanged.held) {
        out.refusal = UploadRefusal::Held;
    } else if (exchanged.status == 503 || exchanged.status == 429 || exchanged.connect_refused) {
        out.refusal = UploadRefusal::Crowded;
        out.words = exchanged.status == 0 ? std::string("no connection")
                                          : fmt::format("HTTP {}", exchanged.status);
        if (!exchanged.refusal_words.empty())
            out.words += ", " + exchanged.refusal_words;
    }
    auto value = json_answer(std::move(exchanged));
    if (!value) {
        out.blob = std::unexpected(value.error());
        co_return out;
    }
    auto blob = require_result_field(*value, "blobId");
    if (!blob) {
        out.blob = std::unexpected(blob.error());
        co_return out;
    }
    UploadedBlob uploaded{std::move(*blob), size};
    if (auto found = value->find("size"); found != value->end() && found->is_number_unsigned())
        uploaded.size = found->get<std::uint64_t>();
    if (uploaded.size != size)
        out.blob = protocol_failure("Upload size does not match the message");
    else
        out.blob = std::move(uploaded);
    co_return out;
}

}  // namespace

runtime::Task<UploadAttempt> try_upload(SessionHandle session,
                                        std::shared_ptr<const contracts::support::Bytes> shared,
                                        std::string type) {
    const std::uint64_t size = shared ? shared->size() : 0;
    // Sent from the caller's bytes: a large message is not held twice. Named: GCC 12 destroys
    // a temporary built inside a co_await expression twice.
    net::HttpBody body(std::move(shared));
    auto attempt =
        co_await upload_body(std::move(session), std::move(body), size, std::move(type), nullptr);
    co_return attempt;
}

runtime::Task<UploadAttempt> try_upload(SessionHandle session,
                                        contracts::support::SharedContentReader content,
                                        std::string type) {
    const std::uint64_t size = content->size();
    const contracts::support::ContentReader* reader = content.get();
    // The request and the caller share the reader, which outlives the call.
    net::HttpBody body(std::move(content));
    auto attempt =
        co_await upload_body(std::move(session), std::move(body), size, std::move(type), reader);
    co_return attempt;
}

ProviderTask<UploadedBlob> upload(SessionHandle session,
                                  std::shared_ptr<const contracts::support::Bytes> shared,
                                  std::string type) {
    auto attempt = co_await try_upload(std::move(session), std::move(shared), std::move(type));
    co_return std::move(attempt.blob);
}

ProviderTask<contracts::support::Bytes> download(SessionHandle session, std::string blob_id,
                                                 std::string name, std::string type,
                                                 std::uint64_t limit) {
    auto url = session_endpoint(
        *session, session->download_template,
        download_params(*session, std::move(blob_id), std::move(name), std::move(type)));
    if (!url)
        co_return std::unexpected(url.error());
    // A blob names one item: a refusal of it fails that item.
    Exchange call{.method = "GET",
                  .url = url->href(),
                  .timeout = session->options.transfer_timeout,
                  .limit = limit,
                  .scope = net::RequestScope::Item};
    // The bytes go straight into the answer, sized for the expected blob: a large message is
    // neither regrown nor copied out of the response.
    auto bytes = std::make_shared<contracts::support::Bytes>();
    bytes->reserve(static_cast<std::size_t>(std::min(limit, kLargestDownloadReserve)));
    call.request.body_sink = [bytes](std::string_view chunk) {
        bytes->insert(bytes->end(), chunk.begin(), chunk.end());
    };
    auto exchanged = co_await exchange(*session, std::move(call));
    if (!exchanged.response)
        co_return std::unexpected(std::move(exchanged.response.error()));
    co_return std::move(*bytes);
}

ProviderTask<DownloadedDigest> download_digest(SessionHandle session, std::string blob_id,
                                               std::string name, std::string type,
                                               std::uint64_t limit) {
    auto url = session_endpoint(
        *session, session->download_template,
        download_params(*session, std::move(blob_id), std::move(name), std::move(type)));
    if (!url)
        co_return std::unexpected(url.error());
    Exchange call{.method = "GET",
                  .url = url->href(),
                  .timeout = session->options.transfer_timeout,
                  .limit = limit,
                  .scope = net::RequestScope::Item};
    auto hasher = std::make_shared<contracts::support::Sha256Stream>();
    call.request.body_sink = [hasher](std::string_view chunk) { hasher->update(chunk); };
    auto exchanged = co_await exchange(*session, std::move(call));
    if (!exchanged.response)
        co_return std::unexpected(std::move(exchanged.response.error()));
    co_return DownloadedDigest{hasher->size(), hasher->finish()};
}

ProviderResult<std::optional<StateChange>> parse_event_stream(std::string_view body) {
    std::string event;
    std::string data;
    auto dispatch = [&]() -> ProviderResult<std::optional<StateChange>> {
        if (data.empty() || (event != "state" && !event.empty()))
            return std::optional<StateChange>();
        auto value = contracts::json::parse_value(data);
        if (!value || !value->is_object() || !value->contains("changed") ||
            !value->at("changed").is_object())
            return protocol_failure("Malformed JMAP event stream");
        StateChange change;
        const Json& changed = value->at("changed");
        for (auto account = changed.begin(); account != changed.end(); ++account) {
            if (!account->is_object())
                return protocol_failure("Malformed JMAP event stream");
            auto& types = change[account.key()];
            for (auto type = account->begin(); type != account->end(); ++type) {
                if (!type->is_string())
                    return protocol_failure("Malformed JMAP event stream");
                types[type.key()] = type->get<std::string>();
            }
        }
        return std::optional<StateChange>(std::move(change));
    };
    std::size_t pos = 0;
    while (pos <= body.size()) {
        auto end = body.find('\n', pos);
        std::string_view line =
            body.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty()) {
            auto found = dispatch();
            if (!found || *found)
                return found;
            event.clear();
            data.clear();
        } else if (line.starts_with("event:")) {
            event = std::string(line.substr(line.starts_with("event: ") ? 7 : 6));
        } else if (line.starts_with("data:")) {
            if (!data.empty())
                data += '\n';
            data += line.substr(line.starts_with("data: ") ? 6 : 5);
        }
        if (end == std::string_view::npos)
            break;
        pos = end + 1;
    }
    return dispatch();
}

ProviderTask<StateChange> next_state_change(SessionHandle session, std::chrono::milliseconds wait) {
    auto url = session_endpoint(*session, session->event_source_template, event_params());
    if (!url)
        co_return std::unexpected(url.error());
    Exchange call{.method = "GET", .url = url->href(), .timeout = wait};
    call.request.headers.push_back({"Accept", "text/event-stream"});
    auto exchanged = co_await exchange(*session, std::move(call));
    if (!exchanged.response)
        co_return std::unexpected(std::move(exchanged.response.error()));
    const net::HttpResponse* response = &*exchanged.response;
    // A server without push answers at once with no stream.
    if (response->status == 204)
        co_return std::unexpected(ProviderError::unsupported("JMAP push is not available"));
    auto change = parse_event_stream(response->body);
    if (!change)
        co_return std::unexpected(change.error());
    if (!*change)
        co_return protocol_failure("JMAP event stream ended without a change");
    co_return std::move(**change);
}

}  // namespace quillmere::jmap::transport
