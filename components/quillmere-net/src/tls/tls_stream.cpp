/*
 * Opens a TCP stream, plain or under TLS, and offers line, exact-count and write operations on it
 * as coroutines. connect() turns a host into endpoints, connect_to() tries them in order and
 * shakes hands if TLS is wanted at once, and start_tls() upgrades a plain stream later. Reads take
 * from one buffer that fill() tops up through the budgeted socket, and timed() puts a limit on
 * each socket wait. A failed or timed-out transfer or handshake exchange marks the stream broken,
 * after which usable() refuses further work. The single expiry timer requires operations to run
 * one at a time.
 */
#include "quillmere/net/tls_stream.hpp"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <optional>

#include "quillmere/net/traffic.hpp"
#include "quillmere/net/trust.hpp"
#include "tls/tls_mismatch.hpp"

namespace quillmere::net {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using namespace asio::experimental::awaitable_operators;

namespace {

// Delivers the error as the first element of a result tuple, so a failed socket call returns to
// its coroutine instead of throwing.
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

// Runs `op` against a deadline; nothing when the deadline passed first (op is then cancelled).
template <class T>
runtime::Task<std::optional<T>> within(asio::awaitable<T> op, std::chrono::milliseconds limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    // The first side to complete successfully wins and the other is cancelled; index 0 holds the
    // result of op, index 1 that of the timer.
    auto outcome = co_await (std::move(op) || timer.async_wait(kToken));
    if (outcome.index() == 1)
        co_return std::nullopt;
    co_return std::get<0>(std::move(outcome));
}

// The name as the certificate and SNI carry it: without the one trailing dot of a fully
// qualified resolver name.
std::string certificate_name(const std::string& name) {
    // "example.test." becomes "example.test", while a lone "." and a name ending in two dots are
    // returned as they are.
    if (name.size() > 1 && name.back() == '.' && name[name.size() - 2] != '.')
        return name.substr(0, name.size() - 1);
    return name;
}

bool is_tls_mismatch(const error_code& ec) {
    // OpenSSL packs library and reason into one number, so the reason is taken out for the
    // look-up. The category is tested first because the same number from a system error means
    // something else.
    return ec.category() == asio::error::get_ssl_category() &&
           detail::is_tls_mismatch_reason(ERR_GET_REASON(static_cast<unsigned long>(ec.value())));
}

// Builds a client context that refuses versions below TLS 1.2 and demands a valid server
// certificate. Trust comes from the file named in the environment if there is one, otherwise from
// OpenSSL's default paths. The two are not combined, and a named file that fails to load is an
// error, not a reason to use the system store.
NetResult<std::shared_ptr<ssl::context>> make_context() {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    error_code ec;
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                         ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                     ec);
    ctx->set_verify_mode(ssl::verify_peer, ec);
    if (auto file = trust_file_from_environment()) {
        ctx->load_verify_file(*file, ec);
        if (ec)
            return net_error(NetErrorKind::Certificate,
                             fmt::format("cannot load trust store {}", *file));
    } else {
        ctx->set_default_verify_paths(ec);
        if (ec)
            return net_error(NetErrorKind::Certificate, "cannot load the system trust store");
    }
    return ctx;
}

// The TCP socket as seen by the TLS layer and the plain reads: every byte read from the socket
// counts against the stream's read budget, TLS records included, across a STARTTLS upgrade.
// A read once the budget is spent fails with no_buffer_space without touching the socket.
class BudgetedSocket {
  public:
    using executor_type = tcp::socket::executor_type;
    using lowest_layer_type = tcp::socket::lowest_layer_type;

    // Keeps pointers to both arguments, so they must outlive this object and its copies; a copy
    // draws on the same budget.
    BudgetedSocket(tcp::socket& socket, std::optional<std::uint64_t>& budget)
        : socket_(&socket), budget_(&budget) {}

    executor_type get_executor() noexcept { return socket_->get_executor(); }
    lowest_layer_type& lowest_layer() { return socket_->lowest_layer(); }
    const lowest_layer_type& lowest_layer() const { return socket_->lowest_layer(); }

