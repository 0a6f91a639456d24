#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

struct evp_md_ctx_st;  // the hashing library's context, kept out of this header

namespace quillmere::contracts::support {

// A SHA-256 digest, bytes in the standard order.
using Digest = std::array<std::uint8_t, 32>;

// SHA-256 (FIPS 180-4) of the whole input, in one pass. Pure; safe from any thread.
Digest sha256(std::span<const std::uint8_t> bytes);
Digest sha256(std::string_view bytes);

// SHA-256 of bytes handed over in parts, as they arrive. `finish` once; the object is spent then.
class Sha256Stream {
  public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;

    void update(std::string_view bytes);
    Digest finish();
    // Bytes handed over so far.
    std::uint64_t size() const { return size_; }

  private:
    ::evp_md_ctx_st* ctx_;
    std::uint64_t size_ = 0;
};

// 64 lower-case hexadecimal characters, high nibble first.
std::string hex_encode_digest(const Digest& digest);

}  // namespace quillmere::contracts::support
