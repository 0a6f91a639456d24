#include "quillmere/core/oauth/attempt_secrets.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>

#include "quillmere/contracts/support/sha256.hpp"

namespace quillmere::core::oauth {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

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
    std::string out;
    out.reserve((bytes.size() * 4 + 2) / 3);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v =
            (unsigned(bytes[i]) << 16) | (unsigned(bytes[i + 1]) << 8) | bytes[i + 2];
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
        out.push_back(kAlphabet[v & 63]);
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        const unsigned v = unsigned(bytes[i]) << 16;
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
    } else if (rest == 2) {
        const unsigned v = (unsigned(bytes[i]) << 16) | (unsigned(bytes[i + 1]) << 8);
        out.push_back(kAlphabet[(v >> 18) & 63]);
        out.push_back(kAlphabet[(v >> 12) & 63]);
        out.push_back(kAlphabet[(v >> 6) & 63]);
    }
    return out;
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
