/*
 * Receives the browser's redirect at the end of an OAuth sign-in through a small HTTP endpoint on
 * the loopback interface. Binding picks a free port and builds the redirect address from it; the
 * wait then accepts connections one at a time, reads a single request head from each, judges it
 * against that address and the expected state, and replies. Requests judged invalid get a 400 and
 * the wait goes on, while the first other outcome closes the ports and is returned. The listener
 * and a running wait share one state object, so the wait can outlive the listener and still find
 * its acceptors closed. The last part wraps such a wait in an overall deadline.
 */
#include "quillmere/core/oauth/loopback_listener.hpp"

#include <fmt/format.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <vector>

#include "quillmere/contracts/support/ascii.hpp"
#include "quillmere/core/google_oauth/client_registration.hpp"
#include "quillmere/core/microsoft/sign_in_config.hpp"
#include "quillmere/core/text_rules.hpp"
#include "quillmere/net/url.hpp"

namespace quillmere::core::oauth {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Errors arrive as the first tuple element instead of as exceptions, so a peer that fails is
// handled as an ordinary value.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
// Tries at a port pair whose [::1] side another program holds.
constexpr int kPortPairTries = 5;

using contracts::support::ascii_iequals;

// Well-formed UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        // The smallest code point that needs this many bytes. It catches overlong forms: C0 AF
        // decodes to 0x2F, which is below 0x80, so the text is refused.
        unsigned min = 0;
        unsigned value = 0;
        if ((c & 0xE0) == 0xC0) {
            length = 2, min = 0x80, value = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            length = 3, min = 0x800, value = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            length = 4, min = 0x10000, value = c & 0x07;
        } else {
            // A continuation byte with no lead before it (0x80 to 0xBF), or a lead of 0xF8 and
            // above.
            return false;
        }
        // A sequence cut off by the end of the text is refused here, which also keeps text[i + k]
        // below in range.
        if (i + length > text.size()) {
            return false;
        }
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) {
                return false;
            }
            value = (value << 6) | (next & 0x3F);
        }
        if (value < min || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
            return false;
        }
        i += length;
    }
    return true;
}

// Empty pieces are kept and the result has at least one element, so the caller may use front().
// "GET  / HTTP/1.1" with two spaces gives four pieces and so fails a three-piece check. The pieces
// are views into the caller's text and must not outlive it.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        std::size_t at = text.find(separator);
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos) {
            return parts;
        }
        text.remove_prefix(at + separator.size());
    }
}

}  // namespace

// Owned jointly by the listener and each wait started from it, so a wait that resumes after the
// listener is destroyed still has valid memory to look at.
struct LoopbackListener::State {
    CallbackParameters parameters;
    ListenerOptions options;
    asio::any_io_executor executor;
    tcp::acceptor ipv4;
    std::optional<tcp::acceptor> ipv6;
    std::uint16_t port = 0;
    std::string redirect_uri;
    net::Url redirect;
    std::string expected_host;
    std::size_t turn = 0;  // which acceptor is asked first, in turn

    State(CallbackParameters p, ListenerOptions o, asio::any_io_executor e, tcp::acceptor v4,
          std::optional<tcp::acceptor> v6, std::uint16_t port_, std::string uri, net::Url url,
          std::string host)
        : parameters(std::move(p)),
          options(std::move(o)),
          executor(std::move(e)),
          ipv4(std::move(v4)),
          ipv6(std::move(v6)),
          port(port_),
          redirect_uri(std::move(uri)),
          redirect(std::move(url)),
          expected_host(std::move(host)) {}

    // May run more than once: the wait closes on success or on a failed accept, and the destructor
    // closes again. Errors are dropped because nothing is left to do about them. The port number
    // and redirect address stay readable afterwards.
    void close() {
        boost::system::error_code ignored;
        ipv4.close(ignored);
        if (ipv6) {
            ipv6->close(ignored);
        }
    }

    CallbackQuery judge(std::string_view buffer, std::string_view state) const;
    runtime::Task<std::expected<tcp::socket, boost::system::error_code>> accept_next();
    runtime::Task<CallbackQuery> serve(tcp::socket& socket, std::string_view state);
};

