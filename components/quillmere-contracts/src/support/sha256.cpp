#include "quillmere/contracts/support/sha256.hpp"

#include <openssl/evp.h>

#include <cstdlib>

namespace quillmere::contracts::support {

Digest sha256(std::span<const std::uint8_t> bytes) {
    Digest digest{};
    unsigned int length = 0;
    // Only fails when the library cannot allocate a context; there is no digest to answer then.
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) !=
            1 ||
        length != digest.size()) {
        std::abort();
    }
    return digest;
}

Digest sha256(std::string_view bytes) {
    return sha256(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The library fails only when it cannot allocate; there is no digest to answer then.
Sha256Stream::Sha256Stream() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr) != 1)
        std::abort();
}

Sha256Stream::~Sha256Stream() {
    EVP_MD_CTX_free(ctx_);
}

void Sha256Stream::update(std::string_view bytes) {
    if (EVP_DigestUpdate(ctx_, bytes.data(), bytes.size()) != 1)
        std::abort();
    size_ += bytes.size();
}

Digest Sha256Stream::finish() {
    Digest digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx_, digest.data(), &length) != 1 || length != digest.size())
        std::abort();
    return digest;
}

std::string hex_encode_digest(const Digest& digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(digest.size() * 2);
    for (std::uint8_t byte : digest) {
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 0x0f]);
    }
    return out;
}

}  // namespace quillmere::contracts::support