    template <class MutableBufferSequence, class Token>
    auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
        // Only the first buffer of the sequence is filled. That is a valid short read, and a
        // caller that needs more reads again.
        asio::mutable_buffer first = *asio::buffer_sequence_begin(buffers);
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [socket = socket_, budget = budget_](auto handler, asio::mutable_buffer into) {
                auto executor = asio::get_associated_executor(handler, socket->get_executor());
                if (*budget && **budget == 0) {
                    // Posted instead of called directly, because an asynchronous operation must
                    // not run its handler from inside the initiating call.
                    asio::post(executor, [h = std::move(handler)]() mutable {
                        std::move(h)(make_error_code(asio::error::no_buffer_space), 0);
                    });
                    return;
                }
                // Shortens the read to what the budget allows: with 100 bytes left, a 16384-byte
                // buffer receives at most 100.
                if (*budget)
                    into = asio::buffer(into, static_cast<std::size_t>(
                                                  std::min<std::uint64_t>(into.size(), **budget)));
                // The lambda around the handler hides the handler's own slot and executor, so both
                // are bound again. Without the slot, a caller's cancellation would not reach the
                // pending read.
                auto slot = asio::get_associated_cancellation_slot(handler);
                socket->async_read_some(
                    into, asio::bind_cancellation_slot(
                              slot, asio::bind_executor(
                                        executor, [budget, h = std::move(handler)](
                                                      error_code ec, std::size_t n) mutable {
                                            // Charged before the handler runs, so the resumed code
                                            // sees the new balance; the min keeps the unsigned
                                            // count from wrapping.
                                            if (*budget)
                                                **budget -= std::min<std::uint64_t>(n, **budget);
                                            std::move(h)(ec, n);
                                        })));
            },
            token, first);
    }

    // Writes pass through uncounted, since the budget limits received bytes only.
    template <class ConstBufferSequence, class Token>
    auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
        return socket_->async_write_some(buffers, std::forward<Token>(token));
    }

  private:
    tcp::socket* socket_;
    std::optional<std::uint64_t>* budget_;
};

// Sorts a failed read or write into a kind. A normal end, a TLS stream cut off without its closing
// alert, a reset and a broken pipe all become Closed. An abort seen here came from cancellation
// and not from a timeout, because callers deal with the empty result of timed() first.
NetError read_error(const error_code& ec) {
    if (ec == asio::error::eof || ec == ssl::error::stream_truncated ||
        ec == asio::error::connection_reset || ec == asio::error::broken_pipe)
        return NetError{NetErrorKind::Closed, "connection closed by the server"};
    if (ec == asio::error::operation_aborted)
        return NetError{NetErrorKind::Cancelled, "operation abandoned"};
    if (ec.category() == asio::error::get_ssl_category())
        return NetError{NetErrorKind::Tls, ec.message()};
    return NetError{NetErrorKind::Io, ec.message()};
}

}  // namespace

// The state behind a stream, held by pointer so that its address stays fixed when the TlsStream is
// moved; lower and the timer handler keep pointers into it.
struct TlsStream::Impl {
    Impl(asio::any_io_executor ex, std::string name, StreamOptions opts)
        : socket(ex),
          expiry(ex),
          tls_name(std::move(name)),
          options(opts),
          budget(opts.read_budget),
          lower(socket, budget) {}

    // One operation's deadline. A firing that was already queued when its operation ended finds
    // a newer serial and does nothing.
    struct Deadline {
        std::uint64_t serial = 0;
        // Set by the timer handler and read by timed() to tell an expiry from a cancellation by
        // the caller.
        bool fired = false;
    };

    tcp::socket socket;
    asio::steady_timer expiry;
    // Shared so that the timer handler can hold a weak reference and notice that the Impl is gone
    // before it touches the socket.
    std::shared_ptr<Deadline> deadline = std::make_shared<Deadline>();
    std::shared_ptr<ssl::context> context;
    std::string tls_name;
    StreamOptions options;
    // No operation runs past it, whatever is left of its own timeout.
    std::optional<std::chrono::steady_clock::time_point> deadline_at;
    // Raw bytes that may still be read from the socket; empty means no limit, zero means spent.
    std::optional<std::uint64_t> budget;
    // Copied into the TLS stream at the handshake. Both copies point at the same budget, so an
    // upgrade does not reset it.
    BudgetedSocket lower;
    // Null while the stream is plain; fill() and write() choose their layer by it.
    std::unique_ptr<ssl::stream<BudgetedSocket>> tls;
    // Bytes received but not yet handed out, already decrypted if they came through TLS.
    std::string buffer;
    // Never cleared once set: reads then fail even if buffer still holds data.
    bool broken = false;