// Decides from the raw bytes alone and touches no socket. Every structural check returns the same
// Invalid outcome, so the caller learns only that the request was not the callback, not which
// check refused it.
CallbackQuery LoopbackListener::State::judge(std::string_view buffer,
                                             std::string_view state) const {
    const CallbackQuery invalid{CallbackQuery::Invalid{}};
    if (!valid_utf8(buffer)) {
        return invalid;
    }
    const std::size_t end = buffer.find("\r\n\r\n");
    // The first blank line has to be the very end of the buffer. A body, or a second request sent
    // in the same burst, leaves bytes after it and makes the request invalid.
    if (end == std::string_view::npos || end + 4 != buffer.size()) {
        return invalid;
    }
    const std::vector<std::string_view> lines = split(buffer.substr(0, end), "\r\n");
    const std::vector<std::string_view> request = split(lines.front(), " ");
    if (request.size() != 3 || request[0] != "GET" || request[2] != "HTTP/1.1") {
        return invalid;
    }
    const std::string_view target = request[1];
    if (target.empty() || !target.starts_with('/') || target.starts_with("//")) {
        return invalid;
    }
    std::optional<std::string_view> host;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        const std::size_t colon = lines[i].find(':');
        if (colon == std::string_view::npos) {
            return invalid;
        }
        const std::string_view name = lines[i].substr(0, colon);
        const std::string_view value = trim(lines[i].substr(colon + 1));
        if (ascii_iequals(name, "content-length")) {
            // A header announcing an empty body is tolerated, but only as the literal "0": "00" or
            // an empty value is refused.
            if (value != "0") {
                return invalid;
            }
        } else if (ascii_iequals(name, "transfer-encoding")) {
            return invalid;
        } else if (ascii_iequals(name, "host")) {
            // A second Host header is refused even when it repeats the first value, so there is no
            // question of which one counts.
            if (host) {
                return invalid;
            }
            host = value;
        }
    }
    // Compared exactly, port included. A page that reaches this port through some other host name
    // sends that name here and is turned away.
    if (!host || *host != expected_host) {
        return invalid;
    }
    // The target is resolved against the redirect address first, so origin and path are compared
    // in parsed form rather than as raw text.
    auto url = net::Url::parse(target, redirect);
    if (!url || !url->same_origin(redirect) || url->path() != redirect.path() || url->fragment()) {
        return invalid;
    }
    // Query and state are judged by the provider's own parser, whose result is passed on
    // unchanged; it may still be Invalid.
    return parameters.query_check(url->href(), state);
}

// Returns one connected socket, or the first error that is not a passing condition. Closing the
// acceptors makes the accept or the wait fail, which is how a pending call ends.
runtime::Task<std::expected<tcp::socket, boost::system::error_code>>
LoopbackListener::State::accept_next() {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
        // Readiness first, then a non-blocking accept: a wait abandoned on the other acceptor
        // leaves its connection queued, where an abandoned accept could have dropped it.
        std::array<tcp::acceptor*, 2> order{&ipv4, ipv6 ? &*ipv6 : nullptr};
        // The first call looks at IPv4 first, the second at IPv6, and so on, so a steady stream of
        // connections on one address cannot starve the other. Without an IPv6 acceptor the order
        // stays as it is.
        if (turn++ % 2 == 1 && order[1] != nullptr) {
            std::swap(order[0], order[1]);
        }
        for (tcp::acceptor* acceptor : order) {
            if (acceptor == nullptr) {
                continue;
            }
            boost::system::error_code ec;
            tcp::socket socket(executor);
            // This returns at once only because listen_on made the acceptor non-blocking;
            // otherwise an empty queue would hold up the whole thread.
            acceptor->accept(socket, ec);
            if (!ec) {
                co_return socket;
            }
            // A peer that gave up before the accept costs nothing but its own connection.
            if (ec != asio::error::would_block && ec != asio::error::try_again &&
                ec != asio::error::connection_aborted) {
                co_return std::unexpected(ec);
            }
        }
        // Both queues were empty, so sleep until one acceptor is readable. The result carries no
        // connection; the next pass tries the accepts again, and may find nothing if the peer has
        // already left.
        boost::system::error_code ec;
        if (ipv6) {
            auto ready = co_await (ipv4.async_wait(tcp::acceptor::wait_read, kTuple) ||
                                   ipv6->async_wait(tcp::acceptor::wait_read, kTuple));
            // The index tells which wait finished first. Each side holds a one-element tuple with
            // its error code, hence the nested std::get.
            ec = ready.index() == 0 ? std::get<0>(std::get<0>(ready))
                                    : std::get<0>(std::get<1>(ready));
        } else {
            std::tie(ec) = co_await ipv4.async_wait(tcp::acceptor::wait_read, kTuple);
        }
        if (ec) {
            co_return std::unexpected(ec);
        }
    }
}

