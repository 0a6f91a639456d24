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

std::string random_cnonce();

}  // namespace quillmere::imap::detail