    // Runs one socket operation (its result a tuple led by the error) under the expiry timer:
    // when the time is up the socket's pending operation is cancelled. Nothing when that
    // happened. The caller's own cancellation reaches the operation through its slot, so the
    // caller's cancellation state is never touched.
    template <class Tuple>
    runtime::Task<std::optional<Tuple>> timed(asio::awaitable<Tuple> op,
                                              std::chrono::milliseconds limit) {
        auto executor = co_await asio::this_coro::executor;
        const std::uint64_t serial = ++deadline->serial;
        deadline->fired = false;
        auto expires = std::chrono::steady_clock::now() + limit;
        // The earlier instant wins: a limit of 30 s with 5 s left until deadline_at expires after
        // 5 s.
        if (deadline_at && *deadline_at < expires)
            expires = *deadline_at;
        expiry.expires_at(expires);
        // The raw socket pointer is used only after the weak reference has been locked, which
        // shows that the Impl still exists. Binding to the coroutine's executor runs the handler
        // where the operation itself resumes.
        expiry.async_wait(asio::bind_executor(executor, [weak = std::weak_ptr<Deadline>(deadline),
                                                         serial, socket = &socket](error_code ec) {
            auto d = weak.lock();
            if (ec || !d || d->serial != serial)
                return;
            d->fired = true;
            error_code ignored;
            socket->cancel(ignored);
        }));
        auto result = co_await std::move(op);
        // cancel() cannot recall a handler that is already queued. The changed serial makes such a
        // handler do nothing, so it cannot abort the next operation on this socket.
        ++deadline->serial;
        expiry.cancel();
        // Both tests are needed. An operation that finished just as the timer fired keeps its real
        // result, and an abort without a firing came from the caller and is passed on as
        // operation_aborted.
        if (deadline->fired && std::get<0>(result) == asio::error::operation_aborted)
            co_return std::nullopt;
        co_return result;
    }

    NetResult<void> usable() const {
        if (broken || !socket.is_open())
            return net_error(NetErrorKind::Closed, "stream unusable after an earlier failure");
        return {};
    }