namespace {

// The head of one request, or none when it cannot be one: the peer closed or failed, or more
// than 8,192 bytes came without the blank line.
runtime::Task<std::optional<std::string>> read_head(tcp::socket& socket) {
    std::string buffer;
    std::array<char, kReadChunk> chunk{};
    for (;;) {
        auto [ec, got] = co_await socket.async_read_some(asio::buffer(chunk), kTuple);
        if (ec || got == 0) {
            co_return std::nullopt;
        }
        buffer.append(chunk.data(), got);
        // Checked before the search for the blank line, so a head over the limit is refused even
        // when it is complete.
        if (buffer.size() > kMaxRequestHead) {
            co_return std::nullopt;
        }
        // The blank line may sit anywhere in the buffer here; judge() later refuses a head with
        // bytes after it.
        if (buffer.size() >= 4 && buffer.find("\r\n\r\n") != std::string::npos) {
            co_return buffer;
        }
    }
}

runtime::Task<bool> write_reply(tcp::socket& socket, const std::string& reply) {
    auto [ec, written] = co_await asio::async_write(socket, asio::buffer(reply), kTuple);
    co_return !ec && written == reply.size();
}

}  // namespace

// Handles one connection from first byte to close and returns judge()'s outcome, or Invalid when
// no complete head arrived in time. The caller keeps ownership of the socket object, which is
// closed on return.
runtime::Task<CallbackQuery> LoopbackListener::State::serve(tcp::socket& socket,
                                                            std::string_view state) {
    MonotonicClock& clock = *options.clock;
    CallbackQuery outcome{CallbackQuery::Invalid{}};
    auto reading = read_head(socket);
    // One deadline covers the whole head, so a peer that sends a byte now and then cannot stretch
    // its turn and hold up the connections queued behind it.
    const TimePoint read_deadline = deadline_after(clock.now(), kRequestTime);
    auto head = co_await until_deadline(std::move(reading), clock, read_deadline);
    // The outer optional is empty when the deadline passed, the inner one when read_head gave up.
    // Both keep the Invalid outcome, and a 400 is still attempted.
    if (head && *head) {
        outcome = judge(**head, state);
    }
    const bool accepted = !std::holds_alternative<CallbackQuery::Invalid>(outcome.outcome);
    // Must stay a local of this coroutine: write_reply takes it by reference and reads it across
    // its suspension.
    const std::string reply = callback_reply(accepted, parameters.success_body);
    // A failed or late reply leaves the outcome as it is.
    auto writing = write_reply(socket, reply);
    // Counted afresh, so a slow request does not eat into the time for the reply.
    const TimePoint reply_deadline = deadline_after(clock.now(), kReplyTime);
    co_await until_deadline(std::move(writing), clock, reply_deadline);
    boost::system::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
    co_return outcome;
}

// The redirect names the IPv4 address literally, so the browser has no name to resolve and no IPv6
// acceptor is needed. bind_failure is reported when no port can be had, invalid when the address
// or the wait itself fails.
CallbackParameters google_callback() {
    return CallbackParameters{
        .redirect_host = "127.0.0.1",
        .path = "/oauth/google/callback",
        .success_body = "Google sign-in response received. Return to Quillmere.",
        .query_check = &google_oauth::parse_callback_query,
        .hold_ipv6 = false,
        .bind_failure = make_error(ErrorCode::Network,
                                   "Could not start the local Google sign-in callback.", true),
        .invalid = google_oauth::invalid_configuration(),
    };
}

CallbackParameters microsoft_callback() {
    return CallbackParameters{
        .redirect_host = "localhost",
        .path = "/microsoft-callback",
        .success_body = "Microsoft sign-in response received. Return to the app.",
        .query_check = &microsoft::parse_callback_query,
        .hold_ipv6 = true,
        .bind_failure = protocol_error(microsoft::kInvalidMicrosoftResponse),
        .invalid = protocol_error(microsoft::kInvalidMicrosoftResponse),
    };
}

bool is_loopback_peer(const boost::asio::ip::address& peer) {
    if (peer.is_v4()) {
        return (peer.to_v4().to_uint() >> 24) == 127;
    }
    return peer.is_v6() && peer.to_v6() == asio::ip::address_v6::loopback();
}

