#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quillmere::net {

// What went wrong, coarse enough for providers to map onto their own error kinds.
enum class NetErrorKind {
    InvalidRequest,  // the caller asked for something malformed (bad URL, unreadable body file)
    Resolve,         // the host name did not resolve
    Connect,         // no TCP connection could be made
    Tls,             // TLS handshake or record layer failed for a reason other than the certificate
    Certificate,     // the peer's certificate was not trusted or does not name the host
    Timeout,         // a connect, read, write or whole-request deadline passed
    TooLarge,        // the peer sent more than the caller's bound allows
    Cancelled,       // the caller abandoned the operation
    Closed,          // the peer closed the connection before the operation completed
    Redirect,        // a redirect broke the caller's policy (count or origin)
    Protocol,        // the peer's answer could not be understood
    Dns,             // the DNS server failed (SERVFAIL, REFUSED, malformed answer)
    Io,              // any other local failure
};

std::string_view to_string(NetErrorKind kind);

struct NetError {
    NetErrorKind kind = NetErrorKind::Io;
    // Human-readable detail for logs; never holds credentials or request bodies.
    std::string message;
    // Tls only: the two sides share no TLS version or cipher, which no retry mends.
    bool tls_mismatch = false;
    // The libcurl result code of a failed transfer; 0 when the failure did not come from one.
    int transport_code = 0;

    // True for failures where trying the same operation again later may succeed.
    bool retryable() const;
};

// True when a failed request cannot have reached the server: it was refused before sending, the
// name did not resolve, no connection was made, or the TLS handshake of a transfer failed (an
// untrusted certificate included). A write that failed so may be sent again without making a
// second copy. Every later failure may have delivered it: time-outs, a connection cut or closed,
// a TLS failure after the handshake (and one of a stream, which cannot tell the two apart).
bool never_sent(const NetError& error);

// True when the connection closed before any of an answer came (not one cut short): what a
// proxy over its connection limit leaves when it answers and closes while a request's body is
// still on its way.
bool dropped_unanswered(const NetError& error);

template <class T>
using NetResult = std::expected<T, NetError>;

inline std::unexpected<NetError> net_error(NetErrorKind kind, std::string message) {
    return std::unexpected(NetError{kind, std::move(message)});
}

}  // namespace quillmere::net
