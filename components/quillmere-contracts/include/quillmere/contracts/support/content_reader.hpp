#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quillmere/contracts/support/sha256.hpp"

namespace quillmere::contracts::support {

// Content of a known size read piece by piece where it is kept, so that its reader never holds
// it whole. Used by one thread at a time, which may not be the thread that made it.
class ContentReader {
  public:
    virtual ~ContentReader() = default;
    virtual std::uint64_t size() const = 0;
    // Fills the front of `into` with the bytes from `offset` on and answers how many (0 only at
    // `offset` == size()); nothing when they cannot be read, which failure() then names.
    virtual std::optional<std::size_t> read(std::uint64_t offset, std::span<std::uint8_t> into) = 0;
    virtual std::string failure() const = 0;
};

using SharedContentReader = std::shared_ptr<ContentReader>;

// `content` read through, its SHA-256 taken as it is read from the start on: the piece that
// would end it is withheld, and the read fails, unless the whole matches `digest`, so that a
// reader handing it on never passes a complete copy of other bytes. Read in order; a read that
// goes back to the start hashes again from there, any other jump fails.
SharedContentReader checked_content(SharedContentReader content, Digest digest);

// All of `content`, checked against `digest` as checked_content checks it; nothing when it does
// not read or match (`failure` names why, when given).
std::optional<std::vector<std::uint8_t>> read_checked(ContentReader& content, const Digest& digest,
                                                      std::string* failure = nullptr);

}  // namespace quillmere::contracts::support
