#pragma once

// The digests of the SASL mechanisms CRAM-MD5 and DIGEST-MD5.

#include <optional>
#include <string>
#include <string_view>

namespace quillmere::imap::detail {

// "user hexdigest" for a decoded CRAM-MD5 challenge.
std::string cram_md5_response(std::string_view challenge, std::string_view user,
                              std::string_view password);

// The DIGEST-MD5 response for a decoded challenge, or nothing when the challenge lacks a nonce
// or does not offer qop "auth". `digest_uri` is "smtp/host".
std::optional<std::string> digest_md5_response(std::string_view challenge, std::string_view user,
                                               std::string_view password,
                                               std::string_view digest_uri,
                                               std::string_view cnonce);

// The rspauth value by which a server that knows the password proves it, for the same
// challenge and client nonce as digest_md5_response; nothing when that gave no response.
std::optional<std::string> digest_md5_rspauth(std::string_view challenge, std::string_view user,
                                              std::string_view password,
                                              std::string_view digest_uri, std::string_view cnonce);

// The value of `key` in a DIGEST-MD5 challenge or server answer ("rspauth=..."), unquoted.
std::optional<std::string> digest_md5_directive(std::string_view text, std::string_view key);

std::string random_cnonce();

}  // namespace quillmere::imap::detail