    // Puts a TLS layer over lower and runs the client handshake. The expected name is configured
    // beforehand, so OpenSSL checks it while it verifies the certificate. Refused certificates,
    // cancellation, timeouts and other TLS failures come back as separate kinds.
    runtime::Task<NetResult<void>> handshake() {
        auto ctx = make_context();
        if (!ctx)
            co_return std::unexpected(ctx.error());
        context = *ctx;
        tls = std::make_unique<ssl::stream<BudgetedSocket>>(lower, *context);
        SSL* native = tls->native_handle();
        const std::string name = certificate_name(tls_name);
        error_code addr_ec;
        asio::ip::make_address(name, addr_ec);  // only: is it an address literal?
        // A DNS name is sent as SNI and matched as a host name. An address literal gets no SNI,
        // which carries names only, and is matched against the certificate's IP entries.
        if (addr_ec) {
            SSL_set_tlsext_host_name(native, name.c_str());
            // Refuses wildcards that cover just part of a label, such as "w*.example.test".
            SSL_set_hostflags(native, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            if (SSL_set1_host(native, name.c_str()) != 1)
                co_return net_error(NetErrorKind::InvalidRequest, "invalid TLS host name");
        } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), name.c_str()) != 1) {
            co_return net_error(NetErrorKind::InvalidRequest, "invalid TLS address");
        }
        auto done = co_await timed(tls->async_handshake(ssl::stream_base::client, kToken),
                                   options.handshake_timeout);
        if (!done) {
            broken = true;
            co_return net_error(NetErrorKind::Timeout, "TLS handshake timed out");
        }
        if (auto [ec] = *done; ec) {
            broken = true;
            // Looked at before ec, which would show a refused certificate only as a general
            // handshake failure; the verify result holds the cause.
            const long verify = SSL_get_verify_result(native);
            if (verify != X509_V_OK)
                co_return net_error(NetErrorKind::Certificate,
                                    fmt::format("certificate of {} refused: {}", tls_name,
                                                X509_verify_cert_error_string(verify)));
            if (ec == asio::error::operation_aborted)
                co_return net_error(NetErrorKind::Cancelled, "TLS handshake abandoned");
            NetError failed{NetErrorKind::Tls,
                            fmt::format("TLS handshake failed: {}", ec.message())};
            // Makes NetError::retryable() decline another try when the two sides cannot agree.
            failed.tls_mismatch = is_tls_mismatch(ec);
            co_return std::unexpected(std::move(failed));
        }
        co_return NetResult<void>{};
    }

    // Makes one read of up to 16 KiB and appends it to buffer, so callers loop until they have
    // enough.
    runtime::Task<NetResult<void>> fill() {
        char chunk[16 * 1024];
        std::optional<std::tuple<error_code, std::size_t>> got;
        if (tls)
            got = co_await timed(tls->async_read_some(asio::buffer(chunk), kToken),
                                 options.io_timeout);
        else
            got = co_await timed(lower.async_read_some(asio::buffer(chunk), kToken),
                                 options.io_timeout);
        if (!got) {
            broken = true;
            co_return net_error(NetErrorKind::Timeout, "read timed out");
        }
        auto [ec, n] = *got;
        buffer.append(chunk, n);
        // On a TLS stream this counts decrypted bytes, whereas the budget counts the raw bytes of
        // the records.
        count_traffic(n);
        // Bytes that arrive together with an error are still delivered as a success; only a read
        // that brings nothing reports its error.
        if (ec && n == 0) {
            broken = true;
            // Tested before read_error(), which would turn the spent budget into a plain I/O
            // error.
            if (budget && *budget == 0)
                co_return net_error(NetErrorKind::TooLarge, "read budget spent");
            co_return std::unexpected(read_error(ec));
        }
        co_return NetResult<void>{};
    }
};

TlsStream::TlsStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here because destroying the Impl needs its complete type. A moved-from stream has no
// Impl: buffered(), is_tls(), set_deadline() and close() allow for that, the other instance
// methods need one.
TlsStream::TlsStream(TlsStream&&) noexcept = default;
TlsStream& TlsStream::operator=(TlsStream&&) noexcept = default;
TlsStream::~TlsStream() = default;

// An address literal skips DNS. The connect timeout covers the look-up and then starts anew for
// each address: with 10 s and three addresses, up to 40 s can pass before the handshake. The
// certificate is checked against host as given, not against the address reached.
runtime::Task<NetResult<TlsStream>> TlsStream::connect(asio::any_io_executor executor,
                                                       std::string host, std::uint16_t port,
                                                       Security security, StreamOptions options) {
    std::vector<tcp::endpoint> addresses;
    error_code literal_ec;
    const auto literal = asio::ip::make_address(host, literal_ec);
    if (!literal_ec) {
        addresses.emplace_back(literal, port);
    } else {
        // Through c-ares, whose look-up gives up when abandoned; the system resolver would hold
        // the connect for as long as a dead DNS server keeps it waiting.
        DnsResolver resolver(executor, options.resolver);
        auto resolved = co_await within(resolver.addresses(host), options.connect_timeout);
        if (!resolved)
            co_return net_error(NetErrorKind::Timeout, fmt::format("resolving {} timed out", host));
        // The outer optional tells whether our limit ran out, the inner result is the resolver's
        // own. A timeout on either level is reported alike, and other resolver errors become
        // Resolve.
        if (!*resolved) {
            if (resolved->error().kind == NetErrorKind::Timeout)
                co_return net_error(NetErrorKind::Timeout,
                                    fmt::format("resolving {} timed out", host));
            co_return net_error(NetErrorKind::Resolve, fmt::format("could not resolve {}: {}", host,
                                                                   resolved->error().message));
        }
        for (const auto& address : **resolved)
            addresses.emplace_back(address, port);
    }
    co_return co_await connect_to(executor, std::move(addresses), std::move(host), security,
                                  options);
}

