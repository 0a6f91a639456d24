#include "quillmere/core/oauth/attempt_secrets.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>

#include "quillmere/contracts/support/base64.hpp"
#include "quillmere/contracts/support/sha256.hpp"

namespace quillmere::core::oauth {

namespace {

// The random bytes are wiped once encoded.
template <std::size_t N>
std::expected<os::Secret, CoreError> random_text(const RandomSource& random,
                                                 std::string_view failure_text) {
    std::array<unsigned char, N> bytes{};
    const bool filled = random ? random(bytes) : secure_random(bytes);
    if (!filled) {
        OPENSSL_cleanse(bytes.data(), bytes.size());
        return std::unexpected(protocol_error(failure_text));
    }
    std::string text = base64url(bytes);
    OPENSSL_cleanse(bytes.data(), bytes.size());
    os::Secret secret(text);
    OPENSSL_cleanse(text.data(), text.size());
    return secret;
}

}  // namespace

bool secure_random(std::span<unsigned char> out) {
    return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
}

std::string base64url(std::span<const unsigned char> bytes) {
    return contracts::support::base64_encode(bytes, {contracts::support::Base64Alphabet::Url,
                                                     contracts::support::Base64Padding::Forbidden});
}

std::string pkce_challenge(std::string_view verifier) {
    const contracts::support::Digest digest = contracts::support::sha256(verifier);
    return base64url(digest);
}

std::expected<AttemptSecrets, CoreError> new_attempt_secrets(std::string_view failure_text,
                                                             const RandomSource& random) {
    auto verifier = random_text<kVerifierBytes>(random, failure_text);
    if (!verifier) {
        return std::unexpected(std::move(verifier.error()));
    }
    auto state = random_text<kStateBytes>(random, failure_text);
    if (!state) {
        return std::unexpected(std::move(state.error()));
    }
    std::string challenge = pkce_challenge(verifier->bytes());
    return AttemptSecrets{std::move(*verifier), std::move(challenge), std::move(*state)};
}

}  // namespace quillmere::core::oauth
