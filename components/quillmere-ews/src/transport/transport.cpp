/*
 * Sends SOAP envelopes to one Exchange endpoint over HTTPS and turns every outcome into a response
 * body or a ProviderError. new_client checks the address and credentials and creates the session
 * that all copies of the transport share. post_soap sends one request at a time under the
 * session's lock, after asking whether the session is broken or on hold, and notes in the hold
 * what the answer means for later requests. post_with_retry wraps it and repeats network failures,
 * but only for operations that merely read.
 */
#include "quillmere/ews/transport.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <exception>

#include "quillmere/contracts/support/ascii.hpp"
#include "quillmere/contracts/support/retry_after.hpp"
#include "quillmere/contracts/support/utf8.hpp"
#include "quillmere/ews/xml.hpp"
#include "quillmere/net/http_client.hpp"
#include "quillmere/net/service_call.hpp"
#include "quillmere/net/service_hold.hpp"
#include "quillmere/runtime/mutex.hpp"
#include "quillmere/runtime/timeout.hpp"
#include "text/text_rules.hpp"

namespace quillmere::ews::transport {

namespace asio = boost::asio;
using contracts::provider::AuthKind;

namespace detail {

// What every copy of one transport shares.
struct Session {
    // post_soap holds this from its first check to the end of the transfer, so copies of one
    // transport send one after another and share one connection.
    runtime::Mutex lock;
    // Set when a transfer ended by an exception while holding `lock`; never cleared.
    bool broken = false;
    // Made on the first transfer, and made anew after a failed one so that the next request
    // starts on a fresh connection.
    std::optional<net::HttpClient> client;
    // Handed to each request as its byte counter. It is atomic because transfer_counter reads it
    // without taking the lock, even while a transfer is running.
    std::shared_ptr<std::atomic<std::uint64_t>> counter =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    // A pause the server asked for, or its refusal of the credentials, answers every later
    // request of the attempt without sending it.
    net::ServiceHold hold;
};

}  // namespace detail

namespace {

using namespace std::chrono_literals;

constexpr auto kThrottleDefault = 30s;
// Counts every send, the first one included, so a request is repeated at most twice.
constexpr int kAttempts = 3;

constexpr std::string_view kBadAddress = "Invalid EWS server address";
constexpr std::string_view kBadEndpoint =
    "EWS requires an HTTPS Exchange.asmx URL without credentials";
constexpr std::string_view kConnectionWorkerStopped = "Exchange connection worker stopped";
constexpr std::string_view kRequestWorkerStopped = "EWS request worker stopped";

using contracts::support::ascii_iequals;

// The exception is rethrown only to learn its type. Just asio's operation_aborted counts as a
// cancellation; any other system_error, and any other type, does not.
bool is_cancellation(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const boost::system::system_error& e) {
        return e.code() == asio::error::operation_aborted;
    } catch (...) {
        return false;
    }
}

// The kind decides first and the transport code only after it. A Timeout without a code is
// reported as code 28, while another failure without a code never got as far as a transfer and
// becomes the preparation error.
ProviderError from_net_error(const net::NetError& error) {
    switch (error.kind) {
        case net::NetErrorKind::TooLarge:
            return ProviderError::too_large(kMaxResponseBytes);
        case net::NetErrorKind::Cancelled:
            return ProviderError::network(kRequestWorkerStopped);
        case net::NetErrorKind::Timeout:
            // The client's own deadline between attempts has no libcurl code: the same time-out.
            return describe_transport_error(error.transport_code != 0 ? error.transport_code : 28);
        default:
            if (error.transport_code == 0)
                return prepare_failed_error();
            return describe_transport_error(error.transport_code);
    }
}

// The last Retry-After field whose name is exactly that (any case).
std::optional<std::string> picked_retry_after(const net::HttpResponse& response) {
    std::optional<std::string> captured;
    for (const auto& header : response.headers)
        capture_retry_after(header, captured);
    return captured;
}

ProviderError other_status(const net::HttpResponse& response) {
    return ProviderError::protocol("EWS returned HTTP " + std::to_string(response.status));
}

// Only 200 carries an answer; a 500 is read before these rows (it may hold a fault or an
// answer), and every status outside the common ones is named in the error.
constexpr net::StatusRow kEwsRows[] = {
    {200, 200, net::StatusAnswer::Success}, {201, 299, net::StatusAnswer::Own},
    {404, 404, net::StatusAnswer::Own},     {409, 409, net::StatusAnswer::Own},
    {412, 412, net::StatusAnswer::Own},     {503, 503, net::StatusAnswer::Throttled},
    {500, 599, net::StatusAnswer::Own},
};

const net::ServiceProfile kEwsService{
    .rows = kEwsRows,
    .otherwise = net::StatusAnswer::Own,
    .retry = {.fallback = kThrottleDefault},
    .redirect = "EWS redirected the request",
    .own = &other_status,
    .retry_after_value = &picked_retry_after,
};

// Status 500 is handled ahead of the table, because Exchange sends SOAP faults with it and the
// fault says more than the status. The body is parsed here only to find such a fault; the caller
// gets the text and parses it again.
ProviderResult<std::string> map_status(const EwsTransport& transport, net::HttpResponse response) {
    if (response.status == 500) {
        // A fault is an error of its own; an envelope without one is an answer like any other.
        if (auto parsed = xml::parse_soap_response(response.body); !parsed)
            return std::unexpected(std::move(parsed.error()));
        return std::move(response.body);
    }
    if (auto status = net::check_status(kEwsService, response, transport.endpoint().href());
        !status)
        return std::unexpected(std::move(status.error()));
    return std::move(response.body);
}

// Finds the operation of an envelope, which is the first element in the messages namespace. The
// envelope, its header and its body element lie in other namespaces and are passed over. read_only
// stays empty if no such element turns up.
struct OperationFinder : quillmere::xml::EventHandler {
    std::optional<bool> read_only;

