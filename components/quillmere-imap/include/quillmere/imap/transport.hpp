#pragma once

// The TCP connection and TLS handshake under the mail protocols, each under its own deadline
// and with the fixed texts users see whichever protocol failed.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "quillmere/imap/endpoint.hpp"
#include "quillmere/net/tls_stream.hpp"
#include "quillmere/runtime/task.hpp"

namespace quillmere::imap::connection {

struct TransportTimeouts {
    std::chrono::milliseconds connect{15'000};    // name resolution and TCP connect together
    std::chrono::milliseconds handshake{15'000};  // the TLS handshake alone
};

// A connected plain stream. Its read and write deadline is `io_timeout`.
runtime::Task<Result<net::TlsStream>> connect_tcp(std::string host, std::uint16_t port,
                                                  TransportTimeouts timeouts,
                                                  std::chrono::milliseconds io_timeout);

// The same with every stream option given: the connect limit covers resolution and connect, the
// name is looked up as `options.resolver` says, reads may be budgeted.
runtime::Task<Result<net::TlsStream>> connect_tcp_with(std::string host, std::uint16_t port,
                                                       net::StreamOptions options);

// Runs the TLS handshake on a plain stream whose certificate must name `host`. A host that is
// neither a DNS name nor an address literal is refused before any byte is sent.
runtime::Task<Result<void>> connect_tls(net::TlsStream& stream, std::string_view host,
                                        TransportTimeouts timeouts);

// Whether `host` can be a TLS server name: a DNS name or an IPv4/IPv6 literal.
bool valid_tls_server_name(std::string_view host);

inline constexpr std::string_view kServerUnreachable =
    "Mail server could not be reached. Check the hostname and your network connection.";

// True when the failure shows that no server answered at all (nothing listening, no answer in
// time), so it says nothing about the server's encryption.
bool nothing_answered(const ProviderError& error);

}  // namespace quillmere::imap::connection
