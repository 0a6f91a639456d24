#include "quillmere/net/net_error.hpp"

namespace quillmere::net {

std::string_view to_string(NetErrorKind kind) {
    switch (kind) {
        case NetErrorKind::InvalidRequest:
            return "invalid request";
        case NetErrorKind::Resolve:
            return "name resolution failed";
        case NetErrorKind::Connect:
            return "connection failed";
        case NetErrorKind::Tls:
            return "TLS failure";
        case NetErrorKind::Certificate:
            return "certificate not trusted";
        case NetErrorKind::Timeout:
            return "timed out";
        case NetErrorKind::TooLarge:
            return "response too large";
        case NetErrorKind::Cancelled:
            return "cancelled";
        case NetErrorKind::Closed:
            return "connection closed";
        case NetErrorKind::Redirect:
            return "redirect refused";
        case NetErrorKind::Protocol:
            return "protocol error";
        case NetErrorKind::Dns:
            return "DNS failure";
        case NetErrorKind::Io:
            return "I/O error";
    }
    return "unknown";
}

bool NetError::retryable() const {
    switch (kind) {
        case NetErrorKind::Resolve:
        case NetErrorKind::Connect:
        case NetErrorKind::Timeout:
        case NetErrorKind::Closed:
        case NetErrorKind::Dns:
            return true;
        case NetErrorKind::Tls:
            return !tls_mismatch;
        default:
            return false;
    }
}

}  // namespace quillmere::net