// Content-Length is taken from the body actually chosen, so the two cannot drift apart.
// "Connection: close" matches serve(), which answers one request and then closes.
std::string callback_reply(bool accepted, std::string_view success_body) {
    const std::string_view body = accepted ? success_body : kInvalidCallbackBody;
    return fmt::format(
        "HTTP/1.1 {}\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: {}\r\n"
        "Cache-Control: no-store\r\n"
        "Referrer-Policy: no-referrer\r\n"
        "Content-Security-Policy: default-src 'none'\r\n"
        "Connection: close\r\n"
        "\r\n"
        "{}",
        accepted ? "200 OK" : "400 Bad Request", body.size(), body);
}

namespace {

// A listening acceptor on `endpoint`, or the error of the step that failed.
std::expected<tcp::acceptor, boost::system::error_code> listen_on(
    const asio::any_io_executor& executor, const tcp::endpoint& endpoint) {
    // One error code runs through every step: once it is set the later steps are skipped, and the
    // acceptor closes as it goes out of scope.
    boost::system::error_code ec;
    tcp::acceptor acceptor(executor);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec && endpoint.protocol() == tcp::v6()) {
        // Has to come after open and before bind. It keeps the IPv6 socket to IPv6 traffic,
        // leaving the IPv4 side of the port to its own acceptor.
        acceptor.set_option(asio::ip::v6_only(true), ec);
    }
    if (!ec) {
        acceptor.bind(endpoint, ec);
    }
    if (!ec) {
        acceptor.listen(kListenBacklog, ec);
    }
    if (!ec) {
        acceptor.non_blocking(true, ec);
    }
    if (ec) {
        return std::unexpected(ec);
    }
    return acceptor;
}

}  // namespace

std::expected<LoopbackListener, CoreError> LoopbackListener::bind(
    boost::asio::any_io_executor executor, CallbackParameters parameters, ListenerOptions options) {
    for (int attempt = 0; attempt < kPortPairTries; ++attempt) {
        // Port 0 lets the system choose. If it hands out 51234, the IPv6 acceptor below must get
        // 51234 as well, since the redirect address has room for one port only. A failed try drops
        // this acceptor and frees the port.
        auto ipv4 =
            listen_on(executor, tcp::endpoint(asio::ip::address_v4::loopback(), std::uint16_t{0}));
        if (!ipv4) {
            return std::unexpected(parameters.bind_failure);
        }
        boost::system::error_code ec;
        const tcp::endpoint local = ipv4->local_endpoint(ec);
        if (ec || local.port() == 0) {
            return std::unexpected(parameters.invalid);
        }
        const std::uint16_t port = local.port();

        std::optional<tcp::acceptor> ipv6;
        if (parameters.hold_ipv6) {
            auto held = listen_on(executor, tcp::endpoint(asio::ip::address_v6::loopback(), port));
            if (held) {
                ipv6 = std::move(*held);
            } else if (held.error() == asio::error::address_in_use) {
                continue;  // another program answers [::1] on this port: try another pair
            } else if (held.error() != asio::error::address_family_not_supported &&
                       held.error() != boost::system::errc::address_not_available) {
                return std::unexpected(parameters.bind_failure);
            }
            // Without IPv6 loopback the browser can only reach 127.0.0.1.
        }

        std::string uri =
            fmt::format("http://{}:{}{}", parameters.redirect_host, port, parameters.path);
        auto redirect = net::Url::parse(uri);
        // The port must survive parsing, because the expected Host text below is built from it.
        if (!redirect || !redirect->port()) {
            return std::unexpected(parameters.invalid);
        }
        // Built from the parsed address rather than from the parameters, and before the address is
        // moved into the state.
        std::string expected_host = fmt::format("{}:{}", redirect->host(), *redirect->port());
        auto state = std::make_unique<State>(
            std::move(parameters), std::move(options), executor, std::move(*ipv4), std::move(ipv6),
            port, std::move(uri), std::move(*redirect), std::move(expected_host));
        return LoopbackListener(std::move(state));
    }
    return std::unexpected(parameters.bind_failure);
}