// Keeps the first endpoint that accepts. An empty list returns the initial error, otherwise the
// error of the last address tried is returned; a cancellation ends the search at once. A handshake
// that fails afterwards does not lead to another address.
runtime::Task<NetResult<TlsStream>> TlsStream::connect_to(asio::any_io_executor executor,
                                                          std::vector<tcp::endpoint> addresses,
                                                          std::string tls_name, Security security,
                                                          StreamOptions options) {
    auto impl = std::make_unique<Impl>(executor, std::move(tls_name), options);
    NetError last{NetErrorKind::Connect, "no address to connect to"};
    bool connected = false;
    for (const auto& address : addresses) {
        error_code ec;
        // A failed attempt can leave the socket open; closing it lets the next connect open a
        // fresh one, possibly for the other IP family.
        if (impl->socket.is_open())
            impl->socket.close(ec);
        auto done = co_await impl->timed(impl->socket.async_connect(address, kToken),
                                         options.connect_timeout);
        if (!done) {
            last = NetError{NetErrorKind::Timeout, fmt::format("connecting to {} timed out",
                                                               address.address().to_string())};
            continue;
        }
        if (auto [cec] = *done; cec) {
            if (cec == asio::error::operation_aborted)
                co_return net_error(NetErrorKind::Cancelled, "connect abandoned");
            last = NetError{NetErrorKind::Connect, fmt::format("connecting to {}:{} failed: {}",
                                                               address.address().to_string(),
                                                               address.port(), cec.message())};
            continue;
        }
        connected = true;
        break;
    }
    if (!connected)
        co_return std::unexpected(last);
    error_code ignored;
    // Sends small writes at once instead of holding them back to be merged; a failure costs only
    // latency, so it is ignored.
    impl->socket.set_option(tcp::no_delay(true), ignored);
    if (security == Security::ImplicitTls) {
        auto shaken = co_await impl->handshake();
        if (!shaken)
            co_return std::unexpected(shaken.error());
    }
    co_return TlsStream(std::move(impl));
}

runtime::Task<NetResult<void>> TlsStream::start_tls() {
    if (auto ok = impl_->usable(); !ok)
        co_return ok;
    if (impl_->tls)
        co_return net_error(NetErrorKind::InvalidRequest, "stream already uses TLS");
    // Buffered bytes arrived in plain text. If they were kept, later reads would return them as
    // though they had come through TLS.
    if (!impl_->buffer.empty()) {
        impl_->broken = true;
        co_return net_error(NetErrorKind::Protocol, "server sent data before the TLS handshake");
    }
    co_return co_await impl_->handshake();
}

// Returns the next line without its LF or CRLF, and leaves the bytes after it in the buffer for
// the next read.
runtime::Task<NetResult<std::string>> TlsStream::read_line(std::size_t max_length) {
    if (auto ok = impl_->usable(); !ok)
        co_return std::unexpected(ok.error());
    std::size_t scanned = 0;
    for (;;) {
        auto& buffer = impl_->buffer;
        const auto newline = buffer.find('\n', scanned);
        if (newline != std::string::npos) {
            std::size_t end = newline;
            if (end > 0 && buffer[end - 1] == '\r')
                --end;
            // The limit excludes the line ending: with max_length 5, "hello" followed by CRLF
            // passes, as end is 5 once the CR is dropped.
            if (end > max_length)
                break;
            std::string line = buffer.substr(0, end);
            buffer.erase(0, newline + 1);
            co_return line;
        }
        // Room for the CR of a line that is exactly max_length long.
        if (buffer.size() > max_length + 1)
            break;
        // The next search starts at the new bytes, so a long line is not rescanned after each
        // read.
        scanned = buffer.size();
        auto filled = co_await impl_->fill();
        if (!filled)
            co_return std::unexpected(filled.error());
    }
    // The rest of an overlong line could be mistaken for a new one, so the stream is not used
    // again.
    impl_->broken = true;
    co_return net_error(NetErrorKind::TooLarge,
                        fmt::format("line longer than {} bytes", max_length));
}

