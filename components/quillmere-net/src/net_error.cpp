/*
 * Names each error kind for messages and classifies errors for callers deciding whether to repeat
 * a request. retryable() asks whether another try may succeed, while never_sent() and
 * dropped_unanswered() ask how far the request got. The questions are separate: a timeout is worth
 * retrying, yet it does not prove that the request stayed unsent.
 */
#include "quillmere/net/net_error.hpp"

#include <curl/curl.h>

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
    // Reached only by a value outside the listed kinds.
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
            // A failed handshake may work next time, unless the two sides share no version or
            // cipher.
            return !tls_mismatch;
        default:
            return false;
    }
}

bool dropped_unanswered(const NetError& error) {
    // CURLE_PARTIAL_FILE means that part of the body had arrived, so that close came after an
    // answer had begun.
    return error.kind == NetErrorKind::Closed && error.transport_code != CURLE_PARTIAL_FILE;
}

bool never_sent(const NetError& error) {
    switch (error.kind) {
        case NetErrorKind::InvalidRequest:
        case NetErrorKind::Resolve:
        case NetErrorKind::Connect:
        case NetErrorKind::Certificate:
        case NetErrorKind::Dns:
            return true;
        case NetErrorKind::Tls:
            // The transfer's TLS failures that end it before its first request byte.
            switch (error.transport_code) {
                case CURLE_SSL_CONNECT_ERROR:
                case CURLE_SSL_CIPHER:
                case CURLE_USE_SSL_FAILED:
                case CURLE_SSL_ENGINE_NOTFOUND:
                case CURLE_SSL_ENGINE_SETFAILED:
                case CURLE_SSL_CERTPROBLEM:
                case CURLE_SSL_CRL_BADFILE:
                    return true;
                default:
                    return false;
            }
        // Kinds such as Timeout and Closed can strike after the request has left, so they do not
        // count as unsent.
        default:
            return false;
    }
}

}  // namespace quillmere::net
