#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillmere/net/dns_resolver.hpp"
#include "quillmere/net/net_error.hpp"
#include "quillmere/runtime/task.hpp"

namespace quillmere::net {

enum class Security {
    Plain,        // plain TCP; may be upgraded later with start_tls (STARTTLS, STLS)
    ImplicitTls,  // TLS from the first byte
};

struct StreamOptions {
    std::chrono::milliseconds connect_timeout{15'000};    // per address tried
    std::chrono::milliseconds handshake_timeout{15'000};  // each TLS handshake
    std::chrono::milliseconds io_timeout{30'000};         // each read and each write
    // Name look-up for connect; no servers: the operating system's configuration.
    ResolverOptions resolver;
    // Bytes that may be read from the socket in all (TLS records included, across an
    // upgrade); once spent, reads fail with TooLarge "read budget spent". None: no bound.
    std::optional<std::uint64_t> read_budget;
};

// A byte stream to a mail server (IMAP, POP3, SMTP): TCP, optionally TLS from the start or after
// an upgrade. TLS always verifies the certificate against the trust store of
// `trust_file_from_environment` and checks that it names `tls_name` (a host name, with or
// without the trailing dot of a resolver name, or an address literal); SNI carries the name
// when it is not an address.
//
// Every read and write has a deadline. After a failed or abandoned operation the stream is
// unusable (its position in the protocol is unknown) and every later call fails with Closed.
// One operation at a time; the caller keeps the stream alive while an operation runs and awaits
// it from a single strand.
class TlsStream {
  public:
    // Resolves `host` and tries its addresses in order; the last failure is reported.
    static runtime::Task<NetResult<TlsStream>> connect(boost::asio::any_io_executor executor,
                                                       std::string host, std::uint16_t port,
                                                       Security security,
                                                       StreamOptions options = {});
    // Tries `addresses` in order; `tls_name` is the name the certificate must carry.
    static runtime::Task<NetResult<TlsStream>> connect_to(
        boost::asio::any_io_executor executor,
        std::vector<boost::asio::ip::tcp::endpoint> addresses, std::string tls_name,
        Security security, StreamOptions options = {});

    TlsStream(TlsStream&&) noexcept;
    TlsStream& operator=(TlsStream&&) noexcept;
    ~TlsStream();

    // Upgrades a plain stream after the server agreed to STARTTLS. Bytes that arrived after the
    // server's answer and before the handshake are refused (they could be injected plaintext).
    runtime::Task<NetResult<void>> start_tls();

    // One line without its CRLF (or bare LF). A line longer than `max_length` bytes fails with
    // TooLarge.
    runtime::Task<NetResult<std::string>> read_line(std::size_t max_length);
    // One line with its line end exactly as received (CR LF or a bare LF). A line of more than
    // `max_length` bytes, line end included, fails with TooLarge; the end of the stream before
    // a line feed fails with Closed, also after part of a line arrived.
    runtime::Task<NetResult<std::string>> read_raw_line(std::size_t max_length);
    // Bytes received and not yet read (a STARTTLS/STLS check before the handshake).
    std::size_t buffered() const;
    // Exactly `count` bytes (an IMAP literal, a counted body). The caller bounds `count`.
    runtime::Task<NetResult<std::string>> read_exact(std::size_t count);
    runtime::Task<NetResult<void>> write(std::string data);

    bool is_tls() const;
    const std::string& tls_name() const;
    void set_io_timeout(std::chrono::milliseconds timeout);
    // Besides its own timeout, no read or write runs past `at` (a whole command's deadline,
    // which the caller may move on); none: the timeout alone.
    void set_deadline(std::optional<std::chrono::steady_clock::time_point> at);
    void close();

  private:
    struct Impl;
    explicit TlsStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quillmere::net