    bool start(const quillmere::xml::StartElement& element) override {
        if (element.namespace_name != xml::kMessagesNamespace)
            return true;
        // Names are compared exactly. An operation missing from this list, such as CreateItem,
        // counts as writing and is not repeated, so a new entry must be one that can run twice
        // without effect.
        static constexpr std::string_view kReadOnly[] = {"GetItem",
                                                         "FindItem",
                                                         "GetFolder",
                                                         "FindFolder",
                                                         "ResolveNames",
                                                         "SyncFolderItems",
                                                         "SyncFolderHierarchy",
                                                         "GetUserOofSettingsRequest",
                                                         "GetUserAvailabilityRequest"};
        read_only = std::find(std::begin(kReadOnly), std::end(kReadOnly), element.name) !=
                    std::end(kReadOnly);
        // Ends the walk: the operation is known, and the rest of the envelope, perhaps a large
        // item, need not be read.
        return false;
    }
    bool text(std::string_view) override { return true; }
    bool end(const quillmere::xml::EndElement&) override { return true; }
};

}  // namespace

std::uint64_t EwsTransport::transfer_counter() const {
    return session_->counter->load();
}

void EwsTransport::end_attempt() const {
    session_->hold.end_attempt();
}

// Checks without contacting the server. An unusable address gives a protocol error, while a blank
// user name, one with control characters, or an empty password asks for a sign-in. Trimming serves
// only the blank test; the user name is stored as given.
ProviderResult<EwsTransport> new_client(std::string_view url, std::string user_name,
                                        std::string password, TransportSettings settings) {
    auto parsed = net::Url::parse(url);
    if (!parsed)
        return std::unexpected(ProviderError::protocol(kBadAddress));
    // The server compares paths without regard to case, so an administrator's
    // "/ews/exchange.asmx" names the same endpoint.
    const bool usable = parsed->scheme() == "https" && !parsed->host().empty() &&
                        parsed->username().empty() && parsed->password().empty() &&
                        !parsed->query() && !parsed->fragment() &&
                        ascii_iequals(parsed->path(), kEndpointPath);
    if (!usable)
        return std::unexpected(ProviderError::protocol(kBadEndpoint));
    if (text::trim(user_name).empty() || text::has_control(user_name) || password.empty())
        return std::unexpected(ProviderError::auth(AuthKind::SignInRequired));
    EwsTransport transport;
    transport.endpoint_ = std::move(*parsed);
    transport.user_name_ = std::move(user_name);
    transport.password_ = std::move(password);
    transport.settings_ = settings;
    transport.session_ = std::make_shared<detail::Session>();
    return transport;
}

