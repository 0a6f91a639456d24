/*
 * Decides from one shared reason list whether a TLS failure stems from incompatible settings,
 * either by numeric reason code or by searching an error text for OpenSSL's wording of those
 * codes.
 */
#include "tls/tls_mismatch.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>

namespace quillmere::net::detail {

namespace {

constexpr std::array kMismatchReasons = {
    SSL_R_UNSUPPORTED_PROTOCOL,
    SSL_R_NO_PROTOCOLS_AVAILABLE,
    SSL_R_TLSV1_ALERT_PROTOCOL_VERSION,
    SSL_R_WRONG_SSL_VERSION,
    SSL_R_VERSION_TOO_LOW,
    SSL_R_NO_SHARED_CIPHER,
    SSL_R_NO_CIPHERS_AVAILABLE,
    SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE,
    SSL_R_TLSV1_ALERT_INSUFFICIENT_SECURITY,
    SSL_R_LEGACY_SIGALG_DISALLOWED_OR_UNSUPPORTED,
};

}  // namespace

bool is_tls_mismatch_reason(int reason) {
    return std::find(kMismatchReasons.begin(), kMismatchReasons.end(), reason) !=
           kMismatchReasons.end();
}

bool mentions_tls_mismatch(std::string_view text) {
    return std::any_of(kMismatchReasons.begin(), kMismatchReasons.end(), [text](int reason) {
        // The look-up yields null when OpenSSL has no string for the packed code; such a reason is
        // skipped, since it cannot be searched for.
        const char* s = ERR_reason_error_string(ERR_PACK(ERR_LIB_SSL, 0, reason));
        return s != nullptr && text.find(s) != std::string_view::npos;
    });
}

}  // namespace quillmere::net::detail
