#pragma once

// The secrets of one browser sign-in attempt: the PKCE verifier (RFC 7636, method S256) and
// the "state" value. Made fresh for each attempt from OpenSSL's generator, held only in
// memory as os::Secret and wiped with the attempt.

#include <cstddef>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "quillmere/core/core_error.hpp"
#include "quillmere/os/secret.hpp"

namespace quillmere::core::oauth {

inline constexpr std::size_t kVerifierBytes = 32;  // 43 characters
inline constexpr std::size_t kStateBytes = 16;     // 22 characters

// Fills the span with cryptographically secure bytes; false when the generator fails.
using RandomSource = std::function<bool(std::span<unsigned char>)>;

// OpenSSL's RAND_bytes.
bool secure_random(std::span<unsigned char> out);

// RFC 4648 base64url without "=" padding.
std::string base64url(std::span<const unsigned char> bytes);

// base64url of the SHA-256 digest of the verifier's characters.
std::string pkce_challenge(std::string_view verifier);

struct AttemptSecrets {
    os::Secret verifier;
    std::string challenge;  // sent in the authorization request; not secret
    os::Secret state;
};

// A generator failure is {"Protocol", failure_text, false}: the attempt ends before anything
// is bound or opened.
std::expected<AttemptSecrets, CoreError> new_attempt_secrets(std::string_view failure_text,
                                                             const RandomSource& random = {});

}  // namespace quillmere::core::oauth
