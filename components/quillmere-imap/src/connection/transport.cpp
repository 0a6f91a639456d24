/*
 * Opens a plain TCP connection to a mail server and can then upgrade that same stream to TLS,
 * turning every reported failure into a ProviderError with a fixed text. connect_tcp packs the
 * timeouts into stream options and passes them to connect_tcp_with, which hands back an owned
 * stream; connect_tls then works on a stream in place. The texts tie the functions together,
 * because nothing_answered recognises a failed connection by comparing them.
 */
#include "quillmere/imap/transport.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>

#include "quillmere/runtime/timeout.hpp"
#include "text/deadline.hpp"

namespace quillmere::imap::connection {

namespace {
constexpr std::string_view kConnectTimedOut = "Mail server connection timed out";
constexpr std::string_view kUnreachable = kServerUnreachable;
constexpr std::string_view kWholeAttemptTimedOut = "Mail connection attempt timed out";
constexpr std::string_view kInvalidTlsName = "Invalid mail TLS hostname";
constexpr std::string_view kTlsTimedOut = "Mail TLS negotiation timed out";
constexpr std::string_view kCertificate =
    "Check the server hostname and certificate. Encryption was not disabled.";
constexpr std::string_view kTlsFailed = "Mail TLS negotiation failed";
}  // namespace

// An IP literal returns early, because an IPv6 address such as ::1 would fail the label rules
// below.
bool valid_tls_server_name(std::string_view host) {
    boost::system::error_code ec;
    (void)boost::asio::ip::make_address(std::string(host), ec);
    if (!ec) {
        return true;
    }
    std::string_view name = host;
    // One trailing dot marks a fully qualified name and does not count towards the 253 limit. A
    // lone dot becomes empty here and is refused.
    if (!name.empty() && name.back() == '.') {
        name.remove_suffix(1);
    }
    if (name.empty() || name.size() > 253) {
        return false;
    }
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = name.find('.', start);
        const std::string_view label = name.substr(
            start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        // The empty label catches leading and doubled dots: in "a..b" the second search starts at
        // 2 and finds the dot at 2.
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
            return false;
        }
        for (char c : label) {
            const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '_';
            if (!ok) {
                return false;
            }
        }
        if (dot == std::string_view::npos) {
            return true;
        }
        start = dot + 1;
    }
}

runtime::Task<Result<net::TlsStream>> connect_tcp(std::string host, std::uint16_t port,
                                                  TransportTimeouts timeouts,
                                                  std::chrono::milliseconds io_timeout) {
    net::StreamOptions options;
    options.connect_timeout = timeouts.connect;
    options.handshake_timeout = timeouts.handshake;
    options.io_timeout = io_timeout;
    co_return co_await connect_tcp_with(std::move(host), port, options);
}

runtime::Task<Result<net::TlsStream>> connect_tcp_with(std::string host, std::uint16_t port,
                                                       net::StreamOptions options) {
    auto executor = co_await boost::asio::this_coro::executor;
    const auto limit = options.connect_timeout;
    // Two results are nested: the outer one fails when the limit runs out, the inner one carries
    // the connect call's own error. Both kinds of timeout get the same text.
    auto connected = co_await text::within(
        net::TlsStream::connect(executor, std::move(host), port, net::Security::Plain, options),
        limit);
    if (!connected) {
        co_return std::unexpected(ProviderError::network(kConnectTimedOut));
    }
    if (!*connected) {
        const auto kind = connected->error().kind;
        co_return std::unexpected(ProviderError::network(
            kind == net::NetErrorKind::Timeout ? kConnectTimedOut : kUnreachable));
    }
    co_return std::move(**connected);
}

runtime::Task<Result<void>> connect_tls(net::TlsStream& stream, std::string_view host,
                                        TransportTimeouts timeouts) {
    if (!valid_tls_server_name(host)) {
        stream.close();
        co_return std::unexpected(ProviderError::protocol(kInvalidTlsName));
    }
    auto shaken = co_await runtime::with_timeout(stream.start_tls(), timeouts.handshake);
    Result<void> out;
    if (!shaken) {
        out = std::unexpected(ProviderError::network(kTlsTimedOut));
    } else if (!*shaken) {
        // A certificate problem becomes a tls error rather than a network one, so callers can tell
        // it from a server that did not respond.
        switch (shaken->error().kind) {
            case net::NetErrorKind::Certificate:
                out = std::unexpected(ProviderError::tls(kCertificate));
                break;
            case net::NetErrorKind::Timeout:
                out = std::unexpected(ProviderError::network(kTlsTimedOut));
                break;
            default:
                out = std::unexpected(ProviderError::network(kTlsFailed));
                break;
        }
    }
    // A failed handshake leaves the stream in no state to carry mail commands, so it is closed
    // here. On success it stays open and still belongs to the caller.
    if (!out) {
        stream.close();
    }
    co_return out;
}

// An error counts only if it was built from these same constants. A TLS timeout is also a network
// error but is not listed, since the server had accepted the connection by then.
bool nothing_answered(const ProviderError& error) {
    const auto* network = error.get_if<ProviderError::Network>();
    return network != nullptr &&
           (network->text == kUnreachable || network->text == kConnectTimedOut ||
            network->text == kWholeAttemptTimedOut);
}

}  // namespace quillmere::imap::connection
