#pragma once

#include <string_view>

namespace quillmere::net::detail {

// OpenSSL reasons for a handshake that another try cannot mend: the two sides share no TLS
// version or cipher.
bool is_tls_mismatch_reason(int reason);
// The same, read from an error text that carries OpenSSL's reason string (libcurl's).
bool mentions_tls_mismatch(std::string_view text);

}  // namespace quillmere::net::detail