LoopbackListener::LoopbackListener(std::unique_ptr<State> state) : state_(std::move(state)) {}
LoopbackListener::LoopbackListener(LoopbackListener&&) noexcept = default;
LoopbackListener& LoopbackListener::operator=(LoopbackListener&&) noexcept = default;
// A moved-from listener has no state and closes nothing. The explicit close matters because a
// running wait may still share the state, in which case dropping this pointer alone would leave
// the ports open.
LoopbackListener::~LoopbackListener() {
    if (state_) {
        state_->close();
    }
}

std::uint16_t LoopbackListener::port() const {
    return state_->port;
}

const std::string& LoopbackListener::redirect_uri() const {
    return state_->redirect_uri;
}

// False as well when IPv6 was asked for but this machine has no IPv6 loopback.
bool LoopbackListener::holds_ipv6() const {
    return state_->ipv6.has_value();
}

void LoopbackListener::close() {
    state_->close();
}

runtime::Task<std::expected<CallbackQuery, CoreError>> LoopbackListener::wait_for_callback(
    os::Secret expected_state) {
    // The state is taken now, not when the task first runs: destroying the listener closes its
    // sockets, which ends a pending accept, and the wait resumes once more to find it.
    return wait_with(state_, std::move(expected_state));
}

// Takes the state by value so that the coroutine frame owns a share of it until the wait ends,
// whatever happens to the listener.
runtime::Task<std::expected<CallbackQuery, CoreError>> LoopbackListener::wait_with(
    std::shared_ptr<State> kept, os::Secret expected_state) {
    State& state = *kept;
    for (;;) {
        auto accepted = co_await state.accept_next();
        // Also reached when the listener is closed or destroyed during the wait, and when a new
        // wait starts after a finished one, since the acceptors are closed by then.
        if (!accepted) {
            state.close();
            co_return std::unexpected(state.parameters.invalid);
        }
        tcp::socket socket = std::move(*accepted);
        boost::system::error_code ec;
        const tcp::endpoint peer = socket.remote_endpoint(ec);
        if (ec || !state.options.peer_allowed(peer.address())) {
            socket.close(ec);  // no reply at all
            continue;
        }
        CallbackQuery outcome = co_await state.serve(socket, expected_state.bytes());
        // An invalid request does not end the wait, so a stray probe or a browser's extra fetch
        // cannot use up the sign-in. The loop has no limit of its own; time is bounded by whoever
        // awaits it.
        if (!std::holds_alternative<CallbackQuery::Invalid>(outcome.outcome)) {
            state.close();
            co_return outcome;
        }
    }
}

// Secrets come first: if they cannot be made, no port has been opened yet. They also read the
// message in parameters, which is moved away in the next step.
std::expected<SignInAttempt, CoreError> begin_attempt(boost::asio::any_io_executor executor,
                                                      CallbackParameters parameters,
                                                      const RandomSource& random,
                                                      ListenerOptions options) {
    auto secrets = new_attempt_secrets(parameters.invalid.message, random);
    if (!secrets) {
        return std::unexpected(std::move(secrets.error()));
    }
    auto listener =
        LoopbackListener::bind(std::move(executor), std::move(parameters), std::move(options));
    if (!listener) {
        return std::unexpected(std::move(listener.error()));
    }
    return SignInAttempt{std::move(*secrets), std::move(*listener)};
}

}  // namespace quillmere::core::oauth

namespace quillmere::core::microsoft {

namespace {

// Holds the clock by value in its frame, because until_deadline gets only a reference that has to
// stay valid for the whole wait.
runtime::Task<std::optional<std::expected<google_oauth::CallbackQuery, CoreError>>> bounded_wait(
    runtime::Task<std::expected<google_oauth::CallbackQuery, CoreError>> wait,
    std::shared_ptr<oauth::MonotonicClock> clock, oauth::TimePoint deadline) {
    co_return co_await oauth::until_deadline(std::move(wait), *clock, deadline);
}

}  // namespace

// A plain function rather than a coroutine, so its body runs at the call. An empty optional in the
// result means the deadline passed; a value is the wait's own result or error.
runtime::Task<std::optional<std::expected<google_oauth::CallbackQuery, CoreError>>>
sign_in_deadline(runtime::Task<std::expected<google_oauth::CallbackQuery, CoreError>> wait,
                 std::shared_ptr<oauth::MonotonicClock> clock) {
    // The deadline counts from this call, not from the first await.
    const oauth::TimePoint deadline = oauth::deadline_after(clock->now(), kSignInWait);
    return bounded_wait(std::move(wait), std::move(clock), deadline);
}

}  // namespace quillmere::core::microsoft
