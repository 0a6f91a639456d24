/*
 * Turns a libcurl result code into the NetError that callers branch on. The code alone picks the
 * kind. The detail text extends the message and, for Tls failures, helps decide tls_mismatch.
 */
#include "http/curl_errors.hpp"

#include <fmt/format.h>

#include "tls/tls_mismatch.hpp"

namespace quillmere::net::detail {

namespace {

NetErrorKind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_UNSUPPORTED_PROTOCOL:
        case CURLE_URL_MALFORMAT:
        case CURLE_BAD_FUNCTION_ARGUMENT:
            return NetErrorKind::InvalidRequest;
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return NetErrorKind::Resolve;
        // CurlMulti::outcome_of counts Connect as a refusal against the server's lane limit, so a
        // code moved here also affects concurrency.
        case CURLE_COULDNT_CONNECT:
            return NetErrorKind::Connect;
        case CURLE_OPERATION_TIMEDOUT:
            return NetErrorKind::Timeout;
        // Kept apart from Tls: curl_error searches the detail only for Tls, so these codes leave
        // tls_mismatch false.
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
            return NetErrorKind::Certificate;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_USE_SSL_FAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
            return NetErrorKind::Tls;
        case CURLE_FILESIZE_EXCEEDED:
            return NetErrorKind::TooLarge;
        case CURLE_GOT_NOTHING:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_SEND_FAIL_REWIND:  // a request that is not repeatable lost its connection
            return NetErrorKind::Closed;
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_HTTP3:
            return NetErrorKind::Protocol;
        case CURLE_ABORTED_BY_CALLBACK:
            return NetErrorKind::Cancelled;
        // Unlisted codes land here, CURLE_WRITE_ERROR and CURLE_OUT_OF_MEMORY among them.
        default:
            return NetErrorKind::Io;
    }
}

}  // namespace

NetError curl_error(CURLcode code, const char* detail) {
    std::string message = curl_easy_strerror(code);
    // An empty buffer leaves libcurl's generic text alone, with no dangling colon.
    if (detail != nullptr && *detail != '\0')
        message = fmt::format("{}: {}", message, detail);
    NetError error{kind_of(code), std::move(message)};
    // CURLE_SSL_CIPHER is enough by itself, even with a null detail; other Tls codes need wording
    // that mentions_tls_mismatch recognises.
    error.tls_mismatch =
        code == CURLE_SSL_CIPHER ||
        (error.kind == NetErrorKind::Tls && detail != nullptr && mentions_tls_mismatch(detail));
    return error;
}

}  // namespace quillmere::net::detail