namespace {

// What an answer tells every later request of the session: an answer whose message asks for
// a pause holds them as a throttled error does.
void remember(detail::Session& session, const ProviderResult<std::string>& outcome) {
    if (!outcome)
        session.hold.note(outcome.error());
    else if (auto wait = xml::back_off_answer(*outcome))
        session.hold.note(*wait);
}

}  // namespace

// Takes the transport by value and the envelope as a shared pointer, so the coroutine keeps the
// session and the text alive across its suspensions whatever the caller does.
ProviderTask<std::string> post_soap(EwsTransport transport,
                                    std::shared_ptr<const std::string> envelope) {
    auto& session = *transport.session_;
    // Taken before the checks below, so that a request which waited behind another sees the broken
    // flag or the hold that one left.
    auto guard = co_await session.lock.lock();
    if (session.broken)
        co_return std::unexpected(ProviderError::network(kConnectionWorkerStopped));
    if (auto held = session.hold.held())
        co_return std::unexpected(std::move(*held));
    std::exception_ptr failure;
    std::optional<ProviderResult<std::string>> outcome;
    try {
        // The client is made here and not in new_client, because it needs the executor of the
        // running coroutine.
        if (!session.client) {
            net::HttpClientOptions options;
            options.user_agent.clear();
            // NTLM authenticates a connection rather than a single request, so keeping one
            // connection spares later requests a new handshake.
            options.max_cached_connections = 1;
            session.client.emplace(co_await asio::this_coro::executor, std::move(options));
        }
        net::HttpRequest request;
        request.method = "POST";
        request.url = transport.endpoint_.href();
        request.headers = {{"Content-Type", "text/xml; charset=utf-8"}, {"Accept", "text/xml"}};
        // A copy, since post_with_retry may send the same envelope again.
        request.body = *envelope;
        request.redirects = net::RedirectPolicy::off();
        request.connect_timeout = transport.settings_.connect_timeout;
        request.total_timeout = transport.settings_.transfer_timeout;
        request.max_response_bytes = kMaxResponseBytes;
        request.received_bytes = session.counter;
        // Repeats are this transport's own decision, for read-only operations only.
        request.repeatable = false;
        request.auth = net::HttpAuth{net::HttpAuth::Scheme::BasicOrNtlm, transport.user_name_,
                                     transport.password_};
        auto response = co_await session.client->send(std::move(request));
        if (!response) {
            session.client.reset();
            outcome = std::unexpected(from_net_error(response.error()));
        } else {
            outcome = map_status(transport, std::move(*response));
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // An abandoned request leaves the session as it was; anything else that escapes
        // while the turn is held leaves the connection in an unknown state for good.
        if (!is_cancellation(failure))
            session.broken = true;
        std::rethrow_exception(failure);
    }
    // Done while the lock is still held, so the next request in line already meets the hold.
    remember(session, *outcome);
    co_return std::move(*outcome);
}

// The transport is held by reference, so the caller must keep it alive until the task is done. A
// network failure does not tell whether the server carried out the request; repeating a write
// could create an item twice, which is why only reading operations are repeated.
ProviderTask<std::string> post_with_retry(const EwsTransport& transport, std::string envelope) {
    // Must run before the envelope is moved into the shared string on the next line.
    const bool read_only = is_retryable_operation(envelope);
    const auto shared = std::make_shared<const std::string>(std::move(envelope));
    for (int attempt = 0;; ++attempt) {
        std::exception_ptr failure;
        std::optional<ProviderResult<std::string>> result;
        try {
            auto sent = post_soap(transport, shared);
            result = co_await std::move(sent);
        } catch (...) {
            failure = std::current_exception();
        }
        // A cancellation travels on as an exception, so the caller's own cancelling works.
        // Anything else that was thrown becomes a network error and is not repeated.
        if (failure) {
            if (is_cancellation(failure))
                std::rethrow_exception(failure);
            co_return std::unexpected(ProviderError::network(kRequestWorkerStopped));
        }
        // Success is tested first, because error() may be read only on a failed result. Protocol,
        // sign-in and other errors that are not of kind Network are returned at once, as sending
        // again would not change them.
        if (*result || attempt + 1 >= kAttempts || !read_only ||
            result->error().kind() != ProviderError::Kind::Network)
            co_return std::move(*result);
        // Waits 250 ms after the first failure and 500 ms after the second; the third is returned
        // without a wait. post_soap has released the lock by now, so other requests of the session
        // can go out in the meantime.
        const auto wait = std::chrono::milliseconds(250 * (attempt + 1));
        co_await runtime::sleep(wait);
    }
}

bool is_retryable_operation(std::string_view envelope) {
    OperationFinder finder;
    const quillmere::xml::Limits unbounded{SIZE_MAX, SIZE_MAX};
    (void)quillmere::xml::walk(envelope, unbounded, finder);
    // The result of the walk is not looked at. An envelope in which no operation was found leaves
    // read_only empty and counts as writing, so it is sent only once.
    return finder.read_only.value_or(false);
}

// The kind chosen here also steers post_with_retry. Codes 6, 7, 28, 35 and those without a case
// become Network errors, which it may repeat; certificate, sign-in, negotiation and
// missing-feature failures get other kinds and end the request at once.
ProviderError describe_transport_error(int transport_code) {
    std::string_view phrase;
    switch (transport_code) {
        case 4:
            return ProviderError::unsupported(
                "This build lacks an authentication or TLS feature required by Exchange. Update "
                "Quillmere and check the EWS transport diagnostics.");
        case 58:
        case 60:
        case 83:
            return ProviderError::protocol(
                "Exchange TLS certificate validation failed. Check the server certificate and "
                "the device's trusted certificates.");
        case 67:
            return ProviderError::auth(AuthKind::SignInRequired);
        case 94:
            return ProviderError::protocol(
                "Exchange authentication negotiation failed (transport code 94). On Windows, use "
                "DOMAIN\\username or your sign-in address and ask your administrator to check "
                "NTLM policy and Exchange Extended Protection. This error does not prove the "
                "password is wrong.");
        case 6:
            phrase = "could not resolve the server";
            break;
        case 7:
            phrase = "could not connect to the server";
            break;
        case 28:
            phrase = "timed out";
            break;
        case 35:
            phrase =
                "TLS handshake failed; check the server certificate and certificate "
                "revocation access";
            break;
        // Any other code keeps its number in the text: 56 gives "Exchange connection interrupted
        // (transport code 56)".
        default:
            phrase = "connection interrupted";
            break;
    }
    return ProviderError::network("Exchange " + std::string(phrase) + " (transport code " +
                                  std::to_string(transport_code) + ")");
}

ProviderError prepare_failed_error() {
    return ProviderError::network("Could not prepare EWS request");
}

// Returns a copy that does not depend on the transport. A transport made by new_client has a host,
// since an empty one is refused there.
std::optional<std::string> url_host(const EwsTransport& transport) {
    const auto host = transport.endpoint().host();
    if (host.empty())
        return std::nullopt;
    return std::string(host);
}

// Overwrites captured on a match and leaves it alone otherwise, so calling it for each header in
// turn keeps the last match. A value of " 120 " is stored as "120". Headers that are not valid
// UTF-8 are skipped before their text is compared or trimmed.
void capture_retry_after(const net::HttpHeader& header, std::optional<std::string>& captured) {
    if (!contracts::support::valid_utf8(header.name) ||
        !contracts::support::valid_utf8(header.value))
        return;
    if (!ascii_iequals(header.name, "retry-after"))
        return;
    captured = std::string(text::trim(header.value));
}

}  // namespace quillmere::ews::transport