// Works like read_line() but returns the line ending too and counts it: with max_length 5, "abcd"
// plus LF fits and "abcde" plus LF does not.
runtime::Task<NetResult<std::string>> TlsStream::read_raw_line(std::size_t max_length) {
    if (auto ok = impl_->usable(); !ok)
        co_return std::unexpected(ok.error());
    std::size_t scanned = 0;
    for (;;) {
        auto& buffer = impl_->buffer;
        const auto newline = buffer.find('\n', scanned);
        if (newline != std::string::npos) {
            if (newline + 1 > max_length)
                break;
            std::string line = buffer.substr(0, newline + 1);
            buffer.erase(0, newline + 1);
            co_return line;
        }
        // Without a line feed so far, the line is longer than the buffer; exactly max_length
        // bytes may still end in a closed stream rather than a longer line.
        if (buffer.size() > max_length)
            break;
        scanned = buffer.size();
        auto filled = co_await impl_->fill();
        if (!filled)
            co_return std::unexpected(filled.error());
    }
    impl_->broken = true;
    co_return net_error(NetErrorKind::TooLarge,
                        fmt::format("line longer than {} bytes", max_length));
}

// Answers on a broken stream as well, so a caller can see whether a failed read had already
// received something.
std::size_t TlsStream::buffered() const {
    return impl_ ? impl_->buffer.size() : 0;
}

// Fills until count bytes are there; zero reads nothing, and surplus bytes stay buffered. After a
// failure the bytes received so far remain in the buffer.
runtime::Task<NetResult<std::string>> TlsStream::read_exact(std::size_t count) {
    if (auto ok = impl_->usable(); !ok)
        co_return std::unexpected(ok.error());
    while (impl_->buffer.size() < count) {
        auto filled = co_await impl_->fill();
        if (!filled)
            co_return std::unexpected(filled.error());
    }
    std::string out = impl_->buffer.substr(0, count);
    impl_->buffer.erase(0, count);
    co_return out;
}

// data is taken by value so that it lives in the coroutine frame until the write has ended.
runtime::Task<NetResult<void>> TlsStream::write(std::string data) {
    if (auto ok = impl_->usable(); !ok)
        co_return ok;
    std::optional<std::tuple<error_code, std::size_t>> done;
    if (impl_->tls)
        done = co_await impl_->timed(asio::async_write(*impl_->tls, asio::buffer(data), kToken),
                                     impl_->options.io_timeout);
    else
        done = co_await impl_->timed(asio::async_write(impl_->socket, asio::buffer(data), kToken),
                                     impl_->options.io_timeout);
    if (!done) {
        // An unknown part of data may have gone out, so there is no known point from which to
        // continue.
        impl_->broken = true;
        co_return net_error(NetErrorKind::Timeout, "write timed out");
    }
    auto [ec, n] = *done;
    count_traffic(n);
    if (ec) {
        impl_->broken = true;
        co_return std::unexpected(read_error(ec));
    }
    co_return NetResult<void>{};
}

bool TlsStream::is_tls() const {
    return impl_ && impl_->tls != nullptr;
}
const std::string& TlsStream::tls_name() const {
    return impl_->tls_name;
}
// Applies from the next socket read or write; one in progress keeps the limit it started with.
void TlsStream::set_io_timeout(std::chrono::milliseconds timeout) {
    impl_->options.io_timeout = timeout;
}
// An absolute instant, read when an operation starts; an empty value removes it.
void TlsStream::set_deadline(std::optional<std::chrono::steady_clock::time_point> at) {
    if (impl_)
        impl_->deadline_at = at;
}

// Errors are ignored, as the peer may already be gone. Afterwards usable() fails because the
// socket is no longer open.
void TlsStream::close() {
    if (!impl_)
        return;
    error_code ec;
    impl_->socket.shutdown(tcp::socket::shutdown_both, ec);
    impl_->socket.close(ec);
}

}  // namespace quillmere::net
