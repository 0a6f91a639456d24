#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "quillmere/contracts/support/sha256.hpp"

namespace quillmere::jmap::mail {

// Imports whose outcome is not known: the server may hold the message although no usable answer
// came back (none at all, a 5xx, an unreadable body, a read-back that did not match). The next
// import of the same bytes into the same mailbox looks for that copy by fingerprint first.
//
// Kept for the process, not per provider object: the migration service builds new provider
// objects after every suspension, and the item's next attempt runs on one of those. What a
// stopped process left open comes back from the caller's journal with the next import of the
// same bytes (`ImportRequest::may_be_stored`), which enters it here again.
class UncertainImports {
  public:
    struct Key {
        std::int64_t account = 0;  // the local account
        std::string server;        // API origin and JMAP account id
        std::string mailbox;
        contracts::support::Digest digest{};

        friend auto operator<=>(const Key&, const Key&) = default;
    };

    explicit UncertainImports(std::size_t capacity = kCapacity) : capacity_(capacity) {}

    // Noted before the request goes out, so that an abandoned call counts as unknown as well.
    void add(const Key& key);
    void remove(const Key& key);
    bool contains(const Key& key) const;

    static UncertainImports& shared();

  private:
    // Far more than a run leaves open; past it the oldest entry goes.
    static constexpr std::size_t kCapacity = 100'000;

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::uint64_t next_ = 0;
    std::map<Key, std::uint64_t> keys_;
    std::map<std::uint64_t, Key> order_;
};

}  // namespace quillmere::jmap::mail
